/*
 * Maps control and command ids to sixteen help topics and builds the help list dialog. HelpTopicOf
 * scans kHelpTable, and GetTopicText splits a topic's string resource into a title and a
 * description. The dialog lists every titled topic sorted by title and keeps each row's topic
 * index in its item data.
 */
#include "ui/main/help_summary.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {
namespace {

// A topic's index is its row in kHelpTable; second is one more id that shares the topic, or 0 for
// none.
struct THelpEntry {
    std::uint32_t id;
    std::uint32_t second;
};
constexpr THelpEntry kHelpTable[kHelpTopicCount] = {
    {res::kCtlMainTabs, 0},
    {res::kCtlListPageList, 0},
    {res::kCtlListPageDownload, 0},
    {res::kCtlListPageProgress, 0},
    {res::kCtlMainProgress, 0},
    {res::kCtlMainPercent, 0},
    {res::kCmdDownloadAllAndUnpack, 0},
    {res::kCmdAutoUnpackToggle, 0},
    {res::kCmdCheckAvailability, 0},
    {res::kCmdDownload, res::kCmdListDownload},
    {res::kCmdDownloadAll, 0},
    {res::kCmdContinue, 0},
    {res::kCmdAutoVerify, 0},
    {res::kCmdAutoUnpack, 0},
    {res::kCmdBatch, 0},
    {res::kCmdSetPassword, 0},
};

}  // namespace

int HelpTopicOf(std::uint32_t id) {
    for (int t = 0; t < kHelpTopicCount; ++t) {
        // The second id is compared only when it is nonzero, so id 0 never matches through it; the
        // first matching row wins.
        if (kHelpTable[t].id == id || (kHelpTable[t].second != 0 && kHelpTable[t].second == id)) return t;
    }
    // kNoHelpTopic equals kHelpTopicCount, so GetTopicText returns empty text for it.
    return kNoHelpTopic;
}

bool HasHelpTopic(std::uint32_t id) {
    return HelpTopicOf(id) != kNoHelpTopic;
}

THelpText GetTopicText(int topic) {
    if (topic < 0 || topic >= kHelpTopicCount) return {};
    // Topic t reads the resource kStrHelpTopicFirst + t.
    const QString text = Res(res::kStrHelpTopicFirst + static_cast<std::uint32_t>(topic));
    const qsizetype tab = text.indexOf(QLatin1Char('\t'));
    // Example: "Batch\tRuns several jobs" gives the title "Batch" and the description "Runs
    // several jobs". A leading tab or no tab at all leaves the title empty, and the text after any
    // leading tab becomes the description.
    if (tab <= 0) return {QString(), tab == 0 ? text.mid(1) : text};
    return {text.left(tab), text.mid(tab + 1)};
}

CHelpSummaryDlg::CHelpSummaryDlg(int topic, QWidget* parent) : QDialog(parent) {
    setWindowTitle(DialogTitle(res::kDlgHelp));
    m_list = new QListWidget(this);
    m_list->setSortingEnabled(true);
    m_description = new QPlainTextEdit(this);
    m_description->setReadOnly(true);
    QString shown;
    for (int t = 0; t < kHelpTopicCount; ++t) {
        const THelpText text = GetTopicText(t);
        // An untitled topic is neither listed nor used for the initial description.
        if (text.title.isEmpty()) continue;
        auto* row = new QListWidgetItem(text.title);
        // The topic index travels with the item, so sorting does not lose the mapping.
        row->setData(Qt::UserRole, t);
        m_list->addItem(row);
        if (t == topic) shown = text.description;
    }
    m_list->sortItems();
    // kNoHelpTopic and other out-of-range topics leave no row selected.
    if (topic >= 0 && topic < kHelpTopicCount) {
        for (int r = 0; r < m_list->count(); ++r) {
            if (m_list->item(r)->data(Qt::UserRole).toInt() == topic) {
                m_list->setCurrentRow(r);
                break;
            }
        }
    }
    m_description->setPlainText(shown);
    // Connected after the initial selection, whose text came from `shown`; row -1 means nothing is
    // selected.
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row < 0) return;
        m_description->setPlainText(GetTopicText(m_list->item(row)->data(Qt::UserRole).toInt()).description);
    });

    auto* left = new QVBoxLayout;
    left->addWidget(new QLabel(DialogUnnamedText(res::kDlgHelp, "label", 0), this));
    left->addWidget(m_list, 1);
    auto* right = new QVBoxLayout;
    right->addWidget(new QLabel(DialogUnnamedText(res::kDlgHelp, "label", 1), this));
    right->addWidget(m_description, 1);
    auto* columns = new QHBoxLayout;
    columns->addLayout(left, 2);
    columns->addLayout(right, 3);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* close =
        buttons->addButton(DialogText(res::kDlgHelp, res::kCtlCancel), QDialogButtonBox::RejectRole);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columns, 1);
    layout->addWidget(buttons);
    resize(720, 360);
}

QString CHelpSummaryDlg::Description() const {
    return m_description->toPlainText();
}

int CHelpSummaryDlg::SelectedTopic() const {
    const QListWidgetItem* item = m_list->currentItem();
    return item ? item->data(Qt::UserRole).toInt() : -1;
}

}  // namespace quivern::ui
