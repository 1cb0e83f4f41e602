/*
 * Builds the settings dialog as a tree of page titles beside a stacked widget, where each tree
 * item carries a pointer to its page under kPageRole. Initialise must run before the dialog is
 * shown: it creates the pages, loads each one and sizes the window. Changing the tree's current
 * item tells the old page it is hidden (0) and the new one it is shown (5). accept runs every
 * page's Apply in creation order and stops at the first refusal, while reject calls CancelChanges
 * on each page. Both then go through Finish, which pushes the settings to the engine once.
 */
#include "ui/options/options_dialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "config/saved_options.h"
#include "nntp/engine_settings.h"
#include "nntp/rate_limit.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"
#include "ui/options/channels_page.h"
#include "ui/options/paths_page.h"
#include "ui/options/servers_page.h"

namespace quivern::ui {
namespace {

constexpr std::uint32_t kDialogId = res::kDlgOptions;
// The role just past Qt::UserRole holds the page pointer as void*. Group items such as the
// connections node never get it, so they read back as null and show the blank page.
constexpr int kPageRole = Qt::UserRole + 1;

}  // namespace

void PushEngineSettings(const CSavedOptions& options) {
    // The engine settings go first, then the download limit.
    SetEngineSettings(options.EngineSettings());
    // Read by the channels as they receive: a change applies to downloads under way.
    SetDownloadLimitMBps(options.m_speedLimitMBps);
}

void CPropPageBase::TellRestartIfStarted() {
    // The note appears only when an engine exists and its channels have started; otherwise the
    // change simply waits for the next start.
    if (m_context.engine && m_context.engine->ChannelsStarted())
        QMessageBox::information(this, DialogTitle(res::kDlgMain), Res(res::kStrRestartNeeded));
}

COptionsDlg::COptionsDlg(TOptionsContext context, QWidget* parent)
    : QDialog(parent), m_context(std::move(context)) {
    setObjectName("optionsDialog");
    setWindowTitle(DialogTitle(kDialogId));
    m_tree = new QTreeWidget(this);
    m_tree->setProperty("controlId", res::kCtlOptionsTree);
    m_tree->setHeaderHidden(true);
    m_tree->setRootIsDecorated(true);
    m_tree->setColumnCount(1);
    m_tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    auto* stack = new QStackedWidget(this);
    // Index 0 of the stack is an empty widget, shown when nothing is selected or when a group item
    // without a page is current.
    stack->addWidget(new QWidget(stack));  // no page selected
    m_placeholder = stack;
    m_placeholder->setProperty("controlId", res::kCtlOptionsPage);

    // The default button carries the OK text and is wired to accept, which is the dialog's Apply
    // path.
    m_apply = new QPushButton(DialogText(kDialogId, res::kCtlOk), this);
    m_apply->setDefault(true);
    m_apply->setAutoDefault(true);
    auto* close = new QPushButton(DialogText(kDialogId, res::kCtlCancel), this);
    close->setAutoDefault(false);
    connect(m_apply, &QPushButton::clicked, this, &COptionsDlg::accept);
    connect(close, &QPushButton::clicked, this, &COptionsDlg::reject);

    auto* body = new QHBoxLayout;
    body->addWidget(m_tree);
    body->addWidget(stack, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_apply);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(body, 1);
    layout->addLayout(buttons);

    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this] { SelectionChanged(); });
}

COptionsDlg::~COptionsDlg() {
    // Every page is told -1, including pages that were never shown.
    for (CPropPageBase* page : m_pages)
        page->PageShown(-1);
}

bool COptionsDlg::Initialise() {
    // The group item has no page data, so selecting it shows the blank page at index 0.
    auto* connections = new QTreeWidgetItem(m_tree, QStringList{Res(res::kStrConnections)});
    AddPage(new CPropPage_Servers(m_context), connections);
    AddPage(new CPropPageChannelsDlg(m_context), connections);
    connections->setExpanded(true);
    // The order of the AddPage calls is the order of m_pages, so it is also the order in which
    // accept applies the pages.
    AddPage(new CPropPage_PathDlg(m_context), nullptr);
    // The association page offers what the desktop integration can do; without it the page
    // is left out.
    if (m_context.makeDefaultProgram) AddPage(new CProppageAssoc(m_context), nullptr);
    AddPage(new CPropPage_Languages(m_context), nullptr);
    for (CPropPageBase* page : m_pages) {
        // The first page that fails to load ends Initialise with false, and the pages after it are
        // not loaded.
        if (!page->LoadPage()) return false;
    }
    int width = 0;
    for (QTreeWidgetItemIterator it(m_tree); *it; ++it)
        width = std::max(width, m_tree->fontMetrics().horizontalAdvance((*it)->text(0)));
    // The tree is fixed to the widest item text plus two indentations plus 24 pixels of margin.
    m_tree->setFixedWidth(width + m_tree->indentation() * 2 + 24);
    // The dialog opens with no page selected, so the blank page shows until the user picks one.
    m_tree->setCurrentItem(nullptr);
    m_tree->clearSelection();
    const QFontMetrics fm = fontMetrics();
    // Each side is the larger of the size hint and a font-based minimum. For example, with an
    // average character width of 7 the width floor is 546 × 7 / 4 = 955 in integer division.
    resize(std::max(sizeHint().width(), 546 * fm.averageCharWidth() / 4),
           std::max(sizeHint().height(), 293 * fm.height() / 8));
    return true;
}

void COptionsDlg::AddPage(CPropPageBase* page, QTreeWidgetItem* parent) {
    // m_placeholder is always the QStackedWidget made in the constructor, so this cast holds.
    auto* stack = static_cast<QStackedWidget*>(m_placeholder);
    stack->addWidget(page);
    auto* item = parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(m_tree);
    item->setText(0, page->Title());
    item->setData(0, kPageRole, QVariant::fromValue(static_cast<void*>(page)));
    m_pages.push_back(page);
}

void COptionsDlg::SelectPage(CPropPageBase* page) {
    for (QTreeWidgetItemIterator it(m_tree); *it; ++it) {
        // The search is linear over all items; a page with no item leaves the selection unchanged.
        if ((*it)->data(0, kPageRole).value<void*>() == page) {
            m_tree->setCurrentItem(*it);
            return;
        }
    }
}

void COptionsDlg::StartNewServer() {
    for (CPropPageBase* page : m_pages) {
        // The first servers page found is used. If there is none, nothing happens.
        auto* servers = dynamic_cast<CPropPage_Servers*>(page);
        if (servers == nullptr) continue;
        SelectPage(servers);
        // An empty server list starts a new entry right away.
        if (servers->Model()->rowCount() == 0) servers->New();
        return;
    }
}

void COptionsDlg::SelectionChanged() {
    QTreeWidgetItem* item = m_tree->currentItem();
    auto* page = item ? static_cast<CPropPageBase*>(item->data(0, kPageRole).value<void*>()) : nullptr;
    // Selecting the same page again, or moving between two group items, sends no notifications.
    if (page == m_currentPage) return;
    auto* stack = static_cast<QStackedWidget*>(m_placeholder);
    // The old page is told it is hidden before the switch; the servers page applies its edits at
    // that point.
    if (m_currentPage != nullptr) m_currentPage->PageShown(0);
    m_currentPage = page;
    if (page == nullptr) {
        stack->setCurrentIndex(0);
        return;
    }
    page->PageShown(5);
    stack->setCurrentWidget(page);
    page->setFocus();
    // The page's first focusable child gets the focus. If the focus chain leads outside the page,
    // the focus stays on the page itself.
    if (QWidget* first = page->nextInFocusChain(); first && page->isAncestorOf(first)) first->setFocus();
}

void COptionsDlg::accept() {
    for (CPropPageBase* page : m_pages) {
        // The pages after the refusing one are not applied, and the dialog stays open on the page
        // that refused.
        if (!page->Apply()) {
            SelectPage(page);
            return;
        }
    }
    Finish();
    // A password just typed goes to the keyring now rather than waiting for the file's next write.
    m_context.options.KeepPasswordsInKeyring();
    // The notice is taken out of the options, so it is shown only once.
    if (const std::string notice = m_context.options.TakeKeyringNotice(); !notice.empty()) {
        // Told beside the window, not in its way: nothing waits for the notice to be read.
        auto* box = new QMessageBox(QMessageBox::Information, DialogTitle(res::kDlgMain), ToQt(notice),
                                    QMessageBox::Ok, parentWidget());
        // The box is parented to the dialog's parent so it outlives the dialog, and it deletes
        // itself when closed.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    }
    QDialog::accept();
}

void COptionsDlg::reject() {
    for (CPropPageBase* page : m_pages)
        page->CancelChanges();
    Finish();
    QDialog::reject();
}

void COptionsDlg::Finish() {
    // accept and reject both end here. The flag makes sure the engine receives the settings only
    // once per dialog.
    if (m_finished) return;
    m_finished = true;
    PushEngineSettings(m_context.options);
}

}  // namespace quivern::ui
