#include "ui/views/report_list.h"

#include <QHeaderView>
#include <QTableView>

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
    int c = 0;
    for (const int width : widths) {
        const QString title = model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        header->resizeSection(c, std::max(width, headerFont.horizontalAdvance(title) + 24));
        ++c;
    }
}

}  // namespace quivern::ui
