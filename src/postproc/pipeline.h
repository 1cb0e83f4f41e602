#pragma once
// The automatic verify, repair and unpack pipeline: a queue of jobs (one per NZB document) and
// the idle-priority worker that runs them one at a time, in the order they were added.
//
// Each job runs three steps, each only after the previous one succeeded: joining split files,
// verification and repair with the job's PAR2/PAR file, and extraction of its RAR archive. A job
// holds the lock of its folder (folder_lock.h) while it runs, so that jobs of other processes on
// the same folder wait for it. The
// worker talks to the progress window only through WM_APP+1 messages (see progress.h); the
// window's side of them is kept here too (HandleProgress), so the dialog only draws it.
//
// Extraction is reached through m_extractArchive, which is ExtractArchive (postproc/rar/extract.h)
// unless a test puts another step in its place before the first job is added.
//
// Threads: AddJob, Cancel, StopWorker and HandleProgress belong to the interface thread; the
// steps run on the worker. m_lock guards the queue and m_busy only; it is never held while a
// step runs. m_cancel is written by the interface thread and read by the steps without a lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "nzb/nzb_media.h"
#include "platform/refcounted.h"
#include "platform/sync.h"
#include "platform/window_messages.h"
#include "postproc/par_repair.h"
#include "postproc/progress.h"

namespace quivern {

class CSavedOptions;

class CAutoProgressNotify {
public:
    class CAutoJob : public CEasyRCBase {
    public:
        std::string m_nzbPath;
        std::string m_parPath;  // empty for a job that only unpacks
        std::string m_rarPath;  // may be empty; the joining step may set it
        bool m_autoDelete = false;
        // A job added by AddDownloadJob: its files are found in m_folder by their content.
        bool m_byContent = false;
        std::string m_folder;
        RcPtr<CNzbMedia> m_nzb;  // names the files of a folder shared with other downloads
        bool m_folderOwned = false;
    };

    // What the last job found by content did, set by each set it handled.
    struct TSetReport {
        std::string m_indexPath;  // the PAR2 file the set was verified with (empty: none usable)
        bool m_ok = false;
        std::uint32_t m_blocksNeeded = 0;  // when a repair lacked recovery blocks
        std::uint32_t m_recoveryBlocks = 0;
        // The set's files as they are named now (members and PAR2 files), and the names renamed
        // files had before.
        std::vector<std::string> m_names;
    };
    struct TJobReport {
        std::vector<TSetReport> m_sets;
        std::vector<std::pair<std::string, bool>> m_archives;  // first volume, unpacked
        // The whole file of a part set, and whether it was joined (false: parts are missing and
        // no whole file was written).
        std::vector<std::pair<std::string, bool>> m_joins;
        std::vector<std::pair<std::string, std::string>> m_renamed;  // full paths, before and after
    };

    using ExtractStep = std::function<bool(const std::string& rarPath, const std::string& nzbPath,
                                           CPostProcContext& ctx, CSavedOptions* options)>;

    // `window` receives the progress messages; `options` (may be null) gives AutoDelete and the
    // subfolder rule and must outlive this object.
    CAutoProgressNotify(WindowHandle window, CSavedOptions* options);
    // Stops the worker (the running step is cancelled).
    ~CAutoProgressNotify();
    CAutoProgressNotify(const CAutoProgressNotify&) = delete;
    CAutoProgressNotify& operator=(const CAutoProgressNotify&) = delete;

    // False when the NZB path is empty, both other paths are empty, or the worker cannot start.
    bool AddJob(const std::string& nzbPath, const std::string& parPath, const std::string& rarPath);
    // The automatic job after a download: the files in `folder` are known by their content, sorted
    // into PAR2 sets (each given back the names its set records, verified and repaired with its
    // own PAR2 files, its archives unpacked and, with AutoDelete, its downloads removed once all
    // of that succeeded) and files of no set (archives unpacked, plain files left as they are).
    // `nzb` (may be null) names the files when `folderOwned` is false: the folder is shared with
    // other downloads. False when the NZB path or the folder is empty or the worker cannot start.
    bool AddDownloadJob(const std::string& nzbPath, const std::string& folder, CNzbMedia* nzb,
                        bool folderOwned);
    TJobReport LastJobReport();
    // The report of the last job found by content of that NZB file, taken (once) after its end.
    std::optional<TJobReport> TakeJobReport(const std::string& nzbPath);
    // "Break process": stops the worker (the running job ends as failed) and drops waiting jobs.
    void Cancel();
    // Sets m_cancel, asks the worker to end and waits for it without limit.
    void StopWorker();

    bool WorkerRunning() const { return m_workerThread.Running(); }
    bool Busy();
    std::size_t QueueLength();
    // True while a job is running or waiting (the question before breaking is asked only then).
    bool HasWork();

    CPostProcContext& Context() { return m_ctx; }

    ExtractStep m_extractArchive;
    TParEngineSettings m_parEngine;

    // --- The progress window's side: call with the event of every WM_APP+1 message, on the
    // interface thread.
    void HandleProgress(const TPostProcEvent& event);

    std::int32_t m_errorCount = 0;                // failed jobs since the worker was started
    std::map<std::string, std::string> m_errors;  // job name -> last error text ("" without)
    std::string m_currentJobName;
    std::string m_currentJobPath;  // the NZB path of the job that started last
    std::string m_statusText;
    std::string m_currentFileText;
    std::string m_percentText;
    std::string m_lastErrorText;
    std::string m_queueText;
    std::uint32_t m_progress = 0;     // 0..1000
    bool m_showErrorsButton = false;  // "View occurred errors >>"
    bool m_signalError = false;       // the error icon blinks
    bool m_lastJobFailed = false;

    // The job that just failed for want of `blocks` recovery blocks is followed by another of the
    // same download once its held recovery volumes are in: its failure is taken back and the
    // status says what happens meanwhile.
    void JobContinues(std::uint64_t blocks);

private:
    void WorkerLoop();
    void RunJob(CAutoJob& job);
    void RunDownloadJob(CAutoJob& job);
    bool StartWorker();
    void Enqueue(CAutoJob* job);
    // The folder whose files the job works on (and which it locks while it runs).
    std::string JobFolder(const CAutoJob& job) const;
    void UpdateQueueText();

    CSavedOptions* m_options;
    CPostProcContext m_ctx;
    CCriticalSection m_lock;
    CEvent m_stopEvent{false, false};
    CEvent m_workEvent{false, false};
    std::deque<CAutoJob*> m_queue;  // each holds one reference
    bool m_busy = false;
    TJobReport m_report;                          // under m_lock
    std::map<std::string, TJobReport> m_reports;  // under m_lock: ended jobs by NZB path, until taken
    CThread m_workerThread;
};

// Formats a string-table text with one number in place of its "%d" (or "%u").
std::string FormatNumberMessage(std::uint32_t stringId, long long value);

}  // namespace quivern
