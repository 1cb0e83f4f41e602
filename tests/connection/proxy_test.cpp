/*
 * Tests the NNTP socket's proxy support against a local news server. One test runs whole sessions
 * through real microsocks SOCKS5 proxies. The others put a ScriptedPeer in the proxy's place to
 * check the exact SOCKS5 and SOCKS4 bytes the client sends, greetings that arrive together with
 * the proxy's reply, names left for the proxy to resolve, and the error code of each failing
 * handshake. Each script reaches its peer through a pointer that is filled in before the socket
 * under test connects, and scripts run only on an accepted connection.
 */
#include <gtest/gtest.h>

#include "config/saved_options.h"
#include "connection_support.h"
#include "newsserver/news_server.h"

namespace quivern {
namespace {

using newsserver::NewsServer;
using test::MakeEntry;
using test::ScriptedPeer;

// Turns each int into one char, so values must be 0 to 255; the result may hold NUL bytes, as
// binary protocol messages do.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

// Two-byte big-endian port as SOCKS puts it on the wire; 8080 gives {31, 144}.
std::string Port(int port) {
    return Bytes({(port >> 8) & 0xFF, port & 0xFF});
}

class ProxyTest : public ::testing::Test {
protected:
    // The server must be running before any test builds an entry, since Entry reads its port.
    void SetUp() override {
        m_server.AddArticle("<p1@test>", {"alt.test"}, "Subject: proxied", "through the proxy");
        std::string error;
        ASSERT_TRUE(m_server.Start(&error)) << error;
    }
    // An entry for the news server reached through a proxy on proxyPort.
    CServerEntry Entry(std::int32_t type, int proxyPort, const std::string& host = "127.0.0.1",
                       const std::string& proxyUser = {}, const std::string& proxyPassword = {}) {
        // The news server's own address goes in the entry; only the proxy fields point at
        // proxyPort on loopback.
        CServerEntry entry = MakeEntry(host, m_server.Port());
        entry.SetProxy(type, "127.0.0.1", static_cast<std::uint16_t>(proxyPort), proxyUser, proxyPassword);
        return entry;
    }
    void ExpectFetchWorks(CNntpSocket& socket) {
        std::string_view article;
        ASSERT_TRUE(socket.FetchArticle("alt.test", "p1@test", nullptr, &article)) << socket.Error();
        EXPECT_EQ(article, "\r\nSubject: proxied\r\n\r\nthrough the proxy\r\n");
    }
    NewsServer m_server;
};

TEST_F(ProxyTest, RealSocks5ProxyCarriesTheSession) {
    // Two real proxies: one open, one that requires proxyuser/proxypass.
    test::Microsocks open;
    test::Microsocks withLogin("proxyuser", "proxypass");
    ASSERT_TRUE(open.Running() && withLogin.Running()) << "microsocks did not start";
    struct Case {
        const char* name;
        std::int32_t type;
        int port;
        std::string user, password;
    };
    // Each case opens a full session through a proxy and fetches the article, covering a locally
    // resolved address, remote name resolution and user/password login.
    const Case cases[] = {
        {"local address", ProxySocks5, open.Port(), "", ""},
        {"remote name", ProxySocks5RemoteDns, open.Port(), "", ""},
        {"user and password", ProxySocks5, withLogin.Port(), "proxyuser", "proxypass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = test::MakeSocket(Entry(c.type, c.port, "127.0.0.1", c.user, c.password));
        ASSERT_TRUE(socket->Open()) << socket->Error();
        ExpectFetchWorks(*socket);
        socket->Close();
    }
    // The proxy wants a login that is not configured.
    auto socket = test::MakeSocket(Entry(ProxySocks5, withLogin.Port()));
    EXPECT_FALSE(socket->Open());
    EXPECT_EQ(socket->Error(), -14);
    // No proxy listens there: the proxy, not the news server, is unreachable.
    auto nowhere = test::MakeSocket(Entry(ProxySocks5, test::UnusedPort()));
    EXPECT_FALSE(nowhere->Open());
    EXPECT_EQ(nowhere->Error(), kNntpProxyUnreachable);
    // An unreachable proxy is retryable, unlike the handshake failures in Socks5Failures.
    EXPECT_TRUE(nowhere->Retryable());
}

// The client's SOCKS5 requests, byte for byte, and the greeting that arrives with the reply.
TEST_F(ProxyTest, Socks5RequestsAndEarlyGreeting) {
    const int serverPort = m_server.Port();
    struct Case {
        const char* name;
        std::int32_t type;
        std::string host;
        bool greetingWithReply;
        std::string expectedConnect;
    };
    // Expected CONNECT requests: version 5, command 1, reserved 0, then address type 1 with 4
    // bytes, type 4 with 16 bytes (::1 is fifteen zeros and a 1), or type 3 with a length byte and
    // the name, each followed by the port.
    const Case cases[] = {
        {"IPv4, greeting in the reply", ProxySocks5, "127.0.0.1", true,
         Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + Port(serverPort)},
        {"IPv4, reply alone", ProxySocks5, "127.0.0.1", false,
         Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + Port(serverPort)},
        {"IPv6", ProxySocks5, "::1", false,
         Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + Port(serverPort)},
        {"remote name", ProxySocks5RemoteDns, "localhost", true,
         Bytes({5, 1, 0, 3, 9}) + "localhost" + Port(serverPort)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string connectRequest;
        // self is set after the peer exists; the script dereferences it only on an accepted
        // connection, which comes after Open starts.
        ScriptedPeer* self = nullptr;
        ScriptedPeer proxy([&](int fd) {
            // The client's greeting offers two methods, no authentication (0) and user/password
            // (2); the script picks 0.
            if (self->ReadExactly(fd, 4) != Bytes({5, 2, 0, 2})) return;
            ScriptedPeer::WriteAll(fd, Bytes({5, 0}));
            connectRequest = self->ReadExactly(fd, c.expectedConnect.size());
            // A reply carrying a domain-name address: its length comes from its fifth byte.
            std::string reply = Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({0, 119});
            // When true, the greeting shares one write with the 11-byte reply, so the client must
            // take exactly the reply and keep the rest as the server's greeting; otherwise the
            // greeting follows 100 ms later.
            if (c.greetingWithReply) {
                ScriptedPeer::WriteAll(fd, reply + "200 greeting in the reply\r\n");
            } else {
                ScriptedPeer::WriteAll(fd, reply);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ScriptedPeer::WriteAll(fd, "200 greeting later\r\n");
            }
            // MODE READER with CRLF is 13 bytes; after answering, the script waits up to two
            // seconds for what Close sends.
            if (self->ReadExactly(fd, 13) == "MODE READER\r\n") ScriptedPeer::WriteAll(fd, "200 reader\r\n");
            self->ReadSome(fd, 2000);
        });
        self = &proxy;
        CServerEntry entry = MakeEntry(c.host, serverPort);
        // Checked before any proxy is set, so each of these hosts is a valid server on its own.
        ASSERT_TRUE(entry.IsValid());
        entry.SetProxy(c.type, "127.0.0.1", static_cast<std::uint16_t>(proxy.Port()), "", "");
        auto socket = test::MakeSocket(entry);
        EXPECT_TRUE(socket->Open()) << socket->Error();
        EXPECT_EQ(connectRequest, c.expectedConnect);
        socket->Close();
    }
}

// A name only the proxy can resolve: the entry is complete without a local address, the name
// and the configured port go to the proxy, and the saved line reads back as a usable entry.
TEST_F(ProxyTest, RemoteDnsNeedsNoLocalAddress) {
    std::string connectRequest;
    ScriptedPeer* self = nullptr;
    ScriptedPeer proxy([&](int fd) {
        if (self->ReadExactly(fd, 4) != Bytes({5, 2, 0, 2})) return;
        ScriptedPeer::WriteAll(fd, Bytes({5, 0}));
        // Five bytes of header and name length, 18 for "only-proxy.invalid", 2 for the port.
        connectRequest = self->ReadExactly(fd, 5 + 18 + 2);
        // An IPv4 reply (type 1, ten bytes) with the greeting in the same write.
        ScriptedPeer::WriteAll(fd, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 119}) + "200 hello\r\n");
        if (self->ReadExactly(fd, 13) == "MODE READER\r\n") ScriptedPeer::WriteAll(fd, "200 reader\r\n");
        self->ReadSome(fd, 2000);
    });
    self = &proxy;
    CServerEntry entry;
    // The name does not resolve locally, so SetServer reports failure and the entry stays invalid
    // until a remote-DNS proxy is set; the port given here is still kept, as ServerPort shows.
    EXPECT_FALSE(entry.SetServer("only-proxy.invalid", 563, false, "", ""));
    EXPECT_FALSE(entry.IsValid());
    ASSERT_TRUE(
        entry.SetProxy(ProxySocks5RemoteDns, "127.0.0.1", static_cast<std::uint16_t>(proxy.Port()), "", ""));
    EXPECT_TRUE(entry.IsValid());
    EXPECT_EQ(entry.ServerPort(), 563);
    // Formatting and parsing again must give a valid entry, so the saved line works without a
    // local address.
    const ParsedServerLine parsed = ParseServerLine(FormatServerLine(entry));
    EXPECT_EQ(parsed.result, ParsedServerLine::Result::Ok);
    EXPECT_TRUE(parsed.entry.IsValid());
    // Without the resolving proxy the same host is no server.
    CServerEntry plain = entry;
    plain.SetProxy(ProxySocks5, "127.0.0.1", static_cast<std::uint16_t>(proxy.Port()), "", "");
    EXPECT_FALSE(plain.IsValid());

    auto socket = test::MakeSocket(entry);
    EXPECT_TRUE(socket->Open()) << socket->Error();
    // The unresolved name and port 563 reach the proxy as a type 3 address.
    EXPECT_EQ(connectRequest, Bytes({5, 1, 0, 3, 18}) + "only-proxy.invalid" + Port(563));
    socket->Close();
}

TEST_F(ProxyTest, Socks5Failures) {
    struct Case {
        const char* name;
        std::string methodReply;
        std::string authReply;  // after the user/password request
        std::string connectReply;
        std::string user, password;
        std::int32_t error;
        std::size_t bytesSent;  // everything the client sent to the proxy
    };
    // ok picks no authentication; rep builds a ten-byte CONNECT reply with the given REP code and
    // a zero IPv4 address and port.
    const std::string ok = Bytes({5, 0});
    const auto rep = [](int code) { return Bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); };
    // bytesSent is the 4-byte greeting, plus 7 for the login request or 10 for an IPv4 CONNECT.
    // REP codes 1 to 9 each map to their own error except 7 and 9, which share one.
    const Case cases[] = {
        {"no acceptable method", Bytes({5, 255}), "", "", "", "", -13, 4},
        {"login wanted, none configured", Bytes({5, 2}), "", "", "", "", -14, 4},
        {"login answer cut short", Bytes({5, 2}), Bytes({1}), "", "ab", "cd", -15, 4 + 7},
        {"wrong version", Bytes({4, 0}), "", "", "", "", -12, 4},
        {"short method reply", Bytes({5}), "", "", "", "", -12, 4},
        {"no CONNECT reply", ok, "", "", "", "", -12, 4 + 10},
        {"REP 1", ok, "", rep(1), "", "", -36, 14},
        {"REP 2", ok, "", rep(2), "", "", -37, 14},
        {"REP 3", ok, "", rep(3), "", "", -38, 14},
        {"REP 4", ok, "", rep(4), "", "", -39, 14},
        {"REP 5", ok, "", rep(5), "", "", -40, 14},
        {"REP 6", ok, "", rep(6), "", "", -41, 14},
        {"REP 7", ok, "", rep(7), "", "", -43, 14},
        {"REP 8", ok, "", rep(8), "", "", -42, 14},
        {"REP 9", ok, "", rep(9), "", "", -43, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer* self = nullptr;
        ScriptedPeer proxy([&](int fd) {
            // The greeting is consumed whatever it holds, and the method reply is sent even when
            // malformed.
            self->ReadExactly(fd, 4);
            ScriptedPeer::WriteAll(fd, c.methodReply);
            if (!c.authReply.empty()) {
                // A login request is a version byte, two length bytes and the two strings: 3 + 2 +
                // 2 = 7 here.
                self->ReadExactly(fd, 3 + c.user.size() + c.password.size());
                ScriptedPeer::WriteAll(fd, c.authReply);
                return;  // and close
            }
            // Waits only one second for the CONNECT request, since cases that fail earlier never
            // send it.
            self->ReadExactly(fd, 10, 1000);
            if (!c.connectReply.empty()) ScriptedPeer::WriteAll(fd, c.connectReply);
        });
        self = &proxy;
        auto socket = test::MakeSocket(Entry(ProxySocks5, proxy.Port(), "127.0.0.1", c.user, c.password));
        // Shortens the client's waits so cases with a missing or short reply fail within a second.
        socket->SetWaitTimeoutForTest(1000);
        EXPECT_FALSE(socket->Open());
        EXPECT_EQ(socket->Error(), c.error);
        EXPECT_FALSE(socket->Retryable());
        socket->Close();
        // What went to the proxy, apart from the QUIT of Close when the proxy kept the line open.
        std::string sent = proxy.Received();
        if (sent.size() >= 6 && sent.compare(sent.size() - 6, 6, "QUIT\r\n") == 0)
            sent.resize(sent.size() - 6);
        EXPECT_EQ(sent.size(), c.bytesSent);
        // The login request holds version 1, then each string after its length byte.
        if (!c.authReply.empty()) {
            EXPECT_EQ(sent.substr(4), Bytes({1, 2}) + "ab" + Bytes({2}) + "cd");
        }
    }
}

TEST_F(ProxyTest, Socks4RequestRelayAndRejection) {
    const int serverPort = m_server.Port();
    std::string request;
    ScriptedPeer* self = nullptr;
    ScriptedPeer relay([&](int fd) {
        // A SOCKS4 request is version 4, command 1, two port bytes and four IPv4 bytes, 8 in all,
        // then the user id.
        request = self->ReadExactly(fd, 8 + 7);  // "pxuser" and its NUL
        // Reply version 0 with code 90 grants the request; Relay then carries the rest of the
        // session to the news server.
        ScriptedPeer::WriteAll(fd, Bytes({0, 90, 0, 0, 0, 0, 0, 0}));
        ScriptedPeer::Relay(fd, serverPort);
    });
    self = &relay;
    auto socket = test::MakeSocket(Entry(ProxySocks4, relay.Port(), "127.0.0.1", "pxuser"));
    ASSERT_TRUE(socket->Open()) << socket->Error();
    EXPECT_EQ(request, Bytes({4, 1}) + Port(serverPort) + Bytes({127, 0, 0, 1}) + "pxuser" + Bytes({0}));
    ExpectFetchWorks(*socket);
    socket->Close();
    // The relayed session is the news server's latest connection, and its commands show a normal
    // session passed through.
    EXPECT_EQ(m_server.Connections().back().commands,
              (std::vector<std::string>{"MODE READER", "GROUP alt.test", "ARTICLE <p1@test>", "QUIT"}));

    struct Case {
        const char* name;
        std::string reply;
        std::int32_t error;
    };
    // 91 is the SOCKS4 rejection code, a reply must start with 0 so 4 fails, and an empty reply
    // leaves the client to its one-second wait; all three end in the same error.
    const Case cases[] = {
        {"rejected", Bytes({0, 91, 0, 0, 0, 0, 0, 0}), -12},
        {"wrong first byte", Bytes({4, 90, 0, 0, 0, 0, 0, 0}), -12},
        {"no reply", "", -12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer* peerSelf = nullptr;
        ScriptedPeer peer([&](int fd) {
            // Nine bytes: the 8-byte request and the NUL of an empty user id.
            peerSelf->ReadExactly(fd, 9);
            ScriptedPeer::WriteAll(fd, c.reply);
        });
        peerSelf = &peer;
        auto failing = test::MakeSocket(Entry(ProxySocks4, peer.Port()));
        failing->SetWaitTimeoutForTest(1000);
        EXPECT_FALSE(failing->Open());
        EXPECT_EQ(failing->Error(), c.error);
    }

    // SOCKS4 carries IPv4 destinations only; no request is sent for another one.
    ScriptedPeer* silentSelf = nullptr;
    // ReadUntilQuit records everything the client sends, so Received shows whether any SOCKS4
    // bytes came before the QUIT.
    ScriptedPeer silent([&](int fd) { silentSelf->ReadUntilQuit(fd); });
    silentSelf = &silent;
    auto v6 = test::MakeSocket(Entry(ProxySocks4, silent.Port(), "::1"));
    EXPECT_FALSE(v6->Open());
    EXPECT_EQ(v6->Error(), -12);
    v6->Close();
    EXPECT_EQ(silent.Received(), "QUIT\r\n");
}

}  // namespace
}  // namespace quivern
