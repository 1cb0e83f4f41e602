#pragma once
// Batch processing (template 167): the open NZB files with a check box each and "Unpack
// automatically"; on OK the chosen pages, in tab order, and the switch.

#include <QDialog>
#include <string>
#include <vector>

class QCheckBox;
class QStandardItemModel;
class QTableView;

namespace quivern::ui {

class CNzbListDlg;

class CBatchProcessDlg final : public QDialog {
    Q_OBJECT

public:
    struct TDocument {
        CNzbListDlg* m_page = nullptr;
        std::string m_path;
    };
    // `documents` in tab order.
    CBatchProcessDlg(std::vector<TDocument> documents, QWidget* parent);

    // After OK: the chosen pages in tab order, and the state of "Unpack automatically".
    const std::vector<CNzbListDlg*>& Chosen() const { return m_chosen; }
    bool Unpack() const { return m_unpack; }

    // Ticks (and selects) the row of the document at `index` (tab order).
    void Choose(int index, bool on);
    QCheckBox* UnpackBox() const { return m_unpackBox; }
    QTableView* List() const { return m_list; }

    void accept() override;

private:
    void SyncChecksFromSelection();

    std::vector<TDocument> m_documents;
    std::vector<CNzbListDlg*> m_chosen;
    bool m_unpack = true;
    QStandardItemModel* m_model = nullptr;
    QTableView* m_list = nullptr;
    QCheckBox* m_unpackBox = nullptr;
    bool m_syncing = false;
};

}  // namespace quivern::ui
