/*
 * Keeps the process-wide list of open NNTP connections for a network monitor. Connections join
 * after their handshake and leave when dropped; a periodic sample totals the bytes each received
 * since the last one, counting TLS bytes apart. Bytes of connections that left between samples are
 * carried over so they still show up. For TLS servers it keeps the last certificate texts and
 * tallied error codes, one record per server. When the last connection leaves, the error tally is
 * cleared and the set window is told.
 */
#include "nntp/net_monitor.h"

#include <algorithm>
#include <mutex>

#include "nntp/tls_locks.h"

namespace quivern {
namespace {

// The value of the first "/KEY=" attribute, up to the next "/" or the end.
std::optional<std::string_view> Attribute(std::string_view line, std::string_view key) {
    // Example: for "/C=XX/O=Org/CN=host" and key "/O=" the value starts after the key and ends at
    // the next "/", giving "Org"; a key with nothing after it gives an empty view, not nullopt.
    const auto at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + key.size();
    const auto end = line.find('/', start);
    return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string ServerName(const CServerEntry& entry) {
    // A port of 0 on the connection falls back to the configured port, so the name is always
    // "host:port".
    const std::uint16_t port = entry.ServerPort() != 0 ? entry.ServerPort() : entry.ConfiguredPort();
    return entry.Host() + ":" + std::to_string(port);
}

std::vector<int> TalliedErrors() {
    std::vector<int> codes;
    // Only codes counted at least once since the tally was last cleared.
    for (const auto& [code, count] : CNntpSocket::CertificateErrorTally()) {
        if (count > 0) codes.push_back(code);
    }
    return codes;
}

}  // namespace

std::string MonitorCertificateName(std::string_view oneLine) {
    const auto cn = Attribute(oneLine, "/CN=");
    const auto o = Attribute(oneLine, "/O=");
    const auto c = Attribute(oneLine, "/C=");
    // Example: CN "host", C "XX", O "Org" gives "host [XX] (Org)"; with only O it gives "Org";
    // with neither CN nor O it gives an empty name.
    if (!cn && !o) return {};
    if (!cn) return std::string(*o);
    std::string out(*cn);
    if (c) out += " [" + std::string(*c) + "]";
    if (o) out += " (" + std::string(*o) + ")";
    return out;
}

CNetMonitorList& CNetMonitorList::Instance() {
    // Never destroyed: channel threads may still leave while the process ends.
    static auto* list = new CNetMonitorList();
    return *list;
}

void CNetMonitorList::SetWindow(WindowHandle window) {
    std::lock_guard guard(m_lock);
    m_window = window;
}

void CNetMonitorList::AddConnection(CNntpSocket* connection) {
    if (connection == nullptr) return;
    std::lock_guard guard(m_lock);
    const auto found = std::find_if(m_list.begin(), m_list.end(), [connection](const RcPtr<CNntpSocket>& c) {
        return c.get() == connection;
    });
    // A connection already listed is not added again.
    if (found != m_list.end()) return;
    m_list.emplace_back(connection);
    // The handshake is done: a connection that ends before the next sample is still seen.
    Remember(*connection);
}

void CNetMonitorList::Remember(const CNntpSocket& connection) {
    if (connection.Entry().UseTls())
        Remember(TSeenCertificate{ServerName(connection.Entry()), connection.TlsTexts(), TalliedErrors()});
}

void CNetMonitorList::Remember(TSeenCertificate seen) {
    // Callers hold m_lock. A record with no texts at all is dropped, so it never replaces a better
    // earlier one.
    if (seen.texts.cipher.empty() && seen.texts.issuer.empty() && seen.texts.subject.empty()) return;
    // One record per server; the newest goes to the back, which TakeSample reports as lastSeen.
    m_seen.erase(std::remove_if(m_seen.begin(), m_seen.end(),
                                [&seen](const TSeenCertificate& s) { return s.server == seen.server; }),
                 m_seen.end());
    m_seen.push_back(std::move(seen));
}

std::vector<TSeenCertificate> CNetMonitorList::SeenCertificates() {
    std::lock_guard guard(m_lock);
    return m_seen;
}

void CNetMonitorList::ForgetCertificates() {
    std::lock_guard guard(m_lock);
    m_seen.clear();
}

void CNetMonitorList::RemoveConnection(CNntpSocket* connection) {
    if (connection == nullptr) return;
    RcPtr<CNntpSocket> leaving;  // released after the lock (the caller holds a reference too)
    WindowHandle tell = 0;
    {
        std::lock_guard guard(m_lock);
        const auto found =
            std::find_if(m_list.begin(), m_list.end(),
                         [connection](const RcPtr<CNntpSocket>& c) { return c.get() == connection; });
        if (found == m_list.end()) return;
        leaving = std::move(*found);
        m_list.erase(found);
        // Before the tally is cleared below.
        Remember(*leaving);
        // Its bytes move into the carry, so the next sample still counts them.
        const std::uint64_t bytes = leaving->TakeBytesReceived();
        m_leftBytes += bytes;
        if (leaving->Entry().UseTls()) m_leftTlsBytes += bytes;
        // Only when no connection remains is the error tally reset, so errors of live connections
        // are kept.
        if (m_list.empty()) {
            CNntpSocket::ClearCertificateErrorTally();
            tell = m_window;
        }
    }
    if (tell != 0) PostMessageTo(tell, WM_MONITOR_EMPTY, 0, 0);
}

TMonitorSample CNetMonitorList::TakeSample(bool tlsDetails) {
    TMonitorSample sample;
    std::lock_guard guard(m_lock);
    // Taking the carry resets it, so no bytes are counted twice.
    sample.bytes = std::exchange(m_leftBytes, 0);
    sample.tlsBytes = std::exchange(m_leftTlsBytes, 0);
    for (const RcPtr<CNntpSocket>& connection : m_list) {
        const std::uint64_t bytes = connection->TakeBytesReceived();
        sample.bytes += bytes;
        ++sample.connections;
        if (!connection->Entry().UseTls()) continue;
        ++sample.tlsConnections;
        sample.tlsBytes += bytes;
        // Only the first TLS connection in the list names the server; its details are read only
        // when asked and when it received bytes in this period.
        if (sample.anyTls) continue;
        sample.anyTls = true;
        sample.tlsServer = ServerName(connection->Entry());
        if (!tlsDetails || bytes == 0) continue;
        sample.tlsDetails = true;
        sample.texts = connection->TlsTexts();
        sample.certificateErrors = TalliedErrors();
        Remember(TSeenCertificate{sample.tlsServer, sample.texts, sample.certificateErrors});
    }
    if (!m_seen.empty()) sample.lastSeen = m_seen.back();
    return sample;
}

std::size_t CNetMonitorList::Count() {
    std::lock_guard guard(m_lock);
    return m_list.size();
}

}  // namespace quivern
