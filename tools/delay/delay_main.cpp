// quivern-delay: a TCP forwarder that adds a fixed delay in each direction, for measuring the
// client against a distant server on one machine. Every byte read from one side is written to the
// other half a round trip later, in order; reading never waits for the delay, so the data in
// flight grows with the bandwidth and the throughput is not limited (up to a bound on what is
// held per direction). Opening a connection costs what it costs over a real link: the connection
// to the target is made 1.5 round trips after the client's arrives, so the server's first bytes
// reach the client two round trips after its connect, as they would after a TCP handshake.
//
// One thread, epoll, non-blocking sockets. Runs until SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Every option takes a value, so main reads each flag and the argument after it as a pair; only
// --help and -h stand alone.
const char kUsage[] =
    "Usage: quivern-delay --to HOST:PORT --rtt-ms N [options]\n"
    "  --to HOST:PORT      where connections are forwarded to\n"
    "  --rtt-ms N          round trip added (half of it in each direction); 0: none\n"
    "  --listen ADDR       address to listen on (default 127.0.0.1)\n"
    "  --port N            port to listen on (default 0: any free port)\n"
    "  --port-file FILE    write the bound port as a line \"port=N\"\n"
    "  --max-held-mb N     bytes held per direction before reading pauses (default 256)\n";

using Clock = std::chrono::steady_clock;
// Size of each read and of each pooled buffer (256 KiB); it also bounds by how much one
// direction's held bytes can go past maxHeld.
constexpr std::size_t kChunk = 256 * 1024;

std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// One read's worth of bytes; [begin, end) is the part not yet sent, and begin moves forward as
// partial sends succeed.
struct Chunk {
    // When the bytes may be written; all chunks read in one ReadInto call share the same due time.
    std::int64_t dueUs = 0;
    std::unique_ptr<char[]> bytes;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Spare chunk buffers, so that a steady stream allocates nothing.
std::vector<std::unique_ptr<char[]>> g_spare;

// Reuses a pooled buffer when there is one, so a stream that keeps reading and writing does not go
// back to the allocator.
std::unique_ptr<char[]> TakeBuffer() {
    if (g_spare.empty()) return std::unique_ptr<char[]>(new char[kChunk]);
    auto b = std::move(g_spare.back());
    g_spare.pop_back();
    return b;
}

void GiveBack(std::unique_ptr<char[]> b) {
    // The pool keeps at most 4096 buffers (1 GiB at 256 KiB each); any more are freed as the
    // unique_ptr goes out of scope.
    if (g_spare.size() < 4096) g_spare.push_back(std::move(b));
}

// One direction of a connection: bytes read from `from`, held until due, written to `to`.
struct Direction {
    // Both stay -1 until that side exists: up.to and down.from are set only once the target
    // connection is made.
    int from = -1;
    int to = -1;
    std::deque<Chunk> held;
    // Sum of end - begin over held; compared with maxHeld to decide whether `from` is still read.
    std::size_t heldBytes = 0;
    bool readEnded = false;   // `from` reached its end (or failed)
    bool writeEnded = false;  // everything was written and `to` was shut down for writing
    bool blocked = false;     // the last write to `to` would have blocked
};

struct Connection {
    int client = -1;
    int server = -1;
    // Set at accept to now + 3 one-way delays (1.5 round trips); for --rtt-ms 100 that is 150 ms,
    // and the server's first bytes then take another 50 ms, reaching the client at 200 ms.
    std::int64_t connectDueUs = 0;  // when the connection to the target is made (server < 0)
    Direction up;                   // client to server
    Direction down;                 // server to client
    bool dead = false;
    // Whether each socket is in the epoll set: one with nothing to wait for is taken out, since
    // a socket closed in both directions reports itself for ever.
    bool clientWatched = false;
    bool serverWatched = false;
};

struct Options {
    std::string listen = "127.0.0.1";
    int port = 0;
    std::string targetHost;
    std::string targetPort;
    // Half the round trip, in microseconds: --rtt-ms 100 gives 50000.
    std::int64_t oneWayUs = 0;
    // 256 MiB by default; --max-held-mb replaces it.
    std::size_t maxHeld = std::size_t{256} << 20;
    std::string portFile;
};

class Forwarder {
public:
    explicit Forwarder(Options options) : m_options(std::move(options)) {}
    bool Start(std::string* error);
    int Run();

private:
    void Accept();
    void ConnectTarget(Connection& c);
    void ReadInto(Connection& c, Direction& d);
    void WriteDue(Connection& c, Direction& d, std::int64_t now);
    void UpdateInterest(Connection& c);
    void Close(Connection& c);
    int NextTimeoutMs(std::int64_t now) const;

    Options m_options;
    int m_epoll = -1;
    int m_listener = -1;
    int m_signals = -1;
    // Both the client and the server socket of a connection map to the same shared Connection, so
    // an event on either finds it.
    std::map<int, std::shared_ptr<Connection>> m_byFd;
    // Every live connection in accept order; Run walks it each turn for due connects and writes,
    // then erases the dead ones.
    std::vector<std::shared_ptr<Connection>> m_connections;
};

// Also turns off Nagle's algorithm, so small delayed chunks go out as soon as they are due rather
// than being coalesced.
void SetNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool Forwarder::Start(std::string* error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(m_options.port);
    // Only the first resolved address is used for the listener.
    if (::getaddrinfo(m_options.listen.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        *error = "cannot resolve " + m_options.listen;
        return false;
    }
    m_listener = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool bound = m_listener >= 0 && ::bind(m_listener, found->ai_addr, found->ai_addrlen) == 0 &&
                       ::listen(m_listener, 128) == 0;
    ::freeaddrinfo(found);
    if (!bound) {
        *error = "cannot listen on " + m_options.listen + ":" + service + ": " + std::strerror(errno);
        return false;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    // With --port 0 the kernel picks the port, so it is read back here for the log line and the
    // port file.
    const int port = address.ss_family == AF_INET6
                         ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);

    // SIGINT and SIGTERM are blocked and read through a signalfd, so they arrive as an epoll event
    // and Run can return 0 instead of being killed mid-write.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    m_signals = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);

    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = m_listener;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &e);
    e.data.fd = m_signals;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_signals, &e);

    // The round trip is shown as 2 × oneWayUs, so it is the requested value rounded down to half a
    // millisecond.
    std::cerr << "quivern-delay: " << m_options.listen << ":" << port << " -> " << m_options.targetHost << ":"
              << m_options.targetPort << ", " << (2 * m_options.oneWayUs) / 1000.0 << " ms round trip\n";
    if (!m_options.portFile.empty()) {
        // Written whole and renamed, so a script polling for the file never reads half of it.
        const std::string temporary = m_options.portFile + ".tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << "port=" << port << "\n";
        }
        std::error_code ec;
        // rename replaces the target in one step on the same filesystem, so readers see either no
        // file or the whole line.
        std::filesystem::rename(temporary, m_options.portFile, ec);
        if (ec) {
            *error = "cannot write " + m_options.portFile;
            return false;
        }
    }
    return true;
}

void Forwarder::Accept() {
    for (;;) {
        // Drains every pending connection each time the listener reports, since a burst may queue
        // several.
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        SetNonBlocking(fd);
        auto c = std::make_shared<Connection>();
        c->client = fd;
        // The target is not contacted now; Run connects once this time has passed, unless the
        // delay is zero.
        c->connectDueUs = NowUs() + 3 * m_options.oneWayUs;
        c->up.from = fd;
        c->down.to = fd;
        m_connections.push_back(c);
        m_byFd[fd] = c;
        // Starts watching the client for reads at once, so its bytes are held from arrival even
        // before the target exists.
        UpdateInterest(*c);
        // With no delay there is no reason to wait, so the target connection is made here.
        if (m_options.oneWayUs == 0) ConnectTarget(*c);
    }
}

void Forwarder::ConnectTarget(Connection& c) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int fd = -1;
    // Tries each resolved address in turn and keeps the first that connects.
    if (::getaddrinfo(m_options.targetHost.c_str(), m_options.targetPort.c_str(), &hints, &found) == 0) {
        for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
            // The socket is blocking during connect, so when the loop ends the connection is
            // either established or given up; it is made non-blocking only after that.
            fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        ::freeaddrinfo(found);
    }
    if (fd < 0) {
        // The target refused: so does the forwarder, as the server would have.
        c.dead = true;
        return;
    }
    SetNonBlocking(fd);
    c.server = fd;
    c.up.to = fd;
    c.down.from = fd;
    // Maps the server fd to the same shared Connection that the client fd already maps to.
    m_byFd[fd] = m_byFd[c.client];
    // Adds the server socket to epoll; bytes the client sent before now are already held and
    // become due on their own schedule.
    UpdateInterest(c);
}

void Forwarder::ReadInto(Connection& c, Direction& d) {
    // What is readable now is taken at once, up to the bound: the delay applies from arrival.
    const std::int64_t due = NowUs() + m_options.oneWayUs;
    // The bound is checked before each read, so heldBytes may end up past maxHeld by less than one
    // chunk.
    while (!d.readEnded && d.heldBytes < m_options.maxHeld) {
        Chunk chunk;
        chunk.bytes = TakeBuffer();
        const ssize_t n = ::recv(d.from, chunk.bytes.get(), kChunk, 0);
        // EINTR retries with the same buffer, which is still owned by the chunk.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            GiveBack(std::move(chunk.bytes));
            break;
        }
        // A return of 0 is the peer's end of stream, and any other error is treated the same:
        // reading this direction stops for good.
        if (n <= 0) {
            GiveBack(std::move(chunk.bytes));
            d.readEnded = true;
            break;
        }
        chunk.dueUs = due;
        chunk.end = static_cast<std::size_t>(n);
        d.heldBytes += chunk.end;
        d.held.push_back(std::move(chunk));
        // A short read means the socket was drained, so the loop skips the extra recv that would
        // only return EAGAIN.
        if (static_cast<std::size_t>(n) < kChunk) break;
    }
    (void)c;
}

void Forwarder::WriteDue(Connection& c, Direction& d, std::int64_t now) {
    // Nothing is sent while the target is still pending (to < 0), or after the half-close has been
    // forwarded.
    if (d.to < 0 || d.writeEnded) return;
    // Cleared up front; it is set again only if this pass hits EAGAIN, which is what makes
    // UpdateInterest ask for EPOLLOUT.
    d.blocked = false;
    while (!d.held.empty() && d.held.front().dueUs <= now) {
        Chunk& chunk = d.held.front();
        const ssize_t n =
            ::send(d.to, chunk.bytes.get() + chunk.begin, chunk.end - chunk.begin, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // The remaining bytes wait for EPOLLOUT; NextTimeoutMs ignores a blocked direction, so
        // there are no timed wake-ups until then.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            d.blocked = true;
            return;
        }
        // Any other send error, such as a reset peer, marks the whole connection for closing in
        // Run.
        if (n < 0) {
            c.dead = true;
            return;
        }
        chunk.begin += static_cast<std::size_t>(n);
        d.heldBytes -= static_cast<std::size_t>(n);
        if (chunk.begin == chunk.end) {
            GiveBack(std::move(chunk.bytes));
            d.held.pop_front();
        }
    }
    // Forwards the end of stream only after every held byte has gone out, so the far side sees EOF
    // at its delayed time too.
    if (d.held.empty() && d.readEnded) {
        ::shutdown(d.to, SHUT_WR);
        d.writeEnded = true;
    }
}

void Forwarder::UpdateInterest(Connection& c) {
    auto events = [&](int fd) {
        std::uint32_t e = 0;
        // A socket is read only while its direction is open and under the held bound; dropping
        // EPOLLIN is what pauses reading. Epoll is level-triggered, so pending data is reported
        // again once room frees up.
        if (c.up.from == fd && !c.up.readEnded && c.up.heldBytes < m_options.maxHeld) e |= EPOLLIN;
        if (c.down.from == fd && !c.down.readEnded && c.down.heldBytes < m_options.maxHeld) e |= EPOLLIN;
        // EPOLLOUT is asked for only while a write to this socket would block, so writable sockets
        // do not wake the loop for nothing.
        if ((c.up.to == fd && c.up.blocked) || (c.down.to == fd && c.down.blocked)) e |= EPOLLOUT;
        return e;
    };
    auto update = [&](int fd, bool& watched) {
        if (fd < 0) return;
        epoll_event e{};
        e.events = events(fd);
        e.data.fd = fd;
        if (e.events == 0) {
            // DEL only if it was added, since epoll_ctl fails for an fd that is not in the set.
            if (watched) ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
            watched = false;
        } else {
            ::epoll_ctl(m_epoll, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e);
            watched = true;
        }
    };
    update(c.client, c.clientWatched);
    update(c.server, c.serverWatched);
}

void Forwarder::Close(Connection& c) {
    // Both fds leave m_byFd, so late events for them in the same epoll batch are skipped in Run.
    for (const int fd : {c.client, c.server}) {
        if (fd < 0) continue;
        m_byFd.erase(fd);
        ::close(fd);  // also takes it out of the epoll set
    }
    // Marks the sockets gone, so WriteDue (to < 0) and NextTimeoutMs skip this connection until it
    // is erased.
    c.client = c.server = -1;
    for (Direction* d : {&c.up, &c.down}) {
        for (Chunk& chunk : d->held)
            GiveBack(std::move(chunk.bytes));
        d->held.clear();
    }
}

// Returns the epoll_wait timeout: -1 to wait indefinitely when nothing is due, otherwise
// milliseconds until the earliest pending connect or unblocked due chunk.
int Forwarder::NextTimeoutMs(std::int64_t now) const {
    std::int64_t next = -1;
    auto consider = [&](std::int64_t due) {
        if (next < 0 || due < next) next = due;
    };
    for (const auto& c : m_connections) {
        // A pending connect counts as a deadline, so the target connection is made on time even
        // when no bytes flow.
        if (c->server < 0) consider(c->connectDueUs);
        for (const Direction* d : {&c->up, &c->down}) {
            if (!d->held.empty() && !d->blocked && d->to >= 0) consider(d->held.front().dueUs);
        }
    }
    if (next < 0) return -1;
    // Rounded up: waking early would only mean another turn of the loop.
    return static_cast<int>(std::max<std::int64_t>(0, (next - now + 999) / 1000));
}

int Forwarder::Run() {
    std::vector<epoll_event> events(256);
    for (;;) {
        const int n =
            ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), NextTimeoutMs(NowUs()));
        // EINTR falls through with n < 0, so the loop below runs no events and due work is still
        // done.
        if (n < 0 && errno != EINTR) {
            std::perror("quivern-delay: epoll_wait");
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == m_listener) {
                Accept();
                continue;
            }
            // Any signal in the set (SIGINT or SIGTERM) ends the forwarder; open connections are
            // not drained.
            if (fd == m_signals) return 0;
            auto found = m_byFd.find(fd);
            if (found == m_byFd.end()) continue;
            Connection& c = *found->second;
            const std::uint32_t e = events[static_cast<std::size_t>(i)].events;
            // Hang-ups and errors go through ReadInto as well, where recv returns 0 or fails and
            // ends that direction.
            if (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                if (c.up.from == fd) ReadInto(c, c.up);
                if (c.down.from == fd) ReadInto(c, c.down);
            }
            if (e & EPOLLOUT) {
                // Only clears the flag; the write itself happens in the pass over all connections
                // below.
                if (c.up.to == fd) c.up.blocked = false;
                if (c.down.to == fd) c.down.blocked = false;
            }
        }
        const std::int64_t now = NowUs();
        // Every connection is visited each turn, not just those with events, because most work is
        // driven by due times, not readiness.
        for (auto& c : m_connections) {
            if (c->server < 0 && !c->dead && c->connectDueUs <= now) ConnectTarget(*c);
            if (!c->dead) {
                WriteDue(*c, c->up, now);
                WriteDue(*c, c->down, now);
            }
            const bool finished = c->up.writeEnded && c->down.writeEnded;
            // A client that left before the target was reached takes nothing more.
            const bool abandoned = c->server < 0 && c->up.readEnded;
            if (c->dead || finished || abandoned) {
                Close(*c);
                // Set again after Close so the erase below removes it even when it ended by
                // finishing or being abandoned.
                c->dead = true;
            } else {
                UpdateInterest(*c);
            }
        }
        m_connections.erase(
            std::remove_if(m_connections.begin(), m_connections.end(), [](const auto& c) { return c->dead; }),
            m_connections.end());
    }
}

// Accepts only text that strtoll consumes whole; empty text fails. An out-of-range value
// saturates, and every caller's range check then rejects it.
bool ParseNumber(std::string_view text, long long* value) {
    const std::string s(text);
    char* end = nullptr;
    *value = std::strtoll(s.c_str(), &end, 10);
    return !s.empty() && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool haveTarget = false;
    bool haveRtt = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // A flag with no value after it is reported as missing a value if it starts with "--",
        // otherwise as unknown.
        if (i + 1 >= argc) {
            std::cerr << "quivern-delay: " << (arg.rfind("--", 0) == 0 ? "" : "unknown option ") << arg
                      << (arg.rfind("--", 0) == 0 ? " needs a value" : "") << "\n"
                      << kUsage;
            return 2;
        }
        const std::string_view value = argv[++i];
        long long number = 0;
        bool ok = true;
        if (arg == "--to") {
            // The last colon splits host from port, so "[::1]:119" gives host "::1" once the
            // brackets are stripped below; colon > 0 rejects an empty host.
            const auto colon = value.rfind(':');
            ok = colon != std::string_view::npos && colon > 0 &&
                 ParseNumber(value.substr(colon + 1), &number) && number > 0 && number <= 65535;
            std::string_view host = value.substr(0, colon);
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            options.targetHost = host;
            options.targetPort = std::to_string(number);
            // A repeated flag overrides the earlier one, including whether a valid target was
            // given.
            haveTarget = ok;
        } else if (arg == "--rtt-ms") {
            ok = ParseNumber(value, &number) && number >= 0 && number <= 60000;
            // Half the round trip, in microseconds: N ms × 1000 / 2; the 60000 limit keeps this
            // small.
            options.oneWayUs = number * 500;
            haveRtt = ok;
        } else if (arg == "--listen") {
            options.listen = value;
        } else if (arg == "--port") {
            ok = ParseNumber(value, &number) && number >= 0 && number <= 65535;
            options.port = static_cast<int>(number);
        } else if (arg == "--port-file") {
            options.portFile = value;
        } else if (arg == "--max-held-mb") {
            ok = ParseNumber(value, &number) && number > 0 && number <= 65536;
            // MiB to bytes; the 65536 cap keeps the shift within a 64-bit size.
            options.maxHeld = static_cast<std::size_t>(number) << 20;
        } else {
            std::cerr << "quivern-delay: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
        if (!ok) {
            std::cerr << "quivern-delay: bad value for " << arg << "\n";
            return 2;
        }
    }
    // Both --to and --rtt-ms are required; exit code 2 marks a usage error and 1 a startup
    // failure.
    if (!haveTarget || !haveRtt) {
        std::cerr << kUsage;
        return 2;
    }
    Forwarder forwarder(std::move(options));
    std::string error;
    if (!forwarder.Start(&error)) {
        std::cerr << "quivern-delay: " << error << "\n";
        return 1;
    }
    return forwarder.Run();
}
