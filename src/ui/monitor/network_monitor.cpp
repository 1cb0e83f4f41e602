/*
 * Builds the network-usage dialog and keeps it up to date from the connection list. Once a second,
 * Tick calls Refresh, which takes a sample for the counts, the running byte totals and the TLS
 * fields. Tick then feeds that sample's bytes to the graph and puts the graph's kbps figure in the
 * title. A message bridge registered with the list receives WM_MONITOR_EMPTY and shows the last
 * kept certificate. Closing or Escape only hides the window, and the graph is active only while
 * the window is shown.
 */
#include "ui/monitor/network_monitor.h"

#include <openssl/x509_vfy.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/format.h"
#include "resources/resource_ids.h"
#include "ui/common/message_bridge.h"
#include "ui/common/qt_resources.h"
#include "ui/monitor/stat_monitor.h"

namespace quivern::ui {
namespace {

constexpr std::uint32_t kDialogId = res::kDlgNetworkUsage;

// Given to the bridge as its release callback; it does nothing for any message.
void FreeNothing(const PostedMessage&) {}

// Rewrites only on a real change, so the once-a-second refresh does not wipe a selection in an
// unchanged field; after a change the cursor returns to the start so a long value shows from its
// beginning.
void SetIfChanged(QLineEdit* edit, const QString& text) {
    if (edit->text() != text) {
        edit->setText(text);
        edit->setCursorPosition(0);
    }
}

}  // namespace

// Several OpenSSL verification codes share one message, and any code not listed gets the fatal
// text.
QString CNetworkMonitor::CertificateProblemText(int code) {
    switch (code) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return Res(res::kStrCertificateInvalid);
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return Res(res::kStrCertificateExpired);
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return Res(res::kStrCertificateSelfSigned);
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return Res(res::kStrCertificateNoIssuer);
        case X509_V_ERR_CERT_UNTRUSTED:
            return Res(res::kStrCertificateUntrusted);
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return Res(res::kStrCertificateUnknownIssuer);
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return Res(res::kStrCertificateOtherHost);
        default:
            return Res(res::kStrCertificateFatal);
    }
}

CNetworkMonitor::CNetworkMonitor(QWidget* parent, CNetMonitorList* list)
    : QDialog(parent), m_list(list != nullptr ? *list : CNetMonitorList::Instance()) {
    setObjectName("networkMonitor");
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    m_bridge = std::make_unique<CMessageBridge>(
        [this](const PostedMessage& m) {
            // The last connection has left: its certificate stays in view, marked as ended.
            if (m.message == WM_MONITOR_EMPTY) ShowLastSeen();
        },
        &FreeNothing, this);

    const QFontMetrics fm = fontMetrics();
    m_graph = new CStatMonitor(this);
    m_graph->setProperty("controlId", res::kCtlNetworkUsageGraph);
    // The graph height scales with the font: with a 16 px line it is 97 * 16 / 8 = 194 px.
    m_graph->setFixedHeight(97 * fm.height() / 8);

    auto number = [this, &fm](int id) {
        auto* label = new QLabel(DialogText(kDialogId, id), this);
        label->setProperty("controlId", id);
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Wide enough for the longest expected size text plus 12 px of padding.
        label->setMinimumWidth(fm.horizontalAdvance(QStringLiteral("0000,000 MB")) + 12);
        return label;
    };
    m_connections = number(res::kCtlNetworkUsageConnections);
    m_tlsConnections = number(res::kCtlNetworkUsageTlsConnections);
    m_total = number(res::kCtlNetworkUsageTotal);
    m_tlsTotal = number(res::kCtlNetworkUsageTlsTotal);
    auto readOnly = [this](int id) {
        auto* edit = new QLineEdit(this);
        edit->setProperty("controlId", id);
        edit->setReadOnly(true);
        return edit;
    };
    m_issuer = readOnly(res::kCtlNetworkUsageIssuer);
    m_subject = readOnly(res::kCtlNetworkUsageSubject);
    m_cipher = readOnly(res::kCtlNetworkUsageCipher);
    m_server = readOnly(res::kCtlNetworkUsageServer);
    m_certificate = new QPlainTextEdit(this);
    m_certificate->setProperty("controlId", res::kCtlNetworkUsageCertificate);
    m_certificate->setReadOnly(true);
    m_certificate->setFixedHeight(fm.height() * 3 + 12);

    auto label = [this](int index) { return new QLabel(DialogUnnamedText(kDialogId, "label", index), this); };
    auto* connections = new QGroupBox(DialogUnnamedText(kDialogId, "group", 0), this);
    auto* counts = new QGridLayout(connections);
    counts->addWidget(label(0), 0, 0);
    counts->addWidget(m_connections, 0, 1);
    counts->addWidget(label(1), 0, 3);
    counts->addWidget(m_tlsConnections, 0, 4);
    counts->addWidget(label(2), 1, 0);
    counts->addWidget(m_total, 1, 1);
    counts->addWidget(label(3), 1, 3);
    counts->addWidget(m_tlsTotal, 1, 4);
    // Column 2 is the gap between the two label/value pairs: at least 12 px, and it takes all
    // spare width.
    counts->setColumnStretch(2, 1);
    counts->setColumnMinimumWidth(2, 12);

    auto* tls = new QGroupBox(DialogUnnamedText(kDialogId, "group", 1), this);
    auto* fields = new QGridLayout(tls);
    QLabel* heading = label(4);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    fields->addWidget(heading, 0, 0, 1, 2);
    fields->addWidget(label(5), 1, 0);
    fields->addWidget(m_server, 1, 1);
    fields->addWidget(label(6), 2, 0);
    fields->addWidget(m_issuer, 2, 1);
    fields->addWidget(label(7), 3, 0);
    fields->addWidget(m_subject, 3, 1);
    fields->addWidget(label(8), 4, 0, Qt::AlignTop);
    fields->addWidget(m_certificate, 4, 1);
    fields->addWidget(label(9), 5, 0);
    fields->addWidget(m_cipher, 5, 1);
    fields->setColumnStretch(1, 1);

    auto* copy = new QPushButton(DialogText(kDialogId, res::kCtlNetworkUsageCopy), this);
    copy->setDefault(true);
    auto* reset = new QPushButton(DialogText(kDialogId, res::kCtlNetworkUsageReset), this);
    reset->setAutoDefault(false);
    connect(copy, &QPushButton::clicked, this, &CNetworkMonitor::Copy);
    connect(reset, &QPushButton::clicked, this, &CNetworkMonitor::Reset);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(copy);
    buttons->addWidget(reset);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->addWidget(m_graph);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(8, 0, 8, 0);
    body->addWidget(connections);
    body->addWidget(tls);
    body->addLayout(buttons);
    layout->addLayout(body);
    // At least 395/4 average character widths, for example 691 px with 7 px characters.
    resize(std::max(sizeHint().width(), 395 * fm.averageCharWidth() / 4), sizeHint().height());

    // The graph must have its final width before InitGraph, because its capacity comes from the
    // width: 691 px gives 691 / 5 + 1 = 139 samples.
    m_graph->resize(width(), m_graph->height());
    m_graph->InitGraph();
    // The title reads 0 kbps until the first tick.
    setWindowTitle(ResFormat(res::kStrNetworkTitle, {0u}));
    ShowNoTls();
    // The first Refresh fills the counts at once; its byte count is not fed to the graph.
    Refresh();
    // The list gets the bridge's handle only after every field exists.
    m_list.SetWindow(m_bridge->Handle());
    connect(&m_timer, &QTimer::timeout, this, &CNetworkMonitor::Tick);
    m_timer.start(1000);
}

// The timer stops first so no Tick runs during teardown. The list is given 0 before the bridge is
// destroyed, so it keeps no handle of a destroyed bridge.
CNetworkMonitor::~CNetworkMonitor() {
    m_timer.stop();
    m_list.SetWindow(0);
    m_bridge.reset();
    m_graph->ClearSamples();
}

std::uint64_t CNetworkMonitor::Handle() const {
    return m_bridge ? m_bridge->Handle() : 0;
}

void CNetworkMonitor::Tick() {
    // The title shows the graph's average over non-zero samples, not the latest rate. For samples
    // 0, 1024 and 3072 bytes, the average is 2048 bytes, which is 2048 * 8 / 1024 = 16 kbps.
    const std::uint64_t bytes = Refresh();
    const std::uint64_t kbps = m_graph->AddSample(bytes);
    setWindowTitle(ResFormat(res::kStrNetworkTitle, {static_cast<unsigned long long>(kbps)}));
}

std::uint64_t CNetworkMonitor::Refresh() {
    const TMonitorSample sample = m_list.TakeSample(true);
    // With no TLS connection, the sample's last-seen certificate is shown if it carries one, else
    // the no-TLS text. With TLS, errors are passed only when the sample has details, so otherwise
    // the certificate box keeps its text.
    if (!sample.anyTls) {
        if (sample.lastSeen)
            ShowSeen(*sample.lastSeen);
        else
            ShowNoTls();
    } else {
        // An idle first TLS connection shows empty fields until data flows again; its
        // certificate text stays.
        ShowCertificate(PlainText(sample.tlsServer), sample.texts,
                        sample.tlsDetails ? &sample.certificateErrors : nullptr);
    }
    m_connections->setText(QString::number(sample.connections));
    m_tlsConnections->setText(QString::number(sample.tlsConnections));
    // The dialog keeps its own running totals; Reset leaves them alone.
    m_totalBytes += sample.bytes;
    m_tlsTotalBytes += sample.tlsBytes;
    m_total->setText(ToQt(SizeText(m_totalBytes)));
    m_tlsTotal->setText(ToQt(SizeText(m_tlsTotalBytes)));
    return sample.bytes;
}

void CNetworkMonitor::ShowNoTls() {
    const QString none = Res(res::kStrNoTls);
    SetIfChanged(m_server, none);
    SetIfChanged(m_cipher, none);
    SetIfChanged(m_issuer, none);
    SetIfChanged(m_subject, none);
    // Like SetIfChanged, the box is replaced only when its text differs.
    if (m_certificate->toPlainText() != none) m_certificate->setPlainText(none);
}

void CNetworkMonitor::ShowCertificate(const QString& server, const TTlsTexts& texts,
                                      const std::vector<int>* errors) {
    SetIfChanged(m_server, server);
    SetIfChanged(m_cipher, PlainText(texts.cipher));
    SetIfChanged(m_issuer, PlainText(MonitorCertificateName(texts.issuer)));
    SetIfChanged(m_subject, PlainText(MonitorCertificateName(texts.subject)));
    // Null errors return here, before the certificate box is touched.
    if (errors == nullptr) return;
    QStringList messages;
    for (const int code : *errors)
        messages << CertificateProblemText(code);
    // Each error code becomes one line; an empty list means verification found nothing, shown as
    // the OK text.
    if (messages.isEmpty()) messages << Res(res::kStrCertificateOk);
    const QString text = messages.join(QLatin1Char('\n'));
    if (m_certificate->toPlainText() != text) m_certificate->setPlainText(text);
}

void CNetworkMonitor::ShowSeen(const TSeenCertificate& seen) {
    // The server name goes into the ended-connection format string, so it reads as no longer
    // connected.
    ShowCertificate(ResFormat(res::kStrCertificateEnded, {DisplayName(seen.server)}), seen.texts,
                    &seen.certificateErrors);
}

void CNetworkMonitor::ShowLastSeen() {
    // The newest kept certificate is the last element; with none kept, the fields fall back to the
    // no-TLS text.
    const std::vector<TSeenCertificate> seen = m_list.SeenCertificates();
    if (seen.empty())
        ShowNoTls();
    else
        ShowSeen(seen.back());
}

void CNetworkMonitor::Reset() {
    // Clears the list's kept certificates and the fields; byte totals and graph samples stay.
    m_list.ForgetCertificates();
    ShowNoTls();
}

void CNetworkMonitor::Copy() {
    // Cipher, issuer, subject, then the certificate text, one per line; the server field is not
    // copied.
    const QString text = m_cipher->text() + QLatin1Char('\n') + m_issuer->text() + QLatin1Char('\n') +
                         m_subject->text() + QLatin1Char('\n') + m_certificate->toPlainText();
    // The clipboard may be null, and then nothing is copied.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

void CNetworkMonitor::PlaceAtRightEdge() {
    // Only the first show places the window; after that the user's position is kept.
    if (m_placed) return;
    m_placed = true;
    const QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    const QRect frame = frameGeometry();
    // The window sits flush with the screen's right edge, a quarter of the free height down. In a
    // 1080 px tall area with a 400 px frame, y = 680 / 4 = 170. The max keeps a frame taller than
    // the area at its top.
    move(area.right() - frame.width() + 1,
         std::max(area.top(), area.top() + (area.height() - frame.height()) / 4));
}

void CNetworkMonitor::ShowMonitor() {
    PlaceAtRightEdge();
    // While hidden, the graph paints black but the timer keeps adding samples.
    m_graph->SetActive(true);
    show();
    raise();
    activateWindow();
}

void CNetworkMonitor::HideMonitor() {
    m_graph->SetActive(false);
    hide();
}

void CNetworkMonitor::Toggle() {
    if (isVisible())
        HideMonitor();
    else
        ShowMonitor();
}

void CNetworkMonitor::closeEvent(QCloseEvent* event) {
    // The close is refused so the dialog survives; it is only hidden.
    event->ignore();
    HideMonitor();
}

void CNetworkMonitor::reject() {
    // Escape hides the window instead of ending the dialog.
    HideMonitor();
}

}  // namespace quivern::ui
