#pragma once
// The network-usage window: once a second it takes a sample of the engine's connection list
// (counts, bytes since the last sample, the first TLS connection's certificate and cipher),
// feeds the throughput graph and shows the rate in its title. It exists as long as the main
// window, hidden or shown; closing it only hides it. The engine tells it through its handle
// when the last connection has left, and the TLS fields are reset then.

#include <QDialog>
#include <QTimer>
#include <cstdint>
#include <memory>

#include "nntp/net_monitor.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quivern::ui {

class CMessageBridge;
class CStatMonitor;

class CNetworkMonitor final : public QDialog {
    Q_OBJECT

public:
    // Registers with `list` (the process-wide one unless a test gives its own).
    explicit CNetworkMonitor(QWidget* parent = nullptr, CNetMonitorList* list = nullptr);
    ~CNetworkMonitor() override;

    // Show or hide, as the main window's command does.
    void Toggle();
    void ShowMonitor();
    void HideMonitor();

    // One timer tick: a sample, the graph, the title. Tests call it directly.
    void Tick();
    // Empties the TLS fields and forgets the certificates kept of ended connections.
    void Reset();
    void Copy();

    CStatMonitor* Graph() const { return m_graph; }
    QLabel* ConnectionsLabel() const { return m_connections; }
    QLabel* TlsConnectionsLabel() const { return m_tlsConnections; }
    QLabel* TotalLabel() const { return m_total; }
    QLabel* TlsTotalLabel() const { return m_tlsTotal; }
    QLineEdit* IssuerEdit() const { return m_issuer; }
    QLineEdit* SubjectEdit() const { return m_subject; }
    QLineEdit* CipherEdit() const { return m_cipher; }
    QLineEdit* ServerEdit() const { return m_server; }
    QPlainTextEdit* CertificateEdit() const { return m_certificate; }
    QTimer& Timer() { return m_timer; }
    std::uint64_t Handle() const;

    // The text of a certificate verification problem.
    static QString CertificateProblemText(int code);

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    std::uint64_t Refresh();
    // The TLS fields: empty ("No SSL connection"), or a certificate kept after its connections
    // ended, with its server marked so.
    void ShowNoTls();
    // `errors` null: the certificate text stays as it is.
    void ShowCertificate(const QString& server, const TTlsTexts& texts, const std::vector<int>* errors);
    void ShowSeen(const TSeenCertificate& seen);
    void ShowLastSeen();
    void PlaceAtRightEdge();

    CNetMonitorList& m_list;
    std::unique_ptr<CMessageBridge> m_bridge;
    CStatMonitor* m_graph = nullptr;
    QLabel* m_connections = nullptr;
    QLabel* m_tlsConnections = nullptr;
    QLabel* m_total = nullptr;
    QLabel* m_tlsTotal = nullptr;
    QLineEdit* m_issuer = nullptr;
    QLineEdit* m_subject = nullptr;
    QLineEdit* m_cipher = nullptr;
    QLineEdit* m_server = nullptr;
    QPlainTextEdit* m_certificate = nullptr;
    QTimer m_timer;
    std::uint64_t m_totalBytes = 0;
    std::uint64_t m_tlsTotalBytes = 0;
    bool m_placed = false;
};

}  // namespace quivern::ui
