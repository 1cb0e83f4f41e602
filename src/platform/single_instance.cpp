/*
 * Decides which process is a user's first instance and carries NZB paths from later starts to it
 * over a Unix stream socket. Acquire takes a non-blocking flock on the lock file. Only the lock
 * holder calls StartListening, which replaces any old socket file, binds, narrows it to 0600 and
 * starts Run on its own thread. Run serves one connection at a time: Serve reads the
 * length-prefixed path under one deadline, checks it and answers 'A' or 'R', and Dispatch queues
 * accepted paths under m_targetLock until SetTargetWindow supplies a window. Stop wakes the thread
 * through a pipe, joins it, closes and removes everything and releases the lock last; HandOff is
 * the client side.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/paths.h"
#include "platform/text.h"

namespace quivern {
namespace {

using Clock = std::chrono::steady_clock;

// The one-byte answers; HandOff reads any byte other than kAccepted as a refusal.
constexpr char kAccepted = 'A';
constexpr char kRefused = 'R';

// Clamped to 0 once the deadline has passed, so poll never receives a negative, infinite timeout
// from it.
int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Resetting to -1 lets Stop run twice, explicitly and again from the destructor, without closing a
// number twice.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The memset leaves sun_path NUL-terminated, so the path must be at least one byte shorter than
// sun_path.
bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Reads exactly `size` bytes from a non-blocking socket before `deadline`. With `wakeFd`, a
// byte on it ends the wait early.
bool ReadExactly(int fd, char* out, std::size_t size, Clock::time_point deadline, int wakeFd = -1) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // A zero-length recv means the peer closed before the full count arrived.
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // Polls only when the socket would block; with wakeFd at -1 the count passed to poll is 1,
        // so fds[1] is ignored.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int left = MsLeft(deadline);
        if (left == 0) return false;
        const int r = ::poll(fds, wakeFd >= 0 ? 2 : 1, left);
        // A timeout (r == 0) or EINTR loops back to recv; that recv gets EAGAIN again, and the
        // left == 0 check then ends the read.
        if (r < 0 && errno != EINTR) return false;
        // The wake byte is not consumed, so Run's poll also sees it and returns.
        if (r > 0 && wakeFd >= 0 && (fds[1].revents & POLLIN) != 0) return false;
    }
    return true;
}

// MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error instead of SIGPIPE; any error
// other than EINTR fails, including EAGAIN on a non-blocking socket.
bool WriteAll(int fd, const char* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Accepts only an absolute directory owned by uid that this process may write and enter; stat
// follows a symlink, so a link to such a directory passes.
bool IsUsableRuntimeDir(const char* dir, uid_t uid) {
    if (dir == nullptr || dir[0] != '/') return false;
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
    return ::access(dir, W_OK | X_OK) == 0;
}

}  // namespace

std::optional<std::string> InstanceFolderFrom(const char* runtimeDir, uid_t uid,
                                              const std::string& fallbackRoot) {
    if (IsUsableRuntimeDir(runtimeDir, uid)) return StripTrailingSeparator(runtimeDir);
    // /tmp is shared, and anyone may have put something there first.
    const std::string folder = PrivateTempFolder(fallbackRoot, uid);
    if (EnsurePrivateFolder(folder, uid) != PrivateFolder::kReady) return std::nullopt;
    return folder;
}

std::optional<std::string> InstanceFolder() {
    return InstanceFolderFrom(std::getenv("XDG_RUNTIME_DIR"), ::geteuid(), "/tmp");
}

std::optional<InstanceLocation> InstanceLocationForCurrentProgram() {
    auto folder = InstanceFolder();
    std::string name = ProgramNameFromPath(CurrentProgramPath());
    // Both parts are needed, because they form the lock and socket paths.
    if (!folder || name.empty()) return std::nullopt;
    return InstanceLocation{std::move(*folder), std::move(name)};
}

std::string MakeAbsolutePath(std::string_view path, std::string_view currentFolder) {
    if (!path.empty() && path[0] == '/') return std::string(path);
    // Each leading "./" is dropped together with the slashes after it: ".//a.nzb" against
    // "/home/u" loses "./" and then "/", giving "/home/u/a.nzb".
    while (path.size() >= 2 && path.substr(0, 2) == "./") {
        path.remove_prefix(2);
        while (!path.empty() && path[0] == '/')
            path.remove_prefix(1);
    }
    std::string folder = StripTrailingSeparator(currentFolder);
    if (path.empty() || path == ".") return folder;
    // When the folder is "/", no second slash is added, so "a.nzb" gives "/a.nzb".
    return folder == "/" ? folder + std::string(path) : folder + "/" + std::string(path);
}

bool HasNzbExtension(std::string_view path) {
    const std::string_view name = FileNamePart(path);
    const auto dot = name.rfind('.');
    // Only the last dot counts, so "x.nzb.gz" fails.
    return dot != std::string_view::npos && EqualsIgnoreAsciiCase(name.substr(dot), ".nzb");
}

bool IsAcceptableHandOffPath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.size() > kMaxHandOffPathBytes) return false;
    // The path arrives as raw bytes; an embedded NUL would make c_str() name a shorter path than
    // the one checked.
    if (path.find('\0') != std::string::npos) return false;
    if (!HasNzbExtension(path)) return false;
    // stat only: a FIFO or a device is never opened here.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

CInstanceServer::CInstanceServer(InstanceLocation location, InstanceTimings timings)
    : m_location(std::move(location)), m_timings(timings) {}

CInstanceServer::~CInstanceServer() {
    Stop();
}

bool CInstanceServer::Acquire() {
    if (m_lockFd >= 0) return true;
    // O_NOFOLLOW refuses a symlink at the lock path, and that failure also means running alone.
    const int fd = ::open(m_location.LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;  // no usable lock: run alone
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Only EWOULDBLOCK means another process holds the lock; any other flock error runs alone,
        // as an unopenable file does.
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return !held;
    }
    m_lockFd = fd;
    return true;
}

bool CInstanceServer::StartListening() {
    // Requires the lock, so only the holder ever unlinks and rebinds the socket path; a second
    // call while listening is refused.
    if (m_lockFd < 0 || m_listenFd >= 0) return false;
    const std::string path = m_location.SocketPath();
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Whatever is there was left by an instance that no longer holds the lock.
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    // Set once the file exists so that Stop removes it; cleared again on the failure path below.
    m_socketCreated = true;
    // The folder is private already; the socket is narrowed before anyone can connect.
    int pipeFds[2];
    // A failure of chmod, listen or pipe2 undoes the bind: the socket is closed and its file
    // removed.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        m_socketCreated = false;
        return false;
    }
    m_listenFd = fd;
    m_wakeRead = pipeFds[0];
    m_wakeWrite = pipeFds[1];
    // The thread starts only after every descriptor it polls has been set.
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CInstanceServer::Run() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
        // Waits without a timeout; only the wake pipe or an error other than EINTR ends the loop.
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int conn = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) continue;
        // Connections are served in turn on this thread, so a slow client holds up the others for
        // at most receiveDeadlineMs, or less if Stop wakes the thread.
        Serve(conn);
        ::close(conn);
    }
}

void CInstanceServer::Serve(int fd) {
    // One deadline covers both header and body, so a client sending byte by byte cannot extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_timings.receiveDeadlineMs);
    unsigned char header[4];
    if (!ReadExactly(fd, reinterpret_cast<char*>(header), sizeof header, deadline, m_wakeRead)) return;
    // Big-endian length: the bytes 00 00 01 0A give 266.
    const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    char reply = kRefused;
    // A zero or over-long length is answered 'R' without reading the body.
    if (size > 0 && size <= kMaxHandOffPathBytes) {
        std::string path(size, '\0');
        // A short body or a wake gets no answer; the client's read then sees the close and reports
        // NoAnswer.
        if (!ReadExactly(fd, path.data(), size, deadline, m_wakeRead)) return;
        if (IsAcceptableHandOffPath(path)) {
            Dispatch(std::move(path));
            reply = kAccepted;
        }
    }
    WriteAll(fd, &reply, 1);
}

// Runs under m_targetLock, so each path is either queued before SetTargetWindow drains the queue
// or posted to the window that call set.
void CInstanceServer::Dispatch(std::string path) {
    std::lock_guard<std::mutex> guard(m_targetLock);
    if (m_target == 0) {
        m_pending.push_back(std::move(path));
        return;
    }
    PostLocked(std::move(path));
}

std::optional<std::string> TakeHandOffPath(const PostedMessage& msg) {
    if (msg.message != kInstanceHandOffMessage || msg.lParam == 0) return std::nullopt;
    // Takes ownership of the string PostLocked allocated and frees it after moving the value out,
    // so it must run once per message.
    std::unique_ptr<std::string> path(reinterpret_cast<std::string*>(msg.lParam));
    return std::move(*path);
}

void CInstanceServer::PostLocked(std::string path) {
    // On the heap so it outlives this call; after a successful post the receiver owns it,
    // otherwise it is freed here.
    auto* heapPath = new std::string(std::move(path));
    if (!PostMessageTo(m_target, kInstanceHandOffMessage, 0, reinterpret_cast<LParam>(heapPath))) {
        delete heapPath;
    }
}

void CInstanceServer::SetTargetWindow(WindowHandle window) {
    std::lock_guard<std::mutex> guard(m_targetLock);
    m_target = window;
    // A window of 0 only stops posting; later paths queue until a window is set again.
    if (window == 0) return;
    while (!m_pending.empty()) {
        std::string path = std::move(m_pending.front());
        m_pending.pop_front();
        PostLocked(std::move(path));
    }
}

void CInstanceServer::Stop() {
    if (m_thread.joinable()) {
        // The byte stays unread in the pipe, so both Run's poll and a ReadExactly in progress see
        // it.
        const char wake = 1;
        while (::write(m_wakeWrite, &wake, 1) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
    // Descriptors are closed after the join, so the thread never polls a closed or reused number.
    CloseFd(m_listenFd);
    CloseFd(m_wakeRead);
    CloseFd(m_wakeWrite);
    if (m_socketCreated) {
        ::unlink(m_location.SocketPath().c_str());
        m_socketCreated = false;
    }
    {
        std::lock_guard<std::mutex> guard(m_targetLock);
        m_pending.clear();
        m_target = 0;
    }
    // The lock is released last, after the socket file is removed, so this process cannot remove a
    // socket that a new lock holder has bound.
    CloseFd(m_lockFd);
}

HandOffResult HandOff(const InstanceLocation& location, std::string_view path,
                      const InstanceTimings& timings) {
    if (path.empty()) return HandOffResult::Refused;
    std::string absolute;
    if (path[0] == '/') {
        absolute = std::string(path);
    } else {
        char cwd[PATH_MAX];
        // An unreadable current folder, or one too long for PATH_MAX, refuses the path without
        // connecting.
        if (::getcwd(cwd, sizeof cwd) == nullptr) return HandOffResult::Refused;
        absolute = MakeAbsolutePath(path, cwd);
    }
    // The same limit Serve applies, checked before any connection is made.
    if (absolute.size() > kMaxHandOffPathBytes) return HandOffResult::Refused;

    sockaddr_un addr{};
    // A socket path too long for sun_path could never have been bound by a server.
    if (!FillAddress(location.SocketPath(), addr)) return HandOffResult::NotRunning;
    const auto giveUp = Clock::now() + std::chrono::milliseconds(timings.connectTotalMs);
    int fd = -1;
    for (;;) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return HandOffResult::NotRunning;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        const int err = errno;
        ::close(fd);
        fd = -1;
        // Missing or refusing: the first instance holds the lock but does not listen yet.
        const bool starting = err == ENOENT || err == ECONNREFUSED || err == EAGAIN || err == EINTR;
        if (!starting || Clock::now() >= giveUp) return HandOffResult::NotRunning;
        // Sleeps through poll without descriptors for the retry interval, cut to the time left;
        // with 50 and 5000 ms that allows about 100 attempts.
        const int wait = std::min(timings.connectRetryMs, MsLeft(giveUp));
        ::poll(nullptr, 0, wait > 0 ? wait : 0);
    }

    // The header Serve decodes: a 266-byte path is sent as 00 00 01 0A.
    std::string message(4, '\0');
    const auto size = static_cast<std::uint32_t>(absolute.size());
    message[0] = static_cast<char>(size >> 24);
    message[1] = static_cast<char>(size >> 16);
    message[2] = static_cast<char>(size >> 8);
    message[3] = static_cast<char>(size);
    message += absolute;
    HandOffResult result = HandOffResult::NoAnswer;
    if (WriteAll(fd, message.data(), message.size())) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        char reply = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timings.replyDeadlineMs);
        if (ReadExactly(fd, &reply, 1, deadline)) {
            result = reply == kAccepted ? HandOffResult::Accepted : HandOffResult::Refused;
        }
    }
    ::close(fd);
    return result;
}

}  // namespace quivern
