// quivern-get download under a speed limit, against the local news server.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "get_process.h"
#include "newsserver/news_server.h"
#include "posting.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

TEST(SpeedLimitTest, TheLimitGivenHoldsOverTheDownloadAndTheConnectionsShareIt) {
    test::TempDir tmp;
    posting::PostingOptions o;
    o.folder = tmp.File("posting");
    o.files = 1;
    o.fileSize = 1'800'000;
    o.segmentSize = 150'000;
    posting::Posting post;
    std::string error;
    ASSERT_TRUE(posting::MakePosting(o, post, &error)) << error;
    newsserver::NewsServer server;
    ASSERT_GE(server.LoadFolder(post.articleFolder, &error), 1) << error;
    ASSERT_TRUE(server.Start(&error)) << error;
    // The stored limit is far higher: the one given for the run counts.
    std::filesystem::create_directories(tmp.File("config/quivern"));
    tmp.Write("config/quivern/Config.ini", "[General]\nSpeedLimitMBps=20\n");

    const double limit = 0.8e6;
    const pid_t pid = test::SpawnQuivernGet(
        {"download", post.nzbPath, "--server", "127.0.0.1:" + std::to_string(server.Port()), "--out",
         tmp.File("out"), "--connections", "3", "--no-postproc", "--limit", "0.8"},
        {"XDG_CONFIG_HOME=" + tmp.File("config"), "HOME=" + tmp.Path(), "LANG=en_US.UTF-8",
         "PATH=/usr/bin:/bin"},
        tmp.File("stdout.txt"), tmp.File("stderr.txt"));
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string out = test::ReadFile(tmp.File("stdout.txt"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::ReadFile(tmp.File("stderr.txt"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("seconds=([0-9.]+)"))) << out;
    const double seconds = std::stod(m[1]);

    std::vector<double> perConnection;
    double total = 0;
    for (const auto& c : server.Connections()) {
        total += static_cast<double>(c.bytesSent);
        if (c.bytesSent > o.segmentSize) perConnection.push_back(static_cast<double>(c.bytesSent));
    }
    const double rate = total / seconds;
    EXPECT_LT(rate, limit * 1.1) << seconds << " s";
    EXPECT_GT(rate, limit * 0.8) << seconds << " s";
    // Articles go to whichever connection asks next: under an even share each of the three
    // fetches about a third of them.
    ASSERT_EQ(perConnection.size(), 3u);
    for (double bytes : perConnection)
        EXPECT_NEAR(bytes, total / 3, total / 3 * 0.4);
}

}  // namespace
}  // namespace quivern
