/*
 * Provides the servers page and its list model. The model holds raw TServerRecord pointers in
 * display order, while the page's m_records owns every record, so removing a row keeps the record
 * alive until the page is destroyed. LoadPage fills the list from the engine's servers and then
 * from the options' unresolved lines; unresolved rows are shown read-only. The edit fields always
 * show one record, m_shown. Leaving it through a selection change, New or Apply first stores the
 * fields with StoreEdits, which can refuse and put the selection back. m_reverting silences the
 * selection handler while the page changes the selection itself. Apply hands the valid entries to
 * the engine in list order, and hiding the page applies as well.
 */
#include "ui/options/servers_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "config/saved_options.h"
#include "platform/text.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {
namespace {

constexpr std::uint32_t kPageId = res::kDlgServersPage;

// A port as typed: digits only; -1 when empty or too long to be one.
long long PortValue(const QLineEdit* edit) {
    const QString text = edit->text().trimmed();
    // An empty field gives 0 and more than nine characters gives -1; ValidPort refuses both. For
    // example, "70000" gives 70000, which is also refused. The validator already limits the field
    // to nine digits.
    if (text.isEmpty() || text.size() > 9) return text.isEmpty() ? 0 : -1;
    return text.toLongLong();
}

bool ValidPort(long long port) {
    return port >= 1 && port <= 65535;
}

// The usual ports of news servers, without and with TLS.
constexpr std::uint16_t kPlainPort = 119;
constexpr std::uint16_t kTlsPort = 563;

std::uint16_t ShownPort(const CServerEntry& e) {
    // A nonzero ServerPort wins; otherwise the configured port is shown.
    return e.ServerPort() != 0 ? e.ServerPort() : e.ConfiguredPort();
}

std::uint16_t ShownProxyPort(const CServerEntry& e) {
    return e.ProxyPort() != 0 ? e.ProxyPort() : e.ConfiguredProxyPort();
}

QLineEdit* DigitsEdit(QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), edit));
    edit->setMaximumWidth(edit->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 16);
    return edit;
}

}  // namespace

int CServerListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant CServerListModel::data(const QModelIndex& index, int role) const {
    const TServerRecord* record = Record(index.row());
    // The model provides only display text; every other role, and any row out of range, gives an
    // empty QVariant.
    if (record == nullptr || role != Qt::DisplayRole) return {};
    return LineText(*record);
}

QString CServerListModel::LineText(const TServerRecord& r) {
    // An unresolved line shows its parsed host and port. A resolved entry with an empty host is
    // the "undefined" line. Otherwise the line shows host, port, TLS and proxy, each flag as Yes
    // or No.
    if (r.unresolved)
        return ResFormat(res::kStrServerUnresolved, {DisplayName(r.host), static_cast<unsigned>(r.port)});
    const CServerEntry& e = r.entry;
    if (e.Host().empty()) return Res(res::kStrServerUndefined);
    return ResFormat(res::kStrServerLine,
                     {DisplayName(e.Host()), static_cast<unsigned short>(ShownPort(e)),
                      FromQt(Res(e.UseTls() ? res::kStrYes : res::kStrNo)),
                      FromQt(Res(e.ProxyKind() != ProxyNone ? res::kStrYes : res::kStrNo))});
}

TServerRecord* CServerListModel::Record(int row) const {
    // The bounds check is what makes Record usable with -1 from SelectedRow or RowOf; it returns
    // null instead of indexing.
    if (row < 0 || row >= static_cast<int>(m_rows.size())) return nullptr;
    return m_rows[static_cast<std::size_t>(row)];
}

int CServerListModel::RowOf(const TServerRecord* record) const {
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i] == record) return static_cast<int>(i);
    }
    // The search is linear. Null, or a record already removed from the model, gives -1.
    return -1;
}

void CServerListModel::Append(TServerRecord* record) {
    const int row = static_cast<int>(m_rows.size());
    beginInsertRows({}, row, row);
    m_rows.push_back(record);
    endInsertRows();
}

void CServerListModel::RemoveRow(int row) {
    if (Record(row) == nullptr) return;
    beginRemoveRows({}, row, row);
    // Only the model's pointer is dropped; the record itself stays owned by the page.
    m_rows.erase(m_rows.begin() + row);
    endRemoveRows();
}

void CServerListModel::Swap(int row, int other) {
    if (Record(row) == nullptr || Record(other) == nullptr || row == other) return;
    const int low = std::min(row, other);
    // The move is announced as row low+1 taking position low, which matches the swap of neighbours
    // that Move's step of ±1 produces. For example, Swap(2, 3) moves row 3 to position 2.
    beginMoveRows({}, low + 1, low + 1, {}, low);
    std::swap(m_rows[static_cast<std::size_t>(row)], m_rows[static_cast<std::size_t>(other)]);
    endMoveRows();
}

void CServerListModel::Changed(int row) {
    // dataChanged refreshes only the line text; the selection stays where it is.
    if (Record(row) != nullptr) emit dataChanged(index(row), index(row));
}

CPropPage_Servers::CPropPage_Servers(TOptionsContext& context, QWidget* parent)
    : CPropPageBase(context, parent) {
    setObjectName("serversPage");
    BuildPage();
}

CPropPage_Servers::~CPropPage_Servers() = default;

QString CPropPage_Servers::Title() const {
    return Res(res::kStrServersPage);
}

void CPropPage_Servers::BuildPage() {
    m_model = new CServerListModel(this);
    m_list = new QListView(this);
    m_list->setProperty("controlId", res::kCtlServersPageList);
    m_list->setModel(m_model);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The list is at least five text lines high.
    m_list->setMinimumHeight(m_list->fontMetrics().height() * 5);
    // The fields follow the selection, not the current row: a click makes its row current first
    // and selects it only afterwards.
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CPropPage_Servers::SelectionChanged);

    auto button = [this](int id) {
        auto* b = new QPushButton(DialogText(kPageId, id), this);
        b->setProperty("controlId", id);
        b->setAutoDefault(false);
        return b;
    };
    m_new = button(res::kCtlServersPageNew);
    m_remove = button(res::kCtlServersPageRemove);
    m_up = button(res::kCtlServersPageUp);
    m_down = button(res::kCtlServersPageDown);
    connect(m_new, &QPushButton::clicked, this, &CPropPage_Servers::New);
    connect(m_remove, &QPushButton::clicked, this, &CPropPage_Servers::Remove);
    connect(m_up, &QPushButton::clicked, this, [this] { Move(-1); });
    connect(m_down, &QPushButton::clicked, this, [this] { Move(1); });

    auto* group = new QGroupBox(DialogUnnamedText(kPageId, "group", 0), this);
    auto edit = [group](int id, bool password) {
        auto* e = new QLineEdit(group);
        e->setProperty("controlId", id);
        if (password) e->setEchoMode(QLineEdit::Password);
        return e;
    };
    m_host = edit(res::kCtlServersPageHost, false);
    m_port = DigitsEdit(group);
    m_port->setProperty("controlId", res::kCtlServersPagePort);
    m_user = edit(res::kCtlServersPageUser, false);
    m_password = edit(res::kCtlServersPagePassword, true);
    m_tls = new QCheckBox(DialogText(kPageId, res::kCtlServersPageTls), group);
    m_accept = new QCheckBox(Res(res::kStrAcceptCertificate), group);
    m_useProxy = new QCheckBox(DialogText(kPageId, res::kCtlServersPageUseProxy), group);
    m_socks4 = new QRadioButton(DialogText(kPageId, res::kCtlServersPageSocks4), group);
    m_socks5 = new QRadioButton(DialogText(kPageId, res::kCtlServersPageSocks5), group);
    m_radios = new QButtonGroup(this);
    m_radios->addButton(m_socks4, 0);
    // The button ids 0 and 1 are the values that Radio and SetRadio use.
    m_radios->addButton(m_socks5, 1);
    m_proxyHost = edit(res::kCtlServersPageProxyHost, false);
    m_proxyPort = DigitsEdit(group);
    m_proxyPort->setProperty("controlId", res::kCtlServersPageProxyPort);
    m_proxyDns = new QCheckBox(DialogText(kPageId, res::kCtlServersPageProxyDns), group);
    m_proxyUser = edit(res::kCtlServersPageProxyUser, false);
    m_proxyPassword = edit(res::kCtlServersPageProxyPassword, true);
    connect(m_tls, &QCheckBox::toggled, this,
            [this](bool on) { m_accept->setEnabled(on && m_tls->isEnabled()); });
    // The port swap is tied to clicked rather than toggled, so it happens only on a user click and
    // not when ShowRecord sets the box.
    connect(m_tls, &QCheckBox::clicked, this, &CPropPage_Servers::TlsClicked);
    connect(m_useProxy, &QCheckBox::clicked, this, &CPropPage_Servers::ProxyClicked);
    connect(m_socks4, &QRadioButton::clicked, this, &CPropPage_Servers::RadioRule);
    connect(m_socks5, &QRadioButton::clicked, this, &CPropPage_Servers::RadioRule);

    auto label = [group](int index) { return new QLabel(DialogUnnamedText(kPageId, "label", index), group); };
    auto* grid = new QGridLayout(group);
    grid->addWidget(label(1), 0, 0);
    grid->addWidget(m_host, 0, 1);
    grid->addWidget(label(2), 0, 2);
    grid->addWidget(m_port, 0, 3);
    grid->addWidget(label(3), 1, 0);
    grid->addWidget(m_user, 1, 1);
    grid->addWidget(label(4), 1, 2);
    grid->addWidget(m_password, 1, 3);
    auto* tlsRow = new QHBoxLayout;
    tlsRow->addWidget(m_tls);
    tlsRow->addSpacing(12);
    tlsRow->addWidget(m_accept);
    tlsRow->addStretch(1);
    grid->addLayout(tlsRow, 2, 0, 1, 4);
    auto* line = new QFrame(group);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    grid->addWidget(line, 3, 0, 1, 4);
    auto* proxyRow = new QHBoxLayout;
    proxyRow->addWidget(m_useProxy);
    proxyRow->addSpacing(12);
    proxyRow->addWidget(m_socks4);
    proxyRow->addWidget(m_socks5);
    proxyRow->addStretch(1);
    proxyRow->addWidget(m_proxyDns);
    grid->addLayout(proxyRow, 4, 0, 1, 4);
    grid->addWidget(label(5), 5, 0);
    grid->addWidget(m_proxyHost, 5, 1);
    grid->addWidget(label(6), 5, 2);
    grid->addWidget(m_proxyPort, 5, 3);
    grid->addWidget(label(7), 6, 0);
    grid->addWidget(m_proxyUser, 6, 1);
    grid->addWidget(label(8), 6, 2);
    grid->addWidget(m_proxyPassword, 6, 3);
    grid->setColumnStretch(1, 1);

    auto* buttons = new QVBoxLayout;
    for (QPushButton* b : {m_new, m_remove, m_up, m_down})
        buttons->addWidget(b);
    buttons->addStretch(1);
    auto* top = new QHBoxLayout;
    top->addWidget(m_list, 1);
    top->addLayout(buttons);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(DialogUnnamedText(kPageId, "label", 0), this));
    layout->addLayout(top, 1);
    layout->addWidget(group);
}

bool CPropPage_Servers::LoadPage() {
    const std::size_t count = m_context.engine ? m_context.engine->GetServerCount() : 0;
    for (std::size_t n = 0; n < count; ++n) {
        auto record = std::make_unique<TServerRecord>();
        // Servers the engine fails to return are skipped.
        if (!m_context.engine->GetServer(n, record->entry)) continue;
        m_model->Append(record.get());
        m_records.push_back(std::move(record));
    }
    // Unresolved lines are kept verbatim in record->line so that Apply can give them back
    // unchanged. The parsed fields are only for display.
    for (const std::string& line : m_context.options.m_unresolvedServerLines) {
        auto record = std::make_unique<TServerRecord>();
        ParsedServerLine parsed = ParseServerLine(line);
        record->unresolved = true;
        record->line = line;
        record->host = parsed.host;
        record->port = parsed.port;
        record->entry = parsed.entry;
        m_model->Append(record.get());
        m_records.push_back(std::move(record));
    }
    // The page starts with no record shown, so all fields are empty and disabled.
    ShowRecord(nullptr);
    return true;
}

int CPropPage_Servers::SelectedRow() const {
    const QModelIndexList rows = m_list->selectionModel()->selectedRows();
    // The list uses single selection, so only the first selected row matters; no selection gives
    // -1.
    return rows.isEmpty() ? -1 : rows.front().row();
}

void CPropPage_Servers::Select(int row) {
    // A negative row clears both the selection and the current index, so no row is left
    // half-selected.
    if (row < 0) {
        m_list->selectionModel()->clearSelection();
        m_list->selectionModel()->clearCurrentIndex();
        return;
    }
    // ClearAndSelect emits selectionChanged, and SelectionChanged runs unless m_reverting is set.
    m_list->selectionModel()->setCurrentIndex(m_model->index(row), QItemSelectionModel::ClearAndSelect);
}

void CPropPage_Servers::SelectionChanged() {
    if (m_reverting) return;
    TServerRecord* now = m_model->Record(SelectedRow());
    // If the selection still points at the shown record, for example after a swap, only the
    // buttons need updating.
    if (now == m_shown) {
        UpdateButtons();
        return;
    }
    if (m_shown != nullptr && !StoreEdits(m_shown)) {
        // The refused input stays in the fields, on its own entry.
        m_reverting = true;
        // Selecting the old row again re-enters this handler, and m_reverting makes that call
        // return early.
        Select(m_model->RowOf(m_shown));
        m_reverting = false;
        return;
    }
    ShowRecord(now);
}

std::int32_t CPropPage_Servers::WantedProxyType() const {
    // An unchecked proxy box, or a checked box with neither SOCKS radio chosen, means no proxy.
    if (!m_useProxy->isChecked()) return ProxyNone;
    switch (Radio()) {
        case 0:
            return ProxySocks4;
        case 1:
            return m_proxyDns->isChecked() ? ProxySocks5RemoteDns : ProxySocks5;
        default:
            return ProxyNone;
    }
}

bool CPropPage_Servers::StoreEdits(TServerRecord* record) {
    // Unresolved records cannot be edited, because their fields are disabled, so there is nothing
    // to store.
    if (record == nullptr || record->unresolved) return true;
    CServerEntry& e = record->entry;
    const std::string host = FromQt(m_host->text().trimmed());
    const long long port = PortValue(m_port);
    const std::string user = FromQt(m_user->text());
    const std::string password = FromQt(m_password->text());
    const bool tls = m_tls->isChecked();
    const std::int32_t wanted = WantedProxyType();
    const int row = m_model->RowOf(record);

    // A new entry nothing was typed into stays undefined, whatever its port and TLS show.
    if (e.Host().empty() && host.empty() && user.empty() && password.empty() && wanted == ProxyNone)
        return true;
    // The host is compared ignoring case, so a change of letter case alone does not re-resolve.
    // Any other difference, including the port or TLS, builds a fresh entry.
    const bool serverChanged = !EqualsIgnoreCase(host, e.Host()) || user != e.User() ||
                               password != e.Password() || port != ShownPort(e) || tls != e.UseTls();
    if (serverChanged) {
        // A port beyond 16 bits is refused rather than cut; a host only a resolving SOCKS5
        // proxy knows is left to the proxy.
        if (host.empty()) return Refuse(m_host, Res(res::kStrServerHostEmpty));
        if (!ValidPort(port)) return Refuse(m_port, Res(res::kStrServerPortInvalid));
        CServerEntry fresh;
        const bool resolved = fresh.SetServer(host, static_cast<std::uint16_t>(port), tls, user, password);
        // A host that does not resolve is refused, unless the chosen proxy is SOCKS5 with remote
        // DNS.
        if (!resolved && wanted != ProxySocks5RemoteDns)
            return Refuse(m_host, ResFormat(res::kStrServerNotFound, {DisplayName(host)}));
        e = fresh;
    }
    // The certificate flag is written on every store, whether or not the server changed.
    e.SetAcceptCertProblems(m_accept->isChecked());
    m_model->Changed(row);

    if (wanted == ProxyNone) {
        if (e.ProxyKind() != ProxyNone) e.SetProxy(ProxyNone, "", 0, "", "");
        m_model->Changed(row);
        return true;
    }
    const std::string proxyHost = FromQt(m_proxyHost->text().trimmed());
    const long long proxyPort = PortValue(m_proxyPort);
    // SOCKS4 takes no login, so its user and password are compared and stored as empty.
    const std::string proxyUser = wanted == ProxySocks4 ? std::string() : FromQt(m_proxyUser->text());
    const std::string proxyPassword = wanted == ProxySocks4 ? std::string() : FromQt(m_proxyPassword->text());
    // An unchanged proxy is left alone, so no new SetProxy call is made.
    if (wanted == e.ProxyKind() && EqualsIgnoreCase(proxyHost, e.ProxyHost()) &&
        proxyPort == ShownProxyPort(e) && proxyUser == e.ProxyUser() && proxyPassword == e.ProxyPassword())
        return true;
    // SetProxy is tried on a copy so that a failure does not leave a half-set proxy. On failure
    // the entry's proxy is cleared instead.
    CServerEntry copy = e;
    if (proxyHost.empty() || !ValidPort(proxyPort) ||
        !copy.SetProxy(wanted, proxyHost, static_cast<std::uint16_t>(proxyPort), proxyUser, proxyPassword)) {
        e.SetProxy(ProxyNone, "", 0, "", "");
        m_model->Changed(row);
        // The reasons are checked in this order: empty proxy host, then bad proxy port, then a
        // proxy host that could not be set.
        if (proxyHost.empty()) return Refuse(m_proxyHost, Res(res::kStrProxyHostEmpty));
        if (!ValidPort(proxyPort)) return Refuse(m_proxyPort, Res(res::kStrProxyPortInvalid));
        return Refuse(m_proxyHost, ResFormat(res::kStrProxyNotFound, {DisplayName(proxyHost)}));
    }
    e = copy;
    m_model->Changed(row);
    return true;
}

bool CPropPage_Servers::Refuse(QLineEdit* field, const QString& message) {
    QMessageBox box(QMessageBox::Critical, DialogTitle(res::kDlgMain), message, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    field->setFocus();
    field->selectAll();
    // Returning false lets callers write "return Refuse(...)" while the user corrects the focused,
    // fully selected field.
    return false;
}

void CPropPage_Servers::TlsClicked() {
    const QString plain = QString::number(kPlainPort);
    const QString secure = QString::number(kTlsPort);
    const QString port = m_port->text().trimmed();
    // For example, with "119" in the field, checking TLS makes it "563" and unchecking turns it
    // back. Any other port is left as typed.
    if (m_tls->isChecked() && port == plain) m_port->setText(secure);
    if (!m_tls->isChecked() && port == secure) m_port->setText(plain);
}

void CPropPage_Servers::SetRadio(int kind) {
    // An exclusive group keeps one button checked, so exclusivity is lifted while both can be
    // cleared for -1 and restored afterwards.
    m_radios->setExclusive(false);
    m_socks4->setChecked(kind == 0);
    m_socks5->setChecked(kind == 1);
    m_radios->setExclusive(true);
}

int CPropPage_Servers::Radio() const {
    // The result is 0 for SOCKS4, 1 for SOCKS5 and -1 when neither is chosen.
    return m_socks4->isChecked() ? 0 : m_socks5->isChecked() ? 1 : -1;
}

void CPropPage_Servers::ShowRecord(TServerRecord* record) {
    m_shown = record;
    const CServerEntry* e = record != nullptr ? &record->entry : nullptr;
    const bool editable = record != nullptr && !record->unresolved;
    m_host->setText(e ? ToQt(e->Host()) : QString());
    // An unresolved line shows its parsed port; any other record shows ShownPort.
    std::uint16_t port = e ? (record->unresolved ? record->port : ShownPort(*e)) : 0;
    // An entry still undefined offers the usual port.
    if (e && !record->unresolved && e->Host().empty() && port == 0)
        port = e->UseTls() ? kTlsPort : kPlainPort;
    m_port->setText(e ? QString::number(port) : QString());
    m_user->setText(e ? ToQt(e->User()) : QString());
    m_password->setText(e ? ToQt(e->Password()) : QString());
    m_tls->setChecked(e && e->UseTls());
    m_accept->setChecked(e && e->AcceptCertProblems());
    const bool proxy = e && e->ProxyKind() != ProxyNone;
    m_useProxy->setChecked(proxy);
    // SetRadio emits no clicked signal, so RadioRule does not run here. The enabling below does
    // its work instead.
    SetRadio(!proxy ? -1 : e->ProxyKind() == ProxySocks4 ? 0 : 1);
    for (QWidget* w : std::initializer_list<QWidget*>{m_host, m_port, m_user, m_password, m_tls, m_useProxy})
        w->setEnabled(editable);
    // This is set after setChecked on TLS: the toggled handler sees TLS's earlier enabled state,
    // so the final state is decided here.
    m_accept->setEnabled(editable && m_tls->isChecked());

    m_proxyHost->setText(proxy ? ToQt(e->ProxyHost()) : QString());
    m_proxyPort->setText(proxy ? QString::number(ShownProxyPort(*e)) : QString());
    m_proxyDns->setChecked(proxy && e->ProxyKind() == ProxySocks5RemoteDns);
    // A login applies only to the SOCKS5 kinds, so SOCKS4 entries show empty login fields,
    // disabled.
    const bool login = proxy && e->ProxyKind() != ProxySocks4;
    m_proxyUser->setText(login ? ToQt(e->ProxyUser()) : QString());
    m_proxyPassword->setText(login ? ToQt(e->ProxyPassword()) : QString());
    m_socks4->setEnabled(editable && proxy);
    m_socks5->setEnabled(editable && proxy);
    m_proxyHost->setEnabled(editable && proxy);
    m_proxyPort->setEnabled(editable && proxy);
    for (QWidget* w : std::initializer_list<QWidget*>{m_proxyUser, m_proxyPassword, m_proxyDns})
        w->setEnabled(editable && login);
    UpdateButtons();
}

void CPropPage_Servers::UpdateButtons() {
    const int row = m_model->RowOf(m_shown);
    m_remove->setEnabled(row >= 0);
    m_up->setEnabled(row > 0);
    // For example, with three rows and the third shown, Remove and Up are enabled and Down is not.
    // With nothing shown, all three are disabled.
    m_down->setEnabled(row >= 0 && row + 1 < m_model->rowCount());
}

void CPropPage_Servers::ProxyClicked() {
    const bool on = m_useProxy->isChecked();
    m_socks4->setEnabled(on);
    m_socks5->setEnabled(on);
    if (!on) {
        // Turning the proxy off clears every proxy field, so the next StoreEdits sees no proxy.
        m_proxyPort->clear();
        SetRadio(-1);
        m_proxyUser->clear();
        m_proxyPassword->clear();
        m_proxyHost->clear();
        m_proxyDns->setChecked(false);
    }
    // RadioRule sets whether the host, port and login fields are enabled. Just after switching on,
    // no radio is chosen, so they stay disabled until one is clicked.
    RadioRule();
}

void CPropPage_Servers::RadioRule() {
    const int kind = Radio();
    m_proxyHost->setEnabled(kind >= 0);
    m_proxyPort->setEnabled(kind >= 0);
    for (QWidget* w : std::initializer_list<QWidget*>{m_proxyUser, m_proxyPassword, m_proxyDns})
        w->setEnabled(kind == 1);
    // Choosing SOCKS4 drops any SOCKS5 login and remote DNS that were typed.
    if (kind == 0) {
        m_proxyUser->clear();
        m_proxyPassword->clear();
        m_proxyDns->setChecked(false);
    }
}

void CPropPage_Servers::New() {
    // If the shown record refuses its edits, no entry is added and the refused input stays in the
    // fields.
    if (!StoreEdits(m_shown)) return;
    auto record = std::make_unique<TServerRecord>();
    TServerRecord* added = record.get();
    m_records.push_back(std::move(record));
    m_model->Append(added);
    m_reverting = true;  // the edits were stored above
    // The new row is selected silently and then shown explicitly, so its host field gets the
    // focus.
    Select(m_model->rowCount() - 1);
    m_reverting = false;
    ShowRecord(added);
    m_host->setFocus();
}

void CPropPage_Servers::Remove() {
    const int row = m_model->RowOf(m_shown);
    if (row < 0) return;
    m_reverting = true;  // the removed entry's edits are dropped with it
    // The removed entry's fields are not stored, so input that could be refused cannot block the
    // removal.
    Select(-1);
    m_model->RemoveRow(row);
    m_reverting = false;
    ShowRecord(nullptr);
}

void CPropPage_Servers::Move(int step) {
    const int row = m_model->RowOf(m_shown);
    const int other = row + step;
    // Moves past either end are ignored, and so is a move with no record shown.
    if (row < 0 || other < 0 || other >= m_model->rowCount()) return;
    // The fields stay as typed and on their entry; they are stored into it at the next change
    // of the selection or on Apply.
    m_reverting = true;
    // The swap keeps m_shown on the same record at its new row. Select only moves the highlight
    // there.
    m_model->Swap(row, other);
    Select(other);
    m_reverting = false;
    UpdateButtons();
}

bool CPropPage_Servers::Apply() {
    // A refusal keeps the whole dialog open on this page.
    if (!StoreEdits(m_shown)) return false;
    std::vector<CServerEntry> entries;
    std::vector<std::string> unresolved;
    for (const TServerRecord* r : m_model->Rows()) {
        if (r->unresolved) {
            unresolved.push_back(r->line);
        } else if (r->entry.IsValid() && !r->entry.Host().empty()) {
            entries.push_back(r->entry);
        }
    }
    // The engine's list is replaced in the order shown, and the unresolved lines keep their place
    // among themselves.
    if (m_context.engine) m_context.engine->ReplaceServers(entries);
    m_context.options.m_unresolvedServerLines = std::move(unresolved);
    return true;
}

void CPropPage_Servers::PageShown(int show) {
    // Apply's result is ignored here: a refusal is reported to the user, but it does not stop the
    // page from being hidden.
    if (show == 0) Apply();
}

}  // namespace quivern::ui
