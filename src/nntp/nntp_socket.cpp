#include "nntp/nntp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "nntp/rate_limit.h"
#include "nntp/tls_locks.h"
#include "nntp/watchdog.h"

namespace quivern {
namespace {

// Free space a read gets at least: a TLS record, or a good share of a socket's receive queue.
constexpr std::size_t kMinRead = 256 * 1024;

// First occurrence of `needle` in text[from, length), or npos.
std::size_t Find(const char* text, std::size_t length, std::size_t from, std::string_view needle) {
    if (from >= length) return std::string_view::npos;
    const void* hit = memmem(text + from, length - from, needle.data(), needle.size());
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text);
}

// First "\r\n.\r\n" that starts in text[from, to - 5], or npos. Looks for a line feed followed by a
// dot (rare in article data) sixteen bytes at a time, then checks the bytes around it.
std::size_t FindDotLine(const char* text, std::size_t from, std::size_t to) {
    constexpr std::size_t npos = std::string_view::npos;
    if (to < from + 5) return npos;
    auto at = [&](std::size_t lf) {
        return lf >= from + 1 && lf + 3 < to && text[lf - 1] == '\r' && text[lf + 2] == '\r' &&
               text[lf + 3] == '\n';
    };
    std::size_t lf = from + 1;
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i dot = _mm_set1_epi8('.');
    for (; lf + 17 <= to; lf += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + lf));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + lf + 1));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, newline), _mm_cmpeq_epi8(b, dot))));
        while (mask != 0) {
            const std::size_t hit = lf + static_cast<std::size_t>(__builtin_ctz(mask));
            if (at(hit)) return hit - 1;
            mask &= mask - 1;
        }
    }
#endif
    for (; lf + 3 < to; ++lf) {
        if (text[lf] == '\n' && text[lf + 1] == '.' && at(lf)) return lf - 1;
    }
    return npos;
}

std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CNntpSocket::CNntpSocket(CNntpCallback* owner) : m_owner(owner) {}

CNntpSocket::~CNntpSocket() {
    Close();
    std::free(m_buffer);
}

void CNntpSocket::MapErrno(int error) {
    MapSystemError(error, m_error, m_retryable);
}

bool CNntpSocket::EnsureBuffer(std::size_t needed) {
    if (needed <= m_capacity) return true;
    // Grown ahead, but not far past what the largest reply can need.
    constexpr std::size_t kLargest = kMaxMultiLineReply + 2 * kMinRead + 2;
    const std::size_t grown = std::max(needed, std::min(needed * 4, kLargest));
    char* buffer = static_cast<char*>(std::realloc(m_buffer, grown));
    if (buffer == nullptr) return false;
    m_buffer = buffer;
    m_capacity = grown;
    return true;
}

int CNntpSocket::WaitFor(short events) {
    pollfd p{m_socket, events, 0};
    for (;;) {
        int wait = m_waitMs;
        m_waitCutByDeadline = false;
        if (m_receiveStartMs != 0) {
            const std::int64_t deadline =
                m_receiveStartMs + m_waitMs + static_cast<std::int64_t>(m_length * 1000 / kMinBytesPerSecond);
            const std::int64_t left = deadline - NowMs();
            if (left <= 0) {
                m_waitCutByDeadline = true;
                return 0;
            }
            if (left < wait) {
                wait = static_cast<int>(left);
                m_waitCutByDeadline = true;
            }
        }
        const int n = ::poll(&p, 1, wait);
        if (n > 0) {
            // A socket that has been shut down or reset reports itself ready; the read or write
            // that follows tells what happened.
            return 1;
        }
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

bool CNntpSocket::Open() {
    if (m_socket >= 0) {
        m_error = kNntpAlreadyOpen;
        return false;
    }
    m_connected = false;
    m_aborted = false;
    m_sessionReady = false;
    m_error = 0;
    m_retryable = false;
    m_inStep = true;
    m_early.clear();
    {
        std::lock_guard<CCriticalSection> guard(CertificateLock());
        m_cipher.clear();
        m_issuer.clear();
        m_subject.clear();
    }

    const std::size_t count = m_owner ? m_owner->GetServerCount() : 0;
    if (count == 0) {
        m_error = kNntpNoServer;
        return false;
    }
    if (m_serverIndex >= count) m_serverIndex = 0;
    if (!m_owner->GetServer(m_serverIndex, m_entry)) {
        m_error = kNntpServerUnreadable;
        return false;
    }
    if (!m_entry.IsValid()) {
        m_error = kNntpServerInvalid;
        return false;
    }
    if (m_entry.UseTls() && !CreateTlsContext()) return false;
    if (!ConnectTcp()) return false;
    if (m_entry.ProxyKind() != ProxyNone && !NegotiateProxy()) return false;
    if (m_entry.UseTls()) {
        m_early.clear();  // nothing may precede the server's TLS records
        if (!TlsHandshake()) return false;
        // From here on a TLS read that finds no whole record says so instead of waiting in the
        // socket: the receive loop waits, within its limits.
        ::fcntl(m_socket, F_SETFL, ::fcntl(m_socket, F_GETFL) | O_NONBLOCK);
    }
    if (!Greeting()) return false;
    m_sessionReady = ModeReaderAndLogin();
    return m_sessionReady;
}

bool CNntpSocket::ConnectTcp() {
    const CSmartAddr* list =
        m_entry.ProxyKind() != ProxyNone ? m_entry.ProxyAddress() : m_entry.ServerAddress();
    for (const addrinfo* a = list ? list->List() : nullptr; a != nullptr; a = a->ai_next) {
        socklen_t size = 0;
        if (a->ai_family == AF_INET) {
            size = sizeof(sockaddr_in);
        } else if (a->ai_family == AF_INET6) {
            size = sizeof(sockaddr_in6);
        } else {
            m_error = kNntpNothingReceived;
            continue;
        }
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            MapErrno(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, size) != 0) {
            MapErrno(errno);
            ::close(fd);
            // Not the news server but the proxy in front of it failed.
            if (m_entry.ProxyKind() != ProxyNone && m_error == kNntpNetRetryable)
                m_error = kNntpProxyUnreachable;
            continue;
        }
        // Commands are small and answered one at a time; do not let Nagle hold them back.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        m_socket = fd;
        m_connected = true;
        // A successful connect is system error 0: the failure of an earlier address is overwritten.
        m_error = 0;
        return true;
    }
    if (m_error == 0) m_error = kNntpNothingReceived;
    return false;
}

const char* CNntpSocket::Receive(ReadMode mode, INntpReceiveObserver* job, std::size_t* length) {
    return ReceiveImpl(mode, job, length, nullptr);
}

void CNntpSocket::RestoreAfterReply() {
    if (m_covered != std::string_view::npos) {
        m_buffer[m_covered] = m_coveredByte;
        m_covered = std::string_view::npos;
    }
}

bool CNntpSocket::MakeRoom(std::size_t keep, std::size_t room, std::size_t* moved) {
    *moved = 0;
    // One byte more for the NUL after a reply.
    if (m_capacity - m_filled > room) return true;
    if (keep > 0) {
        // The replies already returned are dropped; what follows them moves to the front. Most
        // of the time that is a part of one reply, so this stays a small share of the bytes.
        std::memmove(m_buffer, m_buffer + keep, m_filled - keep);
        m_filled -= keep;
        m_next -= std::min(m_next, keep);
        *moved = keep;
        if (m_capacity - m_filled > room) return true;
    }
    return EnsureBuffer(m_filled + room + 1);
}

CNntpSocket::ReadOutcome CNntpSocket::ReadTransport(std::size_t* count, std::size_t most) {
    // Never the last byte: it stays free for the NUL after a reply.
    const std::size_t room = std::min(m_capacity - m_filled - 1, most);
    char* into = m_buffer + m_filled;
    if (m_tls != nullptr) {
        ERR_clear_error();
        const int got = SSL_read(m_tls, into, static_cast<int>(std::min<std::size_t>(room, INT_MAX)));
        if (got > 0) {
            *count = static_cast<std::size_t>(got);
            return ReadOutcome::Data;
        }
        if (got == 0) return ReadOutcome::Closed;
        const int code = SSL_get_error(m_tls, got);
        if (code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_READ) return ReadOutcome::WaitRead;
        if (code == SSL_ERROR_WANT_WRITE) return ReadOutcome::WaitWrite;
        if (code == SSL_ERROR_ZERO_RETURN) return ReadOutcome::Closed;
        m_error = kNntpTls;
        m_retryable = false;
        return ReadOutcome::Failed;
    }
    for (;;) {
        const ssize_t got = ::recv(m_socket, into, room, MSG_DONTWAIT);
        if (got > 0) {
            *count = static_cast<std::size_t>(got);
            return ReadOutcome::Data;
        }
        if (got == 0) return ReadOutcome::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::WaitRead;
        if (errno == ECONNRESET) {
            // The server ended the connection; that it did so with a reset changes nothing.
            return ReadOutcome::Closed;
        }
        MapErrno(errno);
        return ReadOutcome::Failed;
    }
}

std::size_t CNntpSocket::FindReplyEnd(ReadMode& mode, std::size_t start, FrameScan& scan,
                                      int multiLineStatus) const {
    constexpr std::size_t npos = std::string_view::npos;
    if (mode == ReadRaw) return npos;
    if (mode == ReadMultiLine && scan.statusEnd == npos) {
        const std::size_t from = std::max(start, scan.from > 0 ? scan.from - 1 : 0);
        const std::size_t crlf = Find(m_buffer, m_filled, from, "\r\n");
        if (crlf == npos) {
            scan.from = m_filled;
            return npos;
        }
        const int status = ReplyStatus(m_buffer + start, crlf + 2 - start);
        const bool multiLine = multiLineStatus != 0 ? status == multiLineStatus : status < 400;
        if (!multiLine) {
            mode = ReadLine;
            return crlf + 2;
        }
        // The status line's own CRLF begins the terminator of a reply without text.
        scan.statusEnd = crlf;
        scan.from = crlf;
    }
    if (mode == ReadLine) {
        const std::size_t from = std::max(start, scan.from > 0 ? scan.from - 1 : 0);
        const std::size_t crlf = Find(m_buffer, m_filled, from, "\r\n");
        scan.from = m_filled;
        return crlf == npos ? npos : crlf + 2;
    }
    // A data line that is a lone "." is sent stuffed (".."), so the first CRLF "." CRLF after
    // the status line ends the reply. A terminator split between two reads is found by going
    // back four bytes.
    const std::size_t from = std::max(scan.statusEnd, scan.from >= 4 ? scan.from - 4 : 0);
    const std::size_t at = FindDotLine(m_buffer, from, m_filled);
    scan.from = m_filled;
    return at == npos ? npos : at + 5;
}

const char* CNntpSocket::ReceiveImpl(ReadMode mode, INntpReceiveObserver* job, std::size_t* length,
                                     const RawComplete& complete, int multiLineStatus) {
    constexpr std::size_t npos = std::string_view::npos;
    struct Timing {
        std::int64_t& start;
        ~Timing() { start = 0; }
    } timing{m_receiveStartMs};
    m_receiveStartMs = NowMs();
    m_peerClosed = false;
    if (length != nullptr) *length = 0;
    m_length = 0;
    RestoreAfterReply();
    if (m_next == m_filled) m_next = m_filled = 0;
    if (!EnsureBuffer(kMinRead + 1)) {
        m_error = kNntpOutOfMemory;
        return nullptr;
    }
    if (!m_early.empty()) {
        // Bytes the proxy's last reply carried: the beginning of what follows it.
        std::size_t moved = 0;
        if (!MakeRoom(m_next, m_early.size(), &moved)) {
            m_error = kNntpOutOfMemory;
            return nullptr;
        }
        std::memcpy(m_buffer + m_filled, m_early.data(), m_early.size());
        m_filled += m_early.size();
        m_early.clear();
    }
    std::size_t start = m_next;
    // What the reply may hold in the current mode (a multi-line reply that turns out to be a
    // single status line is read as one line).
    auto cap = [&] {
        return mode == ReadLine ? kMaxLineReply : mode == ReadMultiLine ? kMaxMultiLineReply : kMaxRawReply;
    };
    FrameScan scan;
    scan.from = start;
    std::size_t reported = start;  // progress told for the reply's bytes up to here
    std::size_t end = npos;
    if (m_filled > start) m_replyFirstUs = m_lastReadUs;
    const int fd = m_socket;
    if (fd >= 0) CStalledReadWatchdog::NoteActivity(fd);

    bool failed = false;
    bool timedOut = false;
    for (;;) {
        end = FindReplyEnd(mode, start, scan, multiLineStatus);
        if (mode == ReadRaw && complete && m_filled > start &&
            complete(std::string_view(m_buffer + start, m_filled - start))) {
            end = m_filled;
        }
        const std::size_t known = end != npos ? end : m_filled;
        if (known > reported && job != nullptr && !job->IsAvailabilityCheck())
            job->OnReceived(known - reported);
        reported = std::max(reported, known);
        m_length = known - start;
        if (end != npos) break;
        if (m_length > cap()) {
            m_error = kNntpReplyTooLong;
            m_retryable = false;
            failed = true;
            break;
        }
        if (fd < 0) {
            MapErrno(ENOTCONN);
            failed = true;
            break;
        }
        std::size_t moved = 0;
        if (!MakeRoom(start, kMinRead, &moved)) {
            m_error = kNntpOutOfMemory;
            failed = true;
            break;
        }
        start -= moved;
        reported -= moved;
        scan.from -= moved;
        if (scan.statusEnd != npos) scan.statusEnd -= moved;

        // Under a speed limit data is read in small steps, so that the channels take turns. Every
        // read counts but a check's: a reply read for no job (a newsgroup's, on a connection with
        // requests sent ahead) may bring the articles' data behind it.
        const bool article = job == nullptr || !job->IsAvailabilityCheck();
        std::size_t count = 0;
        const ReadOutcome outcome = ReadTransport(
            &count, article ? CRateLimiter::Global().ReadSize() : std::numeric_limits<std::size_t>::max());
        if (outcome == ReadOutcome::Data) {
            // The deadline counts from the reply's first byte: a server that takes most of a
            // wait to begin its answer still gets a full wait of silence after it.
            m_lastReadUs = NowUs();
            if (m_filled == start) {
                m_receiveStartMs = NowMs();
                m_replyFirstUs = m_lastReadUs;
            }
            m_filled += count;
            m_bytesReceived.fetch_add(count, std::memory_order_relaxed);
            CStalledReadWatchdog::NoteActivity(fd);
            // The data counts against the speed limit; the time spent waiting for it does not
            // count against the reply's deadline.
            if (article) m_receiveStartMs += CRateLimiter::Global().Charge(count).count();
            continue;
        }
        if (outcome == ReadOutcome::Closed) {
            m_peerClosed = true;
            break;
        }
        if (outcome == ReadOutcome::Failed) {
            failed = true;
            break;
        }
        const int ready = WaitFor(outcome == ReadOutcome::WaitWrite ? POLLOUT : POLLIN);
        if (ready == 0) {
            timedOut = true;
            break;
        }
        if (ready < 0) {
            MapErrno(errno);
            failed = true;
            break;
        }
    }

    const bool closedByWatchdog = fd >= 0 && CStalledReadWatchdog::ForgetSocket(fd);
    if (closedByWatchdog) {
        // The read made no progress for too long; report it as the time-out it is.
        m_inStep = false;
        MapErrno(ETIMEDOUT);
        return nullptr;
    }
    // A raw receive ends by silence; a line or multi-line reply that times out leaves the
    // dialogue out of step, and so does one the server cut off.
    const bool framed = mode != ReadRaw;
    if (failed || (framed && end == npos)) m_inStep = false;
    // Whatever did not make a whole reply is taken with this receive.
    if (end == npos) end = m_filled;
    m_next = end;
    if (failed) return nullptr;
    if (timedOut && framed && end > start && m_waitCutByDeadline) {
        // Bytes kept coming, each in time, but too few for the time the reply took. (A whole
        // wait of silence is told apart even when this thread ran late and the deadline passed
        // meanwhile.)
        MapErrno(ETIMEDOUT);
        return nullptr;
    }
    if (end == start) {
        m_error = kNntpNothingReceived;
        return nullptr;
    }
    // The reply is NUL-terminated in place; the byte this covers is put back before the next
    // receive reads on.
    m_covered = end;
    m_coveredByte = m_buffer[end];
    m_buffer[end] = '\0';
    if (job != nullptr && job->IsAvailabilityCheck()) job->OnReceived(job->ArticleBytes());
    m_length = end - start;
    if (length != nullptr) *length = m_length;
    return m_buffer + start;
}

bool CNntpSocket::Send(const char* bytes, std::ptrdiff_t length) {
    if (m_socket < 0) {
        MapErrno(ENOTCONN);
        return false;
    }
    std::size_t left = length < 0 ? std::strlen(bytes) : static_cast<std::size_t>(length);
    if (m_tls != nullptr) {
        while (left > 0) {
            const int ready = WaitFor(POLLOUT);
            if (ready == 0) return false;
            if (ready < 0) {
                MapErrno(errno);
                return false;
            }
            for (;;) {
                ERR_clear_error();
                const int sent = SSL_write(m_tls, bytes, static_cast<int>(left));
                if (sent > 0) {
                    bytes += sent;
                    left -= static_cast<std::size_t>(sent);
                    break;
                }
                if (sent == 0) return false;
                const int code = SSL_get_error(m_tls, sent);
                if (code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                    const int again = WaitFor(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
                    if (again == 0) return false;
                    if (again < 0) {
                        MapErrno(errno);
                        return false;
                    }
                    continue;
                }
                m_error = kNntpTls;
                m_retryable = false;
                return false;
            }
        }
        return true;
    }
    while (left > 0) {
        const int ready = WaitFor(POLLOUT);
        if (ready == 0) {
            m_error = kNntpSendTimeout;
            return false;
        }
        if (ready < 0) {
            MapErrno(errno);
            return false;
        }
        const ssize_t sent = ::send(m_socket, bytes, left, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            MapErrno(errno);
            return false;
        }
        bytes += sent;
        left -= static_cast<std::size_t>(sent);
    }
    return true;
}

void CNntpSocket::Abort() {
    m_aborted = true;
    if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
}

void CNntpSocket::Close() {
    // The QUIT exchange must not overwrite the reason of a failure the caller is about to read.
    const std::int32_t error = m_error;
    const bool retryable = m_retryable;
    m_sessionReady = false;
    if (m_connected) {
        // With requests outstanding the answer to QUIT would come after theirs: not waited for.
        if (m_inStep && m_requests.empty() && Send("QUIT\r\n", -1)) {
            std::size_t ignored = 0;
            ReceiveImpl(ReadRaw, nullptr, &ignored,
                        [](std::string_view reply) { return reply.find("\r\n") != std::string_view::npos; });
        }
        if (m_tls != nullptr) {
            TlsShutdown();
        } else if (m_socket >= 0) {
            ::shutdown(m_socket, SHUT_WR);
        }
        m_connected = false;
    }
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    TlsFree();
    m_early.clear();
    m_requests.clear();
    m_outgoing.clear();
    m_previousReplyEndUs = 0;
    m_paceBytes = 0;
    m_paceUs = 0;
    RestoreAfterReply();
    m_next = m_filled = 0;
    m_error = error;
    m_retryable = retryable;
}

}  // namespace quivern
