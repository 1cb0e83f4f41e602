// quivern-get download and check against the local news server, run as a user would.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "assembly/segment_journal.h"
#include "get_process.h"
#include "get_runner.h"
#include "newsserver/news_server.h"
#include "platform/profile.h"
#include "posting.h"
#include "postproc/par2_volumes.h"
#include "support/crc_forgery.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quivern {
namespace {

namespace fs = std::filesystem;

class DownloadTest : public GetRunner {
protected:
    void SetUp() override {
        posting::PostingOptions o;
        o.files = 3;
        o.fileSize = 300000;
        o.segmentSize = 100000;
        ASSERT_NO_FATAL_FAILURE(MakePosting(o));
        ASSERT_NO_FATAL_FAILURE(Serve());
    }
};

TEST_F(DownloadTest, DownloadsEveryFile) {
    const Outcome r = Run(Download());
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string last = r.out.substr(r.out.rfind("done: "));
    EXPECT_EQ(last.substr(0, last.find(" bytes=")), "done: files=3 written=3 articles=9 missing=0");
    EXPECT_NE(last.find(" bytes=900000 "), std::string::npos) << last;
    for (const auto& f : post.files) {
        EXPECT_TRUE(test::ReadFile(Out(f.name)) == test::ReadFile(post.sourceFolder + "/" + f.name))
            << f.name;
    }
    // The configured servers were not touched by --server.
    CProfileFile ini(tmp.File("config/quivern/Config.ini"));
    ASSERT_TRUE(ini.Load());
    EXPECT_TRUE(ini.GetSectionLines("Servers").empty());
}

// quivern-delay in front of the local news server: a distant server, `rttMs` away.
class LatencyForwarder {
public:
    LatencyForwarder(int targetPort, int rttMs, const std::string& portFile) {
        const std::string program = std::string(QUIVERN_BIN_DIR) + "/quivern-delay";
        const std::string to = "127.0.0.1:" + std::to_string(targetPort);
        const std::string rtt = std::to_string(rttMs);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execl(program.c_str(), program.c_str(), "--to", to.c_str(), "--rtt-ms", rtt.c_str(),
                    "--port-file", portFile.c_str(), nullptr);
            ::_exit(127);
        }
        // The port file appears whole once it listens.
        for (int i = 0; i < 250 && m_port == 0; ++i) {
            const std::string text = test::ReadFile(portFile);
            if (text.rfind("port=", 0) == 0) {
                m_port = std::atoi(text.c_str() + 5);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    ~LatencyForwarder() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    int Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

// A server 20 ms away gets requests sent ahead of their replies; one that closes the connection
// or answers out of step when they are completes the download one request at a time, nothing
// lost, and the user is told once.
struct DistantServerCase {
    const char* name;
    bool closeOnQueued;
    bool outOfOrder;
};

class DistantServerTest : public DownloadTest, public ::testing::WithParamInterface<DistantServerCase> {};

TEST_P(DistantServerTest, GetsRequestsSentAheadOrFallsBackWithoutLosingAnArticle) {
    const DistantServerCase& c = GetParam();
    newsserver::NewsFaults faults;
    faults.closeOnQueuedCommand = c.closeOnQueued;
    faults.answerQueuedOutOfOrder = c.outOfOrder;
    server.SetFaults(faults);
    LatencyForwarder distant(server.Port(), 20, tmp.File("delay-port"));
    ASSERT_GT(distant.Port(), 0);
    std::vector<std::string> args = Download();
    args[3] = "127.0.0.1:" + std::to_string(distant.Port());
    const Outcome r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("done: files=3 written=3 articles=9 missing=0"), std::string::npos) << r.out;
    for (const auto& f : post.files)
        EXPECT_TRUE(test::ReadFile(Out(f.name)) == test::ReadFile(post.sourceFolder + "/" + f.name))
            << f.name;
    const std::string note =
        "127.0.0.1:" + std::to_string(distant.Port()) + " does not take several requests at once";
    const auto first = r.err.find(note);
    std::map<std::string, int> asked;
    int sentAhead = 0;
    for (const auto& conn : server.Connections()) {
        sentAhead += conn.mostQueued > 0 ? 1 : 0;
        for (const auto& command : conn.commands) {
            if (command.rfind("ARTICLE ", 0) == 0) ++asked[command];
        }
    }
    EXPECT_EQ(asked.size(), 9u);
    if (!c.closeOnQueued && !c.outOfOrder) {
        // The depth came from the measured round trip alone; every article was asked for once.
        EXPECT_GE(sentAhead, 1);
        for (const auto& [command, n] : asked)
            EXPECT_EQ(n, 1) << command;
        EXPECT_EQ(first, std::string::npos) << r.err;
    } else {
        // Only the connections opened before the refusal was known had requests sent ahead.
        EXPECT_GE(sentAhead, 1);
        EXPECT_LE(sentAhead, 2);
        EXPECT_NE(first, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(note, first + 1), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, DistantServerTest,
                         ::testing::Values(DistantServerCase{"InStep", false, false},
                                           DistantServerCase{"ClosesOnRequestsSentAhead", true, false},
                                           DistantServerCase{"AnswersOutOfStep", false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Before any article has come, a connection to a distant server asks ahead for as much as a fast
// link would deliver in a round trip: the nine articles of this small posting all go out with
// the first request, instead of a few per round trip while the depth grows.
TEST_F(DownloadTest, DistantServerIsAskedForTheWholeRoundTripFromTheStart) {
    LatencyForwarder distant(server.Port(), 40, tmp.File("delay-port"));
    ASSERT_GT(distant.Port(), 0);
    std::vector<std::string> args = Download();
    args[3] = "127.0.0.1:" + std::to_string(distant.Port());
    args[7] = "1";  // --connections
    // GROUP is taken first, with every ARTICLE waiting behind it. On a machine busy with other
    // work the requests have once been seen to reach the server in two pieces; a second run
    // settles it (one that asks for a few per round trip does so every time).
    int mostQueued = 0;
    for (int attempt = 0; attempt < 2 && mostQueued != 9; ++attempt) {
        fs::remove_all(tmp.File("out"));
        server.ClearRecords();
        const Outcome r = Run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("done: files=3 written=3 articles=9 missing=0"), std::string::npos) << r.out;
        const auto connections = server.Connections();
        ASSERT_EQ(connections.size(), 1u);
        mostQueued = connections[0].mostQueued;
    }
    EXPECT_EQ(mostQueued, 9);
}

// Sizes and percentages follow the language in use, not the C library's locale; the summary
// line other programs read keeps "." in every language.
TEST_F(DownloadTest, ProgressIsWrittenInTheNotationOfTheLanguageInUse) {
    const struct {
        const char* lang;
        const char* percent;
    } cases[] = {
        {"LANG=de_DE.UTF-8",
         "progress: 100,0% [0-9]+,[0-9]{3} KB of [0-9]+,[0-9]{3} KB, [0-9]+,[0-9]{3} [KMG]B/s"},
        {"LANG=en_US.UTF-8",
         "progress: 100\\.0% [0-9]+\\.[0-9]{3} KB of [0-9]+\\.[0-9]{3} KB, [0-9]+\\.[0-9]{3} [KMG]B/s"},
    };
    for (const auto& c : cases) {
        const pid_t pid =
            test::SpawnQuivernGet(Download(),
                                  {"XDG_CONFIG_HOME=" + tmp.File("config"), "HOME=" + tmp.Path(), c.lang,
                                   "LC_NUMERIC=de_DE.UTF-8", "PATH=/usr/bin:/bin"},
                                  tmp.File("stdout.txt"), tmp.File("stderr.txt"));
        const Outcome r = Wait(pid);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex(c.percent))) << c.lang << "\n" << r.err;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(" seconds=[0-9]+\\.[0-9]{2} MBps=[0-9]+\\.[0-9]\n")))
            << r.out;
        fs::remove_all(tmp.File("out"));
    }
}

TEST_F(DownloadTest, MissingArticlesGiveExitCodeOne) {
    newsserver::NewsFaults faults;
    faults.statusForMessageId["<" + post.files[1].messageIds[0] + ">"] = 430;
    server.SetFaults(faults);
    const Outcome r = Run(Download());
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.out.find("articles=9 missing=1 "), std::string::npos) << r.out;
}

TEST_F(DownloadTest, CommandsInTheNzbNeverReachTheServer) {
    // CR LF inside a message-id and a group name would end the command and start a POST.
    std::string nzb = test::ReadFile(post.nzbPath);
    const std::string id = post.files[1].messageIds[0];
    const auto at = nzb.find(">" + id + "</segment>");
    ASSERT_NE(at, std::string::npos);
    nzb.insert(at + 1 + id.size(), "&#13;&#10;POST&#13;&#10;Subject: x&#13;&#10;&#13;&#10;spam&#13;&#10;.");
    const auto groups = nzb.find("<groups>");
    ASSERT_NE(groups, std::string::npos);
    nzb.insert(groups + 8, "<group>alt.test&#13;&#10;POST</group>");
    const std::string path = tmp.File("sample.nzb");
    { std::ofstream(path, std::ios::binary) << nzb; }
    std::vector<std::string> args = Download();
    args[1] = path;
    const Outcome r = Run(args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("warning: 1 segment(s) refused"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("warning: 1 group name(s) refused"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("articles=9 missing=1 "), std::string::npos) << r.out;
    std::size_t articles = 0;
    for (const auto& c : server.Connections()) {
        for (const auto& line : c.commands) {
            const std::string verb = line.substr(0, line.find(' '));
            EXPECT_TRUE(verb == "MODE" || verb == "GROUP" || verb == "ARTICLE" || verb == "QUIT") << line;
            if (verb == "ARTICLE") ++articles;
        }
        EXPECT_EQ(c.received.find("POST"), std::string::npos);
    }
    EXPECT_EQ(articles, 8u);
}

TEST_F(DownloadTest, EndlessArticlesCostBoundedMemoryAndEndTheirJobs) {
    newsserver::NewsFaults faults;
    faults.endlessArticle = true;
    server.SetFaults(faults);
    const Outcome r = Run(Download());
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.out.find("written=0 articles=9 missing=9 "), std::string::npos) << r.out;
    // Two connections, each holding at most one reply of 64 MiB (more under the address
    // sanitizer, whose quarantine keeps freed buffers for a while).
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kBoundKiB = 1024 * 1024;
#else
    constexpr long kBoundKiB = 256 * 1024;
#endif
    EXPECT_LT(r.maxRssKiB, kBoundKiB);
    std::printf("quivern-get peak RSS against endless articles: %ld KiB\n", r.maxRssKiB);
}

TEST_F(DownloadTest, AFullDiskIsReportedAndLeavesNoFileCutShort) {
    fs::create_directories(tmp.File("out"));
    if (::mount("tmpfs", tmp.File("out").c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    struct Unmount {
        std::string folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmount{tmp.File("out")};
    // Room enough when the download starts, as when another program fills the disk meanwhile.
    extraEnv = {"QUIVERN_TEST_FREE_BYTES=100000000"};
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = Run(Download());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("error: cannot write into " + tmp.File("out/sample") + ": No space left on device"),
              std::string::npos)
        << r.err;
    // What is there is complete; nothing else, not even a staging file.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp.File("out/sample"), ec)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(test::ReadFile(e.path().string()) == test::ReadFile(post.sourceFolder + "/" + name))
            << name;
    }
}

TEST_F(DownloadTest, ADownloadFolderThatCannotBeWrittenIsNamedBeforeAnythingIsFetched) {
    tmp.Write("out", "a file where the download folder should be");
    const Outcome r = Run(Download());
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("error: cannot write into " + tmp.File("out/sample") + ": Not a directory"),
              std::string::npos)
        << r.err;
    for (const auto& c : server.Connections()) {
        for (const auto& line : c.commands)
            EXPECT_NE(line.rfind("ARTICLE", 0), 0u) << line;
    }
}

std::size_t ArticlesAskedFor(const newsserver::NewsServer& server) {
    std::size_t n = 0;
    for (const auto& c : server.Connections())
        for (const auto& line : c.commands)
            n += line.rfind("ARTICLE ", 0) == 0;
    return n;
}

TEST_F(DownloadTest, ADownloadThatDoesNotFitIsToldWithBothFiguresBeforeAnythingIsFetched) {
    // The filesystem's answer is the only part faked: a full disk cannot be had on demand.
    struct Case {
        const char* freeBytes;
        int code;
    } cases[] = {{"850000", 1}, {"0", 1}, {"2000000", 0}};
    for (const Case& c : cases) {
        fs::remove_all(tmp.File("out"));
        server.ClearRecords();
        extraEnv = {std::string("QUIVERN_TEST_FREE_BYTES=") + c.freeBytes};
        const Outcome r = Run(Download());
        EXPECT_EQ(r.code, c.code) << c.freeBytes << "\n" << r.err;
        if (c.code == 0) {
            EXPECT_EQ(ArticlesAskedFor(server), 9u);
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("space: needed=([0-9]+) free=([0-9]+)\n")))
            << r.out;
        // The files take 900000 bytes; the figure is what the articles give, decoded.
        EXPECT_NEAR(std::stod(m[1]), 900000.0, 900000.0 * 0.03) << r.out;
        EXPECT_EQ(m[2].str(), c.freeBytes);
        EXPECT_NE(r.err.find("There is not enough free space for the download folder \"" +
                             tmp.File("out/sample") + "\": the download still has "),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(ArticlesAskedFor(server), 0u) << c.freeBytes;
        EXPECT_EQ(r.out.find("done:"), std::string::npos) << r.out;
    }
}

TEST_F(DownloadTest, ASegmentListedTwiceIsWrittenOnceAndReported) {
    std::string nzb = test::ReadFile(post.nzbPath);
    const auto begin = nzb.find("   <segment ");
    const auto end = nzb.find("</segment>\n", begin) + 11;
    ASSERT_NE(begin, std::string::npos);
    nzb.insert(end, nzb.substr(begin, end - begin));
    const std::string path = tmp.File("sample.nzb");
    { std::ofstream(path, std::ios::binary) << nzb; }
    std::vector<std::string> args = Download();
    args[1] = path;
    const Outcome r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("1 segment(s) left out"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("written=3 articles=10 missing=0 bytes=900000 "), std::string::npos) << r.out;
    for (const auto& f : post.files) {
        EXPECT_TRUE(test::ReadFile(Out(f.name)) == test::ReadFile(post.sourceFolder + "/" + f.name))
            << f.name;
    }
}

TEST_F(DownloadTest, NoConnectionGivesExitCodeThreeAndTheReason) {
    const Outcome r = Run({"download", post.nzbPath, "--server",
                           "127.0.0.1:" + std::to_string(test::UnusedPort()), "--out", tmp.File("out")});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("The Usenet server is down or has refused the connection."), std::string::npos)
        << r.err;
    // Without any server configured (and none given) there is nothing to connect to either.
    const Outcome none = Run({"download", post.nzbPath, "--out", tmp.File("out")});
    EXPECT_EQ(none.code, 3);
}

TEST_F(DownloadTest, CheckCountsAvailableArticles) {
    newsserver::NewsFaults faults;
    faults.statusForMessageId["<" + post.files[2].messageIds[2] + ">"] = 430;
    server.SetFaults(faults);
    const Outcome r = Run({"check", post.nzbPath, "--server", "127.0.0.1:" + std::to_string(server.Port())});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out.substr(r.out.rfind("check: ")), "check: articles=9 available=8 missing=1\n");
    EXPECT_FALSE(fs::exists(tmp.File("out")));
}

TEST_F(DownloadTest, InterruptStopsCleanlyAndRemembersTheCutOffFiles) {
    newsserver::NewsFaults faults;
    faults.dripBytes = 16384;  // about 300 KB/s per connection: the download takes seconds
    faults.dripIntervalMs = 50;
    server.SetFaults(faults);
    const pid_t pid = Spawn(Download());
    ASSERT_TRUE(server.WaitForConnections(2, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    const Outcome r = Wait(pid);
    EXPECT_EQ(r.code, 1) << r.err;
    // Nothing half-written: every file on disk is complete.
    std::size_t complete = 0;
    if (fs::exists(tmp.File("out/sample"))) {
        for (const auto& e : fs::directory_iterator(tmp.File("out/sample"))) {
            ASSERT_TRUE(e.is_regular_file()) << e.path();
            const std::string name = e.path().filename().string();
            if (name.rfind(".quivern-part-", 0) == 0) continue;  // kept for the next download
            EXPECT_TRUE(test::ReadFile(e.path().string()) == test::ReadFile(post.sourceFolder + "/" + name))
                << name;
            ++complete;
        }
    }
    EXPECT_LT(complete, 3u);
    // The cut-off files are remembered as unfinished jobs of this NZB file.
    CProfileFile ini(tmp.File("config/quivern/Config.ini"));
    ASSERT_TRUE(ini.Load());
    const auto lines = ini.GetSectionLines("UnfinishedJobs_0000");
    ASSERT_EQ(lines.size(), 3u - complete) << ini.ToText();
    // Kept under the path as given (the temporary folder's name has capitals).
    EXPECT_EQ(lines[0].rfind(post.nzbPath + "_000000=", 0), 0u) << lines[0];
}

TEST_F(DownloadTest, ServerChangesMadeDuringADownloadOutliveIt) {
    const std::string news = "127.0.0.1:" + std::to_string(server.Port());
    ASSERT_EQ(Run({"servers", "add", news}, "a").code, 0);
    ASSERT_EQ(Run({"servers", "add", "127.0.0.1:9", "--user", "old", "--password", "secret"}, "b").code, 0);
    newsserver::NewsFaults faults;
    faults.dripBytes = 16384;  // the download takes seconds
    faults.dripIntervalMs = 50;
    server.SetFaults(faults);
    const pid_t pid =
        Spawn({"download", post.nzbPath, "--out", tmp.File("out"), "--connections", "2", "--no-postproc"});
    ASSERT_TRUE(server.WaitForConnections(2, 10000));
    // Meanwhile another process removes the second server and adds one.
    EXPECT_EQ(Run({"servers", "remove", "1"}, "c").code, 0);
    EXPECT_EQ(Run({"servers", "add", "127.0.0.2:119"}, "d").code, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // still downloading
    const Outcome r = Wait(pid);
    ASSERT_EQ(r.code, 0) << r.err;
    CProfileFile ini(tmp.File("config/quivern/Config.ini"));
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.GetSectionLines("Servers"),
              (std::vector<std::string>{"0=127.0.0.1;" + std::to_string(server.Port()) + ";;;0;0;;0;;",
                                        "1=127.0.0.2;119;;;0;0;;0;;"}));
}

TEST_F(DownloadTest, MaxChannelsOutsideItsRangeIsRefused) {
    const std::string config = tmp.File("config/quivern/Config.ini");
    fs::create_directories(tmp.File("config/quivern"));
    const std::vector<std::string> args = {"download", post.nzbPath,
                                           "--server", "127.0.0.1:" + std::to_string(server.Port()),
                                           "--out",    tmp.File("out")};
    for (const char* value : {"x", "0", "-1", "100000"}) {
        ASSERT_TRUE(WriteFileAtomically(config, std::string("[General]\nMaxChannels=") + value + "\n", 0600));
        const Outcome r = Run(args);
        EXPECT_EQ(r.code, 2) << value;
        EXPECT_NE(
            r.err.find(config + ": [General] MaxChannels: \"" + value + "\" is not a number from 1 to 200"),
            std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(tmp.File("out"))) << value;
    }
    EXPECT_TRUE(server.Connections().empty());
    // --connections gives the count the file does not.
    std::vector<std::string> given = args;
    given.insert(given.end(), {"--connections", "2", "--no-postproc"});
    const Outcome r = Run(given);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(Out(post.files[0].name)));
    EXPECT_EQ(test::ReadFile(config), "[General]\nMaxChannels=100000\n");
}

// The scheduling policy and nice value of each thread of `pid` (from /proc/PID/task/*/stat).
std::vector<std::pair<int, int>> ThreadPriorities(pid_t pid) {
    std::vector<std::pair<int, int>> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string stat = test::ReadFile(task.path().string() + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));  // from the third field, the state
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        if (f.size() < 39) continue;
        out.emplace_back(std::stoi(f[38]), std::stoi(f[16]));  // fields 41 (policy) and 19 (nice)
    }
    return out;
}

TEST_F(DownloadTest, DownloadThreadsKeepAFairPriority) {
    // At nice 19 or SCHED_IDLE a download crawls while any other program keeps the cores busy.
    newsserver::NewsFaults faults;
    faults.dripBytes = 16384;
    faults.dripIntervalMs = 20;
    server.SetFaults(faults);
    const pid_t pid = Spawn(Download());
    std::size_t most = 0;
    int worstNice = -100;
    bool idle = false;
    for (int i = 0; i < 500 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
        const auto threads = ThreadPriorities(pid);
        most = std::max(most, threads.size());
        for (const auto& [policy, nice] : threads) {
            idle = idle || policy == SCHED_IDLE;
            worstNice = std::max(worstNice, nice);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The main thread, two channels, the watchdog and the writer were all seen.
    EXPECT_GE(most, 5u);
    EXPECT_FALSE(idle);
    EXPECT_LE(worstNice, 5);
}

// A posting with a PAR2 set of four volumes (16, 32, 64 and 88 blocks of 800 bytes) over four
// files of twenty articles each, and an SFV file outside the set.
class RecoveryVolumesTest : public GetRunner {
protected:
    void SetUp() override {
        posting::PostingOptions o;
        o.files = 4;
        o.fileSize = 400000;
        o.segmentSize = 20000;
        o.par2 = true;
        o.recoveryFiles = 4;
        o.sfv = true;
        ASSERT_NO_FATAL_FAILURE(MakePosting(o));
        for (const auto& f : post.files) {
            if (const auto v = ParseRecoveryVolumeName(f.name)) volumes[f.name] = v->m_blocks;
        }
        ASSERT_EQ(volumes.size(), 4u);
    }
    std::set<std::string> RequestedVolumes() const {
        std::set<std::string> out;
        for (const auto& name : Requested())
            if (volumes.count(name)) out.insert(name);
        return out;
    }
    void ExpectDataLikeTheSource(const Outcome& r) {
        for (const auto& f : post.files) {
            if (f.name.find(".par2") != std::string::npos || f.name.find(".sfv") != std::string::npos)
                continue;
            EXPECT_TRUE(test::ReadFile(Out(f.name)) == test::ReadFile(post.sourceFolder + "/" + f.name))
                << f.name << "\n"
                << r.out;
        }
    }

    std::map<std::string, std::uint32_t> volumes;  // name -> blocks
};

TEST_F(RecoveryVolumesTest, AnIntactPostingFetchesNoVolumeUnlessAllAreAskedFor) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    struct Case {
        std::vector<std::string> extra;
        std::size_t volumesFetched;
    };
    for (const Case& c : {Case{{}, 0}, Case{{"--all"}, 4}}) {
        fs::remove_all(tmp.File("out"));
        server.ClearRecords();
        const Outcome r = Run(Download(c.extra, true));
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("postproc: result=ok"), std::string::npos) << r.out;
        EXPECT_EQ(RequestedVolumes().size(), c.volumesFetched) << r.out;
        EXPECT_EQ(Requested().size(), 6 + c.volumesFetched);  // four data files, the index and the SFV
        ExpectDataLikeTheSource(r);
        std::size_t onDisk = 0;
        for (const auto& [name, blocks] : volumes)
            onDisk += fs::exists(Out(name));
        EXPECT_EQ(onDisk, c.volumesFetched);
    }
}

TEST_F(RecoveryVolumesTest, MissingArticlesFetchOnlyTheVolumesTheRepairNeeds) {
    // Three of the eighty data articles: 75 blocks, for which 16 + 64 is the smallest cover.
    Remove({File("sample.part02.bin").messageIds[3], File("sample.part02.bin").messageIds[11],
            File("sample.part04.bin").messageIds[19]});
    ASSERT_NO_FATAL_FAILURE(Serve());
    const Outcome r = Run(Download({}, true));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("missing=3 "), std::string::npos) << r.out;
    ExpectDataLikeTheSource(r);
    const auto at = r.out.find("recovery: needed=");
    ASSERT_NE(at, std::string::npos) << r.out;
    const unsigned needed = static_cast<unsigned>(std::stoul(r.out.substr(at + 17)));
    EXPECT_EQ(needed, 75u);
    // What was fetched covers the need, and none of it could have been left out.
    const auto fetched = RequestedVolumes();
    std::uint32_t blocks = 0;
    for (const auto& name : fetched)
        blocks += volumes[name];
    EXPECT_GE(blocks, needed);
    for (const auto& name : fetched)
        EXPECT_LT(blocks - volumes[name], needed) << name;
    EXPECT_EQ(fetched, (std::set<std::string>{"sample.vol000+16.par2", "sample.vol048+64.par2"}));
}

TEST_F(RecoveryVolumesTest, ARepairDoesNotMakeUpForAFileOutsideTheSet) {
    Remove({File("sample.part01.bin").messageIds[0], File("sample.sfv").messageIds[0]});
    ASSERT_NO_FATAL_FAILURE(Serve());
    const Outcome r = Run(Download({}, true));
    EXPECT_NE(r.out.find("postproc: result=ok"), std::string::npos) << r.out;
    ExpectDataLikeTheSource(r);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
}

TEST_F(RecoveryVolumesTest, WithoutPostProcessingMissingArticlesFetchEveryVolume) {
    // No verification tells which volumes a later repair will need.
    Remove({File("sample.part01.bin").messageIds[0]});
    ASSERT_NO_FATAL_FAILURE(Serve());
    const Outcome r = Run(Download());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(RequestedVolumes().size(), 4u) << r.out;
    EXPECT_EQ(r.out.find("postproc:"), std::string::npos) << r.out;
}

// Once more blocks are missing than the posting's volumes hold, nothing more is fetched: neither
// the rest of the data nor a volume. Only articles that no server has count; articles that fail
// for other reasons prove nothing, and at exactly as many blocks as there are the repair is made.
TEST_F(RecoveryVolumesTest, AHopelessDownloadStopsEarlyAndFetchesNoVolume) {
    // A whole file is 500 blocks; the set has 200. The rate limit keeps the files after it from
    // arriving before the last article of part03 has ended.
    std::set<std::string> ids;
    for (const auto& id : File("sample.part03.bin").messageIds)
        ids.insert(id);
    Remove(ids);
    ASSERT_NO_FATAL_FAILURE(Serve());
    const Outcome r = Run(Download({"--limit", "1"}, true));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("hopeless: set=sample.par2 missing_blocks=500 recovery_blocks=200\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.err.find("the files of the recovery set \"sample.par2\" lack 500 blocks, and the posting holds "
                   "only 200 recovery blocks"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("postproc:"), std::string::npos) << r.out;
    EXPECT_TRUE(RequestedVolumes().empty()) << r.out;
    // Of the files after it, only what the connections had in hand when it ended (pipelined,
    // a few requests each): never the rest.
    std::size_t after = 0;
    std::size_t there = 0;
    for (const char* name : {"sample.part04.bin", "sample.sfv"}) {
        there += File(name).messageIds.size();
        for (const auto& c : server.Connections())
            for (const auto& line : c.commands)
                for (const auto& id : File(name).messageIds)
                    after += line == "ARTICLE <" + id + ">";
    }
    EXPECT_LT(after * 4, there * 3) << after << " of " << there << "\n" << r.out;
}

TEST_F(RecoveryVolumesTest, MissingBlocksTheVolumesCanJustMakeUpForAreRepaired) {
    // Eight articles of 25 blocks: every one of the 200 recovery blocks is needed.
    std::set<std::string> ids;
    for (int i = 4; i < 12; ++i)
        ids.insert(File("sample.part02.bin").messageIds[static_cast<std::size_t>(i)]);
    Remove(ids);
    ASSERT_NO_FATAL_FAILURE(Serve());
    const Outcome r = Run(Download({}, true));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("hopeless:"), std::string::npos) << r.out;
    EXPECT_EQ(RequestedVolumes().size(), 4u) << r.out;
    ExpectDataLikeTheSource(r);
}

TEST_F(RecoveryVolumesTest, ArticlesThatFailForOtherReasonsProveNothing) {
    // The server fails the whole file with an error of its own: it may have it another time.
    newsserver::NewsFaults faults;
    for (const auto& id : File("sample.part03.bin").messageIds)
        faults.statusForMessageId["<" + id + ">"] = 503;
    server.SetFaults(faults);
    ASSERT_NO_FATAL_FAILURE(Serve());
    const Outcome r = Run(Download({}, true));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("hopeless:"), std::string::npos) << r.out;
    EXPECT_EQ(RequestedVolumes().size(), 4u) << r.out;
    EXPECT_NE(
        r.out.find("postproc: result=failed message=\"Repair is not possible. (You need 300 recovery blocks"),
        std::string::npos)
        << r.out;
}

TEST_F(RecoveryVolumesTest, AMissingIndexFileIsStoodInForByTheSmallestVolume) {
    std::set<std::string> ids;
    for (const auto& id : File("sample.par2").messageIds)
        ids.insert(id);
    Remove(ids);
    ASSERT_NO_FATAL_FAILURE(Serve());
    const Outcome r = Run(Download({}, true));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(RequestedVolumes(), std::set<std::string>{"sample.vol000+16.par2"}) << r.out;
    ExpectDataLikeTheSource(r);
}

std::size_t ArticleCommands(const newsserver::NewsServer& server) {
    std::size_t n = 0;
    for (const auto& c : server.Connections()) {
        for (const auto& line : c.commands)
            n += line.rfind("ARTICLE ", 0) == 0 ? 1 : 0;
    }
    return n;
}

void FlipByte(const std::string& path, std::uint64_t offset) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(static_cast<std::streamoff>(offset));
    const char c = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(static_cast<char>(~c));
}

// Files of the download folder whose names mark them as the store's own.
std::vector<std::string> Leftovers(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().rfind(".quivern-part-", 0) == 0) names.push_back(e.path().string());
    }
    return names;
}

// The file of an article folder that holds the article `id` (without brackets).
std::string ArticleFile(const std::string& folder, const std::string& id) {
    std::istringstream index(test::ReadFile(folder + "/index"));
    std::string line;
    while (std::getline(index, line)) {
        std::istringstream fields(line);
        std::string key, file;
        fields >> key >> file;
        if (key == "<" + id + ">") return folder + "/" + file;
    }
    throw std::runtime_error("no article " + id);
}

// Puts `article` (headers, blank line, body) on `server` in place of the article `id`.
void ReplaceArticle(newsserver::NewsServer& server, const std::string& folder, const std::string& id,
                    const std::string& article) {
    fs::create_directories(folder);
    std::ofstream(folder + "/a", std::ios::binary | std::ios::trunc) << article;
    std::ofstream(folder + "/index", std::ios::binary | std::ios::trunc)
        << "<" << id << "> a alt.binaries.quivern.demo\n";
    std::string error;
    ASSERT_EQ(server.LoadFolder(folder, &error), 1) << error;
}

TEST_F(RecoveryVolumesTest, AForgedArticleWithTheRightCrcIsRepairedNotTakenForIntact) {
    // The first server lacks an article; the backup serves other bytes with the CRC-32 of the
    // real ones, in an article whose yEnc trailer matches them.
    const posting::PostedFile& file = File("sample.part02.bin");
    const std::string id = file.messageIds[5];
    const std::string source = test::ReadFile(post.sourceFolder + "/" + file.name);
    std::string forged = source.substr(5 * 20000, 20000);
    test::ForgeKeepingCrc32(forged, 50, 1000);
    ASSERT_NE(forged, source.substr(5 * 20000, 20000));
    const std::string original = test::ReadFile(ArticleFile(post.articleFolder, id));
    const std::string article =
        original.substr(0, original.find("\r\n\r\n") + 4) +
        posting::EncodeYEncPart(reinterpret_cast<const std::uint8_t*>(forged.data()), forged.size(),
                                file.name, 6, 20, file.size, 5 * 20000, file.crc32, false);
    newsserver::NewsFaults lacking;
    lacking.statusForMessageId["<" + id + ">"] = 430;
    server.SetFaults(lacking);
    ASSERT_NO_FATAL_FAILURE(Serve());
    newsserver::NewsServer backup;
    std::string error;
    ASSERT_GE(backup.LoadFolder(post.articleFolder, &error), 1) << error;
    ASSERT_NO_FATAL_FAILURE(ReplaceArticle(backup, tmp.File("forged"), id, article));
    ASSERT_TRUE(backup.Start(&error)) << error;
    for (const int port : {server.Port(), backup.Port()})
        ASSERT_EQ(Run({"servers", "add", "127.0.0.1:" + std::to_string(port)}).code, 0);

    const Outcome r = Run({"download", post.nzbPath, "--out", tmp.File("out"), "--connections", "2"});
    // Not verified from the checksums: the engine finds the block damaged, the volumes it needs
    // are fetched, and the repair puts the real bytes in place.
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("postproc: result=ok"), std::string::npos) << r.out;
    EXPECT_FALSE(RequestedVolumes().empty()) << r.out;
    ExpectDataLikeTheSource(r);
    int fromBackup = 0;
    for (const auto& c : backup.Connections())
        fromBackup +=
            static_cast<int>(std::count(c.commands.begin(), c.commands.end(), "ARTICLE <" + id + ">"));
    EXPECT_EQ(fromBackup, 1);
}

// A posting of 20 articles, sent slowly, so that a download can be cut off half-way.
class CutOffTest : public DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        posting::PostingOptions o;
        o.folder = tmp.File("slow");
        o.name = "slow";
        o.files = 2;
        o.fileSize = 1000000;
        o.segmentSize = 100000;
        std::string error;
        ASSERT_TRUE(posting::MakePosting(o, slowPost, &error)) << error;
        ASSERT_GE(slowServer.LoadFolder(slowPost.articleFolder, &error), 1) << error;
        ASSERT_TRUE(slowServer.Start(&error)) << error;
        for (const auto& f : slowPost.files)
            total += f.messageIds.size();
    }
    std::vector<std::string> SlowDownload() {
        return {"download",      slowPost.nzbPath,
                "--server",      "127.0.0.1:" + std::to_string(slowServer.Port()),
                "--out",         tmp.File("out"),
                "--connections", "2",
                "--no-postproc"};
    }
    // Starts the download against a dripping server and stops it with `signal` once a few
    // articles were asked for; returns the ARTICLE commands the server received.
    std::size_t CutOff(int signal) {
        newsserver::NewsFaults drip;
        drip.dripBytes = 16384;  // about 300 KB/s per connection: the download takes seconds
        drip.dripIntervalMs = 50;
        slowServer.SetFaults(drip);
        slowServer.ClearRecords();
        const pid_t pid = Spawn(SlowDownload());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ArticleCommands(slowServer) < 8 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(::kill(pid, signal), 0);
        last = Wait(pid);
        const std::size_t asked = ArticleCommands(slowServer);
        slowServer.SetFaults(newsserver::NewsFaults{});
        slowServer.ClearRecords();
        return asked;
    }
    void ExpectTheSourceFiles() {
        for (const auto& f : slowPost.files) {
            EXPECT_TRUE(test::ReadFile(tmp.File("out/slow/" + f.name)) ==
                        test::ReadFile(slowPost.sourceFolder + "/" + f.name))
                << f.name;
        }
        EXPECT_TRUE(Leftovers(tmp.File("out/slow")).empty());
    }

    posting::Posting slowPost;
    newsserver::NewsServer slowServer;
    std::size_t total = 0;
    Outcome last;
};

TEST_F(CutOffTest, AfterKillTheNextRunFetchesOnlyWhatIsMissing) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "a staged segment changed since" : "as left");
        fs::remove_all(tmp.File("out"));
        const std::size_t first = CutOff(SIGKILL);
        ASSERT_LT(first, total) << "the kill came too late";
        const auto left = Leftovers(tmp.File("out/slow"));
        ASSERT_FALSE(left.empty());
        // What the journals vouch for is all the next run may leave out: with requests sent ahead,
        // several articles per connection may have been asked for and not yet received.
        std::size_t staged = 0;
        for (const std::string& path : left) {
            if (path.size() < 8 || path.compare(path.size() - 8, 8, ".journal") != 0) continue;
            const auto content = ReadJournal(path);
            ASSERT_TRUE(content) << path;
            staged += content->segments.size();
        }
        ASSERT_GT(staged, 0u);
        if (damaged) {
            // As after a power loss: the journal claims bytes the disk does not hold.
            const std::string journal =
                left[0].find(".journal") != std::string::npos ? left[0] : left[0] + ".journal";
            const auto content = ReadJournal(journal);
            ASSERT_TRUE(content && !content->segments.empty());
            const std::string staging = journal.substr(0, journal.size() - 8);
            FlipByte(staging, content->segments[0].offset + 5);
        }
        const Outcome r = Run(SlowDownload());
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("resumed: "), std::string::npos) << r.err;
        const std::size_t second = ArticleCommands(slowServer);
        // Exactly the articles no journal vouches for are fetched, and a changed one again.
        const std::size_t again = damaged ? 1 : 0;
        EXPECT_GE(second, total - first + again) << first;
        EXPECT_EQ(second, total - staged + again) << first << " asked before, " << staged << " staged";
        ExpectTheSourceFiles();
    }
}

TEST_F(CutOffTest, AfterInterruptTheNextRunTakesUpTheCutOffFilesAndClearsThem) {
    const std::size_t first = CutOff(SIGINT);
    EXPECT_EQ(last.code, 1) << last.err;
    ASSERT_LT(first, total) << "the interrupt came too late";
    CProfileFile ini(tmp.File("config/quivern/Config.ini"));
    ASSERT_TRUE(ini.Load());
    ASSERT_FALSE(ini.GetSectionLines("UnfinishedJobs_0000").empty());

    const Outcome r = Run(SlowDownload());
    ASSERT_EQ(r.code, 0) << r.err;
    const std::size_t second = ArticleCommands(slowServer);
    EXPECT_GE(second, total - first);
    EXPECT_LE(second, total - first + 2) << first;
    ExpectTheSourceFiles();
    ASSERT_TRUE(ini.Load());
    EXPECT_FALSE(ini.HasSection("UnfinishedJobs_0000")) << ini.ToText();
}

TEST_F(DownloadTest, AFileWithADamagedArticleIsNotCompleteAndTheNextRunFetchesOnlyThatArticle) {
    const std::string id = post.files[1].messageIds[1];
    const std::string original = test::ReadFile(ArticleFile(post.articleFolder, id));
    // One character of the encoded data changed: the part no longer has the CRC of its trailer.
    std::string damaged = original;
    std::size_t at = damaged.find("\r\n", damaged.find("=ypart")) + 12;
    while (damaged[at] == '=' || damaged[at - 1] == '=' || damaged[at] == '\r' || damaged[at] == '\n')
        ++at;
    damaged[at] = damaged[at] == 'x' ? 'y' : 'x';
    ASSERT_NO_FATAL_FAILURE(ReplaceArticle(server, tmp.File("damaged"), id, damaged));
    const Outcome first = Run(Download());
    EXPECT_EQ(first.code, 1) << first.err;
    EXPECT_NE(first.err.find("1 article(s) arrived damaged"), std::string::npos) << first.err;
    ASSERT_TRUE(fs::exists(Out(post.files[1].name)));  // made all the same, for a repair to work on
    EXPECT_FALSE(ReadCompleteMark(Out(post.files[1].name)));
    EXPECT_TRUE(ReadCompleteMark(Out(post.files[0].name)));

    // The server has a good copy now: the next run fetches that article, and no other.
    ASSERT_NO_FATAL_FAILURE(ReplaceArticle(server, tmp.File("good"), id, original));
    server.ClearRecords();
    const Outcome second = Run(Download());
    EXPECT_EQ(second.code, 0) << second.err;
    std::vector<std::string> asked;
    for (const auto& c : server.Connections()) {
        for (const auto& line : c.commands)
            if (line.rfind("ARTICLE ", 0) == 0) asked.push_back(line);
    }
    EXPECT_EQ(asked, std::vector<std::string>{"ARTICLE <" + id + ">"});
    for (const auto& f : post.files) {
        EXPECT_TRUE(test::ReadFile(Out(f.name)) == test::ReadFile(post.sourceFolder + "/" + f.name))
            << f.name;
        EXPECT_TRUE(ReadCompleteMark(Out(f.name))) << f.name;
    }
    EXPECT_TRUE(Leftovers(tmp.File("out/sample")).empty());
}

TEST_F(DownloadTest, CompleteFilesAreCheckedNotFetchedAgain) {
    ASSERT_EQ(Run(Download()).code, 0);
    server.ClearRecords();
    Outcome r = Run(Download());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ArticleCommands(server), 0u);
    EXPECT_NE(r.err.find("0 article(s) taken from an earlier download, 3 file(s) already complete"),
              std::string::npos)
        << r.err;
    // A file changed since (the same size) is fetched again, and only that one.
    FlipByte(Out(post.files[1].name), 1000);
    server.ClearRecords();
    r = Run(Download());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ArticleCommands(server), post.files[1].messageIds.size());
    for (const auto& f : post.files) {
        EXPECT_TRUE(test::ReadFile(Out(f.name)) == test::ReadFile(post.sourceFolder + "/" + f.name))
            << f.name;
    }
}

}  // namespace
}  // namespace quivern
