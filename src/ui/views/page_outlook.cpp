/*
 * Feeds a CDownloadOutlook from a page's progress changes. Begin arms it with the index parts and
 * the held volumes. Take turns each written file and each ended article into a TEnd and passes it
 * to Note. While the index files are awaited, Note counts ends per index part and parks the ends
 * of other parts in m_early. LoadWhenIndexesSettled then loads the outlook from the written index
 * paths and replays the parked ends through Note, which from then on goes straight to the outlook.
 * Take reports hopelessness once per download through m_told, and Clear resets all of it.
 */
#include "ui/views/page_outlook.h"

#include <algorithm>
#include <utility>

#include "platform/format.h"
#include "platform/paths.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"
#include "ui/views/nzb_list_model.h"

namespace quivern::ui {
namespace {

// The progress row's owner is taken as the list entry. A null row gives a null part, which Note
// then drops.
CNzbPart* PartOf(const CPageProgress::TRow* row) {
    return row != nullptr ? static_cast<TNzbListEntryItem*>(row->m_owner)->m_part : nullptr;
}

}  // namespace

void CPageOutlook::Clear() {
    m_outlook = CDownloadOutlook();
    m_indexes.clear();
    m_volumes.clear();
    m_early.clear();
    m_waiting = false;
    m_told = false;
}

void CPageOutlook::Begin(const std::vector<CNzbPart*>& indexes, const std::vector<THeldVolume>& held,
                         std::string folder) {
    Clear();
    // With either list empty, m_waiting stays false and the outlook stays inactive, so Watching is
    // false and Take returns at once.
    if (indexes.empty() || held.empty()) return;
    for (CNzbPart* part : indexes)
        m_indexes.push_back({part, {}, 0, false});
    for (const THeldVolume& h : held)
        m_volumes.push_back(h.name);
    m_folder = std::move(folder);
    m_waiting = true;
}

bool CPageOutlook::Take(const CPageProgress::TChanges& changes) {
    if (!Watching()) return false;
    for (const auto& file : changes.written)
        Note({PartOf(file.row), nullptr, std::nullopt, JoinPath(m_folder, file.name)});
    for (const TJobProgress& p : changes.ended) {
        const auto* row = static_cast<const CPageProgress::TRow*>(p.listItem);
        Note({PartOf(row), p.article, CDownloadOutlook::EndingOf(p), {}});
    }
    // Runs after each batch of notes, so the load happens in the same Take that delivered the last
    // index file, and the replayed ends count before Hopeless is asked.
    LoadWhenIndexesSettled();
    // m_told lets true come back only once: a later Take that still finds a hopeless set returns
    // false.
    if (m_told || m_outlook.Hopeless() == nullptr) return false;
    m_told = true;
    return true;
}

void CPageOutlook::Note(const TEnd& end) {
    if (end.part == nullptr) return;
    if (!m_waiting) {
        if (end.ending)
            m_outlook.ArticleEnded(end.part, end.article, *end.ending);
        else
            m_outlook.FileWritten(end.part, end.path);
        return;
    }
    const auto index =
        std::find_if(m_indexes.begin(), m_indexes.end(), [&](const TIndex& i) { return i.part == end.part; });
    if (index == m_indexes.end()) {
        m_early.push_back(end);
    } else if (!end.ending) {
        index->path = end.path;
    } else {
        ++index->ended;
        index->incomplete = index->incomplete || *end.ending != CDownloadOutlook::Ending::Intact;
    }
}

void CPageOutlook::LoadWhenIndexesSettled() {
    if (!m_waiting) return;
    // A whole index file is announced after its last article; one with an article that did not
    // arrive intact may never be, and the sets of the others are judged without it.
    const bool settled = std::all_of(m_indexes.begin(), m_indexes.end(), [](const TIndex& i) {
        // A part is settled when its file was written, or when an article was not intact and as
        // many ends as it has articles came in. For example, 3 articles with one damaged need 3
        // ends. An intact part without a path keeps the wait open.
        return !i.path.empty() || (i.incomplete && i.ended >= i.part->m_articles.size());
    });
    if (!settled) return;
    m_waiting = false;
    std::vector<std::string> paths;
    for (const TIndex& i : m_indexes)
        if (!i.path.empty()) paths.push_back(i.path);
    m_outlook.Load(paths, m_volumes);
    // m_waiting is already false here, so each replayed end goes straight to the outlook instead
    // of back into m_early.
    std::vector<TEnd> early = std::move(m_early);
    m_early.clear();
    for (const TEnd& end : early)
        Note(end);
}

QString HopelessNotice(const CRepairOutlook& set) {
    return ResFormat(res::kStrHopelessStopped,
                     {DisplayName(FileNamePart(set.IndexPath())), std::to_string(set.MissingBlocks()),
                      std::to_string(set.AvailableBlocks())});
}

QString HopelessTabLine(const CRepairOutlook& set) {
    return ResFormat(res::kStrHopelessTab,
                     {std::to_string(set.MissingBlocks()), std::to_string(set.AvailableBlocks())});
}

}  // namespace quivern::ui
