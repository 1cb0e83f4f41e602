// quivern-get download and check against the local news server, run as a user would.

#include <gtest/gtest.h>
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
#include <thread>

#include "assembly/segment_journal.h"
#include "newsserver/news_server.h"
#include "platform/profile.h"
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
    long maxRssKiB = 0;
};

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        posting::PostingOptions o;
        o.folder = tmp.File("posting");
        o.files = 3;
        o.fileSize = 300000;
        o.segmentSize = 100000;
        std::string error;
        ASSERT_TRUE(posting::MakePosting(o, post, &error)) << error;
        ASSERT_GE(server.LoadFolder(post.articleFolder, &error), 1) << error;
        ASSERT_TRUE(server.Start(&error)) << error;
    }
    // Starts quivern-get with its own settings folder; returns the child's pid.
    pid_t Spawn(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {std::string(QUIVERN_BIN_DIR) + "/quivern-get"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<std::string> env = {"XDG_CONFIG_HOME=" + tmp.File("config"), "HOME=" + tmp.Path(),
                                        "LANG=en_US.UTF-8", "PATH=/usr/bin:/bin"};
        std::vector<char*> cenv;
        for (auto& e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, tmp.File("stdout.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, tmp.File("stderr.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    Outcome Wait(pid_t pid) {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::ReadFile(tmp.File("stdout.txt")),
                       test::ReadFile(tmp.File("stderr.txt")), usage.ru_maxrss};
    }
    Outcome Run(const std::vector<std::string>& args) { return Wait(Spawn(args)); }
    std::vector<std::string> Download(std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {
            "download",     post.nzbPath,    "--server",      "127.0.0.1:" + std::to_string(server.Port()),
            "--out",        tmp.File("out"), "--connections", "2",
            "--no-postproc"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Downloads go into a subfolder named after the NZB file.
    std::string Out(const std::string& name) const { return tmp.File("out/sample/" + name); }

    test::TempDir tmp;
    posting::Posting post;
    newsserver::NewsServer server;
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
        // Every article not asked for before is fetched, and of those asked for only the ones
        // cut off in transfer (one per connection) and a changed one are fetched again.
        const std::size_t again = damaged ? 1 : 0;
        EXPECT_GE(second, total - first + again) << first;
        EXPECT_LE(second, total - first + 2 + again) << first;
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
