#pragma once
// The servers page: the ordered server list with host, port, login, TLS (and whether to accept
// certificate problems) and an optional SOCKS4/SOCKS5 proxy per server. It edits copies of the
// engine's entries and hands the list back as a whole when it is hidden and on Apply. Host
// names are resolved as the edits are stored; a refused edit stays in the fields.
//
// Server lines of Config.ini whose host did not resolve at start are listed after a note; they
// can be removed and are otherwise kept as they are.

#include <QAbstractListModel>
#include <memory>
#include <string>
#include <vector>

#include "nntp/server_entry.h"
#include "ui/options/options_dialog.h"

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QListView;
class QPushButton;
class QRadioButton;

namespace quivern::ui {

struct TServerRecord {
    CServerEntry entry;
    // A line of Config.ini whose host did not resolve at start, kept unchanged.
    bool unresolved = false;
    std::string line;
    std::string host;
    std::uint16_t port = 0;
};

// The list box: one row per listed record, in list order. The records belong to the page.
class CServerListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    TServerRecord* Record(int row) const;
    int RowOf(const TServerRecord* record) const;
    void Append(TServerRecord* record);
    void RemoveRow(int row);
    void Swap(int row, int other);
    void Changed(int row);
    const std::vector<TServerRecord*>& Rows() const { return m_rows; }

    // The list line of a record.
    static QString LineText(const TServerRecord& record);

private:
    std::vector<TServerRecord*> m_rows;
};

class CPropPage_Servers final : public CPropPageBase {
    Q_OBJECT

public:
    explicit CPropPage_Servers(TOptionsContext& context, QWidget* parent = nullptr);
    ~CPropPage_Servers() override;

    bool LoadPage() override;
    bool Apply() override;
    void PageShown(int show) override;
    QString Title() const override;
    // A new, empty line, selected for editing (the edits of the line shown are kept first).
    void New();

    // The controls, for the window's tests.
    QListView* List() const { return m_list; }
    CServerListModel* Model() const { return m_model; }
    QLineEdit* HostEdit() const { return m_host; }
    QLineEdit* PortEdit() const { return m_port; }
    QLineEdit* UserEdit() const { return m_user; }
    QLineEdit* PasswordEdit() const { return m_password; }
    QCheckBox* TlsCheck() const { return m_tls; }
    QCheckBox* AcceptCheck() const { return m_accept; }
    QCheckBox* ProxyCheck() const { return m_useProxy; }
    QRadioButton* Socks4Radio() const { return m_socks4; }
    QRadioButton* Socks5Radio() const { return m_socks5; }
    QCheckBox* DnsCheck() const { return m_proxyDns; }
    QLineEdit* ProxyHostEdit() const { return m_proxyHost; }
    QLineEdit* ProxyPortEdit() const { return m_proxyPort; }
    QLineEdit* ProxyUserEdit() const { return m_proxyUser; }
    QLineEdit* ProxyPasswordEdit() const { return m_proxyPassword; }
    QPushButton* NewButton() const { return m_new; }
    QPushButton* RemoveButton() const { return m_remove; }
    QPushButton* UpButton() const { return m_up; }
    QPushButton* DownButton() const { return m_down; }

private:
    void BuildPage();
    int SelectedRow() const;
    void Select(int row);
    // The selection moved: the fields go into the entry shown so far, then show the selected one.
    void SelectionChanged();
    // Stores the fields into the record; false (the user was told) when the server or proxy
    // part was refused.
    bool StoreEdits(TServerRecord* record);
    // Fills the fields from the record (none: empty and disabled) and makes it the one edited.
    void ShowRecord(TServerRecord* record);
    void UpdateButtons();
    // Tells what is wrong with a field and puts the focus there; always false.
    bool Refuse(QLineEdit* field, const QString& message);
    // The port field follows "Use SSL" while it holds the other one's usual port.
    void TlsClicked();
    void ProxyClicked();
    void RadioRule();
    std::int32_t WantedProxyType() const;
    void Remove();
    void Move(int step);
    void SetRadio(int kind);  // -1 none, 0 SOCKS4, 1 SOCKS5
    int Radio() const;

    std::vector<std::unique_ptr<TServerRecord>> m_records;  // every record ever shown
    CServerListModel* m_model = nullptr;
    QListView* m_list = nullptr;
    QLineEdit* m_host = nullptr;
    QLineEdit* m_port = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
    QCheckBox* m_tls = nullptr;
    QCheckBox* m_accept = nullptr;
    QCheckBox* m_useProxy = nullptr;
    QRadioButton* m_socks4 = nullptr;
    QRadioButton* m_socks5 = nullptr;
    QButtonGroup* m_radios = nullptr;
    QCheckBox* m_proxyDns = nullptr;
    QLineEdit* m_proxyHost = nullptr;
    QLineEdit* m_proxyPort = nullptr;
    QLineEdit* m_proxyUser = nullptr;
    QLineEdit* m_proxyPassword = nullptr;
    QPushButton* m_new = nullptr;
    QPushButton* m_remove = nullptr;
    QPushButton* m_up = nullptr;
    QPushButton* m_down = nullptr;
    TServerRecord* m_shown = nullptr;  // the entry the fields belong to
    bool m_reverting = false;
};

}  // namespace quivern::ui
