// Desktop notifications of quivern-get, against a notification service of the test's own
// (fake_notifications.py, which records each call) on the private session bus the test runs in
// (dbus-run-session).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "get_process.h"
#include "newsserver/news_server.h"
#include "posting.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

// Asks the bus daemon through dbus-send whether any process owns the notification name and looks
// for "true" in the reply, so a failed popen, a timeout or an error reply all count as no service.
bool ServiceOnBus() {
    std::FILE* p = ::popen(
        "timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null",
        "r");
    if (p == nullptr) return false;
    char buf[512];
    std::string out;
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    ::pclose(p);
    return out.find("true") != std::string::npos;
}

class NotifyTest : public ::testing::Test {
protected:
    // Without a session bus address every test is skipped; otherwise a posting of two 150000-byte
    // files is built and served by the local news server that each download fetches from.
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
        posting::PostingOptions o;
        o.folder = tmp.File("posting");
        o.files = 2;
        o.fileSize = 150000;
        o.segmentSize = 100000;
        std::string error;
        ASSERT_TRUE(posting::MakePosting(o, post, &error)) << error;
        ASSERT_GE(server.LoadFolder(post.articleFolder, &error), 1) << error;
        ASSERT_TRUE(server.Start(&error)) << error;
    }
    void TearDown() override {
        // m_service stays -1 unless StartService forked, so TearDown stops and reaps only a
        // service a test started; the `> 0` test also keeps 0, the child's own value, from being
        // signalled.
        if (m_service > 0) {
            ::kill(m_service, SIGTERM);
            ::waitpid(m_service, nullptr, 0);
        }
    }
    void StartService() {
        // The child becomes the fake service with calls.jsonl as its record; exit code 127 marks a
        // failed exec.
        m_service = ::fork();
        if (m_service == 0) {
            ::execl("/usr/bin/python3", "python3", QUIVERN_TEST_SOURCE_DIR "/fake_notifications.py",
                    tmp.File("calls.jsonl").c_str(), nullptr);
            ::_exit(127);
        }
        // Polls up to 250 times with a 20 ms pause (about five seconds plus each dbus-send's own
        // run time) until the name is owned, then asserts it, so a service that never appears
        // fails the test here rather than as missing calls later.
        for (int i = 0; i < 250 && !ServiceOnBus(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(ServiceOnBus());
    }
    // quivern-get download into `out`; its exit code and how long it took.
    std::pair<int, double> Download(const std::string& out) {
        // The clock starts before the spawn, so the time includes process start-up; the test
        // without a service bounds it.
        const auto start = std::chrono::steady_clock::now();
        // The bus address is passed on from SetUp's check, which ensures it is set;
        // XDG_CONFIG_HOME points into tmp, so a Config.ini a test writes there is the one read,
        // and --no-postproc keeps the run to the download alone.
        const pid_t pid = test::SpawnQuivernGet(
            {"download", post.nzbPath, "--server", "127.0.0.1:" + std::to_string(server.Port()), "--out",
             tmp.File(out), "--no-postproc"},
            {"XDG_CONFIG_HOME=" + tmp.File("config"), "HOME=" + tmp.Path(), "LANG=en_US.UTF-8",
             "PATH=/usr/bin:/bin",
             std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS")},
            tmp.File("stdout.txt"), tmp.File("stderr.txt"));
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A process ended by a signal reports -1, which no expected exit code matches.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    }
    // Each line of calls.jsonl is one call the fake service recorded, in the order received.
    std::vector<std::string> Calls() {
        std::istringstream in(test::ReadFile(tmp.File("calls.jsonl")));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    test::TempDir tmp;
    posting::Posting post;
    newsserver::NewsServer server;
    pid_t m_service = -1;
};

TEST_F(NotifyTest, TheEndOfADownloadIsToldWithTheNzbAndItsResult) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string nzb = std::filesystem::path(post.nzbPath).filename().string();
    EXPECT_EQ(Download("ok").first, 0);
    newsserver::NewsFaults faults;
    // Status 430 for the second file's first article makes the second download fail with exit code
    // 1.
    faults.statusForMessageId["<" + post.files[1].messageIds[0] + ">"] = 430;
    server.SetFaults(faults);
    EXPECT_EQ(Download("missing").first, 1);

    const auto calls = Calls();
    // On a wrong count, quivern-get's stderr is printed to show why a notification was or was not
    // sent.
    ASSERT_EQ(calls.size(), 2u) << test::ReadFile(tmp.File("stderr.txt"));
    EXPECT_NE(calls[0].find("\"summary\": \"Download complete\""), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find(nzb), std::string::npos) << calls[0];
    // Urgency 1 is normal and 2 critical in the freedesktop notification spec.
    EXPECT_NE(calls[0].find("\"urgency\": 1"), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find("\"summary\": \"Download failed\""), std::string::npos) << calls[1];
    EXPECT_NE(calls[1].find(nzb), std::string::npos) << calls[1];
    EXPECT_NE(calls[1].find("\"urgency\": 2"), std::string::npos) << calls[1];
}

TEST_F(NotifyTest, TurnedOffOrWithoutAServiceNothingIsSentAndNothingWaits) {
    // No service on the bus: the download ends as it would, without waiting for one.
    auto [code, seconds] = Download("none");
    EXPECT_EQ(code, 0);
    EXPECT_LT(seconds, 10.0);

    ASSERT_NO_FATAL_FAILURE(StartService());
    std::filesystem::create_directories(tmp.File("config/quivern"));
    tmp.Write("config/quivern/Config.ini", "[General]\nNotifications=0\n");
    EXPECT_EQ(Download("off").first, 0);
    // Only the second download ran with the service up, so an empty record shows that
    // Notifications=0 suppressed it.
    EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace quivern
