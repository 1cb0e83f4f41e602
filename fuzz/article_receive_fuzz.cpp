// Plays a news server from the input: the greeting, then one reply per command line the client
// sends (the input's pieces are separated by 0x1E), then silence and the end of the connection.
// The client opens the session, selects a group, checks and fetches an article with short waits,
// and the fetched text goes through the decoder.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "decode/article_decoder.h"
#include "nntp/nntp_callback.h"
#include "nntp/nntp_socket.h"
#include "nntp/server_entry.h"

namespace {

class Sink final : public quivern::IArticleSink {
public:
    bool OnSegmentData(std::string_view, std::string_view, const quivern::DecodedSegment& s) override {
        for (std::uint32_t i = 0; i < s.length; ++i)
            m_sum += s.data[i];
        return true;
    }
    bool OnTextArticle(std::string_view, std::string_view, std::string_view text, std::uint64_t) override {
        m_sum += text.size();
        return true;
    }
    std::size_t m_sum = 0;
};

// Binds a loopback listener with port zero so the kernel picks a free port, then reads the chosen
// port back through getsockname; any failure aborts the run, since nothing can be fuzzed without a
// server.
int Listen(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        std::abort();
    *port = ntohs(a.sin_port);
    return fd;
}

// Sends in a loop because send may take only part of the bytes; an error or a closed peer ends the
// write quietly, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Serves one connection: piece 0 at once, piece i after the client's i-th line.
void Serve(int listener, const std::vector<std::string_view>& pieces) {
    pollfd p{listener, POLLIN, 0};
    // Gives the client two seconds to connect; without a connection the thread returns and the
    // client sees no server.
    if (::poll(&p, 1, 2000) <= 0) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::size_t next = 0;
    if (next < pieces.size()) WriteAll(fd, pieces[next++]);
    std::string line;
    char buffer[4096];
    for (;;) {
        pollfd c{fd, POLLIN, 0};
        // One second with nothing from the client ends the connection, which is how the input's
        // silence reaches the client.
        if (::poll(&c, 1, 1000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        // Every '\n' from the client counts as one command line and releases the next piece. Once
        // the pieces run out, further lines get no reply.
        for (ssize_t i = 0; i < n; ++i) {
            line += buffer[i];
            if (buffer[i] != '\n') continue;
            line.clear();
            if (next < pieces.size()) WriteAll(fd, pieces[next++]);
        }
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> pieces;
    // Splits on 0x1E: "A\x1eB" gives "A" and "B", an empty input gives one empty piece, and a
    // trailing 0x1E gives a trailing empty piece.
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find('\x1e', start);
        pieces.push_back(
            input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    int port = 0;
    const int listener = Listen(&port);
    // The thread holds pieces and listener by reference, so both must live until the join below.
    std::thread server([&] { Serve(listener, pieces); });
    {
        quivern::RcPtr<quivern::CNntpCallback> owner(new quivern::CNntpCallback());
        quivern::CServerEntry entry;
        entry.SetServer("127.0.0.1", static_cast<std::uint16_t>(port), false, "user", "secret");
        owner->ReplaceServers({entry});
        quivern::RcPtr<quivern::CNntpSocket> socket(new quivern::CNntpSocket(owner.get()));
        // Short waits keep a silent or stalled reply from holding up each input for long.
        socket->SetWaitTimeoutForTest(30);
        if (socket->Open()) {
            // The result is not used; the call still takes one reply piece before the fetch.
            socket->StatArticle("alt.test", "a@b", nullptr);
            std::string_view article;
            if (socket->FetchArticle("alt.test", "<b@c>", nullptr, &article)) {
                Sink sink;
                quivern::TArticleJobInfo info;
                info.articleValid = true;
                info.number = 1;
                info.articleCount = 2;
                std::string work;
                (void)quivern::DecodeArticle(sink, work, "alt.test", article, "<b@c>", 1, &info);
            }
        }
        // Closing makes the server's recv return, so its loop ends before the join.
        socket->Close();
    }
    server.join();
    ::close(listener);
    return 0;
}
