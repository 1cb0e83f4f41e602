#pragma once
// The program's one top-level window: a tab per opened NZB file with its list page, the menu
// bar, the overall progress along the bottom and the closing procedure. The window opens files
// and keeps tabs, pages and records in step; the commands live in CMainCommands, the sums of the
// progress in COverallProgress.

#include <QMainWindow>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nntp/job_progress.h"
#include "nntp/transfer_rate.h"
#include "platform/window_messages.h"
#include "postproc/pipeline.h"
#include "ui/views/list_page_host.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QTabWidget;
class QMenu;
class QTimer;

namespace quivern {
class CNzbMedia;
class CSavedOptions;
}  // namespace quivern

namespace quivern::ui {

class CAutoProgressDlg;
class CBackgroundJobs;
class CMainCommands;
class CMessageBridge;
class COverallProgress;
class CShutdownBlock;
class CWaitForCompleteDlg;
class CNzbListDlg;
class CNetworkMonitor;
class CPauseAll;

// Messages of the main window.
inline constexpr std::uint32_t WM_MAIN_OPEN = 0x8000 + 2;         // wParam 1: start-up, lParam heap path
inline constexpr std::uint32_t WM_MAIN_CLOSE_AGAIN = 0x8000 + 4;  // run the close procedure again
inline constexpr std::uint32_t WM_MAIN_HELP_TOPIC = 0x8000 + 5;   // wParam topic

// The main window's messages as events. An open request comes at start-up (without a file, or
// for the file of the command line) or from a later instance with its path.
struct TOpenRequest {
    bool startUpWithoutFile = false;
    std::optional<std::string> handedOffPath;
};
struct TCloseAgain {};
struct THelpTopic {
    int topic = 0;
};
using TMainWindowEvent = std::variant<TOpenRequest, TCloseAgain, THelpTopic>;
// Takes the event out of a message of the main window (a handed-off path is taken over).
std::optional<TMainWindowEvent> TakeMainWindowEvent(const PostedMessage& msg);
// Posts the help topic (0..15, 16 = none) that context help is to show.
void PostHelpTopic(WindowHandle window, int topic);

struct TNzbTabItem {
    std::uint64_t m_serial = 0;
    CNzbListDlg* m_page = nullptr;  // owned by the tab widget
    std::string m_path;
    QString m_tipText;
    // The page's downloads ended and its automatic post-processing job was queued: the desktop
    // is told when the job ends.
    bool m_noticeAfterJob = false;
};

class CQuivernDlg final : public QMainWindow, public IListPageHost {
    Q_OBJECT

public:
    CQuivernDlg(CSavedOptions& options, IDesktopServices& desktop, std::string startupPath);
    ~CQuivernDlg() override;

    // The window's handle in the message table (hand-offs from a second start go here).
    std::uint64_t Handle() const;

    // Opens a file in a new tab, or shows the tab that has it already; null on failure (the user
    // was told).
    TNzbTabItem* OpenNzbFile(const std::string& path);
    void ShowTab(int index);
    int CurrentTab() const;
    int TabCount() const;
    TNzbTabItem* Tab(int index) const;
    CNzbListDlg* CurrentPage() const;
    bool TabHasRunningWork(int index) const;
    void CloseCurrentTab();
    void CloseTab(int index);
    void CloseAllBut(int index);
    void NextTab(bool forward);

    // Escape and the frame's close button: the innermost window first, else the close procedure.
    void CancelHandling();
    // Ends the window when nothing runs; otherwise asks, stops every page and waits.
    void CloseProcedure();
    bool ShortcutsAllowed() const;
    // Offers (ask) or opens (no ask) the NZB files with unfinished jobs.
    void OfferUnfinishedJobs(bool ask);
    // Queues the verify-and-unpack job of a page (unpackOnly: no verification) in the
    // post-processing window; `tell` shows 30036 when the page has neither PAR nor RAR file.
    // Verify and unpack (the files of the page's download found by their content), or unpack
    // only (its first RAR volume by name); `tell` says why nothing was queued.
    bool QueuePostprocess(CNzbListDlg* page, bool unpackOnly, bool tell);
    // Batch processing (32892) over the open tabs.
    void BatchProcessing();
    // Runs the page's "download all files" for the batch: with `unpack` its automatic switch on,
    // stored multiparts skipped, and the pipeline queued at once when nothing needed downloading.
    void StartBatchDownload(CNzbListDlg* page, bool unpack);
    CAutoProgressDlg* PostprocDialog() const { return m_postproc; }
    CBackgroundJobs& BackgroundJobs() { return *m_jobs; }
    // The tab of a page, or -1.
    int TabOfPage(const CNzbListDlg* page) const;

    COverallProgress& Progress() { return *m_progressSum; }
    // Pausing and resuming every download.
    CPauseAll& PauseAll() { return *m_pause; }
    CMainCommands& Commands() { return *m_commands; }
    CWaitForCompleteDlg* WaitDialog() const { return m_waitDialog; }
    QTabWidget* Tabs() const { return m_tabs; }
    bool CloseWhenDone() const { return m_closeWhenDone; }
    // A modal dialog run from a command; shortcuts are off while it is set.
    void SetModalChild(QWidget* child) { m_modalChild = child; }
    QWidget* ModalChild() const { return m_modalChild; }
    const std::vector<std::string>& RecentMenuFiles() const { return m_recentMenuFiles; }
    // The network-usage window: made hidden with the window, shown and hidden by its command.
    CNetworkMonitor* Monitor() const { return m_monitor; }
    // The speed and time left of every download together (the status line), and its timer.
    QLabel* RateLabel() const { return m_rate; }
    QTimer* RateTimer() const { return m_rateTimer; }
    // Samples the speeds and shows them: the status line, each page's line and its tab's tooltip.
    void ShowRates();
    // The window has ended (the close procedure finished).
    bool Ended() const { return m_ended; }

    // IListPageHost
    CSharedBatchProgress& OverallProgress() override { return m_overallSum; }
    void ProgressChanged() override;
    void AutoPostprocess(CNzbListDlg* page) override;
    void DownloadsEnded(CNzbListDlg* page, bool failed) override;
    void DownloadsHopeless(CNzbListDlg* page) override;
    void SetTabUnpackIcon(CNzbListDlg* page, bool on) override;
    void StartSfvJob(const std::string& sfvPath, const std::string& folder) override;
    bool PostprocessFiles(const std::string& jobPath, const std::string& parPath,
                          const std::string& rarPath) override;
    bool OfferServerSettings() override;
    bool DownloadsPaused() const override;
    CSavedOptions& Options() override { return m_options; }
    IDesktopServices& Desktop() override { return m_desktop; }

signals:
    void ended();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // A job of the post-processing window ended: the held volumes it lacked are fetched.
    void PostprocessJobEnded(bool ok);
    // The post-processing window, made on first use, shown.
    CAutoProgressDlg& ShowPostprocDialog();
    void BuildWindow();
    void HandleEvent(const TMainWindowEvent& event);
    void RemoveTab(int index);
    void AfterTabRemoved(int removedIndex);
    void RecordWindowSize();
    void ApplyWindowSize();
    void ShowTabMenu(const QPoint& pos);
    void AllJobsEnded();
    // Fetches the held volumes that the sets the job found short need; true when some are fetched
    // (the job runs again once they are in).
    bool FetchVolumesFor(CNzbListDlg* page, const std::optional<CAutoProgressNotify::TJobReport>& report,
                         bool ok);
    // Tells the desktop that the downloads of the page's NZB file ended (and were processed) or
    // failed, when the settings want it.
    void TellDownloadsEnded(const CNzbListDlg* page, bool ok);
    void CloseWaitDialog(bool keepPendingClose);
    void EndWindow();

    CSavedOptions& m_options;
    IDesktopServices& m_desktop;
    std::string m_startupPath;
    std::unique_ptr<CMessageBridge> m_bridge;
    // What every page's jobs add up to; the pages (destroyed first) feed it from the engine's
    // threads.
    CSharedBatchProgress m_overallSum;
    std::unique_ptr<CShutdownBlock> m_block;
    std::unique_ptr<COverallProgress> m_progressSum;
    std::unique_ptr<CMainCommands> m_commands;
    std::unique_ptr<CBackgroundJobs> m_jobs;
    CAutoProgressDlg* m_postproc = nullptr;  // created on first use, lives with the window
    QTabWidget* m_tabs = nullptr;
    QProgressBar* m_progress = nullptr;
    QLineEdit* m_percent = nullptr;
    QLabel* m_rate = nullptr;
    QTimer* m_rateTimer = nullptr;  // runs while downloads run
    CTransferRate m_transfer;
    std::vector<std::unique_ptr<TNzbTabItem>> m_tabItems;  // in tab order
    std::vector<std::string> m_recentMenuFiles;
    QWidget* m_modalChild = nullptr;
    CWaitForCompleteDlg* m_waitDialog = nullptr;
    CNetworkMonitor* m_monitor = nullptr;  // a child window
    CPauseAll* m_pause = nullptr;          // a child
    bool m_firstStartDone = false;
    bool m_initialised = false;
    bool m_closeWhenDone = false;
    bool m_ended = false;
    int m_shownTab = -1;
};

}  // namespace quivern::ui
