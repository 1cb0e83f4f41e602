/*
 * Wraps a getaddrinfo result in a reference-counted holder that frees it when the last reference
 * goes, and keeps a server entry's resolved server and proxy addresses beside the strings they
 * came from. SetServer and SetProxy each store their inputs, resolve through Resolve and then
 * recompute validity with UpdateValid, so either may be called first. Port queries read the first
 * resolved address; only a server left to a resolving SOCKS5 proxy falls back to its configured
 * port.
 */
#include "nntp/server_entry.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "platform/text.h"

namespace quivern {

CSmartAddr::~CSmartAddr() {
    if (m_list != nullptr) freeaddrinfo(m_list);
}

std::uint16_t CSmartAddr::FirstPort() const {
    // An address without a sockaddr gives 0, the same as a family other than IPv4 or IPv6.
    if (m_list == nullptr || m_list->ai_addr == nullptr) return 0;
    if (m_list->ai_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(m_list->ai_addr)->sin_port);
    }
    if (m_list->ai_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(m_list->ai_addr)->sin6_port);
    }
    return 0;
}

RcPtr<CSmartAddr> CServerEntry::Resolve(std::string_view host, std::uint16_t port, int family) {
    if (host.empty()) return {};
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const std::string h(host);
    const std::string service = std::to_string(port);
    // A failed lookup gives an empty pointer; on success the new CSmartAddr owns the list.
    if (getaddrinfo(h.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) return {};
    return RcPtr<CSmartAddr>(new CSmartAddr(list));
}

bool CServerEntry::SetServer(std::string_view host, std::uint16_t port, bool useTls, std::string_view user,
                             std::string_view password) {
    m_host = std::string(host);
    m_user = std::string(user);
    m_password = std::string(password);
    m_useTls = useTls;
    // Resolving for any family; SetProxy later resolves with this same family.
    m_family = 0;
    m_port = port;
    m_serverAddr = Resolve(host, port, m_family);
    UpdateValid();
    // Can be false while the entry is still valid through a resolving SOCKS5 proxy.
    return static_cast<bool>(m_serverAddr);
}

void CServerEntry::UpdateValid() {
    // Through a SOCKS5 proxy that resolves names, the host only has to be known to the proxy.
    const bool server =
        m_serverAddr || (m_proxyType == ProxySocks5RemoteDns && !m_host.empty() && m_port != 0);
    // Any proxy type other than none needs a resolved proxy address, so a failed SetProxy leaves
    // the entry invalid.
    m_valid = server && (m_proxyType == ProxyNone || m_proxyAddr);
}

bool CServerEntry::SetProxy(std::int32_t type, std::string_view host, std::uint16_t port,
                            std::string_view user, std::string_view password) {
    m_proxyType = type;
    // Dropping the proxy cannot fail, so it always returns true.
    if (type == ProxyNone) {
        m_proxyHost.clear();
        m_proxyUser.clear();
        m_proxyPassword.clear();
        m_proxyAddr = {};
        m_proxyPortConfigured = 0;
        UpdateValid();
        return true;
    }
    m_proxyHost = std::string(host);
    m_proxyUser = std::string(user);
    m_proxyPassword = std::string(password);
    m_proxyPortConfigured = port;
    m_proxyAddr = Resolve(host, port, m_family);
    UpdateValid();
    return static_cast<bool>(m_proxyAddr);
}

bool CServerEntry::MatchesAddress(std::string_view host, int port) const {
    if (!m_valid || !EqualsIgnoreCase(m_host, host)) return false;
    // Port -1 matches any port; otherwise a resolved port of 0 never matches, so 563 matches only
    // an entry resolved to 563.
    if (port == -1) return true;
    const std::uint16_t p = ServerPort();
    return p != 0 && p == port;
}

std::uint16_t CServerEntry::ServerPort() const {
    if (m_serverAddr) return m_serverAddr->FirstPort();
    // A host left to the proxy to resolve keeps the port it was given.
    return m_valid && m_proxyType == ProxySocks5RemoteDns ? m_port : 0;
}

std::uint16_t CServerEntry::ProxyPort() const {
    // Unlike ServerPort there is no fallback: an unresolved proxy gives 0, and ConfiguredProxyPort
    // keeps the port it was given.
    return m_proxyAddr ? m_proxyAddr->FirstPort() : 0;
}

}  // namespace quivern
