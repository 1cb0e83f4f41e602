/*
 * Shows one document's multiparts as a table page, with a download split button, a progress bar
 * that gives way to a busy bar, a percent field, a rate label and a notice for downloads that can
 * no longer be repaired. CNzbPageState owns the model and the queueing, and its signals are
 * forwarded here or to the IListPageHost. Downloads go through Submit, SubmitParts or
 * ResumeDownloads to SubmitRows, which checks the server and folder, takes over what is already on
 * disk and queues each row through the state. With automatic unpacking on, CHeldDownloads holds
 * back all files but the index files, and ProbesEnded submits what its probes say is still needed.
 */
#include "ui/views/nzb_list_page.h"

#include <sys/stat.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "assembly/data_swap.h"
#include "config/saved_options.h"
#include "nntp/job.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "postproc/file_choice.h"
#include "resources/resource_ids.h"
#include "ui/common/desktop_services.h"
#include "ui/common/qt_resources.h"
#include "ui/views/article_list.h"
#include "ui/views/disk_resume.h"
#include "ui/views/download_checks.h"
#include "ui/views/file_actions.h"
#include "ui/views/held_downloads.h"
#include "ui/views/list_page_host.h"
#include "ui/views/popup_error.h"
#include "ui/views/unfinished_record.h"

namespace quivern::ui {
namespace {

// Group entries in the context menu take command ids upward from here, one per group.
// ShowContextMenu subtracts this value from a chosen id to get the group's index, which keeps the
// group entries apart from the menu's own commands.
constexpr int kFirstGroupCommand = 60000;
// Caps the number of distinct groups gathered across all selected rows for the context menu.
constexpr int kMaxGroupItems = 100;

}  // namespace

// The state is parented to this widget, and m_model points at the model the state owns. Each state
// signal is connected before BuildControls, so events that arrive later find their handlers.
CNzbListDlg::CNzbListDlg(CNzbMedia* media, IListPageHost& host, QWidget* parent)
    : QWidget(parent),
      m_host(host),
      m_state(new CNzbPageState(media, host, this)),
      m_model(&m_state->Model()),
      m_media(media) {
    connect(m_state, &CNzbPageState::progressChanged, this, [this] { UpdateProgressDisplay(); });
    connect(m_state, &CNzbPageState::batchEnded, this, [this](bool postprocess) { BatchEnded(postprocess); });
    connect(m_state, &CNzbPageState::postprocessReady, this, [this] { m_host.AutoPostprocess(this); });
    connect(m_state, &CNzbPageState::downloadsEnded, this,
            [this](bool failed) { m_host.DownloadsEnded(this, failed); });
    connect(m_state, &CNzbPageState::connectionErrors, this,
            [this](std::int32_t code, std::int64_t count) { OnConnectionErrors(code, count); });
    // Told without stopping the page, after the events taken with it are shown.
    connect(m_state, &CNzbPageState::writeFailed, this,
            [this] { QTimer::singleShot(0, this, &CNzbListDlg::TellWriteFailure); });
    connect(m_state, &CNzbPageState::hopeless, this, &CNzbListDlg::StopHopeless);
    // Created before the controls. Its probesEnded signal is what feeds held-back parts into
    // SubmitParts.
    m_held = new CHeldDownloads(this);
    connect(m_held, &CHeldDownloads::probesEnded, this, &CNzbListDlg::ProbesEnded);
    BuildControls();
    // Sorted by subject, ascending; the next click on Subject sorts descending.
    m_model->Sort(kColSubject, false);
    m_sortDescending[kColSubject] = true;
    ApplyColumnOrder();
}

CNzbListDlg::~CNzbListDlg() {
    StoreColumnOrder();
    delete m_articleList;  // before the rows it reads
    m_articleList = nullptr;
    delete m_popup;
    m_popup = nullptr;
    // Detaches the view from the model before the state that owns the model is deleted.
    m_list->setModel(nullptr);
    // No message can reach the page once its state is gone; queued ones free their payloads.
    delete m_state;
    m_state = nullptr;
}

// Both progress bars share one control id, and ShowMarquee keeps exactly one of them visible. The
// table takes the stretch of the vertical layout.
void CNzbListDlg::BuildControls() {
    setProperty("controlId", 0);
    m_list = new QTableView(this);
    m_list->setProperty("controlId", res::kCtlListPageList);
    SetUpReportList(m_list, m_model, {300, 100, 60, 150, 120, 100, 60});
    connect(m_list->horizontalHeader(), &QHeaderView::sectionClicked, this, &CNzbListDlg::OnHeaderClicked);
    connect(m_list, &QTableView::doubleClicked, this, [this] { DownloadCommand(); });
    connect(m_list, &QTableView::customContextMenuRequested, this, &CNzbListDlg::ShowContextMenu);

    m_download = new QToolButton(this);
    m_download->setProperty("controlId", res::kCtlListPageDownload);
    m_download->setText(DialogText(res::kDlgListPage, res::kCtlListPageDownload));
    m_download->setPopupMode(QToolButton::MenuButtonPopup);
    m_download->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_download->setMinimumWidth(120);
    // Commands that map to a page operation go through Run. Setting the password is the one extra
    // command handled here.
    m_splitMenu = LoadPopupMenu(res::kMenuSplit, this, [this](std::uint32_t command) {
        if (const auto operation = PageOperationOf(command)) {
            Run(*operation);
            return;
        }
        if (command == res::kCmdSetPassword)
            CFileActions(this, *m_media, *m_model, m_host).SetArchivePassword();
    });
    if (QAction* toggle = FindAction(m_splitMenu, res::kCmdAutoUnpackToggle)) toggle->setCheckable(true);
    m_download->setMenu(m_splitMenu);
    connect(m_download, &QToolButton::clicked, this, [this] { DownloadCommand(); });

    m_progress = new QProgressBar(this);
    m_progress->setProperty("controlId", res::kCtlListPageProgress);
    // Permille range, matching the value UpdateProgressDisplay takes from the state.
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    m_marqueeBar = new QProgressBar(this);
    m_marqueeBar->setProperty("controlId", res::kCtlListPageProgress);
    // A range of 0 to 0 makes the bar show a busy animation instead of a value.
    m_marqueeBar->setRange(0, 0);
    m_marqueeBar->setTextVisible(false);
    m_marqueeBar->hide();
    m_edit = new QLineEdit(this);
    m_edit->setProperty("controlId", res::kCtlListPagePercent);
    m_edit->setReadOnly(true);
    m_edit->setFocusPolicy(Qt::NoFocus);
    // Fixed to the widest percent text plus padding, so the row layout does not shift as the value
    // changes.
    m_edit->setFixedWidth(PercentFieldTextWidth(m_edit->fontMetrics()) + 16);
    m_edit->setAlignment(Qt::AlignRight);

    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("pageNotice"));
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setWordWrap(true);
    m_notice->hide();

    m_rate = new QLabel(this);
    m_rate->setObjectName(QStringLiteral("pageRate"));
    m_rate->setTextFormat(Qt::PlainText);
    m_rate->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_rate->setFixedWidth(RateFieldTextWidth(m_rate->fontMetrics()) + 8);
    m_rate->setToolTip(Res(res::kStrRateTip));

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(m_progress, 1);
    row->addWidget(m_marqueeBar, 1);
    row->addWidget(m_rate);
    row->addWidget(m_edit);
    row->addWidget(m_download);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);
    layout->addLayout(row);
    layout->addWidget(m_notice);
    layout->addWidget(m_list, 1);
}

// The column order lives in the options shared through the host. The destructor writes it back
// through StoreColumnOrder.
void CNzbListDlg::ApplyColumnOrder() {
    quivern::ui::ApplyColumnOrder(m_list->horizontalHeader(), m_host.Options().m_nzbListOrder);
}

void CNzbListDlg::StoreColumnOrder() {
    quivern::ui::StoreColumnOrder(m_list->horizontalHeader(), m_host.Options().m_nzbListOrder);
}

// Example: the widest subject plus the icon area and 8 is 800, the viewport is 1000 and the other
// visible columns take 500. The width is then min(800, 900) = 800, and then min(800, max(200,
// 500)) = 500. The max(200, ...) keeps at least 200 pixels even when the other columns already
// fill the view.
void CNzbListDlg::FitFirstColumn() {
    if (m_model->rowCount() == 0) return;
    const QFontMetrics fm = m_list->fontMetrics();
    int widest = 0;
    for (const TNzbListEntryItem* item : m_model->Rows())
        widest = std::max(widest, fm.horizontalAdvance(item->m_text[kColSubject]));
    const int iconArea = m_list->iconSize().width() + 12;
    // Within the list less 100 pixels, and where it fits, so wide that every other column stays
    // in view as well.
    QHeaderView* header = m_list->horizontalHeader();
    int others = 0;
    for (int c = 0; c < kColumnCount; ++c) {
        if (c != kColSubject && !header->isSectionHidden(c)) others += header->sectionSize(c);
    }
    const int viewport = m_list->viewport()->width();
    int width = std::min(iconArea + widest + 8, viewport - 100);
    width = std::min(width, std::max(200, viewport - others));
    if (width > 0) header->resizeSection(kColSubject, width);
}

// The selection model returns the rows in click order, so they are sorted to follow the display
// order.
std::vector<TNzbListEntryItem*> CNzbListDlg::SelectedRows() const {
    std::vector<int> rows;
    for (const QModelIndex& i : m_list->selectionModel()->selectedRows())
        rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    std::vector<TNzbListEntryItem*> out;
    for (const int r : rows)
        out.push_back(m_model->Row(r));
    return out;
}

// Matches the raw subject of each part exactly, and every row with a wanted subject is selected.
// The previous selection is replaced, and the return value counts the matching rows.
int CNzbListDlg::SelectSubjects(const std::vector<std::string>& subjects) {
    const std::set<std::string> wanted(subjects.begin(), subjects.end());
    QItemSelection selection;
    int count = 0;
    for (const TNzbListEntryItem* item : m_model->Rows()) {
        if (!wanted.count(item->m_part->m_subject)) continue;
        selection.select(m_model->index(item->m_row, 0), m_model->index(item->m_row, kColumnCount - 1));
        ++count;
    }
    m_list->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    return count;
}

// A server is needed even for an availability check. The folder and disk-space checks only apply
// to downloads. Rows already stored are left out of the space estimate, and the space question is
// only asked when `asked` is true.
bool CNzbListDlg::ReadyToQueue(CNNTPManager& engine, bool checkOnly,
                               const std::vector<TNzbListEntryItem*>& rows, bool asked) {
    if (engine.GetServerCount() == 0) {
        QMessageBox::information(this, DialogTitle(res::kDlgMain),
                                 ResFormat(res::kStrNoServer, {FromQt(Res(res::kStrServersPage))}));
        // The server count is read again after the settings close, in case no server was actually
        // added.
        if (!m_host.OfferServerSettings() || engine.GetServerCount() == 0) return false;
    }
    if (checkOnly) return true;
    const std::string folder = StoreDownloadFolder(m_media->m_filePath);
    if (const int problem = FolderWriteProblem(folder); problem != 0) {
        QMessageBox box(QMessageBox::Critical, DialogTitle(res::kDlgMain),
                        ResFormat(res::kStrFolderNotWritable, {folder, FromQt(WriteProblemText(problem)),
                                                               FromQt(Res(res::kStrPathsPage))}),
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return false;
    }
    std::vector<CNzbPart*> parts;
    for (const TNzbListEntryItem* row : rows)
        if (!row->m_stored) parts.push_back(row->m_part);
    return !asked || ConfirmDiskSpace(this, folder, parts);
}

// The selection or every row is passed to SubmitRows, which asks about stored rows. When all rows
// are downloaded (not only checked), the held-download set and the repair outlook are started
// first, and ShowHopeless refreshes the notice from the new outlook.
int CNzbListDlg::Submit(bool allRows, bool checkOnly) {
    std::vector<TNzbListEntryItem*> rows = allRows ? m_model->Rows() : SelectedRows();
    if (allRows && !checkOnly) {
        // Without the automatic job nothing would ask for what is held: all of it is fetched.
        // What is on disk already is there for the job.
        std::vector<CNzbPart*> parts;
        for (const TNzbListEntryItem* row : rows)
            if (!row->m_stored) parts.push_back(row->m_part);
        const std::set<const CNzbPart*> holdable(parts.begin(), parts.end());
        // With automatic unpacking on, HoldBack gets the unstored parts. Otherwise any earlier
        // hold is cleared.
        if (m_state->m_autoUnpack) {
            m_held->HoldBack(parts, true);
        } else {
            m_held->Clear();
        }
        const std::set<const CNzbPart*> wanted(parts.begin(), parts.end());
        // Drops each row whose part was in the unstored list taken before HoldBack but is no
        // longer in it afterward. Stored rows are never dropped here.
        rows.erase(std::remove_if(rows.begin(), rows.end(),
                                  [&](const TNzbListEntryItem* row) {
                                      return holdable.count(row->m_part) != 0 &&
                                             wanted.count(row->m_part) == 0;
                                  }),
                   rows.end());
        // The index files first: while the rest comes in, their sets tell whether a repair can
        // still make it whole.
        const std::vector<CNzbPart*>& indexes = m_held->Indexes();
        std::stable_partition(rows.begin(), rows.end(), [&](const TNzbListEntryItem* row) {
            return std::find(indexes.begin(), indexes.end(), row->m_part) != indexes.end();
        });
        m_state->Outlook().Begin(indexes, m_held->Volumes(), StoreDownloadFolder(m_media->m_filePath));
        ShowHopeless();
    }
    return SubmitRows(rows, checkOnly, true);
}

// Parts without a row in this model are skipped. Stored rows are passed over without a question,
// and no disk-space question is asked.
int CNzbListDlg::SubmitParts(const std::vector<CNzbPart*>& parts) {
    std::vector<TNzbListEntryItem*> rows;
    for (const CNzbPart* part : parts)
        if (TNzbListEntryItem* row = m_model->FindPart(part)) rows.push_back(row);
    return SubmitRows(rows, false, false);
}

// If the probes leave nothing to queue and nothing is running, post-processing is started here.
// Otherwise, while automatic unpacking is on, the end of the jobs leads to it.
void CNzbListDlg::ProbesEnded() {
    const int queued = SubmitParts(m_held->SortProbes());
    // Nothing more to fetch: the job runs on what is there.
    if (queued == 0 && !HasRunningWork() && m_state->m_autoUnpack) m_host.AutoPostprocess(this);
}

// Returns the number of articles queued, or, while downloads are paused, the article count that
// was held instead. A single InsertCursor and one CQueueRun span every row of this call.
int CNzbListDlg::SubmitRows(const std::vector<TNzbListEntryItem*>& rows, bool checkOnly, bool askStored) {
    RcPtr<CNNTPManager> engine;
    if (!GetNntpManager(engine)) return 0;
    if (rows.empty()) return 0;
    if (!checkOnly && m_host.DownloadsPaused()) return HoldWhilePaused(rows);
    // Nothing is queued that could only fail: no server to ask, no folder to write to.
    if (!ReadyToQueue(*engine, checkOnly, rows, askStored)) return 0;
    InsertCursor cursor;
    std::vector<CNzbPart*> unstored;
    for (const TNzbListEntryItem* row : rows)
        if (!checkOnly && !row->m_stored) unstored.push_back(row->m_part);
    // Only unstored rows of a download are looked up on disk. The result is keyed by part.
    const auto onDisk = TakeOverFromDisk(m_media, unstored, this);
    int queued = 0;
    bool submitted = false;
    const CNzbPageState::CQueueRun run(*m_state);
    for (TNzbListEntryItem* row : rows) {
        // A part found complete on disk, or fully resumed from disk, needs no jobs and is skipped.
        if (auto found = onDisk.find(row->m_part); found != onDisk.end() && !NeedsJobs(row, found->second))
            continue;
        if (!checkOnly && row->m_stored) {
            // Stored rows are passed over without a question during DownloadAllAndUnpack and on
            // the non-asking paths (SubmitParts, ResumeDownloads).
            if (m_skipStored || !askStored) continue;
            QMessageBox box(
                QMessageBox::Question, windowTitle().isEmpty() ? DialogTitle(res::kDlgMain) : windowTitle(),
                ResFormat(res::kStrOverwriteQuestion, {row->m_part->m_subject}), QMessageBox::NoButton, this);
            box.setTextFormat(Qt::PlainText);
            box.addButton(QMessageBox::Cancel);
            box.addButton(QMessageBox::Retry);
            QPushButton* skip = box.addButton(QMessageBox::Ignore);
            box.setDefaultButton(skip);
            box.exec();
            // Cancel, or closing the box, ends the loop. Rows queued before it stay queued. Ignore
            // skips only this row, and Retry falls through and queues it again.
            if (box.clickedButton() == box.button(QMessageBox::Cancel) || box.clickedButton() == nullptr)
                break;
            if (box.clickedButton() == skip) continue;
        }
        submitted = true;
        // A row whose articles were queued already queues nothing; the run goes on.
        int count = 0;
        m_state->Queue(*engine, row, nullptr, checkOnly ? ModeCheck : ModeDownload, cursor, &count);
        queued += count;
    }
    // The message appears only on the asking path, and only when at least one row reached the
    // state's Queue yet no article went out.
    if (submitted && queued == 0 && askStored)
        QMessageBox::information(this, DialogTitle(res::kDlgMain), Res(res::kStrNothingQueued));
    return queued;
}

// A complete file marks the part stored with its file name and its size on disk (0 when stat
// fails), and needs no jobs. Otherwise jobs are needed unless every article was resumed.
bool CNzbListDlg::NeedsJobs(TNzbListEntryItem* row, const CDataSwap::TResumeOutcome& found) {
    if (found.completeOnDisk) {
        struct stat st {};
        const std::uint64_t size =
            ::stat(found.path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        MarkPartStored(row->m_part, std::string(FileNamePart(found.path)), size);
        return false;
    }
    return !found.allResumed;
}

// The "-->" stays in the percent field until AutoJobRan forces a redraw.
void CNzbListDlg::BatchEnded(bool postprocess) {
    QApplication::beep();
    if (postprocess) m_edit->setText(QStringLiteral("-->"));
}

// Stops every row's jobs, refreshes the notice and tells the host, which marks the tab.
void CNzbListDlg::StopHopeless() {
    // Neither the rest nor a volume: what is on disk stays as it is.
    m_held->Clear();
    StopAll();
    ShowHopeless();
    m_host.DownloadsHopeless(this);
}

// The notice is shown only while the outlook reports a hopeless set. The tab's unpack icon is
// pushed again with the current setting.
void CNzbListDlg::ShowHopeless() {
    const CRepairOutlook* set = m_state->Outlook().Hopeless();
    m_notice->setText(set != nullptr ? HopelessNotice(*set) : QString());
    m_notice->setVisible(set != nullptr);
    m_host.SetTabUnpackIcon(this, m_state->m_autoUnpack);
}

QString CNzbListDlg::HopelessTabText() const {
    const CRepairOutlook* set = m_state->Outlook().Hopeless();
    return set != nullptr ? HopelessTabLine(*set) : QString();
}

// -1 never equals a real permille, so UpdateProgressDisplay gets past its early return.
void CNzbListDlg::AutoJobRan() {
    // The "-->" of the waiting job gives way to how the batch ended.
    m_shownPermille = -1;
    UpdateProgressDisplay();
}

// An error of 0 means no write failure is recorded. The box is opened modeless and deletes itself
// on close, so the page keeps running meanwhile.
void CNzbListDlg::TellWriteFailure() {
    RcPtr<CDataSwap> store;
    if (!GetDataSwap(store)) return;
    const CDataSwap::WriteFailure failure = store->LastWriteFailure();
    if (failure.error == 0) return;
    auto* box = new QMessageBox(
        QMessageBox::Critical, DialogTitle(res::kDlgMain),
        ResFormat(res::kStrFolderNotWritable,
                  {failure.folder, FromQt(WriteProblemText(failure.error)), FromQt(Res(res::kStrPathsPage))}),
        QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// Returns early on no change, which keeps the visibility of the two bars in step with m_marquee.
void CNzbListDlg::ShowMarquee(bool on) {
    if (m_marquee == on) return;
    m_marquee = on;
    m_marqueeBar->setVisible(on);
    m_progress->setVisible(!on);
}

// Updates the controls only when the permille, the running state or the paused state changes.
// While articles are pending and nothing is done yet (p = 0), the busy bar shows with an empty
// field. Otherwise the field shows the percent while running, the paused text while held, or how
// the batch ended.
void CNzbListDlg::UpdateProgressDisplay() {
    const int p = m_state->Permille();
    const bool running = m_state->PendingArticles() > 0;
    const bool paused = m_state->HasPaused();
    if (p == m_shownPermille && running == m_shownRunning && paused == m_shownPaused) return;
    m_shownPermille = p;
    m_shownRunning = running;
    m_shownPaused = paused;
    if (p == 0 && running) {
        m_edit->clear();
        ShowMarquee(true);
        return;
    }
    ShowMarquee(false);
    m_progress->setValue(p);
    if (running)
        m_edit->setText(ToQt(PerMilleText(p)));
    else if (paused)
        m_edit->setText(Res(res::kStrPaused));
    else
        m_edit->setText(BatchEndText(m_state->Outcome()));
}

// Feeds the received bytes into the rate follower, which counts as active while articles are
// pending. The label is written only when its text changes, and the text is returned to the caller
// as well.
QString CNzbListDlg::ShowRate(CTransferRate::Clock::time_point now) {
    const CPageProgress::TAmounts amounts = m_state->Amounts();
    const QString text =
        quivern::ui::RateText(m_transfer.Follow(now, amounts.received, amounts.pending > 0), amounts.left);
    if (text != m_rate->text()) m_rate->setText(text);
    return text;
}

QString CNzbListDlg::RateText() const {
    return m_rate->text();
}

int CNzbListDlg::ProgressValue() const {
    return m_progress->value();
}

QString CNzbListDlg::ProgressText() const {
    return m_edit->text();
}

// The popup is created on the first error, titled with the document's file name, and reused until
// the destructor deletes it.
void CNzbListDlg::OnConnectionErrors(std::int32_t code, std::int64_t count) {
    if (m_popup == nullptr) {
        m_popup = new CPopUpErrorMsg(PlainText(FileNamePart(m_media->m_filePath)), this);
    }
    m_popup->Report(code, count);
}

// Dropped from the paused record before the jobs are cancelled, so a later ResumeDownloads does
// not bring the rows back.
void CNzbListDlg::StopSelected() {
    // A paused download the user stops is given up.
    m_state->DropPaused(SelectedRows());
    RcPtr<CNNTPManager> engine;
    if (!GetNntpManager(engine)) return;
    for (const TNzbListEntryItem* row : SelectedRows())
        engine->CancelJobs(row->m_part, nullptr);
}

// Stored rows are left out. The return value counts the held rows' articles, standing for what
// SubmitRows would have queued.
int CNzbListDlg::HoldWhilePaused(const std::vector<TNzbListEntryItem*>& rows) {
    std::vector<TNzbListEntryItem*> held;
    int articles = 0;
    for (TNzbListEntryItem* row : rows) {
        if (row->m_stored) continue;
        held.push_back(row);
        articles += static_cast<int>(row->m_part->m_articles.size());
    }
    m_state->HoldPaused(held);
    UpdateProgressDisplay();
    return articles;
}

// Only rows the unfinished record shows as running are paused. Nothing happens when there are
// none.
void CNzbListDlg::PauseDownloads() {
    std::vector<TNzbListEntryItem*> rows;
    for (TNzbListEntryItem* row : m_model->Rows())
        if (m_state->Unfinished().Running(row->m_part)) rows.push_back(row);
    if (rows.empty()) return;
    // On record first: the jobs' ends that follow do not take the rows off it.
    m_state->HoldPaused(rows);
    RcPtr<CNNTPManager> engine;
    if (GetNntpManager(engine)) {
        for (const TNzbListEntryItem* row : rows)
            engine->CancelJobs(row->m_part, nullptr);
    }
    UpdateProgressDisplay();
}

// The rows taken off the paused record are resubmitted without questions. Stored ones among them
// are passed over.
int CNzbListDlg::ResumeDownloads() {
    const int queued = SubmitRows(m_state->TakePaused(), false, false);
    UpdateProgressDisplay();
    return queued;
}

// Cancels jobs for every row but leaves the paused record alone. Run's StopAll drops that record
// first.
void CNzbListDlg::StopAll() {
    RcPtr<CNNTPManager> engine;
    if (!GetNntpManager(engine)) return;
    for (const TNzbListEntryItem* row : m_model->Rows())
        engine->CancelJobs(row->m_part, nullptr);
}

// Commands with no page operation give nullopt, which leaves them to the caller (the split menu
// handles the password command itself).
std::optional<PageOperation> PageOperationOf(std::uint32_t command) {
    switch (command) {
        case res::kCmdCheckAvailability:
            return PageOperation::CheckAvailability;
        case res::kCmdStopAll:
            return PageOperation::StopAll;
        case res::kCmdStopSelected:
            return PageOperation::StopSelected;
        case res::kCmdViewArticles:
            return PageOperation::ViewArticles;
        case res::kCmdFindNext:
            return PageOperation::FindNext;
        case res::kCmdVerifyPar:
            return PageOperation::VerifyPar;
        case res::kCmdShowFile:
            return PageOperation::ShowFile;
        case res::kCmdVerifySfv:
            return PageOperation::VerifySfv;
        case res::kCmdUnpack:
            return PageOperation::Unpack;
        case res::kCmdDownloadAllAndUnpack:
            return PageOperation::DownloadAllAndUnpack;
        case res::kCmdAutoUnpackToggle:
            return PageOperation::ToggleAutoUnpack;
        default:
            return std::nullopt;
    }
}

void CNzbListDlg::Run(PageOperation operation) {
    switch (operation) {
        case PageOperation::CheckAvailability:
            Submit(false, true);
            break;
        case PageOperation::StopAll:
            m_state->DropPaused(m_model->Rows());
            StopAll();
            break;
        case PageOperation::StopSelected:
            StopSelected();
            break;
        case PageOperation::ViewArticles: {
            const auto rows = SelectedRows();
            if (rows.empty())
                QMessageBox::warning(this, DialogTitle(res::kDlgMain), Res(res::kStrSelectMultipart));
            else
                ViewArticles(rows.front());
            break;
        }
        case PageOperation::FindNext:
            FindNext();
            break;
        case PageOperation::VerifyPar:
            CFileActions(this, *m_media, *m_model, m_host).VerifyWithPar();
            break;
        case PageOperation::ShowFile: {
            const auto rows = SelectedRows();
            if (!rows.empty()) CFileActions(this, *m_media, *m_model, m_host).ShowFile(rows.front());
            break;
        }
        case PageOperation::VerifySfv:
            CFileActions(this, *m_media, *m_model, m_host).VerifyWithSfv();
            break;
        case PageOperation::Unpack:
            CFileActions(this, *m_media, *m_model, m_host).Unpack();
            break;
        // Turns automatic unpacking on if needed. m_skipStored is set only around this one Submit,
        // so stored files are passed over without the overwrite question.
        case PageOperation::DownloadAllAndUnpack: {
            if (!m_state->m_autoUnpack) SetAutoUnpack(true);
            m_skipStored = true;
            const int queued = Submit(true, false);
            m_skipStored = false;
            // Every file is on disk already: nothing to wait for, the job is queued now.
            if (queued == 0 && !HasRunningWork()) m_host.AutoPostprocess(this);
            break;
        }
        case PageOperation::ToggleAutoUnpack:
            SetAutoUnpack(!m_state->m_autoUnpack);
            break;
    }
}

// Keeps the state flag, the menu check mark and the tab icon in step.
void CNzbListDlg::SetAutoUnpack(bool on) {
    m_state->m_autoUnpack = on;
    if (QAction* a = FindAction(m_splitMenu, res::kCmdAutoUnpackToggle)) a->setChecked(on);
    m_host.SetTabUnpackIcon(this, on);
}

// Closes at most one dialog per call, the article list first, and returns whether anything was
// closed. The article list is rejected through a queued call, so it closes after the current event
// is done.
bool CNzbListDlg::CloseOwnDialog() {
    if (m_articleList != nullptr) {
        QMetaObject::invokeMethod(m_articleList, &CArticleListDlg::reject, Qt::QueuedConnection);
        return true;
    }
    if (m_searchDlg != nullptr && m_searchDlg->isVisible()) {
        m_searchDlg->hide();
        return true;
    }
    if (m_popup != nullptr && m_popup->isVisible()) {
        m_popup->hide();
        return true;
    }
    return false;
}

// The error popup does not count as a dialog of the page here.
bool CNzbListDlg::HasOwnDialog() const {
    return m_articleList != nullptr || (m_searchDlg != nullptr && m_searchDlg->isVisible());
}

// Only one article list can be open. A dialog that is not Ready is deleted at once. Follow
// registers the dialog for the row's events and hands it the states so far. When the dialog
// finishes, the row is unregistered before the dialog is deleted later.
void CNzbListDlg::ViewArticles(TNzbListEntryItem* row) {
    if (row == nullptr || m_articleList != nullptr) return;
    auto* dialog = new CArticleListDlg(m_media, row, this, m_host.Options());
    if (!dialog->Ready()) {
        delete dialog;
        return;
    }
    // From now on the state hands the dialog the row's events; it starts from the states so far.
    dialog->Start(m_state->Follow(row, dialog));
    m_articleList = dialog;
    connect(dialog, &QDialog::finished, this, [this, row, dialog] {
        m_state->Follow(row, nullptr);
        m_articleList = nullptr;
        dialog->deleteLater();
    });
    dialog->open();
}

// Queues one article of the row through the page state and returns the state's answer.
bool CNzbListDlg::QueueArticle(CNNTPManager& engine, TNzbListEntryItem* row, CNzbArticle* article,
                               std::uint8_t mode, InsertCursor& cursor) {
    return m_state->Queue(engine, row, article, mode, cursor);
}

// The search dialog is created once and reused, and each search request comes back through Search.
void CNzbListDlg::OpenSearch() {
    if (m_searchDlg == nullptr) {
        m_searchDlg = new CSearchSubjectDlg(this);
        connect(m_searchDlg, &CSearchSubjectDlg::searchRequested, this,
                [this](const TSearchState& search) { Search(search); });
    }
    m_searchDlg->Open();
}

// An empty text reopens the search dialog instead of searching. The search starts from the lowest
// selected row, or from -1 when nothing is selected. The not-found message belongs to the search
// dialog while it is visible.
void CNzbListDlg::Search(const TSearchState& search) {
    if (m_model->rowCount() == 0) return;
    m_search = search;
    if (search.text.isEmpty()) {
        OpenSearch();
        return;
    }
    int firstSelected = -1;
    for (const QModelIndex& i : m_list->selectionModel()->selectedRows()) {
        if (firstSelected < 0 || i.row() < firstSelected) firstSelected = i.row();
    }
    const int found = FindSubjectRow(
        m_model->rowCount(), [this](int r) { return m_model->Row(r)->m_text[kColSubject]; }, firstSelected,
        search);
    if (found < 0) {
        QWidget* owner = this;
        if (m_searchDlg != nullptr && m_searchDlg->isVisible()) owner = m_searchDlg;
        QMessageBox box(QMessageBox::Information, DialogTitle(res::kDlgMain),
                        ResFormat(res::kStrTextNotFound, {FromQt(search.text)}), QMessageBox::Ok, owner);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return;
    }
    const QModelIndex index = m_model->index(found, kColSubject);
    m_list->selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_list->scrollTo(index);
    m_list->setFocus();
}

// TakeUnfinishedJob removes the record. When nothing was queued, each subject not yet stored is
// added back, so only the files found complete drop out of the record.
void CNzbListDlg::ResumeUnfinished() {
    CSavedOptions& options = m_host.Options();
    auto subjects = options.TakeUnfinishedJob(m_media->m_filePath);
    if (!subjects) return;
    int queued = 0;
    if (SelectSubjects(*subjects) > 0) queued = Submit(false, false);
    if (queued == 0) {
        // Nothing went out: the record stays for the next start, but for files found complete.
        for (const std::string& s : *subjects) {
            const auto rows = m_model->Rows();
            const bool stored = std::any_of(rows.begin(), rows.end(), [&](const TNzbListEntryItem* row) {
                return row->m_stored && row->m_part->m_subject == s;
            });
            if (!stored) options.AddUnfinishedItem(m_media->m_filePath, s);
        }
    }
    // What went out is recorded again as it runs; what was found on disk complete is dropped.
    m_state->Unfinished().Changed();
    m_state->Unfinished().SaveIfChanged();
}

// The progress column cannot be sorted. Each column keeps its own next direction, so after
// construction the first Subject click sorts descending.
void CNzbListDlg::OnHeaderClicked(int column) {
    if (column < 0 || column >= kColumnCount || column == kColProgress) return;
    m_sortColumn = column;
    m_model->Sort(column, m_sortDescending[static_cast<std::size_t>(column)]);
    m_sortDescending[static_cast<std::size_t>(column)] = !m_sortDescending[static_cast<std::size_t>(column)];
}

// A click outside the rows, or an empty selection, opens no menu. Group names are collected once
// each, ignoring letter case, and stay in their document encoding until they are shown.
void CNzbListDlg::ShowContextMenu(const QPoint& pos) {
    const QModelIndex clicked = m_list->indexAt(pos);
    if (!clicked.isValid()) return;
    const std::vector<TNzbListEntryItem*> rows = SelectedRows();
    if (rows.empty()) return;
    std::vector<std::string> groups;  // Windows-1252, as in the document
    for (const TNzbListEntryItem* row : rows) {
        if (row->m_part->m_groups == nullptr) continue;
        for (const std::string& g : row->m_part->m_groups->Names()) {
            if (groups.size() >= kMaxGroupItems) break;
            const bool known = std::any_of(groups.begin(), groups.end(),
                                           [&](const std::string& x) { return EqualsIgnoreAsciiCase(x, g); });
            if (!known) groups.push_back(g);
        }
    }
    std::uint32_t chosen = 0;
    std::unique_ptr<QMenu> menu(
        LoadPopupMenu(res::kMenuListContext, this, [&chosen](std::uint32_t c) { chosen = c; }));
    // Viewing articles is offered only for a single selected row.
    if (QAction* view = FindAction(menu.get(), res::kCmdViewArticles)) view->setEnabled(rows.size() < 2);
    // The placeholder is replaced by one entry per group in whichever submenu holds it.
    if (QAction* placeholder = FindAction(menu.get(), res::kCmdGroupPlaceholder)) {
        QMenu* sub = nullptr;
        for (QAction* a : menu->actions()) {
            if (a->menu() != nullptr && a->menu()->actions().contains(placeholder)) sub = a->menu();
        }
        if (sub != nullptr) {
            std::optional<std::string> active;
            // Check marks appear only when exactly one row is selected, with its active group
            // checked.
            if (rows.size() == 1 && rows.front()->m_part->m_groups != nullptr)
                active = rows.front()->m_part->m_groups->ActiveGroup();
            for (std::size_t k = 0; k < groups.size(); ++k) {
                QAction* item = new QAction(PlainForMnemonic(Cp1252ToUtf8(groups[k])), sub);
                item->setData(static_cast<uint>(kFirstGroupCommand + static_cast<int>(k)));
                if (active) {
                    item->setCheckable(true);
                    item->setChecked(EqualsIgnoreAsciiCase(*active, groups[k]));
                }
                const auto id = static_cast<std::uint32_t>(kFirstGroupCommand + static_cast<int>(k));
                connect(item, &QAction::triggered, sub, [&chosen, id] { chosen = id; });
                sub->insertAction(placeholder, item);
            }
            sub->removeAction(placeholder);
            sub->setEnabled(!groups.empty());
        }
    }
    menu->exec(m_list->viewport()->mapToGlobal(pos));
    // An id in the group range is turned back into an index into `groups`.
    if (chosen >= kFirstGroupCommand && chosen < kFirstGroupCommand + groups.size()) {
        SetActiveGroup(groups[chosen - kFirstGroupCommand]);
        return;
    }
    switch (chosen) {
        case res::kCmdSearch:
            OpenSearch();
            break;
        case res::kCmdViewArticles:
            // Opens the row under the cursor rather than the selection.
            ViewArticles(m_model->Row(clicked.row()));
            break;
        case res::kCmdListDownload:
            DownloadCommand();
            break;
        case res::kCmdListBreak:
            StopSelected();
            break;
        case res::kCmdShowFile:
            Run(PageOperation::ShowFile);
            break;
        default:
            break;
    }
}

// For each selected row, a name missing from the row's list falls back to index 0. The row's group
// text and every one of its articles follow the chosen name.
void CNzbListDlg::SetActiveGroup(const std::string& cp1252Name) {
    for (TNzbListEntryItem* row : SelectedRows()) {
        CNzbGroups* groups = row->m_part->m_groups;
        if (groups == nullptr) continue;
        const auto names = groups->Names();
        std::size_t index = 0;
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (EqualsIgnoreAsciiCase(names[k], cp1252Name)) {
                index = k;
                break;
            }
        }
        groups->SetActiveGroup(index);
        const std::string chosen = names.empty() ? std::string() : names[index];
        m_model->SetGroupText(row, PlainText(GroupText(chosen)));
        for (CNzbArticle* a : row->m_part->m_articles)
            a->SetGroup(chosen);
    }
}

// Only the first showing fits the column, and the fit is deferred to the event loop.
void CNzbListDlg::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_fitted) {
        m_fitted = true;
        // After the layout has given the list its width.
        QTimer::singleShot(0, this, [this] { FitFirstColumn(); });
    }
}

// Enter is consumed, while Escape is passed on as cancelRequested. Every other key goes to the
// base class.
void CNzbListDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();  // Enter in the page does nothing
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        emit cancelRequested();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace quivern::ui
