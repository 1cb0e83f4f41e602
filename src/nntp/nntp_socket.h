#pragma once
// One NNTP connection: blocking TCP, optionally through a SOCKS4/SOCKS5 proxy and secured with
// TLS, with the NNTP dialogue on top (greeting, MODE READER, AUTHINFO, GROUP, STAT, ARTICLE,
// QUIT). Every wait on the socket is bounded (30 seconds unless a test shortens it).
//
// Threads: a connection is used by one thread at a time (its channel worker or the channel
// probe). The network monitor reads BytesReceived() and the TLS texts from another thread; the
// TLS texts and the certificate error tally live under the certificate lock.

#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "nntp/nntp_callback.h"
#include "nntp/nntp_errors.h"
#include "nntp/server_entry.h"
#include "platform/refcounted.h"

namespace quivern {

// What a receive reports to the article job it serves. The engine's job class implements it.
class INntpReceiveObserver {
public:
    // A download job is told every received chunk; an availability check is told the article's
    // size from the NZB once the reply is complete.
    virtual void OnReceived(std::size_t bytes) = 0;
    virtual bool IsAvailabilityCheck() const = 0;
    virtual std::uint32_t ArticleBytes() const = 0;

protected:
    ~INntpReceiveObserver() = default;
};

// The TLS details of a connection as the network monitor shows them.
struct TTlsTexts {
    std::string cipher;
    std::string issuer;
    std::string subject;
};

class CNntpSocket final : public CEasyRCBase {
public:
    enum ReadMode : int { ReadRaw = 0, ReadLine = 1, ReadMultiLine = 2 };
    static constexpr int kDefaultWaitMs = 30000;
    // The most a reply may hold before the receive fails with kNntpReplyTooLong: a status line
    // (ReadLine), a multi-line reply such as an article (ReadMultiLine), anything else (ReadRaw).
    static constexpr std::size_t kMaxLineReply = 1024;
    static constexpr std::size_t kMaxMultiLineReply = std::size_t{64} << 20;
    static constexpr std::size_t kMaxRawReply = std::size_t{64} << 10;
    // Besides every single wait, a whole receive has a deadline: from its first byte, the wait
    // limit plus the time its bytes so far take at this rate. A server that drips keeps no
    // receive alive for long.
    static constexpr std::size_t kMinBytesPerSecond = 1024;

    explicit CNntpSocket(CNntpCallback* owner);
    ~CNntpSocket() override;

    // Connect, proxy negotiation, TLS, greeting and login. On failure m_error (and possibly
    // m_retryable) say why; the connection may be left open, so Close() before the next Open().
    bool Open();
    // Sends QUIT when connected, waits for the server's reply and tears the transport down. A
    // connection whose last receive timed out or was cut off gets no QUIT: it would only wait
    // again.
    void Close();
    // Called from another thread to end a wait of the thread using the connection (its read or
    // write fails at once). The caller makes sure the connection is not closed meanwhile.
    void Abort();
    // Whether Abort ended the connection (what failed on it then says nothing about the server).
    bool Aborted() const { return m_aborted.load(); }

    // Receives a reply into the I/O buffer. Null on failure; otherwise the reply, NUL-terminated,
    // with its length in *length (valid until the next operation of this connection). A line or
    // multi-line reply ends at its own end; bytes the server sent after it (the replies to
    // requests sent ahead) stay buffered for the next receive.
    const char* Receive(ReadMode mode, INntpReceiveObserver* job, std::size_t* length);
    // length -1: the bytes run up to a terminating NUL.
    bool Send(const char* bytes, std::ptrdiff_t length);

    // Session operations, one command at a time (StatArticle and FetchArticle select the group
    // first, with its answer read): every request sent ahead must have been answered before.
    bool SelectGroup(std::string_view group);
    bool StatArticle(std::string_view group, std::string_view messageId, INntpReceiveObserver* job);
    // On success *article is the text the decoder takes: from the CRLF that ends the status line
    // to the CRLF before the terminating dot line (dot-stuffing kept), NUL-terminated, pointing
    // into the I/O buffer.
    bool FetchArticle(std::string_view group, std::string_view messageId, INntpReceiveObserver* job,
                      std::string_view* article);

    // Requests sent ahead ("pipelining"): each asks for an article (or, with `check`, whether it
    // is there) in `group`, which is selected with a GROUP sent ahead of it when it is not the
    // group selected last. Requests are gathered and go out together before the next receive (or
    // at FlushRequests); their replies are taken in the same order with ReceiveReply. False when
    // the request could not be sent (m_error says why; a message-id or group that would split
    // the command line is refused before anything is sent).
    bool RequestArticle(std::string_view group, std::string_view messageId, bool check);
    bool FlushRequests();
    // The reply to the oldest request outstanding, as FetchArticle (article requests; *article
    // may be null) or StatArticle (checks) give it. A reply that does not belong to its request
    // (another message-id, or a status no such request is answered with) fails with
    // kNntpOutOfStep and leaves the connection out of step.
    bool ReceiveReply(INntpReceiveObserver* job, std::string_view* article);
    // Requests sent (or gathered) whose replies have not been taken.
    std::size_t Outstanding() const { return m_requests.size(); }
    // How many requests to keep outstanding for articles of about `articleBytes` bytes, so that
    // the server always has the next one when it finishes a reply: the round trip measured at
    // login, over the time an article takes to arrive once it comes (at least 2, at most
    // kMaxPipelineDepth); before the pace is known, as if the link were fast when the server is
    // at least kDistantRttUs away.
    static constexpr std::size_t kMaxPipelineDepth = 16;
    static constexpr std::uint64_t kDistantRttUs = 10000;
    std::size_t PipelineDepth(std::uint64_t articleBytes) const;
    // Whether the dialogue is still in step: false after a reply timed out, was cut off or did
    // not belong to its request.
    bool InStep() const { return m_inStep; }
    // The last failed receive ended because the peer closed the connection (or reset it).
    bool PeerClosed() const { return m_peerClosed; }
    // Bytes of the reply the last receive took (or had got when it failed).
    std::size_t ReceivedOfLastReply() const { return m_length; }
    // The round trip of the fastest command of the login (microseconds; 0 before one was sent).
    std::uint64_t RoundTripUs() const { return m_rttUs; }

    std::int32_t Error() const { return m_error; }
    bool Retryable() const { return m_retryable; }
    bool Connected() const { return m_connected; }
    bool SessionReady() const { return m_sessionReady; }
    std::size_t ServerIndex() const { return m_serverIndex; }
    void SetServerIndex(std::size_t index) { m_serverIndex = index; }
    const std::string& Group() const { return m_group; }
    std::int64_t GroupLow() const { return m_groupLow; }
    std::int64_t GroupHigh() const { return m_groupHigh; }
    const CServerEntry& Entry() const { return m_entry; }

    // Taken by the network monitor: returns the count and restarts it at 0.
    std::uint64_t TakeBytesReceived() { return m_bytesReceived.exchange(0); }
    // A copy taken under the certificate lock.
    TTlsTexts TlsTexts() const;

    // Shortens every socket wait (tests only).
    void SetWaitTimeoutForTest(int milliseconds) { m_waitMs = milliseconds; }

    // The process-wide certificate error tally (verification error code to occurrences).
    static std::map<int, int> CertificateErrorTally();
    static void ClearCertificateErrorTally();

private:
    // Decides, for raw receives of a known protocol length (the SOCKS replies), when the reply
    // is complete; it sees everything received so far.
    using RawComplete = std::function<bool(std::string_view)>;

    // `multiLineStatus` (ReadMultiLine): the one status whose reply runs to a dot line; 0: every
    // status below 400.
    const char* ReceiveImpl(ReadMode mode, INntpReceiveObserver* job, std::size_t* length,
                            const RawComplete& complete, int multiLineStatus = 0);
    // Where the reply starting at `start` ends in the bytes buffered so far (just past its last
    // byte), or npos; `scan` keeps the search's state between calls.
    struct FrameScan {
        std::size_t from = 0;                            // where the search resumes
        std::size_t statusEnd = std::string_view::npos;  // the status line's CRLF (multi-line)
    };
    std::size_t FindReplyEnd(ReadMode& mode, std::size_t start, FrameScan& scan, int multiLineStatus) const;
    // One read of the transport (TLS or plain) into the free space after the buffered bytes.
    enum class ReadOutcome { Data, Closed, WaitRead, WaitWrite, Failed };
    ReadOutcome ReadTransport(std::size_t* count, std::size_t most);
    // Makes room for `needed` bytes, growing to four times that (content kept).
    bool EnsureBuffer(std::size_t needed);
    // Room for at least `room` more bytes after the buffered ones: the bytes before `keep` (replies
    // already returned) are dropped first. Positions from `keep` on move down by the returned
    // amount. False when memory runs out.
    bool MakeRoom(std::size_t keep, std::size_t room, std::size_t* moved);
    // Puts back the byte the last reply's terminating NUL covered.
    void RestoreAfterReply();
    // poll() for `events` within the wait limit, and within the receive's deadline while one
    // runs: 1 ready, 0 time-out, -1 error (errno set).
    int WaitFor(short events);
    void MapErrno(int error);
    bool SendAll(std::string_view bytes) {
        return Send(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size()));
    }
    // Sends one command line ("...\r\n"). A CR, LF or NUL before its end would split it and let
    // the rest be read as another command: such a line is not sent (kNntpUnsafeCommand).
    bool SendCommand(std::string_view line);
    static bool IsOneCommandLine(std::string_view line);
    // Sends one command and reads one line; the status of the reply, or -1 when the send or
    // the receive failed (m_error already set).
    int Command(std::string_view line);
    bool MapStatus(int status);
    // A refused AUTHINFO: the status mapped, a wrong user name or password told as such.
    bool LoginRefused(int status);
    // Reads the answer to a GROUP and keeps its low and high numbers.
    bool ReceiveGroupReply();
    // A reply that did not come at all (kNntpNothingReceived) is told as what happened: the
    // server closed the connection, or it stayed silent.
    void NameMissingReply();

    bool ConnectTcp();
    bool NegotiateProxy();
    bool NegotiateSocks4();
    bool NegotiateSocks5();
    bool CreateTlsContext();
    bool TlsHandshake();
    void TlsShutdown();
    void TlsFree();
    bool Greeting();
    bool ModeReaderAndLogin();
    // The message-id in angle brackets, built in m_work.
    bool BracketMessageId(std::string_view messageId);
    friend int VerifyCallback(int preverified, X509_STORE_CTX* context);

    RcPtr<CNntpCallback> m_owner;
    CServerEntry m_entry;
    std::size_t m_serverIndex = 0;
    int m_socket = -1;
    SSL_CTX* m_tlsContext = nullptr;
    SSL* m_tls = nullptr;

    std::int32_t m_error = 0;
    bool m_retryable = false;
    bool m_connected = false;
    bool m_sessionReady = false;

    std::string m_group;
    std::int64_t m_groupLow = 0;
    std::int64_t m_groupHigh = 0;

    // The I/O buffer: [0, m_filled) received, of which [m_next, m_filled) is not yet part of a
    // reply returned. The byte after the reply returned last was replaced by a NUL; it is kept in
    // m_coveredByte until the next receive puts it back.
    char* m_buffer = nullptr;
    std::size_t m_capacity = 0;
    std::size_t m_filled = 0;
    std::size_t m_next = 0;
    std::size_t m_covered = std::string_view::npos;
    char m_coveredByte = 0;
    std::size_t m_length = 0;  // bytes of the reply being received so far
    // Requests sent ahead, oldest first: a GROUP (with the group's name), or an ARTICLE or STAT
    // (with the bracketed message-id); one sent after a GROUP that failed fails with its code.
    enum class RequestKind { Group, Article, Check };
    struct Request {
        std::string messageId;
        RequestKind kind = RequestKind::Article;
        std::int32_t groupError = 0;
    };
    std::deque<Request> m_requests;
    std::string m_outgoing;  // requests gathered and not yet sent
    // Timing for the pipeline depth: the fastest login command's round trip, and per byte the
    // time an article took from its first byte to its last (moving average; 0: not measured).
    std::uint64_t m_rttUs = 0;
    double m_usPerByte = 0;
    std::int64_t m_lastReadUs = 0;    // when the last read that brought bytes returned
    std::int64_t m_replyFirstUs = 0;  // when the first byte of the reply being received came
    // When the last article reply ended, if another request was under way then (else 0).
    std::int64_t m_previousReplyEndUs = 0;
    // Replies too short to time alone are timed together until they make up kPaceSampleBytes.
    static constexpr std::size_t kPaceSampleBytes = 64 * 1024;
    std::size_t m_paceBytes = 0;
    std::int64_t m_paceUs = 0;
    std::string m_work;
    std::string m_early;  // bytes after the proxy's final reply: the start of the greeting

    std::atomic<std::uint64_t> m_bytesReceived{0};
    std::atomic<bool> m_aborted{false};
    std::string m_cipher, m_issuer, m_subject;  // under the certificate lock
    // The server certificate's names as seen during verification, for a handshake that fails
    // before the certificate becomes the session's peer certificate.
    std::string m_verifiedIssuer, m_verifiedSubject;
    bool m_certificateRejected = false;  // the verification callback refused the certificate
    int m_waitMs = kDefaultWaitMs;
    // The running receive's start, then its first byte's arrival (steady clock, ms; 0: none),
    // and whether the dialogue is still in step (false after a receive timed out, passed its
    // deadline or was cut off).
    std::int64_t m_receiveStartMs = 0;
    // Whether the last WaitFor that came back empty was cut short by the reply's deadline (and
    // not by a whole wait of silence).
    bool m_waitCutByDeadline = false;
    bool m_inStep = true;
    // The last receive ended because the peer closed the connection.
    bool m_peerClosed = false;
};

}  // namespace quivern
