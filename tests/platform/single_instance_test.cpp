// The single-instance lock and the path hand-off between real processes over the real socket.

#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quivern {
namespace {

constexpr InstanceTimings kFast{/*receiveDeadlineMs=*/300, /*connectRetryMs=*/10, /*connectTotalMs=*/4000,
                                /*replyDeadlineMs=*/2000};

// Runs `body` in a forked child; its return value is the child's exit code.
pid_t Spawn(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

int ExitCodeOf(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes one hand-off message and returns its path, freeing it as the window would.
std::string TakePath(CTestReceiver& window, int timeoutMs = 3000) {
    auto msg = window.Take(timeoutMs);
    if (!msg) return "(nothing)";
    EXPECT_EQ(msg->message, kInstanceHandOffMessage);
    EXPECT_EQ(msg->wParam, 0u);
    auto path = TakeHandOffPath(*msg);
    EXPECT_TRUE(path.has_value());
    return path.value_or("(no path)");
}

void MakeFolder(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);  // past the umask
}

class SingleInstance : public ::testing::Test {
protected:
    test::TempDir tmp;
    InstanceLocation loc{tmp.Path(), "quivern"};
};

TEST(InstanceFolder, RuntimeDirWhenUsableElseAPrivateFolderOfOurOwn) {
    test::TempDir tmp;
    const uid_t uid = ::geteuid();
    const std::string runtime = tmp.File("run");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    EXPECT_EQ(InstanceFolderFrom(runtime.c_str(), uid, tmp.Path()), runtime);

    // Unset, relative or missing: the fallback, created private.
    const std::string fallback = tmp.File("quivern-" + std::to_string(uid));
    for (const char* dir : {static_cast<const char*>(nullptr), "run", "/nonexistent/run"}) {
        SCOPED_TRACE(dir ? dir : "(unset)");
        EXPECT_EQ(InstanceFolderFrom(dir, uid, tmp.Path()), fallback);
        struct stat st {};
        ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }

    // A fallback someone else could reach or swap is refused.
    struct Bad {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const Bad bad[] = {
        {"open to others", [](const std::string& p) { MakeFolder(p, 0755); }},
        {"open to the group", [](const std::string& p) { MakeFolder(p, 0770); }},
        {"a symlink to a private folder",
         [&](const std::string& p) { ASSERT_EQ(::symlink(runtime.c_str(), p.c_str()), 0); }},
        {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        test::TempDir root;
        b.make(root.File("quivern-" + std::to_string(uid)));
        EXPECT_EQ(InstanceFolderFrom(nullptr, uid, root.Path()), std::nullopt);
    }

    // Owned by another user: only root can set that up.
    if (uid == 0) {
        test::TempDir root;
        const std::string foreign = root.File("quivern-0");
        ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(InstanceFolderFrom(nullptr, 0, root.Path()), std::nullopt);
        // Nor is a runtime folder of someone else used.
        EXPECT_EQ(InstanceFolderFrom(foreign.c_str(), 0, tmp.Path()), tmp.File("quivern-0"));
    }
}

TEST(InstancePaths, AbsolutePathsAndWhatTheReceiverAccepts) {
    EXPECT_EQ(MakeAbsolutePath("a.nzb", "/home/u"), "/home/u/a.nzb");
    EXPECT_EQ(MakeAbsolutePath("./a.nzb", "/home/u/"), "/home/u/a.nzb");
    EXPECT_EQ(MakeAbsolutePath(".//d/a.nzb", "/home/u"), "/home/u/d/a.nzb");
    EXPECT_EQ(MakeAbsolutePath("a.nzb", "/"), "/a.nzb");
    EXPECT_EQ(MakeAbsolutePath("/x/a.nzb", "/home/u"), "/x/a.nzb");
    // No lexical clean-up: ".." after a symlinked folder means its real parent.
    EXPECT_EQ(MakeAbsolutePath("link/../a.nzb", "/h"), "/h/link/../a.nzb");

    test::TempDir tmp;
    const std::string nzb = tmp.Write("a.nzb", "<nzb/>");
    tmp.Write("B.NzB", "<nzb/>");
    tmp.Write("a.nzb.txt", "x");
    std::filesystem::create_directories(tmp.File("folder.nzb"));
    ASSERT_EQ(::mkfifo(tmp.File("fifo.nzb").c_str(), 0600), 0);
    std::filesystem::create_symlink(nzb, tmp.File("link.nzb"));
    std::string nul = nzb;
    nul.insert(nul.size() - 4, 1, '\0');
    const std::string tooLong = tmp.Path() + "/" + std::string(kMaxHandOffPathBytes, 'x') + ".nzb";

    struct Case {
        std::string path;
        bool accepted;
    };
    const Case cases[] = {
        {nzb, true},
        {tmp.File("B.NzB"), true},
        {tmp.File("link.nzb"), true},
        {"a.nzb", false},  // relative
        {tmp.File("a.nzb.txt"), false},
        {tmp.File("missing.nzb"), false},
        {tmp.File("folder.nzb"), false},
        {tmp.File("fifo.nzb"), false},  // stat only: a FIFO without a writer would block an open
        {nul, false},
        {tooLong, false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 200));
        EXPECT_EQ(IsAcceptableHandOffPath(c.path), c.accepted);
    }
}

TEST_F(SingleInstance, OfStartsRacingForTheLockExactlyOneWins) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        int go[2], results[2], hold[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(results), 0);
        ASSERT_EQ(::pipe(hold), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 3; ++i) {
            children.push_back(Spawn([&] {
                ::close(go[1]);
                ::close(results[0]);
                ::close(hold[1]);
                char c;
                (void)::read(go[0], &c, 1);  // all start when the parent closes its end
                CInstanceServer server(loc, kFast);
                const char won = server.Acquire() ? '1' : '0';
                if (::write(results[1], &won, 1) != 1) return 3;
                (void)::read(hold[0], &c, 1);  // the winner keeps the lock until everyone has tried
                return 0;
            }));
        }
        ::close(go[0]);
        ::close(results[1]);
        ::close(hold[0]);
        ::close(go[1]);
        std::string outcome;
        char c;
        while (outcome.size() < children.size() && ::read(results[0], &c, 1) == 1)
            outcome += c;
        ::close(results[0]);
        ::close(hold[1]);
        for (pid_t pid : children)
            EXPECT_EQ(ExitCodeOf(pid), 0);
        ASSERT_EQ(outcome.size(), 3u);
        EXPECT_EQ(std::count(outcome.begin(), outcome.end(), '1'), 1) << outcome;
    }
    // With everyone gone, the lock is free again.
    CInstanceServer server(loc, kFast);
    EXPECT_TRUE(server.Acquire());
    EXPECT_TRUE(server.HoldsLock());
}

TEST_F(SingleInstance, ASecondStartHandsItsPathToTheFirst) {
    CInstanceServer first(loc, kFast);
    ASSERT_TRUE(first.Acquire());
    ASSERT_TRUE(first.StartListening());
    struct stat st {};
    ASSERT_EQ(::stat(loc.SocketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    CTestReceiver window;
    first.SetTargetWindow(window.Handle());

    const std::string nzb = tmp.Write("in/my file.nzb", "<nzb/>");
    std::filesystem::create_directories(tmp.File("in/folder.nzb"));
    ASSERT_EQ(::mkfifo(tmp.File("in/fifo.nzb").c_str(), 0600), 0);

    // A later start, as its own process, from the folder of the file and with a relative name.
    const pid_t second = Spawn([&] {
        CInstanceServer me(loc, kFast);
        if (me.Acquire()) return 10;  // it must not become first
        if (::chdir(tmp.File("in").c_str()) != 0) return 11;
        return static_cast<int>(HandOff(loc, "my file.nzb", kFast));
    });
    EXPECT_EQ(ExitCodeOf(second), static_cast<int>(HandOffResult::Accepted));
    EXPECT_EQ(TakePath(window), nzb);

    EXPECT_EQ(HandOff(loc, tmp.File("in/folder.nzb"), kFast), HandOffResult::Refused);
    EXPECT_EQ(HandOff(loc, tmp.File("in/fifo.nzb"), kFast), HandOffResult::Refused);
    EXPECT_EQ(HandOff(loc, tmp.File("in/missing.nzb"), kFast), HandOffResult::Refused);
    EXPECT_EQ(HandOff(loc, "/" + std::string(kMaxHandOffPathBytes, 'a') + ".nzb", kFast),
              HandOffResult::Refused);
    EXPECT_EQ(HandOff(loc, "", kFast), HandOffResult::Refused);
    EXPECT_EQ(window.Pending(), 0u);

    first.Stop();
    EXPECT_FALSE(std::filesystem::exists(loc.SocketPath()));
    CInstanceServer next(loc, kFast);
    EXPECT_TRUE(next.Acquire());
}

// Raw connections: what a broken or hostile client may send.
class RawClient {
public:
    explicit RawClient(const std::string& socketPath) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const timeval limit{5, 0};  // a server that never answers fails the test, never hangs it
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~RawClient() { ::close(m_fd); }
    void Send(const std::string& bytes) {
        ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void EndSending() { ::shutdown(m_fd, SHUT_WR); }
    // The answer byte, "" when the server closed without one, "(no answer)" after the time limit.
    std::string Answer() {
        char c;
        const ssize_t n = ::recv(m_fd, &c, 1, 0);
        if (n < 0) return "(no answer)";
        return n == 1 ? std::string(1, c) : std::string();
    }

private:
    int m_fd = -1;
};

std::string Framed(std::uint32_t size, const std::string& body) {
    std::string m{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                  static_cast<char>(size)};
    return m + body;
}

TEST_F(SingleInstance, MalformedOrSilentClientsAreDroppedWithoutBlockingOthers) {
    CInstanceServer first(loc, kFast);
    ASSERT_TRUE(first.Acquire());
    ASSERT_TRUE(first.StartListening());
    CTestReceiver window;
    first.SetTargetWindow(window.Handle());
    const std::string nzb = tmp.Write("a.nzb", "<nzb/>");

    struct Case {
        const char* what;
        std::string bytes;
        std::string answer;
    };
    const std::string big(kMaxHandOffPathBytes + 1, 'a');
    const Case cases[] = {
        {"well formed", Framed(nzb.size(), nzb), "A"},
        {"longer than the cap", Framed(big.size(), big), "R"},
        {"huge length", Framed(0xFFFFFFFFu, nzb), "R"},
        {"empty", Framed(0, ""), "R"},
        {"shorter than announced", Framed(nzb.size() + 5, nzb), ""},
        {"cut-off length", std::string("\0\0", 2), ""},
        {"relative", Framed(5, "a.nzb"), "R"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(loc.SocketPath());
        client.Send(c.bytes);
        client.EndSending();
        EXPECT_EQ(client.Answer(), c.answer);
    }
    EXPECT_EQ(TakePath(window), nzb);
    EXPECT_EQ(window.Pending(), 0u);

    // A client that connects and says nothing is cut off after the deadline; a hand-off waiting
    // behind it still gets through.
    const auto start = std::chrono::steady_clock::now();
    RawClient silent(loc.SocketPath());
    EXPECT_EQ(HandOff(loc, nzb, kFast), HandOffResult::Accepted);
    EXPECT_EQ(silent.Answer(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kFast.replyDeadlineMs));
    EXPECT_EQ(TakePath(window), nzb);
}

TEST_F(SingleInstance, HandOffsBeforeTheWindowExistsAreQueuedAndDeliveredInOrder) {
    CInstanceServer first(loc, kFast);
    ASSERT_TRUE(first.Acquire());
    ASSERT_TRUE(first.StartListening());
    std::vector<std::string> paths;
    for (const char* name : {"c.nzb", "a.nzb", "b.nzb"}) {
        paths.push_back(tmp.Write(name, "<nzb/>"));
        EXPECT_EQ(HandOff(loc, paths.back(), kFast), HandOffResult::Accepted);
    }

    CTestReceiver window;
    EXPECT_EQ(window.Pending(), 0u);
    first.SetTargetWindow(window.Handle());
    ASSERT_EQ(window.Pending(), 3u);
    for (const std::string& p : paths)
        EXPECT_EQ(TakePath(window, 0), p);

    // Once the window is set, hand-offs go straight to it.
    EXPECT_EQ(HandOff(loc, paths[1], kFast), HandOffResult::Accepted);
    EXPECT_EQ(TakePath(window), paths[1]);

    // A window that went away: the server frees what it could not post (the leak checker of the
    // sanitizer build watches this), and still answers.
    window.Destroy();
    EXPECT_EQ(HandOff(loc, paths[0], kFast), HandOffResult::Accepted);
    // Back to queuing, then Stop drops the queue.
    first.SetTargetWindow(0);
    EXPECT_EQ(HandOff(loc, paths[2], kFast), HandOffResult::Accepted);
    first.Stop();
    EXPECT_EQ(window.Pending(), 0u);
}

TEST_F(SingleInstance, AfterKill9TheNextStartRemovesTheStaleSocketAndListens) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t firstPid = Spawn([&] {
        ::close(ready[0]);
        CInstanceServer server(loc, kFast);
        if (!server.Acquire() || !server.StartListening()) return 1;
        const char c = 'L';
        (void)::write(ready[1], &c, 1);
        for (;;)
            ::pause();
    });
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    const std::string nzb = tmp.Write("a.nzb", "<nzb/>");
    {
        CInstanceServer blocked(loc, kFast);
        EXPECT_FALSE(blocked.Acquire());
        EXPECT_FALSE(blocked.StartListening());
        EXPECT_EQ(HandOff(loc, nzb, kFast), HandOffResult::Accepted);  // queued in the child
    }

    ASSERT_EQ(::kill(firstPid, SIGKILL), 0);
    EXPECT_EQ(ExitCodeOf(firstPid), 128 + SIGKILL);
    struct stat st {};
    ASSERT_EQ(::lstat(loc.SocketPath().c_str(), &st), 0) << "the killed instance leaves its socket";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Nobody listens behind it: a hand-off now gives up after its retry period.
    InstanceTimings brief = kFast;
    brief.connectTotalMs = 100;
    EXPECT_EQ(HandOff(loc, nzb, brief), HandOffResult::NotRunning);

    CInstanceServer next(loc, kFast);
    ASSERT_TRUE(next.Acquire());
    ASSERT_TRUE(next.StartListening());
    CTestReceiver window;
    next.SetTargetWindow(window.Handle());
    const pid_t second = Spawn([&] { return static_cast<int>(HandOff(loc, nzb, kFast)); });
    EXPECT_EQ(ExitCodeOf(second), static_cast<int>(HandOffResult::Accepted));
    EXPECT_EQ(TakePath(window), nzb);
}

TEST_F(SingleInstance, ThreeHandOffsAtOnceAllArriveWhileTheFirstInstanceStartsLate) {
    // A socket file from an earlier run: connecting is refused until the first instance listens.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, loc.SocketPath().c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    std::set<std::string> expected;
    std::vector<pid_t> starts;
    for (const char* name : {"one.nzb", "two.nzb", "three.nzb"}) {
        const std::string path = tmp.Write(name, "<nzb/>");
        expected.insert(path);
        starts.push_back(Spawn([&] { return static_cast<int>(HandOff(loc, path, kFast)); }));
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CInstanceServer first(loc, kFast);
    ASSERT_TRUE(first.Acquire());
    ASSERT_TRUE(first.StartListening());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // some arrive before the window
    CTestReceiver window;
    first.SetTargetWindow(window.Handle());

    for (pid_t pid : starts)
        EXPECT_EQ(ExitCodeOf(pid), static_cast<int>(HandOffResult::Accepted));
    ASSERT_TRUE(window.WaitForPending(3, 3000));
    std::set<std::string> got;
    for (int i = 0; i < 3; ++i)
        got.insert(TakePath(window, 0));
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace quivern
