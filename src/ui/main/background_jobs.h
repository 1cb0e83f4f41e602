#pragma once
// The main window's two job channels on worker threads of their own, so that file-system work
// never blocks the window:
//   - the on-disk check: for every document opened in a tab, the files of its download folder
//     that belong to its multiparts (by the engine's file-choice rule), reported one by one so
//     that the page marks those rows stored;
//   - the SFV channel: one result window per SFV file, its files checked one after another.
// Each channel is a first-in-first-out queue of jobs that hold references to what they use,
// behind a lock, with a work and a stop event and one idle-priority thread.

#include <QObject>
#include <QPointer>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nzb/nzb_media.h"
#include "platform/refcounted.h"
#include "platform/sync.h"
#include "postproc/sfv.h"

class QWidget;

namespace quivern::ui {

class CCheckSFVDlg;
class CMessageBridge;

inline constexpr std::uint32_t WM_MAIN_PART_ON_DISK =
    0x8000 + 3;  // wParam TFileWrittenRecord*, lParam CNzbPart*

class CBackgroundJobs final : public QObject {
    Q_OBJECT

public:
    // `onPartStored` runs on the interface thread for every multipart found on disk.
    using PartStored = std::function<void(CNzbMedia* media, const CNzbPart* part, const std::string& name,
                                          std::uint64_t size)>;
    // What the SFV windows' Repair and Unpack run (see IListPageHost::PostprocessFiles).
    using PostprocessFiles = std::function<void(const std::string& jobPath, const std::string& parPath,
                                                const std::string& rarPath)>;
    CBackgroundJobs(QWidget* window, PostprocessFiles postprocess, PartStored onPartStored);
    // Stops the on-disk check first, the SFV channel second; closes the SFV windows.
    ~CBackgroundJobs() override;

    // False when the on-disk worker could not be started.
    bool Start();
    // Queues an on-disk check of the document; false when the worker cannot be woken.
    bool QueueOnDiskCheck(CNzbMedia* media);
    // Opens (or brings to the front) the result window of an SFV file and queues its check.
    CCheckSFVDlg* StartSfvJob(const std::string& sfvPath, const std::string& folder);
    // Escape: closes one open SFV window; false when there is none.
    bool CloseOneSfvWindow();
    std::vector<CCheckSFVDlg*> SfvWindows();

    void Stop();

private:
    void CheckLoop();
    void RunCheck(CNzbMedia& media);
    void SfvLoop();
    void PruneSfvWindows();

    QWidget* m_window;
    PostprocessFiles m_postprocess;
    PartStored m_onPartStored;
    std::unique_ptr<CMessageBridge> m_bridge;

    CCriticalSection m_checkLock;
    CEvent m_checkStop{false, false};
    CEvent m_checkWork{false, false};
    std::deque<RcPtr<CNzbMedia>> m_checkQueue;
    std::atomic<bool> m_checkStopping{false};
    CThread m_checkThread;

    CCriticalSection m_sfvLock;
    CEvent m_sfvWork{false, false};
    CEvent m_sfvStop{false, false};
    std::deque<RcPtr<CSFVJob>> m_sfvQueue;
    std::atomic<bool> m_sfvStopping{false};
    CThread m_sfvThread;
    std::vector<QPointer<CCheckSFVDlg>> m_sfvWindows;
};

// `path` when it exists; otherwise the existing file whose path differs from it only in letter
// case (the form in which earlier versions recorded unfinished jobs), or `path` when none does.
std::string ExistingPathIgnoringCase(const std::string& path);

}  // namespace quivern::ui
