// quivern-get against several servers and against servers (and proxies) that fail: the backup
// servers are used, and every failure is told on stderr with its cause.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/get/reports.h"
#include "get_process.h"
#include "newsserver/news_server.h"
#include "posting.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quivern {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// One quivern-get run with a settings folder of its own, so that runs can go side by side.
class GetRun {
public:
    // Starts quivern-get at once and returns without waiting, so several runs can go side by side;
    // its stdout and stderr go to files under `home`, and its own XDG_CONFIG_HOME keeps each run's
    // server list apart from the others.
    GetRun(const std::string& home, std::vector<std::string> args) : m_home(home) {
        fs::create_directories(home);
        m_pid = test::SpawnQuivernGet(
            args,
            {"XDG_CONFIG_HOME=" + home + "/config", "HOME=" + home, "LANG=en_US.UTF-8", "PATH=/usr/bin:/bin"},
            home + "/stdout.txt", home + "/stderr.txt");
    }
    // Blocks on waitpid, then reads the two captured files; the code is the exit status, or -1
    // when the child did not exit normally, such as when a signal ended it.
    Outcome Wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::ReadFile(m_home + "/stdout.txt"),
                       test::ReadFile(m_home + "/stderr.txt")};
    }

private:
    std::string m_home;
    pid_t m_pid = -1;
};

// Starts a run and waits for it at once, for steps that must finish before the next one, such as
// adding servers.
Outcome Get(const std::string& home, std::vector<std::string> args) {
    return GetRun(home, std::move(args)).Wait();
}

std::string Local(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

class ServerChoiceTest : public ::testing::Test {
protected:
    // Two files of 250000 bytes in 100000-byte segments give three articles each, so six in all,
    // which is the "articles=6" the first test expects.
    void SetUp() override {
        posting::PostingOptions o;
        o.folder = tmp.File("posting");
        o.files = 2;
        o.fileSize = 250000;
        o.segmentSize = 100000;
        std::string error;
        ASSERT_TRUE(posting::MakePosting(o, post, &error)) << error;
    }
    // At least one article must load, and the faults are set before Start so that they already
    // hold for the first connection.
    void Serve(newsserver::NewsServer& server, const newsserver::NewsFaults& faults = {}) {
        std::string error;
        ASSERT_GE(server.LoadFolder(post.articleFolder, &error), 1) << error;
        server.SetFaults(faults);
        ASSERT_TRUE(server.Start(&error)) << error;
    }
    // Prepends "servers add", so `args` carries only the address and its options; a failure to add
    // stops the calling test through ASSERT_NO_FATAL_FAILURE.
    void AddServer(const std::string& home, std::vector<std::string> args) {
        args.insert(args.begin(), {"servers", "add"});
        const Outcome r = Get(home, args);
        ASSERT_EQ(r.code, 0) << r.err;
    }
    // Per-case options such as --server or --tls are appended after the fixed download options.
    std::vector<std::string> Download(const std::string& home, std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {"download",      post.nzbPath, "--out",        home + "/out",
                                      "--connections", "2",          "--no-postproc"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Compares each downloaded file, under the "sample" folder of the output, byte for byte with
    // the source it was posted from.
    void ExpectDownloaded(const std::string& home) {
        for (const auto& f : post.files) {
            EXPECT_TRUE(test::ReadFile(home + "/out/sample/" + f.name) ==
                        test::ReadFile(post.sourceFolder + "/" + f.name))
                << f.name;
        }
    }
    // Counts the exact ARTICLE command for `id` over every connection the server saw; each
    // comparison adds 1 when it matches and 0 otherwise.
    static int TimesAsked(const newsserver::NewsServer& server, const std::string& id) {
        int n = 0;
        for (const auto& c : server.Connections()) {
            for (const auto& cmd : c.commands)
                n += cmd == "ARTICLE <" + id + ">";
        }
        return n;
    }

    test::TempDir tmp;
    posting::Posting post;
};

TEST_F(ServerChoiceTest, ArticlesTheFirstServerLacksComeFromTheNext) {
    // The second article of the first file and the third of the second; the first server answers
    // 430 for these two only.
    const std::vector<std::string> lacking = {post.files[0].messageIds[1], post.files[1].messageIds[2]};
    newsserver::NewsFaults faults;
    for (const auto& id : lacking)
        faults.statusForMessageId["<" + id + ">"] = 430;
    newsserver::NewsServer first, second;
    ASSERT_NO_FATAL_FAILURE(Serve(first, faults));
    ASSERT_NO_FATAL_FAILURE(Serve(second));
    const std::string home = tmp.File("home");
    ASSERT_NO_FATAL_FAILURE(AddServer(home, {Local(first.Port())}));
    ASSERT_NO_FATAL_FAILURE(AddServer(home, {Local(second.Port())}));
    const Outcome r = Get(home, Download(home));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(" articles=6 missing=0 "), std::string::npos) << r.out;
    ExpectDownloaded(home);
    for (const auto& id : lacking) {
        // Each lacking article is asked once of the first server, which refuses it, and once of
        // the second, which serves it: no repeat asks and no skipped server.
        EXPECT_EQ(TimesAsked(first, id), 1) << id;
        EXPECT_EQ(TimesAsked(second, id), 1) << id;
    }
}

TEST_F(ServerChoiceTest, AnUnreachableFirstServerIsPassedOver) {
    newsserver::NewsServer working;
    ASSERT_NO_FATAL_FAILURE(Serve(working));
    const std::string home = tmp.File("home");
    // A port with nothing listening, so the first configured server cannot be reached and the
    // download must still finish from the second.
    const int closed = test::UnusedPort();
    ASSERT_NO_FATAL_FAILURE(AddServer(home, {Local(closed)}));
    ASSERT_NO_FATAL_FAILURE(AddServer(home, {Local(working.Port())}));
    const Outcome r = Get(home, Download(home));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(" missing=0 "), std::string::npos) << r.out;
    ExpectDownloaded(home);
    EXPECT_NE(r.err.find(Local(closed) + ": " + "At least one connection channel has failed."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("The Usenet server is down or has refused the connection."), std::string::npos)
        << r.err;
}

// Each fault of a server or proxy gives the text that names it, on stderr as it happens.
TEST_F(ServerChoiceTest, ConnectionProblemsNameTheirCause) {
    const std::string certs = tmp.File("certs");
    ASSERT_TRUE(test::MakeTestCertificates(certs));
    test::Microsocks proxy;
    ASSERT_TRUE(proxy.Running());

    // Describes one failing setup of server or proxy, the text expected on stderr for it, and its
    // exit code.
    struct Case {
        const char* name;
        newsserver::NewsServerOptions options;
        newsserver::NewsFaults faults;
        // How the server is given: "server" (--server), "socks5-nowhere" (configured behind a
        // proxy that is not listening), "socks5-closed" (behind a working proxy, but the server
        // port is closed).
        std::string via;
        std::vector<std::string> extra;
        std::string text;
        int code;  // expected exit code, -1: any
    };
    newsserver::NewsServerOptions login;
    login.user = "user";
    login.password = "secret";
    newsserver::NewsServerOptions denied;
    denied.greetingStatus = 502;
    newsserver::NewsServerOptions tls;
    tls.plain = false;
    tls.tls = true;
    tls.certFile = certs + "/server.pem";
    tls.keyFile = certs + "/server.key";
    newsserver::NewsFaults refuse;
    refuse.refuseConnections = true;
    newsserver::NewsFaults silent;
    silent.stallBeforeGreetingSeconds = 120;
    newsserver::NewsFaults cut;
    // With 100000-byte segments the cut falls after the first article, so a connection fails
    // partway through; the exit code is then not fixed, hence -1.
    cut.closeAfterBytes = 150000;  // in the second article of every connection
    const std::string certText = "The certificate of the Usenet server could not be verified";
    // The position of each case matters: index 7, the untrusted certificate, is read back by name
    // after the loop.
    std::vector<Case> cases = {
        {"wrong password",
         login,
         {},
         "server",
         {"--user", "user", "--password", "wrong"},
         "Your login data (user name or password) is incorrect",
         3},
        {"access denied", denied, {}, "server", {}, "The Usenet server has denied access (status 502).", 3},
        {"closed at once",
         {},
         refuse,
         "server",
         {},
         "The Usenet server closed the connection before it answered.",
         3},
        {"never greets", {}, silent, "server", {}, "The Usenet server did not answer within 30 seconds.", 3},
        {"closed mid-article", {}, cut, "server", {}, "The Usenet server closed the connection", -1},
        {"proxy not listening", {}, {}, "socks5-nowhere", {}, "The proxy server cannot be reached.", 3},
        {"proxy cannot connect",
         {},
         {},
         "socks5-closed",
         {},
         "The proxy server could not connect to the Usenet server",
         3},
        {"untrusted certificate", tls, {}, "server", {"--tls"}, certText, 3},
        {"untrusted certificate accepted", tls, {}, "server", {"--tls", "--accept-untrusted-cert"}, "", 0},
    };
    // Servers are kept alive until every run has been waited for. All runs start before any is
    // waited for, so the 30-second timeout of the silent server is spent only once.
    std::vector<std::unique_ptr<newsserver::NewsServer>> servers;
    std::vector<std::unique_ptr<GetRun>> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string home = tmp.File("case" + std::to_string(i));
        servers.push_back(std::make_unique<newsserver::NewsServer>(c.options));
        ASSERT_NO_FATAL_FAILURE(Serve(*servers.back(), c.faults)) << c.name;
        // A TLS server listens on its own port; that case is given by the name localhost, the
        // others by the address.
        const int port = c.options.tls ? servers.back()->TlsPort() : servers.back()->Port();
        std::vector<std::string> args = Download(home, c.extra);
        if (c.via == "server") {
            args.insert(args.end(), {"--server", std::string(c.options.tls ? "localhost:" : "127.0.0.1:") +
                                                     std::to_string(port)});
        } else {
            // "socks5-nowhere" pairs an unused proxy port with the real server; "socks5-closed"
            // pairs the working proxy with an unused server port.
            const int proxyPort = c.via == "socks5-nowhere" ? test::UnusedPort() : proxy.Port();
            const int serverPort = c.via == "socks5-nowhere" ? port : test::UnusedPort();
            ASSERT_NO_FATAL_FAILURE(AddServer(home, {Local(serverPort), "--socks5", Local(proxyPort)}))
                << c.name;
        }
        runs.push_back(std::make_unique<GetRun>(home, args));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Outcome r = runs[i]->Wait();
        // A negative expected code means any exit code is accepted.
        if (c.code >= 0) EXPECT_EQ(r.code, c.code) << r.err;
        // No expected text means the run must not report a failed connection channel at all.
        if (c.text.empty()) {
            EXPECT_EQ(r.err.find("At least one connection channel has failed."), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        }
    }
    // The certificate text tells the way out.
    EXPECT_NE(test::ReadFile(tmp.File("case7/stderr.txt")).find("--accept-untrusted-cert"),
              std::string::npos);
}

}  // namespace
}  // namespace quivern
