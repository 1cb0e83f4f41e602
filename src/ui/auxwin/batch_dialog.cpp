/*
 * Shows a dialog listing documents with a check box each, plus an unpack switch, and on OK gives
 * back the pages of the ticked rows. Rows are appended in document order, so a row number equals
 * the document's index, which is also stored under kDocumentRole. Ticks and selection mirror each
 * other: Choose and the itemChanged handler set both, and SyncChecksFromSelection copies the
 * selection into the ticks. m_syncing stops each change from re-entering the other. accept copies
 * the ticks and the check box into m_chosen and m_unpack.
 */
#include "ui/auxwin/batch_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include "platform/paths.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {

namespace {
// Holds the row's index into m_documents, which accept uses to find the page.
constexpr int kDocumentRole = Qt::UserRole + 1;
}

CBatchProcessDlg::CBatchProcessDlg(std::vector<TDocument> documents, QWidget* parent)
    : QDialog(parent), m_documents(std::move(documents)) {
    setObjectName("batchDialog");
    setWindowTitle(DialogTitle(res::kDlgBatch));
    auto* label = new QLabel(DialogUnnamedText(res::kDlgBatch, "label", 0), this);
    label->setWordWrap(true);
    m_model = new QStandardItemModel(0, 2, this);
    m_model->setHorizontalHeaderLabels({Res(res::kStrColNzbFile), Res(res::kStrColPath)});
    for (std::size_t i = 0; i < m_documents.size(); ++i) {
        const std::string& path = m_documents[i].m_path;
        auto* name = new QStandardItem(PlainText(FileNamePart(path)));
        name->setCheckable(true);
        name->setCheckState(Qt::Unchecked);
        name->setData(static_cast<int>(i), kDocumentRole);
        name->setEditable(false);
        auto* folder = new QStandardItem(PlainText(FolderOf(path)));
        folder->setEditable(false);
        m_model->appendRow({name, folder});
    }
    m_list = new QTableView(this);
    m_list->setProperty("controlId", res::kCtlBatchList);
    m_list->setModel(m_model);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    // MultiSelection lets a click toggle one row without a modifier key, which fits the tick that
    // follows it.
    m_list->setSelectionMode(QAbstractItemView::MultiSelection);
    m_list->setShowGrid(true);
    m_list->verticalHeader()->hide();
    // One line of text a row, as in the other lists.
    m_list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_list->verticalHeader()->setDefaultSectionSize(m_list->fontMetrics().height() + 6);
    m_list->horizontalHeader()->setStretchLastSection(true);
    m_list->setWordWrap(false);
    m_unpackBox = new QCheckBox(DialogText(res::kDlgBatch, res::kCtlBatchUnpack), this);
    m_unpackBox->setProperty("controlId", res::kCtlBatchUnpack);
    m_unpackBox->setChecked(true);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(DialogText(res::kDlgBatch, res::kCtlOk), QDialogButtonBox::AcceptRole)
        ->setDefault(true);
    buttons->addButton(DialogText(res::kDlgBatch, res::kCtlCancel), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &CBatchProcessDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CBatchProcessDlg::reject);
    // Selecting a row ticks it and ticking selects it: the two always agree.
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CBatchProcessDlg::SyncChecksFromSelection);
    // Only column 0 is checkable. Changes made by Choose or SyncChecksFromSelection arrive while
    // m_syncing is set and are ignored, so the two never call each other.
    connect(m_model, &QStandardItemModel::itemChanged, this, [this](QStandardItem* item) {
        if (m_syncing || item->column() != 0) return;
        Choose(item->data(kDocumentRole).toInt(), item->checkState() == Qt::Checked);
    });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(m_list, 1);
    layout->addWidget(m_unpackBox);
    layout->addWidget(buttons);

    const QFontMetrics fm = fontMetrics();
    // The size is measured in quarter average character widths by eighth line heights, with at
    // least 520 by 320 pixels. With a 7-pixel average width and 16-pixel lines, 316 * 7 / 4 = 553
    // and 183 * 16 / 8 = 366.
    resize(std::max(316 * fm.averageCharWidth() / 4, 520), std::max(183 * fm.height() / 8, 320));
    // Columns as wide as their widest text, each within the list less 100 pixels.
    const int limit = std::max(100, width() - 40 - 100);
    int nameWidth = fm.horizontalAdvance(Res(res::kStrColNzbFile));
    int folderWidth = fm.horizontalAdvance(Res(res::kStrColPath));
    for (int r = 0; r < m_model->rowCount(); ++r) {
        nameWidth = std::max(nameWidth, fm.horizontalAdvance(m_model->item(r, 0)->text()));
        folderWidth = std::max(folderWidth, fm.horizontalAdvance(m_model->item(r, 1)->text()));
    }
    // The first column gets 52 pixels beyond its text, room for the check box beside the name.
    m_list->horizontalHeader()->resizeSection(0, std::min(nameWidth + 32 + 20, limit));
    m_list->horizontalHeader()->resizeSection(1, std::min(folderWidth + 16, limit));
}

void CBatchProcessDlg::Choose(int index, bool on) {
    // Row and document index coincide because the constructor appended rows in order.
    if (index < 0 || index >= m_model->rowCount()) return;
    // Held while the tick and the selection both change, so the itemChanged and selectionChanged
    // handlers return at once.
    m_syncing = true;
    m_model->item(index, 0)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    m_list->selectionModel()->select(
        m_model->index(index, 0),
        (on ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) | QItemSelectionModel::Rows);
    m_syncing = false;
}

void CBatchProcessDlg::SyncChecksFromSelection() {
    if (m_syncing) return;
    m_syncing = true;
    for (int r = 0; r < m_model->rowCount(); ++r) {
        // Every row is rewritten from the selection, however the selection changed, so ticks never
        // lag behind it.
        const bool selected = m_list->selectionModel()->isRowSelected(r, QModelIndex());
        m_model->item(r, 0)->setCheckState(selected ? Qt::Checked : Qt::Unchecked);
    }
    m_syncing = false;
}

void CBatchProcessDlg::accept() {
    m_unpack = m_unpackBox->isChecked();
    m_chosen.clear();
    for (int r = 0; r < m_model->rowCount(); ++r) {
        if (m_model->item(r, 0)->checkState() != Qt::Checked) continue;
        const int index = m_model->item(r, 0)->data(kDocumentRole).toInt();
        // Rows are walked in order, which keeps the chosen pages in tab order.
        m_chosen.push_back(m_documents[static_cast<std::size_t>(index)].m_page);
    }
    QDialog::accept();
}

}  // namespace quivern::ui
