/*
 * Runs the two worker channels declared in the header, plus a case-insensitive path lookup. Each
 * channel's public call pushes a job under its lock and sets the work event. The loop then wakes,
 * takes one job, runs it outside the lock, and sets the work event again while jobs remain.
 * On-disk matches travel back as posted messages through the bridge made in the constructor, so
 * the callback runs on the interface thread. SFV jobs report to their own window's handle, and the
 * destructor calls Stop before it releases the bridge.
 */
#include "ui/main/background_jobs.h"

#include <sys/stat.h>

#include <QWidget>
#include <filesystem>
#include <system_error>

#include "assembly/data_swap.h"
#include "nntp/job.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "postproc/file_choice.h"
#include "ui/common/message_bridge.h"
#include "ui/views/sfv_dialog.h"

namespace quivern::ui {
namespace {

namespace fs = std::filesystem;

// A multipart the on-disk check found: the record the jobs post for a written file.
std::optional<TJobFileWritten> TakePartOnDisk(const PostedMessage& msg) {
    // Messages with any other id yield nothing, so the bridge's callback only sees on-disk
    // records.
    if (msg.message != WM_MAIN_PART_ON_DISK) return std::nullopt;
    return TakeFileWritten(msg);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Walks the absolute path one component at a time. A component that exists as written is kept;
// otherwise the first entry of the folder so far that equals it ignoring ASCII case is used.
// Example: with /data/Jobs/a.nzb missing and /data/jobs/a.nzb present, "data" is kept, "Jobs"
// becomes "jobs" found in /data, and "a.nzb" is kept. Relative, empty or existing paths come back
// unchanged.
std::string ExistingPathIgnoringCase(const std::string& path) {
    if (path.empty() || path[0] != '/' || Exists(path)) return path;
    std::string resolved;
    std::size_t pos = 1;
    // The last component ends at path.size(), which moves pos one past the end and ends the loop.
    while (pos <= path.size()) {
        const std::size_t next = std::min(path.find('/', pos), path.size());
        const std::string part = path.substr(pos, next - pos);
        pos = next + 1;
        // Doubled or trailing slashes give empty components, which are skipped.
        if (part.empty()) continue;
        const std::string folder = resolved.empty() ? std::string("/") : resolved;
        std::string match;
        if (Exists(resolved + "/" + part)) {
            match = part;
        } else {
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (EqualsIgnoreAsciiCase(name, part)) {
                    match = name;
                    break;
                }
            }
        }
        // A single component with no match gives up and returns the input as it was.
        if (match.empty()) return path;
        resolved += "/" + match;
    }
    return resolved.empty() ? path : resolved;
}

CBackgroundJobs::CBackgroundJobs(QWidget* window, PostprocessFiles postprocess, PartStored onPartStored)
    : QObject(window),
      m_window(window),
      m_postprocess(std::move(postprocess)),
      m_onPartStored(std::move(onPartStored)) {
    m_bridge = MakeEventBridge<&TakePartOnDisk>(
        [this](TJobFileWritten&& found) {
            if (m_onPartStored)
                m_onPartStored(found.media.get(), found.part.get(), found.fileName, found.size);
        },
        this);
}

// Workers post through m_bridge->Handle(), so they are stopped before the bridge is released.
CBackgroundJobs::~CBackgroundJobs() {
    Stop();
    m_bridge.reset();
}

bool CBackgroundJobs::Start() {
    // Calling again while the worker runs succeeds without starting a second thread.
    if (m_checkThread.Running()) return true;
    return m_checkThread.Start([this] { CheckLoop(); }, ThreadPriority::Idle);
}

bool CBackgroundJobs::QueueOnDiskCheck(CNzbMedia* media) {
    if (media == nullptr || !m_checkThread.Running()) return false;
    std::lock_guard guard(m_checkLock);
    m_checkQueue.emplace_back(media);
    m_checkWork.Set();
    return true;
}

void CBackgroundJobs::CheckLoop() {
    for (;;) {
        // Any result other than index 1, the work event, ends the thread.
        if (CEvent::WaitAny(m_checkStop, m_checkWork, kInfinite) != 1) return;
        RcPtr<CNzbMedia> media;
        {
            std::lock_guard guard(m_checkLock);
            // Once stopping, queued documents are left where they are.
            if (!m_checkStopping && !m_checkQueue.empty()) {
                media = std::move(m_checkQueue.front());
                m_checkQueue.pop_front();
            }
        }
        if (media) RunCheck(*media.get());
        std::lock_guard guard(m_checkLock);
        // One wake takes one job, so the event is set again while jobs remain; otherwise the next
        // wait would sleep with work still queued.
        if (!m_checkStopping && !m_checkQueue.empty()) m_checkWork.Set();
    }
}

void CBackgroundJobs::RunCheck(CNzbMedia& media) {
    const std::string folder = StoreDownloadFolder(media.m_filePath);
    // The stop flag goes into the matcher so it can end early, and is checked between matches so
    // no record is posted after Stop begins.
    for (const TPartFile& match : MatchStoredParts(folder, media, &m_checkStopping)) {
        if (m_checkStopping) return;
        PostFileWritten(m_bridge->Handle(), WM_MAIN_PART_ON_DISK, &media, const_cast<CNzbPart*>(match.m_part),
                        match.m_file.m_name, match.m_file.m_size);
    }
}

void CBackgroundJobs::PruneSfvWindows() {
    m_sfvWindows.erase(std::remove_if(m_sfvWindows.begin(), m_sfvWindows.end(),
                                      [](const QPointer<CCheckSFVDlg>& w) { return w.isNull(); }),
                       m_sfvWindows.end());
}

std::vector<CCheckSFVDlg*> CBackgroundJobs::SfvWindows() {
    PruneSfvWindows();
    std::vector<CCheckSFVDlg*> out;
    for (const auto& w : m_sfvWindows)
        out.push_back(w.data());
    return out;
}

CCheckSFVDlg* CBackgroundJobs::StartSfvJob(const std::string& sfvPath, const std::string& folder) {
    // The SFV thread starts with the first job; the result is null when it cannot start.
    if (!m_sfvThread.Running() && !m_sfvThread.Start([this] { SfvLoop(); }, ThreadPriority::Idle))
        return nullptr;
    PruneSfvWindows();
    // An SFV file that already has a window (paths compared ignoring ASCII case) gets that window
    // raised, and no second job is queued.
    for (const auto& w : m_sfvWindows) {
        if (EqualsIgnoreAsciiCase(w->SfvPath(), sfvPath)) {
            w->show();
            w->raise();
            w->activateWindow();
            return w.data();
        }
    }
    auto* window = new CCheckSFVDlg(sfvPath, m_postprocess, m_window);
    window->show();
    RcPtr<CSFVJob> job(new CSFVJob(sfvPath, folder, window->Handle()));
    std::lock_guard guard(m_sfvLock);
    m_sfvWindows.emplace_back(window);
    m_sfvQueue.push_back(std::move(job));
    m_sfvWork.Set();
    return window;
}

void CBackgroundJobs::SfvLoop() {
    for (;;) {
        if (CEvent::WaitAny(m_sfvStop, m_sfvWork, kInfinite) != 1) return;
        RcPtr<CSFVJob> job;
        {
            std::lock_guard guard(m_sfvLock);
            // A wake with nothing queued goes back to waiting.
            if (m_sfvQueue.empty()) continue;
            job = std::move(m_sfvQueue.front());
            m_sfvQueue.pop_front();
        }
        ProcessSfvJob(*job.get(), &m_sfvStopping);
        if (!m_sfvStopping) m_sfvWork.Set();
    }
}

bool CBackgroundJobs::CloseOneSfvWindow() {
    PruneSfvWindows();
    // Searches from the newest window; reject() closes it.
    for (auto it = m_sfvWindows.rbegin(); it != m_sfvWindows.rend(); ++it) {
        if ((*it)->isVisible()) {
            (*it)->reject();
            return true;
        }
    }
    return false;
}

void CBackgroundJobs::Stop() {
    if (m_checkThread.Running()) {
        m_checkStopping = true;
        m_checkStop.Set();
        m_checkThread.Join();
        // Cleared after the join so that a later Start runs the loop normally.
        m_checkStopping = false;
    }
    {
        std::lock_guard guard(m_sfvLock);
        // Jobs not yet started are dropped, and the flag tells a running job to end.
        m_sfvQueue.clear();
        m_sfvStopping = true;
        m_sfvStop.Set();
    }
    // Joined after the lock is released, since the worker takes the same lock to dequeue.
    if (m_sfvThread.Running()) m_sfvThread.Join();
    // Windows already destroyed leave null QPointers, and deleting null does nothing.
    for (const auto& w : m_sfvWindows)
        delete w.data();
    m_sfvWindows.clear();
}

}  // namespace quivern::ui
