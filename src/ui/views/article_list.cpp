/*
 * Lists the articles of one part of an NZB, one row per article, and lets the user download,
 * cancel or check the selected ones and set their group from a context menu. Each model entry
 * holds a reference on its article, and row texts are built only when asked for. The dialog holds
 * the media and the part for its whole life. The data store taken at construction is used once by
 * Start to set each row's first image and to seed the progress batch with jobs already running,
 * then let go. Later queue and progress events update row images and the bar or marquee, and the
 * dialog's size and column order go back into the saved options.
 */
#include "ui/views/article_list.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "assembly/data_swap.h"
#include "config/saved_options.h"
#include "nntp/job.h"
#include "nntp/manager.h"
#include "platform/format.h"
#include "platform/text.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"
#include "ui/views/nzb_list_model.h"
#include "ui/views/nzb_list_page.h"

namespace quivern::ui {
namespace {

// Resource id of the dialog template, which gives the window title and the button texts.
constexpr std::uint32_t kTemplate = res::kDlgArticleList;
// Group commands in the context menu use ids 60000 to 60099; RunContextCommand accepts only that
// range.
constexpr std::uint32_t kFirstGroupCommand = 60000;
constexpr std::uint32_t kMaxGroupCommands = 100;
constexpr std::uint32_t kGroupPlaceholder = res::kCmdArticleGroupPlaceholder;

// The template's size in dialog units, in pixels of the window's font.
QSize TemplateSize(const QWidget& w) {
    // One horizontal dialog unit is a quarter of the average char width and one vertical unit an
    // eighth of the line height: with 7 and 16 pixels that gives 429*7/4 = 750 by 340*16/8 = 680.
    const QFontMetrics fm = w.fontMetrics();
    return {429 * fm.averageCharWidth() / 4, 340 * fm.height() / 8};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records and model

CArticleListDlg::TArtListEntryItem::TArtListEntryItem(CNzbArticle* article) : m_article(article) {
    // The entry keeps its article alive until the destructor's Release.
    m_article->AddRef();
}

CArticleListDlg::TArtListEntryItem::~TArtListEntryItem() {
    m_article->Release();
}

CArticleListModel::CArticleListModel(CNzbPart* part, QObject* parent)
    : CStableRowModel(kArtColumnCount, parent), m_part(part) {}

void CArticleListModel::SetEntries(std::vector<std::unique_ptr<Entry>> entries) {
    // One reset around all appends, so the view sees a single change and not one insert per
    // article.
    beginResetModel();
    for (auto& e : entries)
        Append(std::move(e));
    endResetModel();
}

QVariant CArticleListModel::data(const QModelIndex& index, int role) const {
    const Entry* e = Row(index.row());
    // Rows out of range give an empty value.
    if (e == nullptr) return {};
    const int col = index.column();
    const CNzbArticle& a = *e->m_article;
    switch (role) {
        case Qt::DisplayRole:
            // Texts are made when a row is painted, so opening costs nothing per article.
            switch (col) {
                case kArtColMessageId:
                    // A missing message id shows as "<>"; the bytes are converted from CP1252
                    // before display.
                    return PlainText("<" + Cp1252ToUtf8(a.m_messageId.value_or("")) + ">");
                case kArtColSize:
                    return ToQt(SizeText(a.m_bytes));
                case kArtColOrder:
                    // An invalid article shows -1, the same key Compare sorts it by.
                    return QString::number(a.m_valid ? a.m_number : -1);
                case kArtColGroup: {
                    const auto group = GroupOfArticle(*m_part, a);
                    return group ? PlainText(GroupText(*group)) : QString();
                }
                default:
                    return {};
            }
        case Qt::DecorationRole:
            // The icon index is m_image, kept current by SetImage.
            if (col == kArtColMessageId) return ListImages()[static_cast<std::size_t>(e->m_image)];
            return {};
        case Qt::TextAlignmentRole:
            if (col == kArtColMessageId) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        default:
            return {};
    }
}

QVariant CArticleListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only horizontal headers for existing columns have data.
    if (orientation != Qt::Horizontal || section < 0 || section >= kArtColumnCount) return {};
    if (role == Qt::TextAlignmentRole) {
        if (section == kArtColMessageId) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    }
    if (role != Qt::DisplayRole) return {};
    // The order of these ids must match the column constants, since the column number indexes the
    // array.
    static constexpr std::uint32_t kHeaders[kArtColumnCount] = {res::kStrColMessageId, res::kStrColSize,
                                                                res::kStrColOrder, res::kStrColGroup};
    return Res(kHeaders[section]);
}

namespace {

int Compare(const CArticleListModel::Entry& x, const CArticleListModel::Entry& y, int column) {
    // Three-way result: -1, 0 or 1, using only operator<.
    auto three = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
    const CNzbArticle& a = *x.m_article;
    const CNzbArticle& b = *y.m_article;
    switch (column) {
        case kArtColMessageId:
            // Byte by byte: std::string compares its chars as unsigned.
            return three(a.m_messageId.value_or(""), b.m_messageId.value_or(""));
        case kArtColSize:
            return three(a.m_bytes, b.m_bytes);
        case kArtColOrder:
            // An invalid article sorts like number -1.
            return three(a.m_valid ? a.m_number : -1, b.m_valid ? b.m_number : -1);
        default:
            // The group column is sorted by Sort itself, so it gives 0 here.
            return 0;
    }
}

}  // namespace

void CArticleListModel::Sort(int column, bool descending) {
    if (column < 0 || column >= kArtColumnCount) return;
    Reorder([&](std::vector<Entry*>& rows) {
        if (column != kArtColGroup) {
            // stable_sort keeps the current order among equal keys, so sorting by size after order
            // keeps equal sizes in article order.
            std::stable_sort(rows.begin(), rows.end(), [&](const Entry* a, const Entry* b) {
                const int c = Compare(*a, *b, column);
                // Descending only swaps the test, so ties stay in their current order either way.
                return descending ? c > 0 : c < 0;
            });
            return;
        }
        // The articles' own groups, byte by byte; an article without one after one with. Each
        // group is read once (under the group lock), not once per comparison.
        std::vector<std::pair<std::optional<std::string>, Entry*>> keyed;
        keyed.reserve(rows.size());
        for (Entry* e : rows)
            keyed.emplace_back(e->m_article->Group(), e);
        std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& p, const auto& q) {
            int c = 0;
            // Only one side has a group: that side is smaller. Ascending puts articles with a
            // group first; descending puts those without one first.
            if (!p.first || !q.first)
                c = p.first ? -1 : (q.first ? 1 : 0);
            else
                c = *p.first < *q.first ? -1 : (*q.first < *p.first ? 1 : 0);
            return descending ? c > 0 : c < 0;
        });
        // Writes the sorted pointers back into the rows Reorder hands over.
        for (std::size_t r = 0; r < keyed.size(); ++r)
            rows[r] = keyed[r].second;
    });
}

void CArticleListModel::SetImage(Entry* entry, int image) {
    // An unchanged image skips Touch, so no repaint is signalled.
    if (entry->m_image == image) return;
    entry->m_image = image;
    Touch(entry);
}

// ---------------------------------------------------------------------------------------------
// The dialog

CArticleListDlg::CArticleListDlg(CNzbMedia* media, TNzbListEntryItem* row, CNzbListDlg* page,
                                 CSavedOptions& options)
    : QDialog(page),
      m_media(media),
      m_part(row->m_part),
      m_row(row),
      m_page(page),
      m_options(options),
      m_rowStored(row->m_stored) {
    // Both references are released in the destructor.
    m_media->AddRef();
    m_part->AddRef();
    BuildControls();
    // The part's first group is its active group when none is chosen yet.
    if (CNzbGroups* groups = m_part->m_groups; groups != nullptr && !groups->ActiveGroup())
        groups->SetActiveGroup(0);
    // m_ready records whether the store was obtained; without it Start builds no rows.
    m_ready = GetDataSwap(m_store);
}

CArticleListDlg::~CArticleListDlg() {
    // The view is detached before the model is deleted, so it never reads a deleted model.
    m_list->setModel(nullptr);
    delete m_model;
    m_part->Release();
    m_media->Release();
}

void CArticleListDlg::BuildControls() {
    setWindowTitle(DialogTitle(kTemplate));
    setProperty("controlId", 0);
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint);
    setSizeGripEnabled(true);

    m_progress = new QProgressBar(this);
    m_progress->setProperty("controlId", res::kCtlArticleListProgress);
    // The range 0 to 1000 matches the batch's permille values.
    m_progress->setRange(0, 1000);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    m_marqueeBar = new QProgressBar(this);
    m_marqueeBar->setProperty("controlId", res::kCtlArticleListMarquee);
    // A range of 0 to 0 makes Qt show a busy indicator.
    m_marqueeBar->setRange(0, 0);
    m_marqueeBar->setTextVisible(false);
    m_marqueeBar->setVisible(false);

    m_model = new CArticleListModel(m_part, this);
    m_list = new QTableView(this);
    m_list->setProperty("controlId", res::kCtlArticleListList);
    // Starting widths of the four columns in column order.
    SetUpReportList(m_list, m_model, {400, 100, 100, 120});
    connect(m_list->horizontalHeader(), &QHeaderView::sectionClicked, this,
            &CArticleListDlg::OnHeaderClicked);
    connect(m_list, &QTableView::doubleClicked, this, [this] { Download(); });
    connect(m_list, &QTableView::customContextMenuRequested, this, &CArticleListDlg::ShowContextMenu);

    // Makes a button labelled from the template, with its control id, wired to a dialog method.
    auto button = [this](int id, void (CArticleListDlg::*action)()) {
        auto* b = new QPushButton(DialogText(kTemplate, id), this);
        b->setProperty("controlId", id);
        b->setAutoDefault(false);  // Enter presses nothing: Download is a deliberate click
        connect(b, &QPushButton::clicked, this, action);
        return b;
    };
    QPushButton* download = button(res::kCtlArticleListDownload, &CArticleListDlg::Download);
    QPushButton* stop = button(res::kCtlArticleListBreak, &CArticleListDlg::Break);
    QPushButton* check = button(res::kCtlArticleListCheck, &CArticleListDlg::CheckAvailability);
    // Close goes through reject, so the column order is saved.
    QPushButton* closeButton = button(res::kCtlCancel, &CArticleListDlg::reject);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(2);
    buttons->addWidget(download);
    buttons->addWidget(stop);
    buttons->addWidget(check);
    buttons->addStretch(1);
    buttons->addWidget(closeButton);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(1);
    layout->addWidget(m_progress);
    layout->addWidget(m_marqueeBar);
    layout->addWidget(m_list, 1);
    layout->addSpacing(1);
    layout->addLayout(buttons);

    const QSize closeSize = closeButton->sizeHint();
    // Minimum size: four close buttons wide plus 22 pixels, seven high.
    setMinimumSize(4 * closeSize.width() + 22, 7 * closeSize.height());
    // The template's size, but wide enough for every column.
    const QMargins margins = layout->contentsMargins();
    // Width that shows every column in full: header length, both frames, the vertical scroll bar
    // and the layout margins.
    const int columns = m_list->horizontalHeader()->length() + 2 * m_list->frameWidth() +
                        m_list->verticalScrollBar()->sizeHint().width() + margins.left() + margins.right();
    // The template size, not below the minimum, then widened to fit the columns if needed.
    QSize size = TemplateSize(*this).expandedTo(minimumSize());
    size.setWidth(std::max(size.width(), columns));
    resize(size);
}

void CArticleListDlg::Start(const std::unordered_map<const CNzbArticle*, std::uint32_t>& states) {
    // Without a store there are no rows; the list stays empty.
    if (!m_store) return;
    std::vector<std::unique_ptr<TArtListEntryItem>> entries;
    entries.reserve(m_part->m_articles.size());
    m_entries.reserve(m_part->m_articles.size());
    for (CNzbArticle* a : m_part->m_articles) {
        // Listing stops at the first null or invalid article; articles after it get no row.
        if (a == nullptr || !a->m_valid) break;
        const auto found = states.find(a);
        // An article missing from the map counts as state 0, meaning no job.
        const std::uint32_t state = found == states.end() ? 0 : found->second;
        auto entry = std::make_unique<TArtListEntryItem>(a);
        if (state != 0) {
            // A job already in the stored phase shows as stored, any other job as queued.
            entry->m_image =
                m_store->GetArticleJobState(a) == PhaseStored ? kImageArticleStored : kImageQueued;
            // In flight: in the batch with what arrived of it so far.
            m_batch.Queued(a);
            // A job with bytes so far is applied as taken, so the batch's progress counts them.
            if (state != kQueuedNoBytes)
                m_batch.Apply(TJobProgress{nullptr, a, state, StateNormal, PhaseTaken});
        } else {
            // Idle articles show stored when the list row was stored as the dialog opened.
            entry->m_image = m_rowStored ? kImageStored : kImageIdle;
        }
        // Lets events find an article's row; the model owns the entry.
        m_entries.emplace(a, entry.get());
        entries.push_back(std::move(entry));
    }
    // The store is needed only to build the rows.
    m_store = RcPtr<CDataSwap>();
    m_model->SetEntries(std::move(entries));
    m_model->Sort(kArtColOrder, false);
    // Set to true so the next click on the Order header sorts descending.
    m_sortDescending[kArtColOrder] = true;
    ApplyColumnOrder(m_list->horizontalHeader(), m_options.m_articleListOrder);
    // With jobs in flight the marquee runs until their next event.
    ShowMarquee(m_batch.Running());
}

void CArticleListDlg::ApplyStoredSize() {
    const auto& size = m_options.m_articleDlgSize;
    // -1 by -1 is what resizeEvent saves for a maximized window.
    if (size[0] == -1 && size[1] == -1) {
        setWindowState(windowState() | Qt::WindowMaximized);
        return;
    }
    // Zero (saved when minimized) or negative sizes, and the current size, leave the window as it
    // is.
    if (size[0] <= 0 || size[1] <= 0 || (width() == size[0] && height() == size[1])) return;
    QSize wanted(size[0], size[1]);
    // Keeps the restored size within the screen's free area.
    if (const QScreen* screen = this->screen()) wanted = wanted.boundedTo(screen->availableGeometry().size());
    resize(wanted.expandedTo(minimumSize()));
    if (QWidget* owner = parentWidget()) {
        const QRect area = owner->window()->frameGeometry();
        // Centers the dialog on the window that owns it.
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

void CArticleListDlg::showEvent(QShowEvent* event) {
    // The stored size is applied once, on first show, and only then are size changes recorded.
    if (!m_sizeTracking) {
        ApplyStoredSize();
        m_sizeTracking = true;
    }
    QDialog::showEvent(event);
}

void CArticleListDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (!m_sizeTracking) return;
    // Saves -1,-1 when maximized, 0,0 when minimized, else the pixel size.
    if (isMaximized())
        m_options.m_articleDlgSize = {-1, -1};
    else if (isMinimized())
        m_options.m_articleDlgSize = {0, 0};
    else
        m_options.m_articleDlgSize = {width(), height()};
}

void CArticleListDlg::reject() {
    // The column order is saved whenever the dialog is closed through reject.
    StoreColumnOrder(m_list->horizontalHeader(), m_options.m_articleListOrder);
    QDialog::reject();
}

void CArticleListDlg::CloseForStoreFailure() {
    // done skips the reject override, so the column order is not saved on this path.
    QDialog::done(QDialog::Rejected);
}

CArticleListDlg::TArtListEntryItem* CArticleListDlg::Entry(const CNzbArticle* article) const {
    const auto it = m_entries.find(article);
    return it == m_entries.end() ? nullptr : it->second;
}

std::vector<CArticleListDlg::TArtListEntryItem*> CArticleListDlg::SelectedEntries() const {
    std::vector<int> rows;
    for (const QModelIndex& i : m_list->selectionModel()->selectedRows())
        rows.push_back(i.row());
    // Sorted so the entries follow list order whatever order the selection was made in.
    std::sort(rows.begin(), rows.end());
    std::vector<TArtListEntryItem*> out;
    out.reserve(rows.size());
    for (const int r : rows)
        out.push_back(m_model->Row(r));
    return out;
}

void CArticleListDlg::QueueEntries(const std::vector<TArtListEntryItem*>& entries, std::uint8_t mode) {
    RcPtr<CNNTPManager> engine;
    // Without the engine nothing is queued.
    if (!GetNntpManager(engine)) return;
    InsertCursor cursor;
    // One queue run spans every article queued by this call.
    const CNzbPageState::CQueueRun run(m_page->State());
    for (const TArtListEntryItem* e : entries) {
        // Queuing stops at the first refused article; the rest stay unqueued.
        if (!m_page->QueueArticle(*engine, m_row, e->m_article, mode, cursor)) break;
    }
}

void CArticleListDlg::Download() {
    const std::vector<TArtListEntryItem*> selected = SelectedEntries();
    if (selected.empty()) return;
    // A partial selection asks first if no article of the part has a job: with 10 rows, 3 selected
    // and no jobs, the question appears and No queues nothing.
    if (selected.size() < m_model->Rows().size()) {
        RcPtr<CDataSwap> store;
        if (!GetDataSwap(store)) {
            // Without the store the dialog closes.
            CloseForStoreFailure();
            return;
        }
        // A part of a multipart that nothing else downloads cannot become its file: say so.
        const bool anyJob = std::any_of(m_model->Rows().begin(), m_model->Rows().end(), [&](const auto* e) {
            // A job state of -1 means the article has no job.
            return store->GetArticleJobState(e->m_article) != -1;
        });
        if (!anyJob &&
            QMessageBox::question(this, DialogTitle(res::kDlgMain), Res(res::kStrPartialDownloadQuestion),
                                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
    }
    QueueEntries(selected, ModeDownload);
}

void CArticleListDlg::Break() {
    RcPtr<CNNTPManager> engine;
    if (!GetNntpManager(engine)) return;
    const std::vector<TArtListEntryItem*> selected = SelectedEntries();
    // An article has at most one job, so with every article selected that is every job of the
    // multipart: one pass over the queue instead of one per article.
    if (!selected.empty() && selected.size() == m_model->Rows().size() &&
        selected.size() == m_part->m_articles.size()) {
        engine->CancelJobs(m_part, nullptr);
        return;
    }
    // Otherwise each selected article's jobs are cancelled one by one.
    for (const TArtListEntryItem* e : selected)
        engine->CancelJobs(m_part, e->m_article);
}

void CArticleListDlg::CheckAvailability() {
    RcPtr<CDataSwap> store;
    if (!GetDataSwap(store)) {
        CloseForStoreFailure();
        return;
    }
    std::vector<TArtListEntryItem*> idle;
    for (TArtListEntryItem* e : SelectedEntries()) {
        // Only articles without a job are queued for the check.
        if (store->GetArticleJobState(e->m_article) == -1) idle.push_back(e);
    }
    QueueEntries(idle, ModeCheck);
}

void CArticleListDlg::ArticleQueued(CNzbArticle* article) {
    // A new batch forgets the last shown value, so UpdateDisplay redraws even if the permille
    // repeats.
    if (!m_batch.Running()) m_lastPermille = -1;
    m_batch.Queued(article);
    if (TArtListEntryItem* e = Entry(article)) {
        // New job: marks from an earlier job are cleared.
        e->m_marks = TJobMarks{};
        m_model->SetImage(e, kImageQueued);
    }
    UpdateDisplay();
}

void CArticleListDlg::ArticleEvent(const TJobProgress& p) {
    m_batch.Apply(p);
    if (TArtListEntryItem* e = Entry(p.article)) {
        // Note tells whether this event is the article's first failure, which ImageAfter uses.
        const bool firstFailure = e->m_marks.Note(p);
        // No image from ImageAfter keeps the row's icon as it is.
        if (const auto image = ImageAfter(e->m_marks, firstFailure, p, true, false))
            m_model->SetImage(e, *image);
    }
    UpdateDisplay();
}

void CArticleListDlg::ShowMarquee(bool on) {
    // Only one of the two bars is ever visible.
    if (m_marquee == on) return;
    m_marquee = on;
    m_marqueeBar->setVisible(on);
    m_progress->setVisible(!on);
}

void CArticleListDlg::UpdateDisplay() {
    const int p = m_batch.Permille();
    // A repeated value changes nothing.
    if (p == m_lastPermille) return;
    m_lastPermille = p;
    // A running batch at 0 shows the marquee; at 350 the bar shows 35%; a finished batch shows the
    // bar at its value.
    if (p > 0 || !m_batch.Running()) {
        ShowMarquee(false);
        m_progress->setValue(p);
    } else {
        ShowMarquee(true);
    }
}

int CArticleListDlg::ProgressValue() const {
    return m_progress->value();
}

void CArticleListDlg::OnHeaderClicked(int column) {
    if (column < 0 || column >= kArtColumnCount) return;
    const auto c = static_cast<std::size_t>(column);
    // Sorts with the column's current direction, then flips it for the next click.
    m_model->Sort(column, m_sortDescending[c]);
    m_sortDescending[c] = !m_sortDescending[c];
}

QMenu* CArticleListDlg::BuildContextMenu(const QModelIndex& clicked, std::uint32_t* chosen) {
    const TArtListEntryItem* entry = m_model->Row(clicked.row());
    if (entry == nullptr) return nullptr;
    // Top-level commands write their id into chosen through this callback.
    QMenu* menu = LoadPopupMenu(res::kMenuArticleContext, this, [chosen](std::uint32_t c) { *chosen = c; });
    QAction* placeholder = FindAction(menu, kGroupPlaceholder);
    // A menu without the placeholder gets no groups submenu.
    if (placeholder == nullptr) return menu;
    auto* groupsMenu = new QMenu(placeholder->text(), menu);
    std::vector<std::string> names;
    if (m_part->m_groups != nullptr) names = m_part->m_groups->Names();
    // The mark goes to the clicked article's own group, else to the part's active group.
    std::optional<std::string> marked;
    // Only a single selected article gets a check mark.
    if (m_list->selectionModel()->selectedRows().size() == 1) {
        marked = entry->m_article->Group();
        if (!marked && m_part->m_groups != nullptr) marked = m_part->m_groups->ActiveGroup();
    }
    bool markGiven = false;
    for (std::size_t k = 0; k < names.size(); ++k) {
        QAction* item = groupsMenu->addAction(PlainForMnemonic(Cp1252ToUtf8(names[k])));
        const auto id = kFirstGroupCommand + static_cast<std::uint32_t>(k);
        item->setData(static_cast<uint>(id));
        if (marked) {
            item->setCheckable(true);
            // Only the first case-insensitive match is checked, even if names repeat.
            item->setChecked(!markGiven && EqualsIgnoreAsciiCase(*marked, names[k]));
            markGiven = markGiven || item->isChecked();
        }
        // The id is read after exec returns, in ShowContextMenu.
        connect(item, &QAction::triggered, groupsMenu, [chosen, id] { *chosen = id; });
    }
    // With no groups the submenu stays but is disabled.
    groupsMenu->setEnabled(!names.empty());
    QMenu* owner = menu;
    // The placeholder may sit in a submenu; the groups menu goes in whichever menu holds it.
    for (QAction* a : menu->actions()) {
        if (a->menu() != nullptr && a->menu()->actions().contains(placeholder)) owner = a->menu();
    }
    owner->insertMenu(placeholder, groupsMenu);
    owner->removeAction(placeholder);
    return menu;
}

void CArticleListDlg::RunContextCommand(std::uint32_t command) {
    if (command < kFirstGroupCommand || command >= kFirstGroupCommand + kMaxGroupCommands) return;
    if (m_part->m_groups == nullptr) return;
    const std::vector<std::string> names = m_part->m_groups->Names();
    // Names are read again; an index past the current list is ignored.
    const std::size_t k = command - kFirstGroupCommand;
    if (k < names.size()) SetGroupOfSelection(names[k]);
}

void CArticleListDlg::SetGroupOfSelection(const std::string& cp1252Name) {
    for (TArtListEntryItem* e : SelectedEntries()) {
        e->m_article->SetGroup(cp1252Name);
        // Touch repaints the row so its group column shows the new name.
        m_model->Touch(e);
    }
}

void CArticleListDlg::ShowContextMenu(const QPoint& pos) {
    const QModelIndex clicked = m_list->indexAt(pos);
    // Clicks outside any row show no menu.
    if (!clicked.isValid()) return;
    std::uint32_t chosen = 0;
    // The menu is deleted when this function returns.
    std::unique_ptr<QMenu> menu(BuildContextMenu(clicked, &chosen));
    if (!menu) return;
    menu->exec(m_list->viewport()->mapToGlobal(pos));
    // chosen stays 0 when nothing is picked, which RunContextCommand ignores.
    RunContextCommand(chosen);
}

}  // namespace quivern::ui
