#pragma once
// The connections the network-usage window shows. The channel threads add a connection once
// they have opened it and remove it when they drop it or go idle; the window takes a sample once
// a second. The list holds a reference to each connection, so a sample never meets a destroyed
// one, and no channel ever touches a window: the only thing that reaches the window is a posted
// message when the last connection has left.
//
// Bytes: a sample exchanges every listed connection's byte count with 0; a connection that
// leaves hands the bytes no sample has taken yet to the list, so every received byte of a
// listed connection lands in exactly one sample.
//
// Locks: the list lock is taken before the certificate lock (a sample reads the TLS texts and
// the certificate tally while holding it), never the reverse.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nntp/nntp_socket.h"
#include "platform/refcounted.h"
#include "platform/sync.h"
#include "platform/window_messages.h"

namespace quivern {

// Posted to the registered window when the list has become empty (wParam and lParam 0).
inline constexpr std::uint32_t WM_MONITOR_EMPTY = WM_APP + 1;

// The certificate a TLS connection to a server showed, kept after the connection has ended.
struct TSeenCertificate {
    std::string server;  // "host:port"
    TTlsTexts texts;
    std::vector<int> certificateErrors;  // as in TMonitorSample
};

struct TMonitorSample {
    int connections = 0;
    int tlsConnections = 0;
    std::uint64_t bytes = 0;     // since the previous sample, all connections
    std::uint64_t tlsBytes = 0;  // of these, over TLS
    // The first TLS connection of the list: its texts (one-line names as the TLS layer keeps
    // them) and the tallied certificate problems. `tlsDetails` is false when there is no TLS
    // connection or the first one received nothing since the previous sample; the texts are
    // then empty.
    bool anyTls = false;
    bool tlsDetails = false;
    TTlsTexts texts;
    // Verification error codes in tally order; empty means no problem was met.
    std::vector<int> certificateErrors;
    // The server of the first TLS connection ("host:port"), when there is one.
    std::string tlsServer;
    // The certificate seen last, of whichever server: what the window shows once no TLS
    // connection is left, however briefly the connections lasted.
    std::optional<TSeenCertificate> lastSeen;
};

class CNetMonitorList {
public:
    // The process-wide list.
    static CNetMonitorList& Instance();

    // The window told when the list empties (0: none).
    void SetWindow(WindowHandle window);

    // Channel threads. Add ignores a connection already listed; Remove ignores one that is not.
    void AddConnection(CNntpSocket* connection);
    void RemoveConnection(CNntpSocket* connection);

    // The window's timer: counts, bytes since the previous sample, the first TLS connection's
    // details when `tlsDetails` is asked.
    TMonitorSample TakeSample(bool tlsDetails = true);

    std::size_t Count();

    // The last certificate seen per server, the most recent last. Kept until Forget.
    std::vector<TSeenCertificate> SeenCertificates();
    void ForgetCertificates();

private:
    // Notes a TLS connection's certificate under its server; the list lock is held.
    void Remember(const CNntpSocket& connection);
    void Remember(TSeenCertificate seen);

    CCriticalSection m_lock;
    std::vector<RcPtr<CNntpSocket>> m_list;
    std::uint64_t m_leftBytes = 0;  // taken from connections that left since the last sample
    std::uint64_t m_leftTlsBytes = 0;
    WindowHandle m_window = 0;
    std::vector<TSeenCertificate> m_seen;  // one per server, the most recent last
};

// The one-line certificate name ("/C=US/O=Example CA/CN=Example Root") as the monitor shows it:
// "Example Root [US] (Example CA)"; only the organisation without a common name; empty without
// both.
std::string MonitorCertificateName(std::string_view oneLine);

}  // namespace quivern
