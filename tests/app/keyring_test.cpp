// Passwords in the desktop's keyring, through quivern-get as a user runs it. The test runs in a
// private session bus with a GNOME Keyring of its own, unlocked (keyring_session.sh); other
// buses (none at all, one whose keyring never answers) are made here.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "get_process.h"
#include "newsserver/news_server.h"
#include "platform/profile.h"
#include "posting.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
    double seconds = 0;
};

std::string Shell(const std::string& command) {
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// A session bus of the test's own (the keyring of the session never answers on it, or there is
// none), stopped by its pid in the destructor.
class OtherBus {
public:
    explicit OtherBus(const std::string& folder) {
        const std::string config = folder + "/bus.conf";
        std::FILE* f = std::fopen(config.c_str(), "w");
        if (f == nullptr) return;
        // No service folders: nothing is started on demand, so a name nobody owns stays so.
        std::fprintf(f,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:path=%s/bus</listen>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                     folder.c_str());
        std::fclose(f);
        m_address = "unix:path=" + folder + "/bus";
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execlp("dbus-daemon", "dbus-daemon", "--nofork", ("--config-file=" + config).c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 200 && !std::filesystem::exists(folder + "/bus"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~OtherBus() {
        for (pid_t pid : {m_service, m_pid}) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    // A Secret Service that takes the name and never answers a call.
    bool StartSilentService() {
        m_service = ::fork();
        if (m_service == 0) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
            // Without a main loop the calls that come in are never read, let alone answered.
            ::execl("/usr/bin/python3", "python3", "-c",
                    "import dbus, time\n"
                    "dbus.SessionBus().request_name('org.freedesktop.secrets')\n"
                    "time.sleep(3600)\n",
                    nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 300; ++i) {
            if (Shell("DBUS_SESSION_BUS_ADDRESS='" + m_address +
                      "' dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null")
                    .find("true") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    const std::string& Address() const { return m_address; }

private:
    std::string m_address;
    pid_t m_pid = -1;
    pid_t m_service = -1;
};

class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Env("QUIVERN_TEST_KEYRING").empty())
            GTEST_SKIP() << "needs the private session and keyring of keyring_session.sh";
    }
    // quivern-get with its own settings; `bus` is the session bus it sees ("" for none).
    Outcome Run(const std::vector<std::string>& args, const std::string& bus) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = test::SpawnQuivernGet(
            args,
            {"XDG_CONFIG_HOME=" + tmp.File("config"), "HOME=" + tmp.Path(), "LANG=en_US.UTF-8",
             "PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + bus},
            tmp.File("stdout.txt"), tmp.File("stderr.txt"));
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::ReadFile(tmp.File("stdout.txt")),
                test::ReadFile(tmp.File("stderr.txt")),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    }
    Outcome Run(const std::vector<std::string>& args) { return Run(args, Env("DBUS_SESSION_BUS_ADDRESS")); }
    std::vector<std::string> ServerLines() {
        CProfileFile ini(tmp.File("config/quivern/Config.ini"));
        EXPECT_TRUE(ini.Load());
        return ini.GetSectionLines("Servers");
    }
    static std::string Lookup(const std::string& kind, const std::string& host, int port,
                              const std::string& user) {
        return Shell("timeout 10 secret-tool lookup kind " + kind + " host " + host + " port " +
                     std::to_string(port) + " user " + user + " 2>/dev/null");
    }

    test::TempDir tmp;
};

TEST_F(KeyringTest, PasswordsLiveInTheKeyringAndLogInFromThere) {
    posting::PostingOptions o;
    o.folder = tmp.File("posting");
    o.files = 1;
    o.fileSize = 200000;
    o.segmentSize = 100000;
    posting::Posting post;
    std::string error;
    ASSERT_TRUE(posting::MakePosting(o, post, &error)) << error;
    newsserver::NewsServerOptions so;
    so.user = "bob";
    so.password = "s3;cret";
    newsserver::NewsServer server(so);
    ASSERT_GE(server.LoadFolder(post.articleFolder, &error), 1) << error;
    ASSERT_TRUE(server.Start(&error)) << error;
    const std::string port = std::to_string(server.Port());

    Outcome r = Run({"servers", "add", "127.0.0.1:" + port, "--user", "bob", "--password", "s3;cret"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no notice: the keyring took the password
    r = Run({"servers", "add", "127.0.0.3:119", "--socks5", "127.0.0.1:1080", "--proxy-user", "pu",
             "--proxy-password", "pp"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ServerLines(), (std::vector<std::string>{"0=127.0.0.1;" + port + ";bob;;0;0;;0;;",
                                                       "1=127.0.0.3;119;;;0;2;127.0.0.1;1080;pu;"}));
    EXPECT_EQ(Lookup("server", "127.0.0.1", server.Port(), "bob"), "s3;cret");
    EXPECT_EQ(Lookup("proxy", "127.0.0.1", 1080, "pu"), "pp");

    // The login comes from the keyring: the server lets nobody else read.
    r = Run({"download", post.nzbPath, "--out", tmp.File("out"), "--no-postproc"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(test::ReadFile(tmp.File("out/sample/" + post.files[0].name)),
              test::ReadFile(post.sourceFolder + "/" + post.files[0].name));
    r = Run({"servers"});
    EXPECT_NE(r.out.find("user=bob password=***"), std::string::npos) << r.out;

    // A removed server takes its password out of the keyring; the other stays.
    r = Run({"servers", "remove", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Lookup("proxy", "127.0.0.1", 1080, "pu"), "");
    EXPECT_EQ(Lookup("server", "127.0.0.1", server.Port(), "bob"), "s3;cret");
}

TEST_F(KeyringTest, PasswordsInTheFileMoveToTheKeyringAtTheNextSave) {
    std::filesystem::create_directories(tmp.File("config/quivern"));
    tmp.Write("config/quivern/Config.ini", "[Servers]\n0=127.0.0.1;8119;carol;old{pw};1;0;;0;;\n");
    const Outcome r = Run({"servers"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ServerLines(), std::vector<std::string>{"0=127.0.0.1;8119;carol;;1;0;;0;;"});
    EXPECT_EQ(Lookup("server", "127.0.0.1", 8119, "carol"), "old{pw}");
}

TEST_F(KeyringTest, WithoutAKeyringPasswordsStayInTheFileWithOneNotice) {
    OtherBus silent(tmp.Path());
    ASSERT_TRUE(silent.StartSilentService());
    // No bus at all; a bus without a keyring; a keyring that never answers: each gives the
    // file as it always was, one notice, and no wait beyond the keyring's bound.
    const std::string buses[] = {"", "unix:path=" + tmp.File("nobus"), silent.Address()};
    for (const std::string& bus : buses) {
        SCOPED_TRACE(bus);
        std::filesystem::remove_all(tmp.File("config"));
        const Outcome r = Run({"servers", "add", "127.0.0.1:8119", "--user", "dave", "--password", "pw1",
                               "--socks5", "127.0.0.1:1080", "--proxy-user", "pu", "--proxy-password", "pp"},
                              bus);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_LT(r.seconds, 10.0);
        EXPECT_EQ(ServerLines(),
                  std::vector<std::string>{"0=127.0.0.1;8119;dave;pw1;0;2;127.0.0.1;1080;pu;pp"});
        const std::string notice = "No keyring (Secret Service) answers on this desktop";
        const auto at = r.err.find(notice);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(notice, at + 1), std::string::npos) << r.err;
    }
    EXPECT_EQ(Lookup("server", "127.0.0.1", 8119, "dave"), "");
}

// Last: the keyring of the session stays locked afterwards.
TEST_F(KeyringTest, ALockedKeyringIsNeitherWaitedForNorWrittenAround) {
    Outcome r = Run({"servers", "add", "127.0.0.1:8119", "--user", "erin", "--password", "pw2"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_NE(Shell("timeout 10 dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                    "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                    "array:objpath:/org/freedesktop/secrets/collection/login")
                  .find("collection/login"),
              std::string::npos);
    r = Run({"servers"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_LT(r.seconds, 10.0);
    EXPECT_NE(r.err.find("The keyring is locked"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("user=erin password= "), std::string::npos) << r.out;
    // Nothing was written in the keyring's place.
    EXPECT_EQ(ServerLines(), std::vector<std::string>{"0=127.0.0.1;8119;erin;;0;0;;0;;"});
}

}  // namespace
}  // namespace quivern
