#pragma once
// What a list page knows apart from its widgets: the rows and their model, the engine's queueing
// callback, the progress of the page's jobs and the messages they post.
//
// Progress is summed where the jobs post it (CPageProgress, job_progress.h): the page's bridge
// folds every progress and file-written message on the posting thread and wakes the interface
// thread at most every 50 ms, when Refresh takes the rows changed since the last time, shows
// their images, percentages and written files (one repaint per run of changed rows) and tells
// the page's widget and the main window that the sums moved. Connection problems come as queued
// messages.
//
// Everything here runs on the interface thread except ArticleQueued, which the engine calls
// under its queue lock (on the thread that submits, which is the interface thread).

#include <QObject>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nntp/job.h"
#include "nntp/job_progress.h"
#include "nntp/manager.h"
#include "ui/views/nzb_list_model.h"
#include "ui/views/page_outlook.h"

namespace quivern::ui {

class CMessageBridge;
class CUnfinishedRecord;
class IListPageHost;

class CNzbPageState final : public QObject, public INNTPManagerCB {
    Q_OBJECT

public:
    // The state takes its own reference to the document.
    CNzbPageState(CNzbMedia* media, IListPageHost& host, QObject* parent = nullptr);
    ~CNzbPageState() override;

    CNzbMedia* Media() const { return m_media; }
    WindowHandle Handle() const;
    CNzbListModel& Model() { return *m_model; }

    // Keeps the page's batch open while a run of rows or articles is queued: the jobs queued
    // first may end before the last are queued, and the run is still one batch.
    class CQueueRun {
    public:
        explicit CQueueRun(CNzbPageState& state);
        ~CQueueRun();
        CQueueRun(const CQueueRun&) = delete;
        CQueueRun& operator=(const CQueueRun&) = delete;

    private:
        CNzbPageState& m_state;
    };

    // Jobs for the articles of `row` (all, or `article`) to the engine; false when it refuses.
    // `queued` (when given) receives the number of jobs queued (none for articles that have one).
    bool Queue(CNNTPManager& engine, TNzbListEntryItem* row, CNzbArticle* article, std::uint8_t mode,
               InsertCursor& cursor, int* queued = nullptr);
    // Engine callback: runs under the engine's queue lock, so it only notes the article.
    void ArticleQueued(void* listItem, CNzbArticle* article) override;

    // Takes what the jobs reported since the last time and shows it (the bridge does this at
    // most every 50 ms).
    void Refresh();
    // One event as the bridge would hand it over, taken at once (tests replay events with it).
    void HandleEvent(const TJobEvent& event);
    void HandleProgress(const TJobProgress& progress);

    // The batch as last taken: jobs not yet ended, per mille done.
    int PendingArticles() const;
    int Permille() const { return m_permille; }
    // The bytes received and still to fetch now, for the page's speed and time left.
    CPageProgress::TAmounts Amounts() const { return m_progress.Amounts(); }
    // The last batch that ended had a failed job.
    bool EndedWithErrors() const { return m_endedWithErrors; }
    // How the batch as last taken came along (at its end: how it ended).
    BatchOutcome Outcome() const { return m_outcome; }

    void MarkPartStored(const CNzbPart* part, const std::string& name, std::uint64_t size);
    // Paused downloads: the rows' multiparts stay on record as unfinished (written at once) and
    // wait, without jobs, until TakePaused hands them back for queueing; DropPaused gives them
    // up (they leave the record).
    void HoldPaused(const std::vector<TNzbListEntryItem*>& rows);
    std::vector<TNzbListEntryItem*> TakePaused();
    void DropPaused(const std::vector<TNzbListEntryItem*>& rows);
    bool HasPaused() const { return !m_paused.empty(); }
    // Whether the page's download can still be made whole, fed on every Refresh.
    CPageOutlook& Outlook() { return m_outlook; }
    const CPageOutlook& Outlook() const { return m_outlook; }
    // The page's downloads on record in the settings while they run.
    CUnfinishedRecord& Unfinished() { return *m_unfinished; }
    // After a post-processing job on the page's download folder: a stored row follows its file
    // when it was renamed (`renamed`: full paths before and after), loses its stored mark when the
    // file is gone, and shows success when its file belongs to a set that verified (`verified`:
    // file names).
    void FilesProcessed(const std::string& folder,
                        const std::vector<std::pair<std::string, std::string>>& renamed,
                        const std::set<std::string>& verified);
    // The row's article states, and the article list that starts (or stops) following the row:
    // while it follows, Refresh hands it the row's events.
    std::unordered_map<const CNzbArticle*, std::uint32_t> ArticleStates(const TNzbListEntryItem* row) const;
    std::unordered_map<const CNzbArticle*, std::uint32_t> Follow(TNzbListEntryItem* row,
                                                                 IArticleEvents* articleList);

    // Unpack automatically when a download batch ran to its end.
    bool m_autoUnpack = false;
    // Set by the close procedure: downloads cut off from now on are recorded as unfinished.
    bool m_closing = false;

signals:
    // The page's sums moved (after every Refresh that took something).
    void progressChanged();
    // The last job of the page ended (the page beeps); `postprocess` when the automatic
    // unpacking is due, which starts with postprocessReady once the batch's files are on disk.
    void batchEnded(bool postprocess);
    void postprocessReady();
    // A batch of downloads ran to its end and no automatic post-processing follows (its end is
    // told to the desktop now); `failed` when a job of it failed.
    void downloadsEnded(bool failed);
    void connectionErrors(std::int32_t code, std::int64_t count);
    // The download can no longer be made whole (Outlook().Hopeless()): nothing more of it is of
    // use. Once per download; no automatic post-processing follows, nor downloadsEnded.
    void hopeless();
    // A file of a download could not be written: the first time in the running batch.
    void writeFailed();

private:
    // The record of the page's unfinished downloads after `changes`: cut off by closing, or ended.
    void UpdateRecord(const CPageProgress::TChanges& changes);
    // Whether a job of the row has not ended.
    bool Pending(const CPageProgress::TRow& row) const;

    CNzbMedia* m_media;  // holds a reference
    IListPageHost& m_host;
    CPageProgress m_progress;
    CNzbListModel* m_model;
    std::unique_ptr<CUnfinishedRecord> m_unfinished;
    CPageOutlook m_outlook;
    std::set<const CNzbPart*> m_paused;  // downloads paused, on record, without jobs
    int m_queueRuns = 0;                 // CQueueRun objects alive
    std::unique_ptr<CMessageBridge> m_bridge;
    std::vector<std::pair<TNzbListEntryItem*, CNzbArticle*>> m_justQueued;
    int m_permille = 0;
    BatchOutcome m_outcome = BatchOutcome::Done;
    int m_pending = 0;
    bool m_postprocessDue = false;
    bool m_endedWithErrors = false;
};

}  // namespace quivern::ui
