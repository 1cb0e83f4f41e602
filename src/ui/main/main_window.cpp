/*
 * The main window: a tab per opened NZB file, and under the tabs a bar with the overall progress,
 * the transfer rate, the percent field, the speed limit and the pause button. Messages posted to
 * the window's handle come back through an event bridge as typed events: the start-up open, a
 * handed-off file, a help topic and the repeated close. The tab records in `m_tabItems` stay in
 * step with the tab widget's indexes, because opening appends to both and removal erases the same
 * index from both. Pages call back into the window when their downloads end, and the window then
 * queues post-processing, fetches held volumes, sets tab icons and tooltips, and notifies the
 * desktop. Closing with work under way stops every page and shows a wait dialog; once the last job
 * has ended, a posted message runs the close again.
 */
#include "ui/main/main_window.h"

#include <unistd.h>
#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <set>

#include "assembly/data_swap.h"
#include "config/saved_options.h"
#include "nntp/job.h"
#include "nntp/manager.h"
#include "nzb/nzb_media.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "platform/text.h"
#include "resources/resource_ids.h"
#include "ui/auxwin/batch_dialog.h"
#include "ui/common/desktop_services.h"
#include "ui/common/message_bridge.h"
#include "ui/common/qt_resources.h"
#include "ui/main/background_jobs.h"
#include "ui/main/main_commands.h"
#include "ui/main/nzb_tabs.h"
#include "ui/main/overall_progress.h"
#include "ui/main/pause_all.h"
#include "ui/main/speed_limit_control.h"
#include "ui/main/wait_dialog.h"
#include "ui/monitor/network_monitor.h"
#include "ui/views/file_actions.h"
#include "ui/views/held_downloads.h"
#include "ui/views/nzb_list_page.h"
#include "ui/views/postproc_dialog.h"

namespace quivern::ui {
namespace {

// Serial given to each newly opened tab record; it starts at 1 and only grows, so no two tabs in a
// run share one.
std::uint64_t g_nextSerial = 1;

// The template's size in dialog units, in pixels of the window's font.
QSize TemplateSize(const QWidget& w) {
    const QFontMetrics fm = w.fontMetrics();
    const int baseX = fm.averageCharWidth();
    const int baseY = fm.height();
    return {581 * baseX / 4 + 40, 335 * baseY / 8 + 40};
}

}  // namespace

// The order matters. The bridge comes first so that `Handle()` is valid for the message posted at
// the end. `BuildWindow` creates `m_pause` and the bar widgets that `COverallProgress` writes to,
// and `m_block` must exist before the progress sum that takes it by reference.
CQuivernDlg::CQuivernDlg(CSavedOptions& options, IDesktopServices& desktop, std::string startupPath)
    : m_options(options), m_desktop(desktop), m_startupPath(std::move(startupPath)) {
    setObjectName("mainWindow");
    m_bridge = MakeEventBridge<&TakeMainWindowEvent>([this](TMainWindowEvent&& e) { HandleEvent(e); }, this);
    BuildWindow();
    m_block = std::make_unique<CShutdownBlock>(m_desktop);
    m_progressSum =
        std::make_unique<COverallProgress>(m_overallSum, m_progress, m_percent, m_desktop, *m_block);
    m_progressSum->onJobEnded = [this] {
        if (m_waitDialog != nullptr) m_waitDialog->JobStopped();
    };
    m_progressSum->onAllEnded = [this] { AllJobsEnded(); };
    // Paused when the program last ended (or crashed) paused.
    m_pause->Set(m_options.m_downloadsPaused);
    m_recentMenuFiles = m_options.m_recentFiles;
    m_commands = std::make_unique<CMainCommands>(*this);
    m_jobs = std::make_unique<CBackgroundJobs>(
        this,
        [this](const std::string& jobPath, const std::string& parPath, const std::string& rarPath) {
            PostprocessFiles(jobPath, parPath, rarPath);
        },
        [this](CNzbMedia* media, const CNzbPart* part, const std::string& name, std::uint64_t size) {
            // The stored-part callback marks the part on every tab whose page shows that media
            // object.
            for (const auto& tab : m_tabItems) {
                if (tab->m_page->Media() == media) tab->m_page->MarkPartStored(part, name, size);
            }
        });
    m_jobs->Start();
    m_monitor = new CNetworkMonitor(this);
    m_monitor->setWindowFlag(Qt::Window, true);
    // `m_initialised` is still false here, so the resize and state-change events caused by
    // applying the saved size are not written back into the options.
    ApplyWindowSize();
    // The open message carries 1 when no file was named and 0 when one was, which
    // `TakeMainWindowEvent` turns into `startUpWithoutFile`.
    m_initialised = true;
    // The start-up message: the file named on the command line, or the offer of unfinished jobs.
    // At the very first start the settings dialog comes first.
    PostMessageTo(Handle(), WM_MAIN_OPEN, m_startupPath.empty() ? 1 : 0, 0);
}

CQuivernDlg::~CQuivernDlg() {
    // The bridge goes first, so a message still queued for this window finds no handler instead of
    // a half-destroyed object.
    m_bridge.reset();
    // The workers first: the on-disk check, the SFV channel, then the post-processing worker.
    m_jobs.reset();
    delete m_postproc;
    m_postproc = nullptr;
    delete m_waitDialog;
    m_waitDialog = nullptr;
    // Pages go before the records and the sums they report to.
    while (m_tabs->count() > 0) {
        // Each page is taken out of the tab widget before it is deleted, so the widget never holds
        // a dangling page.
        QWidget* page = m_tabs->widget(0);
        m_tabs->removeTab(0);
        delete page;
    }
    m_tabItems.clear();
}

std::uint64_t CQuivernDlg::Handle() const {
    // Gives 0 once the bridge is gone, for example during destruction.
    return m_bridge ? m_bridge->Handle() : 0;
}

void CQuivernDlg::BuildWindow() {
    QString title = DialogTitle(res::kDlgMain);
    // An effective user id of 0 replaces the dialog's title with the administrator title.
    if (::geteuid() == 0) title = Res(res::kStrAdminTitle);
    setWindowTitle(title + QStringLiteral(" - 64 bit"));
    setWindowIcon(ResIcon(res::kImgApp));
    setAcceptDrops(true);
    setMinimumSize(300, 200);

    auto* central = new QWidget(this);
    m_tabs = new CNzbTabs(central);
    m_tabs->setProperty("controlId", res::kCtlMainTabs);
    m_tabs->tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
    m_tabs->setFocusPolicy(Qt::NoFocus);
    m_tabs->tabBar()->setFocusPolicy(Qt::NoFocus);
    // `m_shownTab` follows every change of the current tab, including the -1 the widget reports
    // when the last tab goes.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) { m_shownTab = index; });
    connect(m_tabs->tabBar(), &QTabBar::customContextMenuRequested, this, &CQuivernDlg::ShowTabMenu);

    m_progress = new QProgressBar(central);
    m_progress->setProperty("controlId", res::kCtlMainProgress);
    m_progress->setTextVisible(false);
    m_percent = new QLineEdit(central);
    m_percent->setProperty("controlId", res::kCtlMainPercent);
    // Read-only; left enabled so the figure stays legible.
    m_percent->setReadOnly(true);
    m_percent->setFocusPolicy(Qt::NoFocus);
    m_percent->setAlignment(Qt::AlignRight);
    // At least 58 pixels wide, or the widest percent text plus 18 when that is larger.
    m_percent->setFixedWidth(std::max(58, PercentFieldTextWidth(m_percent->fontMetrics()) + 18));

    m_rate = new QLabel(central);
    m_rate->setObjectName(QStringLiteral("mainRate"));
    m_rate->setTextFormat(Qt::PlainText);
    m_rate->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_rate->setFixedWidth(RateFieldTextWidth(m_rate->fontMetrics()) + 8);
    m_rate->setToolTip(Res(res::kStrRateTip));
    // A few times a second: a speed measured over seconds needs no more.
    m_rateTimer = new QTimer(this);
    m_rateTimer->setInterval(500);
    connect(m_rateTimer, &QTimer::timeout, this, &CQuivernDlg::ShowRates);

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(4, 0, 4, 4);
    bottom->setSpacing(2);
    bottom->addWidget(m_progress, 1);
    bottom->addWidget(m_rate);
    bottom->addWidget(m_percent);
    bottom->addWidget(new CSpeedLimitControl(m_options, central));
    m_pause = new CPauseAll(*this, central);
    bottom->addWidget(m_pause->Button());
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_tabs, 1);
    layout->addLayout(bottom);
    setCentralWidget(central);
}

void CQuivernDlg::ApplyWindowSize() {
    const auto& size = m_options.m_mainWndSize;
    // The size record is {-1, -1} for a maximised window, as `RecordWindowSize` writes it.
    if (size[0] == -1 && size[1] == -1) {
        setWindowState(windowState() | Qt::WindowMaximized);
        return;
    }
    // A zero or negative dimension (for example the {0, 0} stored after a minimised close) falls
    // back to the template size. The size is then clipped to the primary screen's free area,
    // raised to the minimum and centred on that area.
    QSize wanted = (size[0] <= 0 || size[1] <= 0) ? TemplateSize(*this) : QSize(size[0], size[1]);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        wanted = wanted.boundedTo(screen->availableGeometry().size());
        resize(wanted.expandedTo(minimumSize()));
        move(screen->availableGeometry().center() - rect().center());
    } else {
        resize(wanted.expandedTo(minimumSize()));
    }
}

void CQuivernDlg::RecordWindowSize() {
    // Ignored until the constructor has applied the saved size.
    if (!m_initialised) return;
    if (isMaximized()) {
        // A minimised or full-screen window is stored as {0, 0}, so the next start uses the
        // template size rather than that state's geometry.
        m_options.m_mainWndSize = {-1, -1};
    } else if (isMinimized() || isFullScreen()) {
        m_options.m_mainWndSize = {0, 0};
    } else {
        m_options.m_mainWndSize = {frameGeometry().width(), frameGeometry().height()};
    }
}

void CQuivernDlg::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    RecordWindowSize();
}

void CQuivernDlg::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) RecordWindowSize();
}

// Turns a posted message into a window event; any other message id yields nothing. A handed-off
// path wins over the wParam flag, which is read only when there is no path.
std::optional<TMainWindowEvent> TakeMainWindowEvent(const PostedMessage& msg) {
    switch (msg.message) {
        case WM_MAIN_OPEN: {
            TOpenRequest open;
            if (auto path = TakeHandOffPath(msg))
                open.handedOffPath = std::move(*path);
            else
                open.startUpWithoutFile = msg.wParam == 1;
            return open;
        }
        case WM_MAIN_CLOSE_AGAIN:
            return TCloseAgain{};
        case WM_MAIN_HELP_TOPIC:
            return THelpTopic{static_cast<int>(msg.wParam)};
        default:
            return std::nullopt;
    }
}

void PostHelpTopic(WindowHandle window, int topic) {
    PostMessageTo(window, WM_MAIN_HELP_TOPIC, static_cast<WParam>(topic), 0);
}

// The first-start settings dialog opens at most once per run, and only for the start-up message,
// not for a file handed off later. It is modal, so the start-up file or the offer of unfinished
// jobs follows after it closes.
void CQuivernDlg::HandleEvent(const TMainWindowEvent& event) {
    if (const auto* open = std::get_if<TOpenRequest>(&event)) {
        if (!open->handedOffPath && m_options.m_firstStart && !m_firstStartDone) {
            m_firstStartDone = true;
            m_commands->OpenOptions();
        }
        if (open->handedOffPath) {
            // A handed-off file brings the window forward, un-minimising it first, and becomes the
            // browse folder before it is opened.
            if (isMinimized()) showNormal();
            raise();
            activateWindow();
            m_options.SetLastBrowseDir(*open->handedOffPath);
            OpenNzbFile(*open->handedOffPath);
        } else if (open->startUpWithoutFile) {
            OfferUnfinishedJobs(true);
        } else {
            m_options.SetLastBrowseDir(m_startupPath);
            OpenNzbFile(m_startupPath);
        }
    } else if (std::holds_alternative<TCloseAgain>(event)) {
        CloseProcedure();
    } else if (const auto* help = std::get_if<THelpTopic>(&event)) {
        m_commands->ShowHelp(help->topic);
    }
}

TNzbTabItem* CQuivernDlg::OpenNzbFile(const std::string& path) {
    // A path that is already open, by exact string match, only switches to its tab and returns the
    // existing record, so each path has at most one tab.
    for (int i = 0; i < static_cast<int>(m_tabItems.size()); ++i) {
        if (m_tabItems[static_cast<std::size_t>(i)]->m_path == path) {
            if (i != m_tabs->currentIndex()) m_tabs->setCurrentIndex(i);
            return m_tabItems[static_cast<std::size_t>(i)].get();
        }
    }
    // The wait cursor covers only the load and is restored before any message box.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    CNzbMedia* media = nullptr;
    const bool opened = OpenNzbMedia(path, &media);
    QApplication::restoreOverrideCursor();
    if (!opened) {
        QMessageBox::critical(this, DialogTitle(res::kDlgMain), ResFormat(res::kStrNzbUnreadable, {path}));
        return nullptr;
    }
    auto item = std::make_unique<TNzbTabItem>();
    item->m_serial = g_nextSerial++;
    item->m_path = path;
    item->m_page = new CNzbListDlg(media, *this, m_tabs);
    connect(item->m_page, &CNzbListDlg::cancelRequested, this, &CQuivernDlg::CancelHandling);
    item->m_tipText = ResFormat(res::kStrTabTip, {SizeText(media->TotalBytes()),
                                                  static_cast<long long>(media->ArticleCount()), path});
    // A failed on-disk check is reported, but the tab still opens.
    if (!m_jobs->QueueOnDiskCheck(media))
        QMessageBox::critical(this, DialogTitle(res::kDlgMain), Res(res::kStrOnDiskCheckFailed));
    media->Release();  // the page holds its own reference
    m_options.AddRecentFile(path);

    // The record is appended before `addTab` so that the new tab's index and its record's index
    // agree.
    TNzbTabItem* record = item.get();
    m_tabItems.push_back(std::move(item));
    const int index = m_tabs->addTab(record->m_page, PlainForMnemonic(FileNamePart(path)));
    m_tabs->setTabToolTip(index, PlainText(FromQt(record->m_tipText)));
    m_tabs->setCurrentIndex(index);
    // Runs after the tab has been made current.
    record->m_page->ResumeUnfinished();
    return record;
}

void CQuivernDlg::ShowTab(int index) {
    if (index >= 0 && index < m_tabs->count()) m_tabs->setCurrentIndex(index);
}

int CQuivernDlg::CurrentTab() const {
    // Gives -1 when there are no tabs, and so `Tab` and `CurrentPage` give null.
    return m_tabs->count() == 0 ? -1 : m_tabs->currentIndex();
}

int CQuivernDlg::TabCount() const {
    return m_tabs->count();
}

TNzbTabItem* CQuivernDlg::Tab(int index) const {
    if (index < 0 || index >= static_cast<int>(m_tabItems.size())) return nullptr;
    return m_tabItems[static_cast<std::size_t>(index)].get();
}

CNzbListDlg* CQuivernDlg::CurrentPage() const {
    const TNzbTabItem* tab = Tab(CurrentTab());
    return tab ? tab->m_page : nullptr;
}

bool CQuivernDlg::TabHasRunningWork(int index) const {
    // A negative index asks whether any tab has running work.
    if (index >= 0) {
        const TNzbTabItem* tab = Tab(index);
        return tab != nullptr && tab->m_page->HasRunningWork();
    }
    for (const auto& tab : m_tabItems) {
        if (tab->m_page->HasRunningWork()) return true;
    }
    return false;
}

// Order of removal: paused downloads are dropped, the jobs are stopped and forgotten, then the tab
// and its record go, and the page is deleted last through the pointer kept here.
void CQuivernDlg::RemoveTab(int index) {
    TNzbTabItem* tab = Tab(index);
    if (tab == nullptr) return;
    CNzbListDlg* page = tab->m_page;
    // Its paused downloads are given up with it.
    page->State().DropPaused(page->Model().Rows());
    // Its jobs stop, and since their endings can no longer reach a page they leave the running
    // count now: closing and the shut-down block never wait for a tab that is gone.
    const int pending = page->PendingArticles();
    if (pending > 0) {
        page->StopAll();
        m_progressSum->ForgetJobs(static_cast<std::uint32_t>(pending));
    }
    m_tabs->removeTab(index);
    m_tabItems.erase(m_tabItems.begin() + index);
    delete page;
}

void CQuivernDlg::AfterTabRemoved(int removedIndex) {
    if (m_tabs->count() == 0) return;
    // Selects the tab that moved into the removed slot, or the last tab. For example, removing
    // index 2 of 3 leaves 2 tabs, and min(2, 1) selects index 1.
    m_tabs->setCurrentIndex(std::min(removedIndex, m_tabs->count() - 1));
}

void CQuivernDlg::CloseCurrentTab() {
    const int current = CurrentTab();
    if (current < 0) {
        QMessageBox::warning(this, DialogTitle(res::kDlgMain), Res(res::kStrNoTabToClose));
        return;
    }
    // With running work the user must confirm; No is the default button.
    if (TabHasRunningWork(current)) {
        if (QMessageBox::warning(this, DialogTitle(res::kDlgMain), Res(res::kStrCloseWhileDownloading),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
            return;
    }
    RemoveTab(current);
    AfterTabRemoved(current);
}

void CQuivernDlg::CloseTab(int index) {
    if (Tab(index) == nullptr) return;
    // Unlike the current tab, a background tab with running work is refused outright rather than
    // confirmed.
    if (TabHasRunningWork(index)) {
        QMessageBox::critical(this, DialogTitle(res::kDlgMain), Res(res::kStrTasksOpen));
        return;
    }
    if (index == CurrentTab()) {
        // The current tab goes through `CloseCurrentTab`, so the next tab gets selected; the work
        // check there finds nothing running now.
        CloseCurrentTab();
        return;
    }
    RemoveTab(index);
}

void CQuivernDlg::CloseAllBut(int index) {
    const TNzbTabItem* keep = Tab(index);
    if (keep == nullptr) return;
    // One question covers running work in any tab, the kept one included.
    if (TabHasRunningWork(-1)) {
        if (QMessageBox::warning(this, DialogTitle(res::kDlgMain), Res(res::kStrCloseWhileDownloading),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
            return;
    }
    const std::string path = keep->m_path;
    // Runs backwards, so removing a tab does not shift the indexes still to be visited.
    for (int i = TabCount() - 1; i >= 0; --i) {
        if (Tab(i)->m_path != path) RemoveTab(i);
    }
    // Only the kept path remains, because each path has at most one tab, so index 0 is the kept
    // tab.
    if (TabCount() > 0) m_tabs->setCurrentIndex(0);
}

void CQuivernDlg::NextTab(bool forward) {
    const int count = TabCount();
    const int current = CurrentTab();
    // No switching with fewer than two tabs or while the current page shows its own dialog.
    if (count < 2 || current < 0 || CurrentPage()->HasOwnDialog()) return;
    // Wraps both ways. For example, with 3 tabs, going back from 0 gives (0 + 3 - 1) % 3 = 2.
    m_tabs->setCurrentIndex(forward ? (current + 1) % count : (current + count - 1) % count);
}

void CQuivernDlg::ShowTabMenu(const QPoint& pos) {
    const int index = m_tabs->tabBar()->tabAt(pos);
    if (index < 0) return;
    // `chosen` stays 0 when the menu is dismissed, and 0 falls to the default case.
    std::uint32_t chosen = 0;
    std::unique_ptr<QMenu> menu(
        LoadPopupMenu(res::kMenuTab, this, [&chosen](std::uint32_t c) { chosen = c; }));
    menu->exec(m_tabs->tabBar()->mapToGlobal(pos));
    // The tab is looked up again after the menu closes, and nothing is done when the index no
    // longer names one.
    const TNzbTabItem* tab = Tab(index);
    if (tab == nullptr) return;
    switch (chosen) {
        case res::kCmdTabClose:
            CloseTab(index);
            break;
        case res::kCmdTabCloseOthers:
            CloseAllBut(index);
            break;
        case res::kCmdTabCopyPath:
            QApplication::clipboard()->setText(ToQt(tab->m_path));
            break;
        case res::kCmdTabOpenFolder:
            m_desktop.ShowInFileManager(ToQt(tab->m_path));
            break;
        default:
            break;
    }
}

bool CQuivernDlg::ShortcutsAllowed() const {
    // No shortcuts while a modal child of the window is open or the current page shows its own
    // dialog.
    if (m_modalChild != nullptr) return false;
    const CNzbListDlg* page = CurrentPage();
    return page == nullptr || !page->HasOwnDialog();
}

// With `ask` false the jobs open without a question, and an empty list is reported; with `ask`
// true an empty list passes silently.
void CQuivernDlg::OfferUnfinishedJobs(bool ask) {
    // Jobs on record for a file open in a tab are that tab's own (running, stopped or cut off in
    // this session); only those of files not open are offered.
    std::vector<std::string> keys;
    for (const std::string& key : m_options.UnfinishedJobKeys()) {
        // Each key is resolved to the existing file first, so the open-tab check compares the same
        // path spelling that `OpenNzbFile` would store.
        const std::string path = ExistingPathIgnoringCase(key);
        const bool open = std::any_of(m_tabItems.begin(), m_tabItems.end(),
                                      [&](const auto& tab) { return tab->m_path == path; });
        if (!open) keys.push_back(key);
    }
    if (keys.empty()) {
        if (!ask) QMessageBox::information(this, DialogTitle(res::kDlgMain), Res(res::kStrNoOpenJobs));
        return;
    }
    // Paused downloads stay paused: their tabs open without a question, and nothing is fetched.
    if (ask && !m_options.m_downloadsPaused) {
        const auto answer =
            QMessageBox::question(this, DialogTitle(res::kDlgMain),
                                  ResFormat(res::kStrContinueQuestion, {static_cast<int>(keys.size())}),
                                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        // No drops the records of all offered jobs and saves at once. Cancel, or closing the box,
        // leaves the records and opens nothing.
        if (answer == QMessageBox::No) {
            for (const std::string& key : keys)
                m_options.TakeUnfinishedJob(key);
            // Given up for good, also if the program does not end normally.
            (void)m_options.SaveUnfinishedJobs();
            return;
        }
        if (answer != QMessageBox::Yes) return;
    }
    // Records of earlier versions name the file in lower case: open the file it means.
    for (const std::string& key : keys)
        OpenNzbFile(ExistingPathIgnoringCase(key));
}

bool CQuivernDlg::DownloadsPaused() const {
    return m_options.m_downloadsPaused;
}

void CQuivernDlg::ProgressChanged() {
    m_progressSum->Refresh();
    // The rates follow from the first download on and go with the last.
    const bool running = m_progressSum->RunningJobs() > 0;
    if (running != m_rateTimer->isActive()) {
        if (running) m_rateTimer->start();
        ShowRates();
    }
}

void CQuivernDlg::ShowRates() {
    const auto now = CTransferRate::Clock::now();
    const CSharedBatchProgress::TSnapshot sum = m_overallSum.Snapshot();
    const QString text = RateText(m_transfer.Follow(now, sum.received, sum.pending > 0), sum.left);
    // The label and each tooltip are set only when their text changed.
    if (text != m_rate->text()) m_rate->setText(text);
    for (int i = 0; i < static_cast<int>(m_tabItems.size()); ++i) {
        const TNzbTabItem& tab = *m_tabItems[static_cast<std::size_t>(i)];
        const QString pageRate = tab.m_page->ShowRate(now);
        // A tab's tooltip is rebuilt each time from its base text, then the hopeless line, then
        // the page's rate line, each on its own line.
        QString tip = PlainText(FromQt(tab.m_tipText));
        if (const QString hopeless = tab.m_page->HopelessTabText(); !hopeless.isEmpty())
            tip += QLatin1Char('\n') + hopeless;
        if (!pageRate.isEmpty()) tip += QLatin1Char('\n') + pageRate;
        if (m_tabs->tabToolTip(i) != tip) m_tabs->setTabToolTip(i, tip);
    }
    if (sum.pending == 0) m_rateTimer->stop();
}

void CQuivernDlg::AutoPostprocess(CNzbListDlg* page) {
    // No repair is run that is known to fail.
    if (m_closeWhenDone || m_ended || page->State().Outlook().Hopeless() != nullptr) return;
    // Files whose names told nothing are told apart by their first articles before the job runs.
    CHeldDownloads& held = page->Held();
    // While probes are due, starting them, or submitting the unknown parts for download, defers
    // the job; it returns here only when neither happened.
    if (held.ProbesDue()) {
        if (held.StartProbes(page->Media(), StoreDownloadFolder(page->Media()->m_filePath))) return;
        if (page->SubmitParts(held.TakeUnknown()) > 0) return;
    }
    if (held.Probing()) return;
    held.HoldProbedVolumes(DecodedPerEncoded(page->Model()));
    const bool queued = QueuePostprocess(page, false, false);
    // The tab remembers whether a job was queued, so that the desktop notice waits for that job's
    // end.
    if (TNzbTabItem* tab = Tab(TabOfPage(page))) tab->m_noticeAfterJob = queued;
    // Nothing to process: the downloads have ended as they are.
    if (!queued) TellDownloadsEnded(page, !page->State().EndedWithErrors());
}

void CQuivernDlg::DownloadsEnded(CNzbListDlg* page, bool failed) {
    TellDownloadsEnded(page, !failed);
}

void CQuivernDlg::TellDownloadsEnded(const CNzbListDlg* page, bool ok) {
    // No notice when notifications are off or the program is closing or has ended. The third
    // argument is true only for a failure.
    if (!m_options.m_notifications || m_closeWhenDone || m_ended) return;
    const std::string name = DisplayName(FileNamePart(page->Media()->m_filePath));
    m_desktop.Notify(Res(ok ? res::kStrDownloadComplete : res::kStrDownloadFailed),
                     ResFormat(ok ? res::kStrDownloadCompleteBody : res::kStrDownloadFailedBody, {name}),
                     !ok);
}

void CQuivernDlg::PostprocessJobEnded(bool ok) {
    // The report is taken out of the notifier for the job's path, so it is read once.
    const std::string nzbPath = m_postproc->Notify().m_currentJobPath;
    const auto report = m_postproc->Notify().TakeJobReport(nzbPath);
    CNzbListDlg* page = nullptr;
    // The page is matched by its media's file path; if more than one matched, the last would win.
    for (const auto& tab : m_tabItems)
        if (tab->m_page->Media()->m_filePath == nzbPath) page = tab->m_page;
    if (page != nullptr) {
        // The rows follow what the job did to their files.
        std::set<std::string> verified;
        if (report) {
            for (const CAutoProgressNotify::TSetReport& set : report->m_sets)
                if (set.m_ok) verified.insert(set.m_names.begin(), set.m_names.end());
        }
        page->State().FilesProcessed(
            StoreDownloadFolder(nzbPath),
            report ? report->m_renamed : std::vector<std::pair<std::string, std::string>>(), verified);
        page->AutoJobRan();
        // Every file proven whole: what a download would have gone on from is of no use any more.
        RcPtr<CDataSwap> store;
        // Only after a successful job, and only when a data swap object is available.
        if (ok && GetDataSwap(store)) store->DiscardStaged(StoreDownloadFolder(nzbPath), *page->Media());
    }
    // The desktop hears of the downloads once their automatic job has ended, unless volumes are
    // fetched for it now: then it runs again once they are in.
    TNzbTabItem* tab = page != nullptr ? Tab(TabOfPage(page)) : nullptr;
    // `std::exchange` reads and clears the flag together, so one job gives at most one notice.
    const bool tell = tab != nullptr && std::exchange(tab->m_noticeAfterJob, false);
    if (!FetchVolumesFor(page, report, ok) && tell) TellDownloadsEnded(page, ok);
}

bool CQuivernDlg::FetchVolumesFor(CNzbListDlg* page,
                                  const std::optional<CAutoProgressNotify::TJobReport>& report, bool ok) {
    // The sets that lacked blocks get the held volumes that cover them, and the job runs again
    // once they are in (on a page that still unpacks automatically).
    if (page == nullptr || !report || !page->AutoUnpack() || page->Held().HeldVolumes() == 0 ||
        m_closeWhenDone || m_ended)
        return false;
    std::vector<TSetNeed> sets;
    for (const CAutoProgressNotify::TSetReport& set : report->m_sets)
        sets.push_back({set.m_indexPath, set.m_ok, set.m_blocksNeeded});
    const TVolumeFetch fetch = page->Held().Choose(ok, sets);
    // Fails when the choice names no parts or none of them could be submitted.
    if (fetch.parts.empty() || page->SubmitParts(fetch.parts) == 0) return false;
    // The job waits for the blocks still needed, or for the chosen blocks when that count is 0.
    m_postproc->JobContinues(fetch.needed != 0 ? fetch.needed : fetch.blocks);
    return true;
}

int CQuivernDlg::TabOfPage(const CNzbListDlg* page) const {
    // Gives -1 once the page's tab is gone, which callers pass on to `Tab` and so get null.
    for (std::size_t i = 0; i < m_tabItems.size(); ++i) {
        if (m_tabItems[i]->m_page == page) return static_cast<int>(i);
    }
    return -1;
}

void CQuivernDlg::DownloadsHopeless(CNzbListDlg* page) {
    SetTabUnpackIcon(page, page->AutoUnpack());
    ShowRates();
    TellDownloadsEnded(page, false);
}

void CQuivernDlg::SetTabUnpackIcon(CNzbListDlg* page, bool on) {
    // A download no repair can make whole is marked in its tab above all.
    const int index = TabOfPage(page);
    if (index < 0) return;
    const bool hopeless = !page->HopelessTabText().isEmpty();
    // Priority: the failed icon for a hopeless download, then the unpack icon, otherwise no icon.
    m_tabs->setTabIcon(index, hopeless ? ResIcon(res::kImgListFailed)
                              : on     ? ResIcon(res::kImgTabUnpack)
                                       : QIcon());
}

void CQuivernDlg::StartSfvJob(const std::string& sfvPath, const std::string& folder) {
    m_jobs->StartSfvJob(sfvPath, folder);
}

bool CQuivernDlg::OfferServerSettings() {
    // Not while a modal child is open. The result says whether at least one server is configured
    // after the dialog.
    if (m_modalChild != nullptr) return false;
    m_commands->OpenOptions(true);
    RcPtr<CNNTPManager> engine;
    return GetNntpManager(engine) && engine->GetServerCount() > 0;
}

bool CQuivernDlg::QueuePostprocess(CNzbListDlg* page, bool unpackOnly, bool tell) {
    if (page == nullptr) return false;
    const CFileActions files(page, *page->Media(), page->Model(), *this);
    // Unpacking only takes the archive by its name; the whole job finds the files by content.
    const std::string rar = unpackOnly ? files.FirstRarVolume().m_path : std::string();
    if (unpackOnly && rar.empty()) {
        if (tell) QMessageBox::warning(this, DialogTitle(res::kDlgMain), Res(res::kStrNothingToPostprocess));
        return false;
    }
    if (unpackOnly) return PostprocessFiles(page->Media()->m_filePath, std::string(), rar);
    CAutoProgressDlg& dialog = ShowPostprocDialog();
    if (!dialog.AddDownloadJob(page->Media()->m_filePath, files.Folder(), page->Media(),
                               m_options.m_createSubfolders)) {
        // The dialog shown for the job is hidden again when the job is refused.
        dialog.hide();
        return false;
    }
    return true;
}

bool CQuivernDlg::PostprocessFiles(const std::string& jobPath, const std::string& parPath,
                                   const std::string& rarPath) {
    CAutoProgressDlg& dialog = ShowPostprocDialog();
    if (!dialog.AddJob(jobPath, parPath, rarPath)) {
        // A refused job hides the dialog only if it has no other work.
        if (!dialog.HasWork()) dialog.hide();
        return false;
    }
    return true;
}

CAutoProgressDlg& CQuivernDlg::ShowPostprocDialog() {
    // Created on first use and connected once; later calls only show and raise it.
    if (m_postproc == nullptr) {
        m_postproc = new CAutoProgressDlg(m_options, *m_block, this);
        connect(m_postproc, &CAutoProgressDlg::jobEnded, this, &CQuivernDlg::PostprocessJobEnded);
    }
    m_postproc->show();
    m_postproc->raise();
    return *m_postproc;
}

void CQuivernDlg::StartBatchDownload(CNzbListDlg* page, bool unpack) {
    if (!unpack) {
        page->Submit(true, false);
        return;
    }
    if (!page->AutoUnpack()) page->SetAutoUnpack(true);
    // `m_skipStored` is true only during this submission.
    page->m_skipStored = true;
    const int queued = page->Submit(true, false);
    page->m_skipStored = false;
    // Everything is on disk already: there is no download to wait for.
    if (queued == 0 && !page->HasRunningWork()) AutoPostprocess(page);
}

// A batch needs at least two tabs.
void CQuivernDlg::BatchProcessing() {
    if (TabCount() < 2) {
        QMessageBox::warning(this, DialogTitle(res::kDlgMain), Res(res::kStrBatchNeedsTwo));
        return;
    }
    std::vector<CBatchProcessDlg::TDocument> documents;
    for (const auto& tab : m_tabItems)
        documents.push_back({tab->m_page, tab->m_path});
    CBatchProcessDlg dialog(std::move(documents), this);
    // The modal child is set during `exec`, so shortcuts are blocked and `CancelHandling` rejects
    // this dialog.
    SetModalChild(&dialog);
    const int result = dialog.exec();
    SetModalChild(nullptr);
    if (result != QDialog::Accepted) return;
    for (CNzbListDlg* page : dialog.Chosen()) {
        // Only pages that still have a tab are started.
        if (TabOfPage(page) >= 0) StartBatchDownload(page, dialog.Unpack());
    }
}

// Escape and the window's close button close the innermost open thing first: the page's dialog, a
// modal child, the wait dialog, the monitor, an SFV window, then running post-processing. Only
// when none is open does the main window close.
void CQuivernDlg::CancelHandling() {
    if (CNzbListDlg* page = CurrentPage(); page != nullptr && page->CloseOwnDialog()) return;
    if (m_modalChild != nullptr) {
        if (auto* dialog = qobject_cast<QDialog*>(m_modalChild)) dialog->reject();
        return;
    }
    if (m_waitDialog != nullptr) {
        CloseWaitDialog(false);
        return;
    }
    if (m_monitor != nullptr && m_monitor->isVisible()) {
        m_monitor->HideMonitor();
        return;
    }
    if (m_jobs->CloseOneSfvWindow()) return;
    if (m_postproc != nullptr && m_postproc->isVisible()) {
        m_postproc->BreakProcess();
        return;
    }
    CloseProcedure();
}

void CQuivernDlg::CloseProcedure() {
    // Post-processing under way is broken off only after its own question.
    if (m_postproc != nullptr && m_postproc->HasWork()) {
        // The close stops while the post-processing password prompt is open or when breaking off
        // the job is refused.
        if (m_postproc->PasswordPromptOpen() || !m_postproc->BreakProcess()) return;
    }
    if (!TabHasRunningWork(-1) && m_progressSum->RunningJobs() == 0) {
        EndWindow();
        return;
    }
    if (QMessageBox::warning(this, DialogTitle(res::kDlgMain), Res(res::kStrCloseWhileDownloading),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        // No also cancels a close that was pending from before.
        m_closeWhenDone = false;
        return;
    }
    m_closeWhenDone = true;
    // The wait dialog is made once. The central widget and the menu bar stay disabled until it
    // closes.
    if (m_waitDialog == nullptr) {
        m_waitDialog = new CWaitForCompleteDlg(this);
        connect(m_waitDialog, &CWaitForCompleteDlg::closedByUser, this, [this] { CloseWaitDialog(false); });
        centralWidget()->setEnabled(false);
        menuBar()->setEnabled(false);
        m_waitDialog->Start(static_cast<int>(m_progressSum->RunningJobs()));
        m_waitDialog->move(geometry().center() - m_waitDialog->rect().center());
    }
    // Every page is marked as closing and stopped. When the last job ends, `AllJobsEnded` posts
    // the close again, and `CloseProcedure` then finds no work and ends the window.
    for (const auto& tab : m_tabItems) {
        tab->m_page->State().m_closing = true;
        tab->m_page->StopAll();
    }
}

void CQuivernDlg::CloseWaitDialog(bool keepPendingClose) {
    if (m_waitDialog == nullptr) return;
    // Closed by the user, the downloads still stop but the program stays open.
    if (!keepPendingClose) m_closeWhenDone = false;
    m_waitDialog->hide();
    // Deleted later, because this can run from the dialog's own `closedByUser` signal.
    m_waitDialog->deleteLater();
    m_waitDialog = nullptr;
    centralWidget()->setEnabled(true);
    menuBar()->setEnabled(true);
}

void CQuivernDlg::AllJobsEnded() {
    CloseWaitDialog(true);
    // Even without a wait window the close goes on once the last job has stopped; the user
    // drops a pending close by closing the wait window.
    if (m_closeWhenDone) PostMessageTo(Handle(), WM_MAIN_CLOSE_AGAIN, 0, 0);
}

void CQuivernDlg::EndWindow() {
    // Runs once; after it, `closeEvent` accepts the close.
    if (m_ended) return;
    m_ended = true;
    hide();
    emit ended();
}

void CQuivernDlg::closeEvent(QCloseEvent* event) {
    if (m_ended) {
        event->accept();
        return;
    }
    // A close request is always refused here and goes through `CancelHandling`, so the title-bar
    // close behaves like Escape.
    event->ignore();
    CancelHandling();
}

void CQuivernDlg::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void CQuivernDlg::dropEvent(QDropEvent* event) {
    for (const QUrl& url : event->mimeData()->urls()) {
        // Only local files with an NZB extension that are regular files are opened; other URLs are
        // skipped silently.
        if (!url.isLocalFile()) continue;
        const std::string path = FromQt(url.toLocalFile());
        if (HasNzbExtension(path) && QFileInfo(url.toLocalFile()).isFile()) OpenNzbFile(path);
    }
    event->acceptProposedAction();
}

}  // namespace quivern::ui
