#include "ui/views/held_downloads.h"

#include <QTimer>

#include "assembly/data_swap.h"
#include "nzb/nzb_media.h"
#include "postproc/file_choice.h"
#include "ui/common/message_bridge.h"
#include "ui/views/nzb_list_model.h"

namespace quivern::ui {
namespace {

// How often the first articles are looked for on disk once their jobs have ended.
constexpr int kWriterPollMs = 50;

}  // namespace

CHeldDownloads::CHeldDownloads(QObject* parent) : QObject(parent) {
    m_writerPoll = new QTimer(this);
    m_writerPoll->setInterval(kWriterPollMs);
    connect(m_writerPoll, &QTimer::timeout, this, [this] {
        if (WaitForStoredFiles(0)) FinishProbes();
    });
}

CHeldDownloads::~CHeldDownloads() {
    // No job message can reach this object once its bridge is gone.
    m_bridge.reset();
    if (m_probes != nullptr) m_probes->Release();
}

void CHeldDownloads::Clear() {
    m_held.clear();
    m_indexes.clear();
    m_unknown.clear();
    m_probed.clear();
}

void CHeldDownloads::HoldBack(std::vector<CNzbPart*>& parts, bool unknownToo) {
    Clear();
    if (Probing()) return;  // the probes under way sort the files they were started for
    m_held = HoldBackRecoveryVolumes(parts);
    // Taken out before the files without a telling name: an index file under its set's name
    // tells what it is.
    m_indexes = TakeIndexParts(parts, m_held);
    if (unknownToo) m_unknown = HoldBackUnknownParts(parts);
    parts.insert(parts.begin(), m_indexes.begin(), m_indexes.end());
}

bool CHeldDownloads::StartProbes(CNzbMedia* media, const std::string& folder) {
    RcPtr<CNNTPManager> engine;
    if (!ProbesDue() || !GetNntpManager(engine)) return false;
    m_folder = folder;
    m_probes = new CNzbMedia();
    m_probes->AddRef();
    m_probes->m_filePath = media->m_filePath;  // the same folder as the download's files
    m_probes->m_valid = true;
    m_original.clear();
    m_names.clear();
    const std::vector<CNzbPart*> copies = AddFirstArticleCopies(*m_probes, m_unknown);
    for (std::size_t i = 0; i < copies.size(); ++i)
        m_original[copies[i]] = m_unknown[i];
    m_bridge = MakeEventBridge<&TakeJobEvent>([this](TJobEvent&& e) { HandleEvent(e); }, this);
    m_queued = 0;
    m_ended = 0;
    InsertCursor cursor;
    for (CNzbPart* copy : copies)
        engine->QueueJobs(m_probes, copy, nullptr, m_bridge->Handle(), copy, this, ModeDownload, cursor);
    if (m_queued == 0) {
        // Nothing to wait for: the files are fetched whole instead.
        m_bridge.reset();
        m_probes->Release();
        m_probes = nullptr;
        m_probed.clear();
        return false;
    }
    return true;
}

void CHeldDownloads::ArticleQueued(void*, CNzbArticle*) {
    ++m_queued;
}

void CHeldDownloads::HandleEvent(const TJobEvent& event) {
    if (const auto* progress = std::get_if<TJobProgress>(&event)) {
        if (progress->Ended() && ++m_ended >= m_queued) m_writerPoll->start();
    } else if (const auto* written = std::get_if<TJobFileWritten>(&event)) {
        if (const auto it = m_original.find(written->part.get()); it != m_original.end())
            m_names[it->second] = written->fileName;
    }
}

void CHeldDownloads::FinishProbes() {
    m_writerPoll->stop();
    if (m_probes == nullptr) return;
    // A file's announcement may come after its writing; its subject names it as well.
    for (const TPartFile& match : MatchStoredParts(m_folder, *m_probes)) {
        const auto it = m_original.find(match.m_part);
        if (it != m_original.end() && m_names.count(it->second) == 0)
            m_names[it->second] = match.m_file.m_name;
    }
    m_bridge.reset();
    m_probes->Release();
    m_probes = nullptr;
    emit probesEnded();
}

std::vector<CNzbPart*> CHeldDownloads::SortProbes() {
    if (m_unknown.empty()) return {};
    TProbeSorting sorting = SortProbedParts(m_folder, m_unknown, m_names);
    m_unknown.clear();
    m_names.clear();
    m_probed = std::move(sorting.volumes);
    return sorting.whole;
}

std::vector<CNzbPart*> CHeldDownloads::TakeUnknown() {
    std::vector<CNzbPart*> parts = std::move(m_unknown);
    m_unknown.clear();
    return parts;
}

void CHeldDownloads::HoldProbedVolumes(double decodedPerEncoded) {
    quivern::HoldProbedVolumes(m_folder, m_probed, decodedPerEncoded, m_held);
    m_probed.clear();
}

TVolumeFetch CHeldDownloads::Choose(bool jobOk, const std::vector<TSetNeed>& sets) {
    return ChooseHeldVolumes(jobOk, sets, m_held);
}

double DecodedPerEncoded(const CNzbListModel& model) {
    std::uint64_t decoded = 0, encoded = 0;
    for (const TNzbListEntryItem* row : model.Rows()) {
        if (!row->m_stored) continue;
        decoded += row->m_storedSize;
        encoded += row->SizeBytes();
    }
    return encoded != 0 ? static_cast<double>(decoded) / static_cast<double>(encoded) : 0.0;
}

}  // namespace quivern::ui
