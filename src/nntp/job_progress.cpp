/*
 * Turns taken job events into the numbers a page shows: per-article byte states, each row's icon
 * and percent, and batch counters. CBatchProgress counts jobs from Queued to their phase-3 message
 * (or Forget); holds keep a batch open while jobs are still being queued. CSharedBatchProgress
 * wraps one batch under a lock for use by several pages. CPageProgress keeps a batch and row
 * states under its own lock, collecting changed rows and event lists that TakeChanges hands over
 * and empties. An article must go through Queued before its events arrive, or the batch ignores
 * them.
 */
#include "nntp/job_progress.h"

#include <algorithm>
#include <utility>

namespace quivern {
namespace {

// A result of 0 stands for unknown size: a null or invalid article.
std::uint64_t SizeOf(const CNzbArticle* article) {
    return article != nullptr && article->m_valid ? article->m_bytes : 0;
}

}  // namespace

// An article not yet in the map starts as queued without bytes. Taken-phase bytes add up, capped
// at the article's size and kept below kQueuedNoBytes so a count never reads as that mark; a zero
// count sets the mark again. Ended sets 0, and stored leaves the state as it is. Example, size
// 1000: 300 bytes give 300, then 900 more give 1000, not 1200.
std::uint32_t AdvanceArticleState(std::unordered_map<const CNzbArticle*, std::uint32_t>& states,
                                  const CNzbArticle* article, std::uint32_t bytes, std::int32_t phase) {
    auto state = states.find(article);
    if (state == states.end()) state = states.emplace(article, kQueuedNoBytes).first;
    if (phase == PhaseTaken) {
        std::uint64_t now = 0;
        if (bytes != 0) {
            now = (state->second == kQueuedNoBytes ? 0 : state->second) + std::uint64_t{bytes};
            if (const std::uint64_t size = SizeOf(article); size != 0) now = std::min(now, size);
            now = std::min<std::uint64_t>(now, kQueuedNoBytes - 1);
        }
        state->second = now == 0 ? kQueuedNoBytes : static_cast<std::uint32_t>(now);
    } else if (phase == PhaseEnded) {
        state->second = 0;
    }
    return state->second;
}

// The first non-normal state sticks, and true is returned only for the message that sets it;
// result keeps the first nonzero code.
bool TJobMarks::Note(const TJobProgress& p) {
    bool first = false;
    if (state == StateNormal && p.state != StateNormal) {
        state = p.state;
        first = true;
    }
    if (result == 0) result = p.result;
    return first;
}

// For an ended job the icon comes from the marks, which Note has already updated with this
// message, not from the message's own result. Cancelled falls back to the on-disk icon or idle;
// result 0 means success, 1 the missing or warning case, anything else failure. Before the end,
// only a stored article or a first failure changes the icon; nullopt means keep the current one.
std::optional<int> ImageAfter(const TJobMarks& marks, bool firstFailure, const TJobProgress& p, bool article,
                              bool onDisk) {
    const bool check = p.Check();
    if (p.Ended()) {
        if (p.state == StateCancelled || marks.state == StateCancelled)
            return onDisk ? kImageStored : kImageIdle;
        if (marks.result == 0) return check ? kImageAvailable : kImageStored;
        if (marks.result == 1) return check ? kImageMissing : kImageWarning;
        return kImageFailed;
    }
    if (article && p.phase == PhaseStored) return check ? kImageAvailable : kImageArticleStored;
    if (firstFailure) return check ? kImageMissing : kImageWarning;
    return std::nullopt;
}

// ---- CBatchProgress ---------------------------------------------------------------------------

void CBatchProgress::Begin() {
    // The serial bump tells CPageProgress that its per-batch row list and marks belong to an older
    // batch.
    m_articles.clear();
    m_total = m_done = 0;
    m_jobs = 0;
    m_endedOk = m_endedJobs = 0;
    m_hadCheck = m_hadCancel = m_hadError = false;
    ++m_serial;
}

bool CBatchProgress::End() {
    // A batch ends once there is no pending job, no hold, and at least one job queued. A Done
    // batch shows as full, whatever bytes were counted.
    if (m_pending != 0 || m_holds != 0 || m_jobs == 0) return false;
    if (Outcome() == BatchOutcome::Done) m_done = m_total;
    // A hold that queued nothing after this leaves no batch to end again.
    m_jobs = 0;
    return true;
}

void CBatchProgress::Hold() {
    // A hold opens a batch if none is running, so jobs that end while others are still being
    // queued cannot end the batch early.
    if (!Running()) Begin();
    ++m_holds;
}

bool CBatchProgress::Release() {
    // An extra release leaves the count at 0 but still tries to end the batch.
    if (m_holds > 0) --m_holds;
    return End();
}

void CBatchProgress::Queued(const CNzbArticle* article) {
    if (!Running()) Begin();
    ++m_pending;
    ++m_jobs;
    const std::uint64_t size = SizeOf(article);
    m_total += size;
    // The same article queued again before its first job ended adds its size once more, as a
    // second job does; its bytes are counted once.
    m_articles[article].size = size;
}

bool CBatchProgress::Apply(const TJobProgress& p) {
    const auto it = m_articles.find(p.article);
    // An event for an article this batch does not hold (from another batch, or its entry already
    // gone) changes nothing.
    if (it == m_articles.end()) return false;
    if (p.state == StateFailed || p.result != 0) m_hadError = true;
    TArticle& a = it->second;
    if (p.phase == PhaseTaken) {
        const std::uint64_t before = a.counted;
        m_received += p.bytes;
        // Bytes count toward m_done only up to the article's size, and a zero-byte taken message
        // restarts the article at 0. Example: size 1000, counted 800, 500 more bytes gives counted
        // 1000 and m_done rises by 200. An article of size 0 counts nothing, while m_received
        // still takes every byte.
        a.counted = p.bytes == 0 ? 0 : std::min(a.counted + p.bytes, a.size);
        m_done = m_done - before + a.counted;
        return false;
    }
    if (!p.Ended()) return false;
    m_hadCheck = m_hadCheck || p.Check();
    m_hadCancel = m_hadCancel || p.state == StateCancelled;
    ++m_endedJobs;
    // Only a clean end lifts the article to its full size; a failed one keeps just the bytes it
    // got.
    if (p.state == StateNormal && p.result == 0) {
        ++m_endedOk;
        m_done = m_done - a.counted + a.size;
    }
    m_articles.erase(it);
    if (m_pending > 0) --m_pending;
    return End();
}

bool CBatchProgress::Forget(std::uint32_t count) {
    // For jobs that will post no end message; the pending count is clamped and never goes below 0.
    if (count == 0 || m_pending == 0) return false;
    m_pending -= std::min(count, m_pending);
    return End();
}

BatchOutcome CBatchProgress::Outcome() const {
    // Cancel wins over everything else. Failed needs ended jobs and none of them clean; a batch
    // with no ended jobs is Done.
    if (m_hadCancel) return BatchOutcome::Stopped;
    if (m_endedJobs > 0 && m_endedOk == 0) return BatchOutcome::Failed;
    return BatchOutcome::Done;
}

int CBatchProgress::Permille() const {
    if (m_total == 0) return 0;
    // Example: 250 of 1000 bytes gives 250; an m_done above m_total reads as 1000.
    return static_cast<int>(std::min(m_done, m_total) * 1000 / m_total);
}

// ---- CSharedBatchProgress ---------------------------------------------------------------------

void CSharedBatchProgress::Queued(const CNzbArticle* article) {
    std::lock_guard guard(m_lock);
    m_batch.Queued(article);
}

void CSharedBatchProgress::Apply(const TJobProgress& p) {
    std::lock_guard guard(m_lock);
    // m_endedJobs gains each drop in the pending count. The inner batch's Begin does not touch it,
    // so it counts across batches.
    const std::uint32_t before = m_batch.Pending();
    m_batch.Apply(p);
    m_endedJobs += before - m_batch.Pending();
}

void CSharedBatchProgress::Forget(std::uint32_t count) {
    std::lock_guard guard(m_lock);
    const std::uint32_t before = m_batch.Pending();
    m_batch.Forget(count);
    m_endedJobs += before - m_batch.Pending();
}

CSharedBatchProgress::TSnapshot CSharedBatchProgress::Snapshot() const {
    // Every field is read under one lock, so they all come from the same moment.
    std::lock_guard guard(m_lock);
    return TSnapshot{m_batch.Serial(),   m_batch.Pending(),  m_batch.Total(),
                     m_batch.Permille(), m_batch.HadError(), m_endedJobs,
                     m_batch.Outcome(),  m_batch.Received(), m_batch.Left()};
}

// ---- CPageProgress ----------------------------------------------------------------------------

void CPageProgress::MarkChanged(TRow& row) {
    // Caller holds m_lock. The flag keeps a row in m_changed only once until TakeChanges clears
    // it.
    if (row.m_changed) return;
    row.m_changed = true;
    m_changed.push_back(&row);
}

void CPageProgress::AddRow(TRow& row) {
    std::lock_guard guard(m_lock);
    // File-written events name a part, and this map finds their row; a later row with the same
    // part replaces the earlier one.
    m_byPart[row.m_part] = &row;
}

void CPageProgress::Hold() {
    std::lock_guard guard(m_lock);
    m_batch.Hold();
}

void CPageProgress::Release() {
    std::lock_guard guard(m_lock);
    // The same flags Add copies, kept so the page can still read them after a new batch begins.
    if (m_batch.Release()) {
        m_batchEnded = true;
        m_endedWithCheck = m_batch.HadCheck();
        m_endedWithCancel = m_batch.HadCancel();
        m_endedWithError = m_batch.HadError();
    }
}

void CPageProgress::Queued(TRow& row, const CNzbArticle* article) {
    std::lock_guard guard(m_lock);
    m_batch.Queued(article);
    if (m_overall != nullptr) m_overall->Queued(article);
    // A new serial means a new batch, so its row list starts empty.
    if (m_batchRowsSerial != m_batch.Serial()) {
        m_batchRowsSerial = m_batch.Serial();
        m_batchRows.clear();
    }
    // Only a repeat of the last row is skipped, so a row queued for many articles in a row appears
    // once.
    if (m_batchRows.empty() || m_batchRows.back() != &row) m_batchRows.push_back(&row);
    row.m_articleState[article] = kQueuedNoBytes;
    row.m_percent = -1;
    row.m_receivedBytes = 0;
    // Queuing resets the row: marks cleared, percent -1, image set to queued.
    row.m_marks = TJobMarks{};
    row.m_image = kImageQueued;
    MarkChanged(row);
}

void CPageProgress::Add(const TJobProgress& p) {
    if (p.listItem == nullptr || p.article == nullptr) return;
    // listItem is the TRow the page gave the engine for the job.
    auto& row = *static_cast<TRow*>(p.listItem);
    std::lock_guard guard(m_lock);
    // Note runs first so ImageAfter sees this message's state and result. The article flag is
    // false, so a stored segment leaves the row icon as it is.
    const bool firstFailure = row.m_marks.Note(p);
    if (const auto image = ImageAfter(row.m_marks, firstFailure, p, false, row.m_onDisk))
        row.m_image = *image;
    AdvanceArticleState(row.m_articleState, p.article, p.bytes, p.phase);
    if (row.m_watched) m_watched.push_back(p);
    if (p.phase == PhaseTaken) {
        row.m_receivedBytes += p.bytes;
        // Example: 500 of 2000 bytes gives 25; more than the size gives 100; an unknown size gives
        // 0.
        row.m_percent = row.m_sizeBytes == 0 ? 0
                                             : static_cast<std::int32_t>(std::min<std::uint64_t>(
                                                   row.m_receivedBytes * 100 / row.m_sizeBytes, 100));
    } else if (p.Ended()) {
        row.m_percent = -1;
        row.m_receivedBytes = 0;
        if (p.state == StateCancelled && !p.Check()) m_cancelled.push_back(&row);
        if (!p.Check()) m_ended.push_back(p);
    }
    if (p.Ended() && !p.Check() && (p.result == kResultWriteFailed || p.result == kResultNoFolder) &&
        m_writeFailureBatch != m_batch.Serial()) {
        // Told once per batch: the files after the first fail for the same cause.
        m_writeFailureBatch = m_batch.Serial();
        m_writeFailed = true;
    }
    MarkChanged(row);
    if (m_overall != nullptr) m_overall->Apply(p);
    if (m_batch.Apply(p)) {
        // The flags of the batch that ended: a new one may begin before the page looks.
        m_batchEnded = true;
        m_endedWithCheck = m_batch.HadCheck();
        m_endedWithCancel = m_batch.HadCancel();
        m_endedWithError = m_batch.HadError();
    }
}

void CPageProgress::StoredLocked(TRow& row) {
    // Caller holds m_lock. The serial recorded here is what BatchFilesOnDisk compares against.
    row.m_onDisk = true;
    row.m_storedInBatch = m_batch.Serial();
    row.m_image = kImageStored;
    MarkChanged(row);
}

void CPageProgress::Add(const TJobFileWritten& written) {
    std::lock_guard guard(m_lock);
    const auto it = m_byPart.find(written.part.get());
    // A file for a part with no row is dropped, and its references go away with the event.
    if (it == m_byPart.end()) return;
    StoredLocked(*it->second);
    m_written.push_back({it->second, written.fileName, written.size});
}

bool CPageProgress::AddMessage(const PostedMessage& msg) {
    // Error messages are left for another handler. These two types are reported as handled even
    // when their payload was missing.
    if (msg.message != WM_JOB_PROGRESS && msg.message != WM_JOB_FILE_WRITTEN) return false;
    if (auto event = TakeJobEvent(msg)) {
        if (const auto* p = std::get_if<TJobProgress>(&*event))
            Add(*p);
        else if (const auto* written = std::get_if<TJobFileWritten>(&*event))
            Add(*written);
    }
    return true;
}

CPageProgress::TChanges CPageProgress::TakeChanges() {
    TChanges out;
    std::lock_guard guard(m_lock);
    out.rows.reserve(m_changed.size());
    for (TRow* row : m_changed) {
        row->m_changed = false;
        // Each row goes out with its image and percent as they are at the time of the take.
        out.rows.push_back({row, row->m_image, row->m_percent});
    }
    m_changed.clear();
    out.watched.swap(m_watched);
    out.cancelled.swap(m_cancelled);
    out.ended.swap(m_ended);
    out.written.swap(m_written);
    out.pending = m_batch.Pending();
    out.permille = m_batch.Permille();
    out.outcome = m_batch.Outcome();
    // batchEnded and writeFailed are reset on each take; the ended-with flags stay until the next
    // batch end sets them.
    out.batchEnded = std::exchange(m_batchEnded, false);
    out.endedWithCheck = m_endedWithCheck;
    out.endedWithCancel = m_endedWithCancel;
    out.endedWithError = m_endedWithError;
    out.writeFailed = std::exchange(m_writeFailed, false);
    return out;
}

void CPageProgress::MarkStored(TRow& row) {
    std::lock_guard guard(m_lock);
    StoredLocked(row);
}

void CPageProgress::MarkGone(TRow& row) {
    std::lock_guard guard(m_lock);
    row.m_onDisk = false;
    // The file is gone: marks are cleared and the row shows idle again.
    row.m_marks = TJobMarks{};
    row.m_image = kImageIdle;
    MarkChanged(row);
}

std::unordered_map<const CNzbArticle*, std::uint32_t> CPageProgress::Watch(TRow& row, bool on) {
    std::lock_guard guard(m_lock);
    row.m_watched = on;
    if (!on) {
        // Events kept for the list that is closing are of no use to anyone.
        m_watched.erase(std::remove_if(m_watched.begin(), m_watched.end(),
                                       [&row](const TJobProgress& p) { return p.listItem == &row; }),
                        m_watched.end());
    }
    // A copy taken under the same lock that turned watching on, so every event after this copy
    // lands in m_watched.
    return row.m_articleState;
}

std::unordered_map<const CNzbArticle*, std::uint32_t> CPageProgress::ArticleStates(const TRow& row) const {
    std::lock_guard guard(m_lock);
    return row.m_articleState;
}

std::uint32_t CPageProgress::Pending() const {
    std::lock_guard guard(m_lock);
    return m_batch.Pending();
}

CPageProgress::TAmounts CPageProgress::Amounts() const {
    std::lock_guard guard(m_lock);
    return {m_batch.Received(), m_batch.Left(), m_batch.Pending()};
}

bool CPageProgress::BatchFilesOnDisk() const {
    std::lock_guard guard(m_lock);
    const std::uint64_t serial = m_batchRowsSerial;
    // Covers rows of the last batch only. A row that did not end whole (a result code, a cancel or
    // an unknown size) does not count, and an empty list gives true.
    return std::all_of(m_batchRows.begin(), m_batchRows.end(), [serial](const TRow* row) {
        const bool whole =
            row->m_marks.result == 0 && row->m_marks.state != StateCancelled && row->m_sizeBytes != 0;
        return !whole || row->m_storedInBatch == serial;
    });
}

}  // namespace quivern
