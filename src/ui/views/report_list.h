#pragma once
// What the report lists of the content views share (the files of a list page, the articles of a
// multipart): a table model over stable records, and the look of the list view.
//
// The records never move in memory (engine jobs and hash maps point at them); the display order
// is a vector of pointers and every record knows its current row (`m_row`), so a message about a
// record finds its row in constant time. Sorting reorders the pointers and keeps the view's
// selection and current row on their records. Changed records are repainted together on a short
// timer, however often they changed in between: one dataChanged per run of changed rows, so rows
// that did not change are not repainted.

#include <QAbstractTableModel>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

class QHeaderView;
class QTableView;

namespace quivern::ui {

template <class Record>
class CStableRowModel : public QAbstractTableModel {
public:
    static constexpr int kRepaintDelayMs = 50;

    CStableRowModel(int columns, QObject* parent) : QAbstractTableModel(parent), m_columns(columns) {
        m_repaint.setSingleShot(true);
        m_repaint.setInterval(kRepaintDelayMs);
        connect(&m_repaint, &QTimer::timeout, this, [this] { FlushChanges(); });
    }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : m_columns;
    }
    Record* Row(int row) const {
        if (row < 0 || row >= static_cast<int>(m_rows.size())) return nullptr;
        return m_rows[static_cast<std::size_t>(row)];
    }
    const std::vector<Record*>& Rows() const { return m_rows; }

    // The record changed: its row is repainted with the next batch.
    void Touch(const Record* record) {
        const int row = record->m_row;
        if (row < 0 || row >= static_cast<int>(m_rows.size())) return;
        if (m_dirty.size() != m_rows.size()) m_dirty.resize(m_rows.size());
        if (m_dirty[static_cast<std::size_t>(row)]) return;
        m_dirty[static_cast<std::size_t>(row)] = true;
        m_dirtyRows.push_back(row);
        if (!m_repaint.isActive()) m_repaint.start();
    }
    // Repaints the touched rows now (the timer does it otherwise).
    void FlushChanges() {
        m_repaint.stop();
        if (m_dirtyRows.empty()) return;
        std::vector<int> rows;
        rows.swap(m_dirtyRows);
        std::sort(rows.begin(), rows.end());
        for (std::size_t k = 0; k < rows.size();) {
            std::size_t end = k + 1;
            while (end < rows.size() && rows[end] == rows[end - 1] + 1)
                ++end;
            for (std::size_t r = k; r < end; ++r)
                m_dirty[static_cast<std::size_t>(rows[r])] = false;
            emit dataChanged(index(rows[k], 0), index(rows[end - 1], m_columns - 1),
                             {Qt::DisplayRole, Qt::DecorationRole});
            k = end;
        }
    }

protected:
    // A record at the end of the display order (between beginResetModel and endResetModel).
    void Append(std::unique_ptr<Record> record) {
        record->m_row = static_cast<int>(m_rows.size());
        m_rows.push_back(record.get());
        m_items.push_back(std::move(record));
    }
    // A new display order: `order` rearranges the vector of record pointers it is given.
    template <class Order>
    void Reorder(Order&& order) {
        FlushChanges();
        emit layoutAboutToBeChanged();
        const QModelIndexList before = persistentIndexList();
        std::vector<Record*> oldRows;
        oldRows.reserve(static_cast<std::size_t>(before.size()));
        for (const QModelIndex& i : before)
            oldRows.push_back(Row(i.row()));
        order(m_rows);
        for (std::size_t r = 0; r < m_rows.size(); ++r)
            m_rows[r]->m_row = static_cast<int>(r);
        QModelIndexList after;
        after.reserve(before.size());
        for (qsizetype k = 0; k < before.size(); ++k) {
            const Record* record = oldRows[static_cast<std::size_t>(k)];
            after.push_back(record ? index(record->m_row, before[k].column()) : QModelIndex());
        }
        changePersistentIndexList(before, after);
        emit layoutChanged();
    }

private:
    const int m_columns;
    std::vector<std::unique_ptr<Record>> m_items;  // stable
    std::vector<Record*> m_rows;                   // display order
    std::vector<int> m_dirtyRows;                  // touched since the last repaint
    std::vector<bool> m_dirty;                     // by display row
    QTimer m_repaint;
};

// A report list: whole rows selected (several at a time), grid lines, no editing, a context menu
// of its own, fixed row height, 16-pixel images and movable, clickable column headers; each
// column as wide as given but at least as wide as its header text.
void SetUpReportList(QTableView* list, QAbstractItemModel* model, std::initializer_list<int> widths);
// A column order as the settings keep it: the logical column at each display position. An order
// that is not a permutation of the columns is left alone.
void ApplyColumnOrder(QHeaderView* header, std::span<const std::int32_t> order);
void StoreColumnOrder(const QHeaderView* header, std::span<std::int32_t> order);

}  // namespace quivern::ui
