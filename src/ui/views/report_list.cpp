/*
 * Sets up the shared table look and moves header sections between the visual order and a stored
 * column order. SetUpReportList fixes a table's behaviour and its initial column widths from the
 * model's header texts. ApplyColumnOrder and StoreColumnOrder are inverses over the same layout:
 * index k holds the logical column shown at display position k.
 */
#include "ui/views/report_list.h"

#include <QHeaderView>
#include <QTableView>
#include <set>

namespace quivern::ui {

void SetUpReportList(QTableView* list, QAbstractItemModel* model, std::initializer_list<int> widths) {
    list->setModel(model);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setShowGrid(true);
    list->setWordWrap(false);
    list->setTextElideMode(Qt::ElideRight);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->verticalHeader()->hide();
    list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 6);
    list->setIconSize(QSize(16, 16));
    QHeaderView* header = list->horizontalHeader();
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    // At least as wide as the header's text in the current language.
    const QFontMetrics headerFont = header->fontMetrics();
    // Logical column numbers follow the order of `widths`. With widths {80} and a first title 90
    // pixels wide, the column becomes max(80, 90 + 24) = 114 pixels.
    int c = 0;
    for (const int width : widths) {
        const QString title = model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        header->resizeSection(c, std::max(width, headerFont.horizontalAdvance(title) + 24));
        ++c;
    }
}

// Every check runs before the first move, so a wrong size, an out-of-range column or a repeated
// one leaves the header exactly as it was.
void ApplyColumnOrder(QHeaderView* header, std::span<const std::int32_t> order) {
    const auto count = static_cast<std::int32_t>(order.size());
    if (header->count() != count) return;
    std::set<std::int32_t> seen;
    for (const std::int32_t c : order) {
        if (c < 0 || c >= count || !seen.insert(c).second) return;
    }
    // Positions are filled left to right. Moving a section to position `visual` only shifts
    // sections at that position or later, so positions already filled stay put. Order {2,0,1}
    // moves column 2 to position 0, then 0 to 1, and 1 is already last.
    for (int visual = 0; visual < count; ++visual)
        header->moveSection(header->visualIndex(order[static_cast<std::size_t>(visual)]), visual);
}

// Writes one entry per span element, so the caller sizes `order` to the header's column count.
void StoreColumnOrder(const QHeaderView* header, std::span<std::int32_t> order) {
    for (std::size_t visual = 0; visual < order.size(); ++visual)
        order[visual] = header->logicalIndex(static_cast<int>(visual));
}

}  // namespace quivern::ui
