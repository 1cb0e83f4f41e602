#pragma once
// The page inside each tab: one row per multipart of the NZB file, the Download split button,
// the page's progress bar and text. The widget builds the controls and turns gestures into
// engine calls; the rows, the progress of the page's jobs and the engine's messages are its
// state's (nzb_page_state.h), which it shows.

#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assembly/data_swap.h"
#include "nntp/job.h"
#include "nntp/manager.h"
#include "nntp/transfer_rate.h"
#include "nzb/nzb_media.h"
#include "ui/views/nzb_list_model.h"
#include "ui/views/nzb_page_state.h"
#include "ui/views/search_dialog.h"

class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QTableView;
class QToolButton;
class QPushButton;

namespace quivern::ui {

class CArticleListDlg;
class CHeldDownloads;
class CPopUpErrorMsg;
class IListPageHost;

// What the main window's menu, its shortcuts and the page's split button ask of the current page.
enum class PageOperation {
    CheckAvailability,
    StopAll,
    StopSelected,
    ViewArticles,
    FindNext,
    VerifyPar,
    ShowFile,
    VerifySfv,
    Unpack,
    DownloadAllAndUnpack,
    ToggleAutoUnpack,
};
// The page operation of a menu or shortcut command, if it is one.
std::optional<PageOperation> PageOperationOf(std::uint32_t command);

class CNzbListDlg final : public QWidget {
    Q_OBJECT

public:
    // The page takes its own reference to the document.
    CNzbListDlg(CNzbMedia* media, IListPageHost& host, QWidget* parent);
    ~CNzbListDlg() override;

    CNzbMedia* Media() const { return m_state->Media(); }
    WindowHandle Handle() const { return m_state->Handle(); }
    CNzbPageState& State() { return *m_state; }
    CNzbListModel& Model() { return m_state->Model(); }
    QTableView* List() const { return m_list; }

    // Column 0 as wide as the widest subject (within the list's width less 100 pixels).
    void FitFirstColumn();
    bool HasRunningWork() const { return m_state->PendingArticles() > 0; }
    int PendingArticles() const { return m_state->PendingArticles(); }

    // Queues every row (or the selected rows) for download or check. Rows whose articles are all
    // queued already do not stop the run. Returns the number of articles queued.
    // A download of every row with automatic unpacking on holds back what the held downloads
    // take (recovery volumes, files without a telling name) until the verification asks for it.
    int Submit(bool allRows, bool checkOnly);
    // Downloads the rows of `parts` that are not stored yet, without questions (the held
    // downloads the automatic job asks for). Returns the number of articles queued.
    int SubmitParts(const std::vector<CNzbPart*>& parts);
    CHeldDownloads& Held() { return *m_held; }
    // The Download command (the main part of the split button, a double click, F5).
    void DownloadCommand() { Submit(false, false); }
    void StopSelected();
    void StopAll();
    // Pauses the page's running downloads: their jobs stop, what they staged stays for the
    // resume, and they stay on record as unfinished (also across a crash or a close).
    void PauseDownloads();
    // Queues the paused downloads again (fetching only what is not staged); the number of
    // articles queued.
    int ResumeDownloads();
    bool HasPausedDownloads() const { return m_state->HasPaused(); }
    void Run(PageOperation operation);
    bool CloseOwnDialog();
    bool HasOwnDialog() const;
    // The article list of a row, shown modal to the window; it closes and goes by itself.
    void ViewArticles(TNzbListEntryItem* row);
    CArticleListDlg* ArticleList() const { return m_articleList; }
    // One article of a row to the engine for the article list (the row's jobs as Submit makes
    // them); false when the engine refuses it.
    bool QueueArticle(CNNTPManager& engine, TNzbListEntryItem* row, CNzbArticle* article, std::uint8_t mode,
                      InsertCursor& cursor);
    // The search window; a search of the subjects (selects the next match); the last search again.
    void OpenSearch();
    void Search(const TSearchState& search);
    void FindNext() { Search(m_search); }
    CSearchSubjectDlg* SearchDialog() const { return m_searchDlg; }
    void MarkPartStored(const CNzbPart* part, const std::string& name, std::uint64_t size) {
        m_state->MarkPartStored(part, name, size);
    }
    // The automatic job the page's "-->" waited for has run.
    void AutoJobRan();
    // Resumes the multiparts recorded as unfinished for this document; the record is taken from
    // the settings only once something was queued again.
    void ResumeUnfinished();

    // Makes the group of that name (Windows-1252) the active group of every selected row, or the
    // row's first group when it has none of that name.
    void SetActiveGroup(const std::string& cp1252Name);
    // Selects the rows whose subject is one of `subjects`; returns how many.
    int SelectSubjects(const std::vector<std::string>& subjects);
    std::vector<TNzbListEntryItem*> SelectedRows() const;

    // Switches the automatic verify-and-unpack after the downloads; the tab shows it.
    void SetAutoUnpack(bool on);

    bool AutoUnpack() const { return m_state->m_autoUnpack; }
    bool m_skipStored = false;

    // The page's progress as shown: bar position (0..1000), text, whether the marquee shows.
    int ProgressValue() const;
    QString ProgressText() const;
    bool MarqueeShown() const { return m_marquee; }
    CPopUpErrorMsg* PopUp() const { return m_popup; }
    // Once the download was stopped as hopeless, a notice under the progress bar says why; this
    // is the line its tab shows (empty while it is not).
    QString HopelessTabText() const;
    // Samples the page's speed and shows it with the time left (nothing while no download of
    // the page runs); the text shown. The main window calls it a few times a second.
    QString ShowRate(CTransferRate::Clock::time_point now);
    QString RateText() const;

    // The engine's events as the state takes them (public for tests that replay events); a
    // progress event's list item is the progress record of one of this page's rows.
    void HandleEvent(const TJobEvent& event) { m_state->HandleEvent(event); }
    void HandleProgress(const TJobProgress& progress) { m_state->HandleProgress(progress); }

signals:
    // The user asked for a window of the main window's (Escape reaches its cancel handling).
    void cancelRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void BuildControls();
    void ApplyColumnOrder();
    void StoreColumnOrder();
    void ShowMarquee(bool on);
    void UpdateProgressDisplay();
    void BatchEnded(bool postprocess);
    int SubmitRows(const std::vector<TNzbListEntryItem*>& rows, bool checkOnly, bool askStored);
    // Whether the row's download needs jobs after what earlier downloads left on disk was taken
    // over: not when its file is there complete (the row is marked stored) or is being made of
    // staged segments alone.
    bool NeedsJobs(TNzbListEntryItem* row, const CDataSwap::TResumeOutcome& found);
    // While all downloads are paused: the rows not stored wait on record instead of being queued;
    // the number of their articles.
    int HoldWhilePaused(const std::vector<TNzbListEntryItem*>& rows);
    void ProbesEnded();
    // No repair can make the download whole: its jobs stop, no held volume is fetched.
    void StopHopeless();
    void ShowHopeless();
    void ShowContextMenu(const QPoint& pos);
    // Whether jobs can be queued: a server is set up (else the user is offered the settings)
    // and, for a download, the download folder can be written (else the user is told why not);
    // a download the user asked for that does not fit on the disk needs a yes.
    bool ReadyToQueue(CNNTPManager& engine, bool checkOnly, const std::vector<TNzbListEntryItem*>& rows,
                      bool asked);
    void OnHeaderClicked(int column);
    void OnConnectionErrors(std::int32_t code, std::int64_t count);
    // A file could not be written: where and why, as the store last saw it.
    void TellWriteFailure();

    IListPageHost& m_host;
    CNzbPageState* m_state;  // a child
    CNzbListModel* m_model;  // the state's
    CNzbMedia* m_media;      // the state's
    CHeldDownloads* m_held;  // a child
    QTableView* m_list = nullptr;
    QToolButton* m_download = nullptr;
    QMenu* m_splitMenu = nullptr;
    QProgressBar* m_progress = nullptr;
    QProgressBar* m_marqueeBar = nullptr;
    QLineEdit* m_edit = nullptr;
    QLabel* m_rate = nullptr;
    QLabel* m_notice = nullptr;
    CTransferRate m_transfer;
    CPopUpErrorMsg* m_popup = nullptr;
    CArticleListDlg* m_articleList = nullptr;
    CSearchSubjectDlg* m_searchDlg = nullptr;
    TSearchState m_search;

    int m_shownPermille = -1;  // with m_shownRunning: what the bar and the text show
    bool m_shownRunning = false;
    bool m_shownPaused = false;
    bool m_marquee = false;
    int m_sortColumn = 0;
    std::array<bool, kColumnCount> m_sortDescending{};
    bool m_fitted = false;
};

}  // namespace quivern::ui
