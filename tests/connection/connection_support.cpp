/*
 * Builds server entries, callback owners and sockets for the connection tests, and implements
 * ScriptedPeer, a loopback TCP listener whose background thread accepts connections one at a time
 * and hands each to a script function. The constructor opens the listener on a kernel-chosen port
 * and starts the thread. The destructor sets the stop flag, joins, then closes the listener, so a
 * script in progress finishes first. The read helpers wait with time-outs and append what they
 * read to a mutex-guarded record that Received returns. WriteAll and Relay are static and touch no
 * peer state.
 */
#include "connection_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

namespace quivern::test {
namespace {

int ListenLoopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a new listener bind while earlier test connections linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    *port = ntohs(address.sin_port);
    return fd;
}

// True once poll reports any event on fd, which includes hang-up as well as data; false on
// time-out or poll error.
bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

CServerEntry MakeEntry(const std::string& host, int port, bool tls, const std::string& user,
                       const std::string& password) {
    CServerEntry entry;
    entry.SetServer(host, static_cast<std::uint16_t>(port), tls, user, password);
    return entry;
}

RcPtr<CNntpCallback> MakeOwner(const std::vector<CServerEntry>& entries) {
    RcPtr<CNntpCallback> owner(new CNntpCallback());
    owner->ReplaceServers(entries);
    return owner;
}

// Wraps the entry in a fresh one-entry owner and builds the socket from the owner's raw pointer.
RcPtr<CNntpSocket> MakeSocket(const CServerEntry& entry) {
    const RcPtr<CNntpCallback> owner = MakeOwner({entry});
    return RcPtr<CNntpSocket>(new CNntpSocket(owner.get()));
}

ScriptedPeer::ScriptedPeer(Script script) {
    m_listener = ListenLoopback(&m_port);
    // Each pass polls the listener for only 50 ms so m_stop is rechecked that often; connections
    // are served one after the other, each closed once its script returns.
    m_thread = std::thread([this, script = std::move(script)] {
        while (!m_stop.load()) {
            if (!Readable(m_listener, 50)) continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept just tries again on the next pass.
            if (fd < 0) continue;
            script(fd);
            ::close(fd);
        }
    });
}

// The loop ends within one 50 ms poll of m_stop, but only after a running script returns; closing
// the listener after join keeps it open while the thread still polls it.
ScriptedPeer::~ScriptedPeer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
}

std::string ScriptedPeer::Received() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received;
}

// Stops at count bytes, at close or error, or at the deadline, so it may return fewer than count;
// each recv asks only for what remains, so nothing past count is consumed. Example: count 13 with
// 20 bytes queued takes 13 and leaves 7.
std::string ScriptedPeer::ReadExactly(int fd, std::size_t count, int timeoutMs) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (data.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (!Readable(fd, 50)) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), count - data.size()), 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    // Short or empty reads are still recorded, under the lock because Received is called from the
    // test thread.
    std::lock_guard<std::mutex> guard(m_lock);
    m_received += data;
    return data;
}

// A single wait and a single recv of at most 4096 bytes; returns empty on time-out, close or
// error.
std::string ScriptedPeer::ReadSome(int fd, int timeoutMs) {
    std::string data;
    if (Readable(fd, timeoutMs)) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) data.assign(buffer, static_cast<std::size_t>(n));
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_received += data;
    return data;
}

// Searches all text gathered so far, so a QUIT split across two recv calls is still found;
// everything read, QUIT included, goes into m_received, and nothing is returned.
void ScriptedPeer::ReadUntilQuit(int fd, int timeoutMs) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (seen.find("QUIT\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (!Readable(fd, 50)) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_received += seen;
}

// Gives up silently on the first failed or zero send; MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE.
void ScriptedPeer::WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// If the outgoing connect fails it returns at once, leaving fd for the caller's loop to close.
void ScriptedPeer::Relay(int fd, int port) {
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(out);
        return;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {out, POLLIN, 0}};
    char buffer[65536];
    for (;;) {
        // Ten seconds without traffic on either side, or a poll error, ends the relay.
        if (::poll(p, 2, 10000) <= 0) break;
        bool closed = false;
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error count as readiness, so the following recv returns zero or fails
            // and ends the relay.
            if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::recv(p[i].fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            // p[1 - i] is the other side, so bytes from the client go to the target and replies
            // come back.
            WriteAll(p[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)));
        }
        if (closed) break;
    }
    ::close(out);
}

}  // namespace quivern::test
