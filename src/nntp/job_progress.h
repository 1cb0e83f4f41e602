#pragma once
// What the windows and quivern-get make of their jobs' progress events (job.h), written once:
// the image a list row or an article shows, the state a row keeps per article, the progress of
// a batch of jobs, and the summed progress of a list page.
//
// CPageProgress is where a page's jobs report: the page's receiver folds every progress event
// into it on the thread that posts the event (a channel, the store's writer), so the interface
// thread is not woken per article; the page takes the rows changed since it last looked, at most
// every paint. The window's overall progress (CSharedBatchProgress) is summed the same way.
//
// Threads: CBatchProgress and the free functions have no lock of their own. CPageProgress and
// CSharedBatchProgress take their locks in this order: engine queue lock (the engine calls
// Queued under it), page lock, overall lock; none of them calls back into the engine.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nntp/job.h"

namespace quivern {

// The images of list rows and articles, in the order of the lists' image list.
enum ListImage : int {
    kImageIdle = 0,
    kImageStored = 1,
    kImageQueued = 2,
    kImageWarning = 3,
    kImageArticleStored = 4,
    kImageFailed = 5,
    kImageAvailable = 6,
    kImageMissing = 7,
    kImageCount = 8,
};

// The store's result code of the articles of a file whose download folder cannot be made.
inline constexpr std::int32_t kResultNoFolder = -1;

// Article state values: 0 idle or ended, kQueuedNoBytes queued without bytes yet, any other
// value the bytes of the article received so far.
inline constexpr std::uint32_t kQueuedNoBytes = 0xFFFFFFFFu;

// An article's entry in a row's state map after one event of its job: a phase-1 event adds its
// bytes, up to the article's size (a queued entry counts as 0, a missing entry starts queued, a
// sum of 0 stays queued, and an event without bytes is a new attempt that starts from nothing);
// the end of the job makes it idle; other phases leave it. Returns the new entry.
std::uint32_t AdvanceArticleState(std::unordered_map<const CNzbArticle*, std::uint32_t>& states,
                                  const CNzbArticle* article, std::uint32_t bytes, std::int32_t phase);

// The first failed or cancelled state and the first result code that the jobs of a row (or of
// one article) reported since they were queued.
struct TJobMarks {
    std::int32_t state = StateNormal;
    std::int32_t result = 0;

    // Notes an event; true when it is the first to report a state other than normal.
    bool Note(const TJobProgress& p);
};

// The image rule of the lists. While jobs run, the first failure shows the warning (an article
// of a check: missing) and an article whose data is stored shows it (available for a check). At
// a job's end: a cancelled job gives idle, or stored when the row's file is on disk; otherwise
// the first result code gives stored (available for a check) for 0, the warning (missing for a
// check) for 1, the red cross for any other. `p` is noted in `marks` already; nothing when the
// image stays as it is.
std::optional<int> ImageAfter(const TJobMarks& marks, bool firstFailure, const TJobProgress& p, bool article,
                              bool onDisk);

// How a batch ended: its jobs ran to their end (some may have failed), it was stopped, or every
// job failed.
enum class BatchOutcome { Done, Stopped, Failed };

// The progress of a batch of jobs: from the first job queued while none runs to the end of the
// last. Each article counts with its size; the bytes received for it count up to that size (a
// new attempt starts from nothing), and a job that ended normally counts its article in full; a
// failed or cancelled one keeps what it received. A batch that ended Done counts in full; a
// stopped or wholly failed one keeps what it reached. Events of articles not queued in the batch
// (late ones) change nothing.
class CBatchProgress {
public:
    // Keeps the batch open while a window queues a run of jobs, so that the jobs queued first
    // cannot end it before the last are queued. Release is true when the batch ended meanwhile.
    void Hold();
    bool Release();
    void Queued(const CNzbArticle* article);
    // True when the event ended the batch.
    bool Apply(const TJobProgress& p);
    // Jobs that will never report (their window went away) count as ended; true when that ended
    // the batch.
    bool Forget(std::uint32_t count);

    // Jobs queued and not ended.
    std::uint32_t Pending() const { return m_pending; }
    bool Running() const { return m_pending != 0 || m_holds != 0; }
    std::uint64_t Total() const { return m_total; }
    std::uint64_t Done() const { return m_done; }
    // Every byte the jobs reported received, new attempts and all: it only grows, over batches
    // too (the speed is measured on it).
    std::uint64_t Received() const { return m_received; }
    // What is still to fetch: the total less what is done.
    std::uint64_t Left() const { return m_total - std::min(m_done, m_total); }
    // min(done, total) per mille of total; 0 without a total.
    int Permille() const;
    // The batch had a check, a cancelled job, a failure or a result other than 0.
    bool HadCheck() const { return m_hadCheck; }
    bool HadCancel() const { return m_hadCancel; }
    bool HadError() const { return m_hadError; }
    // What the batch came to so far (at its end: how it ended).
    BatchOutcome Outcome() const;
    // Changes whenever a batch begins.
    std::uint64_t Serial() const { return m_serial; }

private:
    struct TArticle {
        std::uint64_t size = 0;
        std::uint64_t counted = 0;  // bytes received, up to the size
    };
    std::unordered_map<const CNzbArticle*, TArticle> m_articles;  // queued and not ended
    void Begin();
    bool End();

    std::uint64_t m_total = 0;
    std::uint64_t m_done = 0;
    std::uint64_t m_received = 0;
    std::uint32_t m_pending = 0;
    std::uint32_t m_holds = 0;
    std::uint64_t m_jobs = 0;       // queued in this batch
    std::uint64_t m_endedOk = 0;    // jobs that ended normally with result 0
    std::uint64_t m_endedJobs = 0;  // jobs that reported their end
    std::uint64_t m_serial = 0;
    bool m_hadCheck = false;
    bool m_hadCancel = false;
    bool m_hadError = false;
};

// A batch progress that several threads feed: the sum of every list page of the window.
class CSharedBatchProgress {
public:
    struct TSnapshot {
        std::uint64_t serial = 0;
        std::uint32_t pending = 0;
        std::uint64_t total = 0;
        int permille = 0;
        bool error = false;
        std::uint64_t endedJobs = 0;  // every job ended (or forgotten) since this object exists
        BatchOutcome outcome = BatchOutcome::Done;
        std::uint64_t received = 0;  // CBatchProgress::Received
        std::uint64_t left = 0;      // CBatchProgress::Left
    };
    void Queued(const CNzbArticle* article);
    void Apply(const TJobProgress& p);
    void Forget(std::uint32_t count);
    TSnapshot Snapshot() const;

private:
    mutable std::mutex m_lock;
    CBatchProgress m_batch;
    std::uint64_t m_endedJobs = 0;
};

// The progress of one list page's jobs, summed where the jobs post it.
class CPageProgress {
public:
    // One row of the page; the jobs carry a pointer to it as their list item. Everything but the
    // constants is guarded by the page's lock.
    struct TRow {
        TRow(void* owner, const CNzbPart* part, std::uint64_t sizeBytes)
            : m_owner(owner), m_part(part), m_sizeBytes(sizeBytes) {}
        TRow(const TRow&) = delete;
        TRow& operator=(const TRow&) = delete;

        void* const m_owner;  // the window's record of the row
        const CNzbPart* const m_part;
        const std::uint64_t m_sizeBytes;
        std::unordered_map<const CNzbArticle*, std::uint32_t> m_articleState;
        TJobMarks m_marks;
        std::uint64_t m_receivedBytes = 0;  // since the row's last article ended
        std::int32_t m_percent = -1;        // of the row's size, -1 when none is shown
        int m_image = kImageIdle;
        bool m_onDisk = false;              // the row's file is written
        std::uint64_t m_storedInBatch = 0;  // the serial of the batch it was last written in
        bool m_watched = false;             // an article list follows the row's events
        bool m_changed = false;
    };

    // What changed since the page last looked.
    struct TChanges {
        struct TRowView {
            TRow* row;
            int image;
            std::int32_t percent;
        };
        std::vector<TRowView> rows;
        // The events of watched rows, in order.
        std::vector<TJobProgress> watched;
        // Download rows with a job that ended cancelled.
        std::vector<TRow*> cancelled;
        // The ends of the download jobs, in order: how each article came (for whoever judges
        // on the interface thread whether the download can still be made whole).
        std::vector<TJobProgress> ended;
        // Files written, in the order the store announced them (before the end of the batch
        // they belong to).
        struct TWritten {
            TRow* row;
            std::string name;
            std::uint64_t size;
        };
        std::vector<TWritten> written;
        std::uint32_t pending = 0;
        int permille = 0;
        BatchOutcome outcome = BatchOutcome::Done;
        // A batch ended: whether it had a check, a cancelled job or a failure.
        bool batchEnded = false;
        bool endedWithCheck = false;
        bool endedWithCancel = false;
        bool endedWithError = false;
        // A download's file could not be written (kResultWriteFailed, kResultNoFolder), for the
        // first time in the running batch.
        bool writeFailed = false;
    };

    // `overall` (may be null) is fed every event as well; it must outlive this object.
    explicit CPageProgress(CSharedBatchProgress* overall) : m_overall(overall) {}

    // Makes a row known (before any job of it is queued), so that its written file finds it.
    void AddRow(TRow& row);
    // Around a run of queueing (CBatchProgress::Hold).
    void Hold();
    void Release();
    // A job of `article` was queued for `row` (the engine's queue callback).
    void Queued(TRow& row, const CNzbArticle* article);
    // Folds one progress event into its row and the batch (any thread); events without a row
    // or an article are dropped.
    void Add(const TJobProgress& p);
    // A row's file was written: the row is stored (any thread).
    void Add(const TJobFileWritten& written);
    // Folds a posted message when it is a progress or file-written message (its payload is
    // given back at once): true when it was one.
    bool AddMessage(const PostedMessage& msg);
    TChanges TakeChanges();

    // The row's file is on disk: the row shows it stored (until its jobs say otherwise), and a
    // job of it cut off later gives it the stored image back.
    void MarkStored(TRow& row);
    // The row's file is no longer on disk (deleted after it was processed): the row shows idle.
    void MarkGone(TRow& row);
    // Starts or stops keeping the row's events for an article list; the states when it starts.
    std::unordered_map<const CNzbArticle*, std::uint32_t> Watch(TRow& row, bool on);
    std::unordered_map<const CNzbArticle*, std::uint32_t> ArticleStates(const TRow& row) const;
    std::uint32_t Pending() const;
    // The bytes received so far and still to fetch (CBatchProgress::Received and Left), for the
    // page's speed and time left.
    struct TAmounts {
        std::uint64_t received = 0;
        std::uint64_t left = 0;
        std::uint32_t pending = 0;
    };
    TAmounts Amounts() const;
    // Whether every row queued in the running (or last) batch whose download ended whole has its
    // file on disk: the notice of a file written comes after the last article of the file ended.
    bool BatchFilesOnDisk() const;

private:
    void MarkChanged(TRow& row);

    void StoredLocked(TRow& row);

    CSharedBatchProgress* const m_overall;
    mutable std::mutex m_lock;
    CBatchProgress m_batch;
    std::unordered_map<const CNzbPart*, TRow*> m_byPart;
    std::vector<TRow*> m_changed;
    std::vector<TJobProgress> m_watched;
    std::vector<TRow*> m_cancelled;
    std::vector<TJobProgress> m_ended;
    std::vector<TChanges::TWritten> m_written;
    std::vector<TRow*> m_batchRows;  // queued in the batch of serial m_batchRowsSerial
    std::uint64_t m_batchRowsSerial = 0;
    bool m_batchEnded = false;
    bool m_endedWithCheck = false;
    bool m_endedWithCancel = false;
    bool m_endedWithError = false;
    bool m_writeFailed = false;
    std::uint64_t m_writeFailureBatch = 0;  // the serial of the batch it was last noted in
};

}  // namespace quivern
