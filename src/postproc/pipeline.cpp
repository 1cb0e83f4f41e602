/*
 * Runs automatic post-processing jobs one at a time on a single idle-priority worker thread.
 * AddJob and AddDownloadJob start the worker when needed and pass a reference-counted job to
 * Enqueue, which appends it under m_lock and sets the work event. WorkerLoop pops jobs, sets
 * m_busy while one runs and re-signals itself while jobs remain. RunJob locks the job's folder,
 * then joins split files, verifies and repairs the PAR set, extracts the archive and, only if
 * every step succeeded, deletes the files on m_deleteList. HandleProgress turns the events the
 * steps post into the status, progress, queue and error texts.
 */
#include "postproc/pipeline.h"

#include "postproc/rar/extract.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "config/saved_options.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "postproc/file_choice.h"
#include "postproc/folder_lock.h"
#include "postproc/join.h"
#include "postproc/messages.h"

namespace quivern {

namespace fs = std::filesystem;

// Only the first token found is replaced, searched in the order %d, %u, %i, so "Queue: %u jobs"
// with 3 gives "Queue: 3 jobs". Text without any of the tokens is returned unchanged.
std::string FormatNumberMessage(std::uint32_t stringId, long long value) {
    std::string text = LoadString(stringId);
    for (const char* token : {"%d", "%u", "%i"}) {
        const auto pos = text.find(token);
        if (pos != std::string::npos) {
            text.replace(pos, 2, std::to_string(value));
            break;
        }
    }
    return text;
}

CAutoProgressNotify::CAutoProgressNotify(WindowHandle window, CSavedOptions* options)
    : m_extractArchive(ExtractArchive), m_options(options), m_ctx(window) {}

// The worker is stopped before the queue is emptied, so it cannot pop a job that is being released
// here. Each queued job holds the reference that Enqueue took.
CAutoProgressNotify::~CAutoProgressNotify() {
    StopWorker();
    std::lock_guard guard(m_lock);
    for (CAutoJob* job : m_queue)
        job->Release();
    m_queue.clear();
}

// If a worker is already running, its state is left as it is. Otherwise busy, cancel and the error
// count are reset, so a new worker does not inherit a stale cancel request or old error totals.
bool CAutoProgressNotify::StartWorker() {
    if (m_workerThread.Running()) return true;
    {
        std::lock_guard guard(m_lock);
        m_busy = false;
    }
    m_ctx.m_cancel = false;
    m_errorCount = 0;
    return m_workerThread.Start([this] { WorkerLoop(); }, ThreadPriority::Idle);
}

// The reference taken here belongs to the queue. WorkerLoop releases it after the job runs, and
// Cancel or the destructor release it if the job never ran. Auto-delete is fixed from the options
// at enqueue time, so later option changes do not affect jobs already queued.
void CAutoProgressNotify::Enqueue(CAutoJob* job) {
    std::lock_guard guard(m_lock);
    job->AddRef();
    job->m_autoDelete = m_options != nullptr && m_options->m_autoDelete;
    m_signalError = false;
    m_queue.push_back(job);
    UpdateQueueText();
    m_showErrorsButton = false;
    m_workEvent.Set();
}

bool CAutoProgressNotify::AddJob(const std::string& nzbPath, const std::string& parPath,
                                 const std::string& rarPath) {
    // A job needs an nzb path plus at least one of the par and rar paths. A rejected job does not
    // start the worker.
    if (nzbPath.empty() || (parPath.empty() && rarPath.empty())) return false;
    if (!StartWorker()) return false;
    auto* job = new CAutoJob;
    job->m_nzbPath = nzbPath;
    job->m_parPath = parPath;
    job->m_rarPath = rarPath;
    Enqueue(job);
    return true;
}

bool CAutoProgressNotify::AddDownloadJob(const std::string& nzbPath, const std::string& folder,
                                         CNzbMedia* nzb, bool folderOwned) {
    if (nzbPath.empty() || folder.empty()) return false;
    if (!StartWorker()) return false;
    auto* job = new CAutoJob;
    job->m_nzbPath = nzbPath;
    job->m_byContent = true;
    job->m_folder = StripTrailingSeparator(folder);
    job->m_nzb = RcPtr<CNzbMedia>(nzb);
    job->m_folderOwned = folderOwned;
    Enqueue(job);
    return true;
}

CAutoProgressNotify::TJobReport CAutoProgressNotify::LastJobReport() {
    std::lock_guard guard(m_lock);
    return m_report;
}

// Each report can be taken only once, because it is removed from the map. A second call for the
// same path returns nullopt.
std::optional<CAutoProgressNotify::TJobReport> CAutoProgressNotify::TakeJobReport(
    const std::string& nzbPath) {
    std::lock_guard guard(m_lock);
    const auto it = m_reports.find(nzbPath);
    if (it == m_reports.end()) return std::nullopt;
    TJobReport report = std::move(it->second);
    m_reports.erase(it);
    return report;
}

// If the last job was counted as failed, it is treated as continuing: its error is withdrawn, the
// count drops by one but never below zero, and its error text is cleared. The status then shows
// how many blocks are being fetched.
void CAutoProgressNotify::JobContinues(std::uint64_t blocks) {
    if (m_lastJobFailed) {
        m_lastJobFailed = false;
        if (m_errorCount > 0) --m_errorCount;
        m_errors[m_currentJobName].clear();
    }
    m_signalError = m_errorCount > 0;
    m_statusText = FormatNumberMessage(kStrFetchingVolumes, static_cast<long long>(blocks));
    std::lock_guard guard(m_lock);
    m_showErrorsButton = m_queue.empty() && m_errorCount > 0;
}

void CAutoProgressNotify::UpdateQueueText() {
    m_queueText = m_queue.empty()
                      ? LoadString(kStrQueueEmpty)
                      : FormatNumberMessage(kStrQueueCount, static_cast<long long>(m_queue.size()));
}

// Cancel is raised before the stop event so that a step in progress can notice it and return,
// which lets Join finish. Cancel is cleared afterwards so the next worker starts uncancelled.
void CAutoProgressNotify::StopWorker() {
    if (!m_workerThread.Running()) return;
    m_ctx.m_cancel = true;
    m_stopEvent.Set();
    m_workerThread.Join();
    {
        std::lock_guard guard(m_lock);
        m_busy = false;
    }
    m_ctx.m_cancel = false;
    // A stop request the worker never consumed must not end the next worker at once.
    m_stopEvent.Reset();
}

// Unlike StopWorker, this also drops every queued job that has not started.
void CAutoProgressNotify::Cancel() {
    StopWorker();
    std::lock_guard guard(m_lock);
    for (CAutoJob* job : m_queue)
        job->Release();
    m_queue.clear();
    m_signalError = false;
}

bool CAutoProgressNotify::Busy() {
    std::lock_guard guard(m_lock);
    return m_busy;
}

std::size_t CAutoProgressNotify::QueueLength() {
    std::lock_guard guard(m_lock);
    return m_queue.size();
}

bool CAutoProgressNotify::HasWork() {
    std::lock_guard guard(m_lock);
    return m_busy || !m_queue.empty();
}

// Index 1 is m_workEvent. The stop event, or any other return, ends the loop. Only one job is
// taken per wake-up, so the event is set again below while the queue is non-empty. A wake-up that
// finds the queue empty just clears m_busy.
void CAutoProgressNotify::WorkerLoop() {
    for (;;) {
        if (CEvent::WaitAny(m_stopEvent, m_workEvent, kInfinite) != 1) return;
        CAutoJob* job = nullptr;
        {
            std::lock_guard guard(m_lock);
            if (!m_queue.empty()) {
                job = m_queue.front();
                m_queue.pop_front();
                m_busy = true;
            }
        }
        if (job != nullptr) {
            RunJob(*job);
        }
        {
            std::lock_guard guard(m_lock);
            if (!m_queue.empty())
                m_workEvent.Set();
            else
                m_busy = false;
        }
        if (job != nullptr) job->Release();
    }
}

// Chooses the folder to lock: the download folder for content jobs, otherwise the folder of the
// par file, then of the rar file, then a folder derived from the options. An empty result means no
// lock is taken.
std::string CAutoProgressNotify::JobFolder(const CAutoJob& job) const {
    if (job.m_byContent) return job.m_folder;
    if (!job.m_parPath.empty()) return FolderOf(job.m_parPath);
    if (!job.m_rarPath.empty()) return FolderOf(job.m_rarPath);
    return m_options != nullptr ? DownloadFolder(*m_options, job.m_nzbPath) : std::string();
}

void CAutoProgressNotify::RunJob(CAutoJob& job) {
    if (job.m_byContent) return RunDownloadJob(job);
    m_ctx.m_autoDeleteCurrent = job.m_autoDelete;
    m_ctx.m_deleteList.clear();
    m_ctx.ResetPermille();
    m_ctx.PostJobStart(job.m_nzbPath);

    // Another job on the same folder (in this or another process) would join, repair and delete
    // the same files at the same time: it is waited for.
    CFolderLock folderLock;
    const std::string folder = JobFolder(job);
    // If Lock returns false, the job ends as failed before any file is touched.
    if (!folder.empty() && !folderLock.Lock(folder, m_ctx)) {
        m_ctx.m_autoDeleteCurrent = false;
        m_ctx.PostJobEnd(false);
        return;
    }

    // With auto-delete on, every file beside the par file whose extension matches the par file's,
    // ignoring case, is queued for deletion. For example, for "a.par2", "b.PAR2" in the same
    // folder is listed too. An empty extension lists nothing, and an iteration error quietly stops
    // the listing.
    if (m_ctx.m_autoDeleteCurrent && !job.m_parPath.empty()) {
        const std::string_view ext = FileExtension(job.m_parPath);
        std::error_code ec;
        for (fs::directory_iterator it(FolderOf(job.m_parPath), ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code statEc;
            if (it->is_directory(statEc)) continue;
            const std::string name = it->path().filename().string();
            if (!ext.empty() && EqualsIgnoreAsciiCase(FileExtension(name), ext))
                m_ctx.m_deleteList.push_back(it->path().string());
        }
    }

    TJoinResult joined;
    // Each later step runs only while ok is still true, so the first failure skips the rest.
    bool ok = JoinSplitFiles(job.m_nzbPath, job.m_parPath, job.m_rarPath, m_ctx, m_options, &joined);
    if (ok) {
        std::vector<std::string> repaired;
        ok = VerifyAndRepair(job.m_parPath, m_ctx, m_parEngine, &repaired);
        // The set may cover the parts rather than the whole file: then the whole file was made
        // from the damaged parts before the repair, and must be made again from mended ones.
        // A repair may also have restored the parts that were missing.
        if (ok && (joined.m_joined || joined.m_missingParts) &&
            std::any_of(repaired.begin(), repaired.end(),
                        [&](const std::string& p) { return IsPartOf(p, joined.m_target); }))
            ok = RejoinSplitFiles(joined, job.m_rarPath, m_ctx);
        // The whole file of a part set with parts missing is not there: the job has failed.
        if (ok && joined.m_missingParts && !FileExists(joined.m_target)) {
            m_ctx.PostMessage(kStrMissingParts);
            ok = false;
        }
    }
    // The injectable m_extractArchive is used when set. When it is empty, the built-in
    // ExtractArchive is called instead.
    if (ok)
        ok = m_extractArchive ? m_extractArchive(job.m_rarPath, job.m_nzbPath, m_ctx, m_options)
                              : ExtractArchive(job.m_rarPath, job.m_nzbPath, m_ctx, m_options);
    // Files are deleted only after the whole job succeeded, and unlink failures are ignored. The
    // list is cleared on every path so that no paths carry over to the next job.
    if (ok && m_ctx.m_autoDeleteCurrent) {
        for (const std::string& path : m_ctx.m_deleteList)
            ::unlink(path.c_str());
    }
    m_ctx.m_deleteList.clear();
    m_ctx.m_autoDeleteCurrent = false;
    folderLock.Unlock();
    m_ctx.PostJobEnd(ok);
}

void CAutoProgressNotify::HandleProgress(const TPostProcEvent& event) {
    switch (event.code) {
        case ProgJob:
            if (event.JobStarted()) {
                m_currentJobName = std::string(FileNamePart(event.text));
                m_currentJobPath = event.text;
                m_lastJobFailed = false;
                m_errors[m_currentJobName].clear();
                m_progress = 0;
                m_percentText.clear();
                m_lastErrorText = LoadString(kStrNoError);
                m_statusText.clear();
                m_signalError = false;
                {
                    std::lock_guard guard(m_lock);
                    UpdateQueueText();
                }
                m_currentFileText.clear();
            } else {
                // The end event carries 1 for success and any other number for failure.
                const bool success = event.number == 1;
                m_lastJobFailed = !success;
                if (success) {
                    // Steps report their own shares and may stop short of the end in rounding.
                    m_progress = 1000;
                    m_percentText = PerMilleText(1000);
                } else {
                    ++m_errorCount;
                    m_signalError = true;
                }
                // A failed job leaves its bar where it stopped: "all completed" would not fit.
                m_statusText = LoadString(success ? kStrAllDone : kStrJobEndedWithErrors);
                // The running error count is appended to both the success and the failure status
                // whenever it is above zero.
                if (m_errorCount > 0) m_statusText += FormatNumberMessage(kStrErrorCount, m_errorCount);
                {
                    std::lock_guard guard(m_lock);
                    if (m_queue.empty() && m_errorCount > 0) m_showErrorsButton = true;
                }
                m_currentFileText.clear();
            }
            break;
        case ProgFile:
            m_currentFileText = event.text;
            break;
        case ProgStatus:
            m_statusText = LoadString(static_cast<std::uint32_t>(event.number));
            break;
        case ProgPermille: {
            // Values are clamped to the 0..1000 range, so 1200 shows as 1000 and -5 as 0.
            const auto value = static_cast<std::uint32_t>(std::clamp<std::int64_t>(event.number, 0, 1000));
            m_progress = value;
            m_percentText = PerMilleText(value);
            break;
        }
        case ProgMessage: {
            const auto id = static_cast<std::uint32_t>(event.number);
            m_lastErrorText = LoadString(id);
            // The success, unpacked and nothing-to-do messages update the last text but are not
            // recorded as errors for the job.
            if (id != kStrSuccess && id != kStrUnpacked && id != kStrNothingToDo)
                m_errors[m_currentJobName] = m_lastErrorText;
            break;
        }
        case ProgMessageText:
            m_lastErrorText = event.text;
            m_errors[m_currentJobName] = m_lastErrorText;
            break;
        // The number of recovery blocks still needed is formatted into the error text and recorded
        // as the job's error.
        case ProgNeedBlocks:
            m_lastErrorText = FormatNumberMessage(kStrNeedBlocks, static_cast<long long>(event.number));
            m_errors[m_currentJobName] = m_lastErrorText;
            break;
        case ProgPassword:
            break;
    }
}

}  // namespace quivern
