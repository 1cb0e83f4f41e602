#include "ui/views/nzb_page_state.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "config/saved_options.h"
#include "platform/paths.h"
#include "ui/common/message_bridge.h"
#include "ui/views/list_page_host.h"
#include "ui/views/unfinished_record.h"

namespace quivern::ui {

CNzbPageState::CNzbPageState(CNzbMedia* media, IListPageHost& host, QObject* parent)
    : QObject(parent), m_media(media), m_host(host), m_progress(&host.OverallProgress()) {
    m_media->AddRef();
    m_model = new CNzbListModel(this);
    m_model->Fill(m_media);
    m_unfinished = std::make_unique<CUnfinishedRecord>(host.Options(), m_media->m_filePath);
    for (TNzbListEntryItem* row : m_model->Rows())
        m_progress.AddRow(row->m_progress);
    // Progress and written files are folded on the posting threads; connection problems queue.
    TSummer summer;
    summer.sum = [this](const PostedMessage& msg) { return m_progress.AddMessage(msg); };
    summer.onSummed = [this] { Refresh(); };
    m_bridge =
        MakeEventBridge<&TakeJobEvent>([this](TJobEvent&& e) { HandleEvent(e); }, this, std::move(summer));
}

CNzbPageState::~CNzbPageState() {
    // Out of the table first: no job can fold into the rows any more.
    m_bridge.reset();
    // What ended since the last refresh; downloads that ended whole leave the record now at the
    // latest, those still running stay on it.
    UpdateRecord(m_progress.TakeChanges());
    for (const TNzbListEntryItem* row : m_model->Rows()) {
        if (m_unfinished->Running(row->m_part) && !Pending(row->m_progress)) m_unfinished->Ended(row->m_part);
    }
    m_unfinished->SaveIfChanged();
    delete m_model;
    m_model = nullptr;
    m_media->Release();
}

WindowHandle CNzbPageState::Handle() const {
    return m_bridge->Handle();
}

CNzbPageState::CQueueRun::CQueueRun(CNzbPageState& state) : m_state(state) {
    m_state.m_progress.Hold();
    ++m_state.m_queueRuns;
}

CNzbPageState::CQueueRun::~CQueueRun() {
    m_state.m_progress.Release();
    --m_state.m_queueRuns;
    m_state.Refresh();
}

bool CNzbPageState::Queue(CNNTPManager& engine, TNzbListEntryItem* row, CNzbArticle* article,
                          std::uint8_t mode, InsertCursor& cursor, int* queued) {
    m_justQueued.clear();
    const bool accepted =
        engine.QueueJobs(m_media, row->m_part, article, Handle(), &row->m_progress, this, mode, cursor);
    if (queued != nullptr) *queued = static_cast<int>(m_justQueued.size());
    if (mode == ModeDownload && !m_justQueued.empty()) m_unfinished->Queued(row->m_part);
    // What the engine queued is summed already; the article list of a row hears of it now,
    // outside the engine's lock.
    for (const auto& [queuedRow, queuedArticle] : m_justQueued) {
        if (queuedRow->m_articleDlg != nullptr) queuedRow->m_articleDlg->ArticleQueued(queuedArticle);
    }
    m_justQueued.clear();
    Refresh();
    return accepted;
}

void CNzbPageState::ArticleQueued(void* listItem, CNzbArticle* article) {
    auto* row = static_cast<CPageProgress::TRow*>(listItem);
    // Summed before any channel can take the job, so that its first event finds it.
    m_progress.Queued(*row, article);
    m_justQueued.emplace_back(static_cast<TNzbListEntryItem*>(row->m_owner), article);
}

void CNzbPageState::Refresh() {
    CPageProgress::TChanges changes = m_progress.TakeChanges();
    // Files first: the end of a batch comes after the files written in it.
    for (const auto& file : changes.written) {
        auto* row = static_cast<TNzbListEntryItem*>(file.row->m_owner);
        row->m_stored = true;
        row->m_storedName = file.name;
        row->m_storedSize = file.size;
    }
    for (const auto& view : changes.rows) {
        auto* row = static_cast<TNzbListEntryItem*>(view.row->m_owner);
        m_model->SetImage(row, view.image);
        m_model->SetProgressText(row, view.percent);
    }
    UpdateRecord(changes);
    for (const TJobProgress& event : changes.watched) {
        auto* row =
            static_cast<TNzbListEntryItem*>(static_cast<CPageProgress::TRow*>(event.listItem)->m_owner);
        if (row->m_articleDlg != nullptr) row->m_articleDlg->ArticleEvent(event);
    }
    if (changes.writeFailed) emit writeFailed();
    // Judged before the end of the batch is: a download that cannot be made whole is not
    // post-processed, and its end is told as the failure it is.
    const bool nowHopeless = m_outlook.Take(changes);
    if (nowHopeless) m_postprocessDue = false;
    m_permille = changes.permille;
    m_outcome = changes.outcome;
    m_pending = static_cast<int>(changes.pending);
    m_host.ProgressChanged();
    emit progressChanged();
    if (nowHopeless) emit hopeless();
    if (changes.batchEnded) {
        // Only a download batch that ran to its end is unpacked, never a check, a stop, the
        // downloads cut off by closing, or one that no repair can make whole.
        const bool told = m_outlook.Hopeless() != nullptr;
        const bool postprocess =
            m_autoUnpack && !changes.endedWithCheck && !changes.endedWithCancel && !m_closing && !told;
        m_postprocessDue = postprocess;
        m_endedWithErrors = changes.endedWithError;
        emit batchEnded(postprocess);
        if (!postprocess && !changes.endedWithCheck && !changes.endedWithCancel && !m_closing && !told)
            emit downloadsEnded(changes.endedWithError);
    }
    if (m_postprocessDue && m_progress.Pending() == 0 && m_progress.BatchFilesOnDisk()) {
        m_postprocessDue = false;
        emit postprocessReady();
    }
}

void CNzbPageState::HandleEvent(const TJobEvent& event) {
    if (const auto* progress = std::get_if<TJobProgress>(&event)) {
        HandleProgress(*progress);
    } else if (const auto* errors = std::get_if<TJobErrors>(&event)) {
        emit connectionErrors(errors->lastError, errors->count);
    } else if (const auto* written = std::get_if<TJobFileWritten>(&event)) {
        m_progress.Add(*written);
        Refresh();
    }
}

void CNzbPageState::HandleProgress(const TJobProgress& progress) {
    m_progress.Add(progress);
    Refresh();
}

void CNzbPageState::UpdateRecord(const CPageProgress::TChanges& changes) {
    if (m_closing) {
        // Cut off by the close procedure: recorded for the next start whatever the row's first
        // error was.
        const std::set<CPageProgress::TRow*> cut(changes.cancelled.begin(), changes.cancelled.end());
        for (CPageProgress::TRow* r : cut)
            m_unfinished->CutOff(static_cast<TNzbListEntryItem*>(r->m_owner)->m_part);
    }
    // A download that ended leaves the record.
    for (const auto& view : changes.rows) {
        const CNzbPart* part = static_cast<TNzbListEntryItem*>(view.row->m_owner)->m_part;
        if (!m_closing && m_unfinished->Running(part) && !Pending(*view.row)) m_unfinished->Ended(part);
    }
    // A run of queueing is written once, at its end.
    if (m_queueRuns == 0) m_unfinished->SaveIfChanged();
}

bool CNzbPageState::Pending(const CPageProgress::TRow& row) const {
    const auto states = m_progress.ArticleStates(row);
    return std::any_of(states.begin(), states.end(), [](const auto& state) { return state.second != 0; });
}

int CNzbPageState::PendingArticles() const {
    // As shown: the jobs may have ended meanwhile, and the page hears of it with the next take.
    return m_pending;
}

void CNzbPageState::MarkPartStored(const CNzbPart* part, const std::string& name, std::uint64_t size) {
    TNzbListEntryItem* row = m_model->FindPart(part);
    if (row == nullptr) return;
    row->m_stored = true;
    row->m_storedName = name;
    row->m_storedSize = size;
    m_progress.MarkStored(row->m_progress);
    Refresh();
}

void CNzbPageState::HoldPaused(const std::vector<TNzbListEntryItem*>& rows) {
    for (const TNzbListEntryItem* row : rows) {
        m_paused.insert(row->m_part);
        m_unfinished->CutOff(row->m_part);
    }
    if (m_queueRuns == 0) m_unfinished->SaveIfChanged();
}

std::vector<TNzbListEntryItem*> CNzbPageState::TakePaused() {
    std::vector<TNzbListEntryItem*> rows;
    for (TNzbListEntryItem* row : m_model->Rows())
        if (m_paused.count(row->m_part) != 0) rows.push_back(row);
    m_paused.clear();
    return rows;
}

void CNzbPageState::DropPaused(const std::vector<TNzbListEntryItem*>& rows) {
    for (const TNzbListEntryItem* row : rows) {
        if (m_paused.erase(row->m_part) != 0) m_unfinished->Drop(row->m_part);
    }
    m_unfinished->SaveIfChanged();
    m_host.ProgressChanged();
    emit progressChanged();
}

void CNzbPageState::FilesProcessed(const std::string& folder,
                                   const std::vector<std::pair<std::string, std::string>>& renamed,
                                   const std::set<std::string>& verified) {
    for (TNzbListEntryItem* row : m_model->Rows()) {
        if (!row->m_stored) continue;
        const std::string path = JoinPath(folder, row->m_storedName);
        for (const auto& [from, to] : renamed) {
            if (from == path) row->m_storedName = std::string(FileNamePart(to));
        }
        std::error_code ec;
        const auto size = std::filesystem::file_size(JoinPath(folder, row->m_storedName), ec);
        if (ec) {
            row->m_stored = false;
            row->m_storedName.clear();
            row->m_storedSize = 0;
            m_progress.MarkGone(row->m_progress);
        } else if (verified.count(row->m_storedName) != 0) {
            row->m_storedSize = size;
            m_progress.MarkStored(row->m_progress);
        }
    }
    Refresh();
}

std::unordered_map<const CNzbArticle*, std::uint32_t> CNzbPageState::ArticleStates(
    const TNzbListEntryItem* row) const {
    return m_progress.ArticleStates(row->m_progress);
}

std::unordered_map<const CNzbArticle*, std::uint32_t> CNzbPageState::Follow(TNzbListEntryItem* row,
                                                                            IArticleEvents* articleList) {
    // Events of the row summed but not yet taken belong to the time before the list opened
    // (they are in the states it starts from) or to the list that closes.
    Refresh();
    row->m_articleDlg = articleList;
    return m_progress.Watch(row->m_progress, articleList != nullptr);
}

}  // namespace quivern::ui
