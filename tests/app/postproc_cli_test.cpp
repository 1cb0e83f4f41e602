// Post-processing from the terminal, run as real processes: joins that are killed half-way, two
// runs on one folder, deletion of the downloads, the exit code of a repaired download, and Ctrl-C
// while the recovery engine runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "get_process.h"
#include "newsserver/news_server.h"
#include "platform/profile.h"
#include "posting.h"
#include "support/rar5_builder.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

std::string Pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 7;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

bool Shell(const std::string& dir, const std::string& command) {
    return std::system(("cd '" + dir + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// True while `pid` names a process that has not ended (a zombie has ended).
bool Alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class PostprocCli : public ::testing::Test {
protected:
    // quivern-get with its own settings folder; its output goes to <tag>.out and <tag>.err.
    pid_t Spawn(const std::vector<std::string>& args, const std::string& tag,
                const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env = {"XDG_CONFIG_HOME=" + tmp.File("config"), "HOME=" + tmp.Path(),
                                        "LANG=en_US.UTF-8", "PATH=" + tmp.File("bin") + ":/usr/bin:/bin"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return test::SpawnQuivernGet(args, env, tmp.File(tag + ".out"), tmp.File(tag + ".err"));
    }
    Outcome Wait(pid_t pid, const std::string& tag) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::ReadFile(tmp.File(tag + ".out")),
                       test::ReadFile(tmp.File(tag + ".err"))};
    }
    Outcome Run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
        return Wait(Spawn(args, "run", extraEnv), "run");
    }
    bool WaitFor(const std::string& file, const std::string& text, int timeoutMs = 30000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            if (test::ReadFile(file).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // name.bin in three parts, with a recovery set over the parts as split postings have it.
    std::string SplitSet(const std::string& folder) {
        std::string whole;
        for (int i = 1; i <= 3; ++i) {
            const std::string part = Pattern(400000, i);
            tmp.Write(folder + "/name.bin.00" + std::to_string(i), part);
            whole += part;
        }
        EXPECT_TRUE(
            Shell(tmp.File(folder), "par2 c -q -q -r5 set.par2 name.bin.001 name.bin.002 name.bin.003"));
        return whole;
    }
    void WriteConfig(const std::string& text) {
        fs::create_directories(tmp.File("config/quivern"));
        std::ofstream(tmp.File("config/quivern/Config.ini")) << text;
    }

    test::TempDir tmp;
};

// Each join waits this long after every part, so that the test can act in the middle of one.
const std::string kSlowJoin = "QUIVERN_TEST_JOIN_PAUSE_MS=1500";

TEST_F(PostprocCli, AJoinKilledHalfWayLeavesNoWholeFileAndTheNextRunJoins) {
    const std::string whole = SplitSet("dl");
    const pid_t pid = Spawn({"postproc", tmp.File("dl")}, "killed", {kSlowJoin});
    ASSERT_TRUE(WaitFor(tmp.File("killed.out"), "file: name.bin.002"));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    Wait(pid, "killed");
    EXPECT_FALSE(fs::exists(tmp.File("dl/name.bin")));

    const Outcome r = Run({"postproc", tmp.File("dl")});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(test::ReadFile(tmp.File("dl/name.bin")) == whole);
    // Neither the unfinished join nor the folder's lock file is left behind.
    std::vector<std::string> hidden;
    for (const auto& e : fs::directory_iterator(tmp.File("dl")))
        if (e.path().filename().string()[0] == '.') hidden.push_back(e.path().filename().string());
    EXPECT_EQ(hidden, std::vector<std::string>{});
}

TEST_F(PostprocCli, TwoRunsOnOneFolderTakeTurns) {
    const std::string whole = SplitSet("dl");
    const pid_t first = Spawn({"postproc", tmp.File("dl")}, "first", {kSlowJoin});
    ASSERT_TRUE(WaitFor(tmp.File("first.out"), "file: name.bin.001"));
    const Outcome second = Wait(Spawn({"postproc", tmp.File("dl")}, "second"), "second");
    // When the second run reports success the whole file is complete, not half-joined by the first.
    const bool completeThen = test::ReadFile(tmp.File("dl/name.bin")) == whole;
    const Outcome firstDone = Wait(first, "first");
    EXPECT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_TRUE(completeThen);
    EXPECT_NE(
        second.out.find("status: Another process is working on this folder; waiting until it has finished"),
        std::string::npos)
        << second.out;
    EXPECT_EQ(firstDone.code, 0) << firstDone.out << firstDone.err;
    EXPECT_TRUE(test::ReadFile(tmp.File("dl/name.bin")) == whole);
}

TEST_F(PostprocCli, DownloadsAreDeletedOnlyWithDelete) {
    const std::string movie = Pattern(300000, 9);
    for (const bool deleting : {false, true}) {
        const std::string dir = deleting ? "deleting" : "keeping";
        tmp.Write(dir + "/release.rar", test::BuildRar5({{"movie.mkv", movie}}));
        ASSERT_TRUE(Shell(tmp.File(dir), "par2 c -q -q -r5 release.par2 release.rar"));
        std::vector<std::string> args = {"postproc", tmp.File(dir)};
        if (deleting) args.push_back("--delete");
        const Outcome r = Run(args);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(test::ReadFile(tmp.File(dir + "/movie.mkv")) == movie) << dir;
        for (const char* download : {"release.rar", "release.par2"})
            EXPECT_EQ(fs::exists(tmp.File(dir + "/" + download)), !deleting) << dir << " " << download;
    }
    EXPECT_NE(Run({"postproc"}).err.find("[--delete]"), std::string::npos);
}

// Names from a recovery set and from an archive reach the terminal in the display notation:
// no escape sequence or control character of a posting is passed on raw.
TEST_F(PostprocCli, HostileNamesArePrintedEscaped) {
    // The engine writes C0 controls of set names as "%1B"; C1 controls (8-bit CSI, OSC, ST) it
    // passes on.
    const std::string evilData =
        "c1\xC2\x9B"
        "2J\xC2\x9D"
        "0;owned\xC2\x9C.bin";
    const std::string evilEntry = "\x1b[31mred\x1b[0m\r.txt";
    tmp.Write("dl/release.rar", test::BuildRar5({{evilEntry, Pattern(5000, 3)}}));
    tmp.Write("dl/" + evilData, Pattern(70000, 4));
    ASSERT_TRUE(Shell(tmp.File("dl"), "par2 c -q -q -r5 set.par2 release.rar *.bin"));
    const Outcome r = Run({"postproc", tmp.File("dl")});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(test::ReadFile(tmp.File("dl/" + evilEntry)) == Pattern(5000, 3));
    for (const std::string raw : {"\x1b", "\r", "\xC2\x9B", "\xC2\x9D"})
        EXPECT_EQ(r.out.find(raw), std::string::npos) << static_cast<int>(raw.back()) << "\n" << r.out;
    EXPECT_NE(r.out.find("file: c1<U+009B>2J<U+009D>0;owned<U+009C>.bin"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<U+001B>[31mred<U+001B>[0m<U+000D>.txt"), std::string::npos) << r.out;
}

TEST_F(PostprocCli, SfvCheckPassesAnIntactListWithComments) {
    struct Case {
        const char* list;
        int code;
        const char* summary;
    };
    const Case cases[] = {
        {"sfv/cfv/test.sfv", 0, "sfv: files=4 ok=4 bad=0 missing=0 unreadable=0\n"},
        {"sfv/derived-broken/broken.sfv", 1, "sfv: files=5 ok=3 bad=1 missing=1 unreadable=0\n"},
    };
    for (const Case& c : cases) {
        const Outcome r = Run({"sfv", test::TestData(c.list)});
        EXPECT_EQ(r.code, c.code) << c.list << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.substr(r.out.rfind("sfv: ")), c.summary) << c.list;
    }
}

// The recovery engine's processes whose command line names `text`.
std::vector<pid_t> EnginesNaming(const std::string& text) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = test::ReadFile(e.path().string() + "/cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find("par2") != std::string::npos && cmdline.find(text) != std::string::npos &&
            Alive(std::stoi(name)))
            out.push_back(std::stoi(name));
    }
    return out;
}

// A repair broken off by Ctrl-C, or by a kill of the whole program, leaves a set that the next
// run repairs, with nothing of the engine left running and no backup left behind.
TEST_F(PostprocCli, ARepairCutOffStaysRepairable) {
    for (const int signal : {SIGINT, SIGKILL}) {
        const std::string folder = tmp.File("dl" + std::to_string(signal));
        const std::string a = Pattern(6 << 20, 1), b = Pattern(3 << 20, 2);
        tmp.Write("dl" + std::to_string(signal) + "/a.bin", a);
        tmp.Write("dl" + std::to_string(signal) + "/b.bin", b);
        ASSERT_TRUE(Shell(folder, "par2 c -q -q -s65536 -r40 -n1 set.par2 a.bin b.bin"));
        std::string damaged = a;
        damaged[70000] ^= 0x33;
        tmp.Write("dl" + std::to_string(signal) + "/a.bin", damaged);
        fs::remove(folder + "/b.bin");

        const pid_t pid = Spawn({"postproc", folder}, "cut");
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!fs::exists(folder + "/a.bin.1") && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(fs::exists(folder + "/a.bin.1")) << signal;
        ASSERT_EQ(::kill(pid, signal), 0);
        const Outcome cut = Wait(pid, "cut");
        if (signal == SIGINT) {
            EXPECT_NE(cut.out.find("postproc: result=interrupted"), std::string::npos) << cut.out;
            // Put back as it was.
            EXPECT_TRUE(test::ReadFile(folder + "/a.bin") == damaged);
            EXPECT_FALSE(fs::exists(folder + "/a.bin.1"));
            EXPECT_FALSE(fs::exists(folder + "/b.bin"));
        }
        // The engine did not outlive the program that ran it.
        std::vector<pid_t> engines = EnginesNaming(folder);
        for (int i = 0; i < 100 && !engines.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            engines = EnginesNaming(folder);
        }
        EXPECT_TRUE(engines.empty()) << signal;

        const Outcome again = Run({"postproc", folder});
        EXPECT_EQ(again.code, 0) << signal << again.out << again.err;
        EXPECT_TRUE(test::ReadFile(folder + "/a.bin") == a) << signal;
        EXPECT_TRUE(test::ReadFile(folder + "/b.bin") == b) << signal;
        for (const char* left : {"/a.bin.1", "/a.bin.2", "/b.bin.1"})
            EXPECT_FALSE(fs::exists(folder + left)) << signal << left;
    }
}

class DownloadPostproc : public PostprocCli {
protected:
    void SetUp() override {
        posting::PostingOptions o;
        o.folder = tmp.File("posting");
        o.par2 = true;
        o.segmentSize = 10000;
        o.inputFiles = {{"release.rar", test::BuildRar5({{"movie.mkv", movie}})}, {"notes.txt", notes}};
        std::string error;
        ASSERT_TRUE(posting::MakePosting(o, post, &error)) << error;
        ASSERT_GE(server.LoadFolder(post.articleFolder, &error), 1) << error;
        ASSERT_TRUE(server.Start(&error)) << error;
    }
    // The server lacks `articles` articles of the file `name` (every other one, from the first).
    void Lose(const std::string& name, int articles) {
        newsserver::NewsFaults faults;
        for (const auto& f : post.files)
            if (f.name == name)
                for (int i = 0; i < articles; ++i)
                    faults.statusForMessageId["<" + f.messageIds[static_cast<std::size_t>(i) * 2] + ">"] =
                        430;
        server.SetFaults(faults);
    }
    std::vector<std::string> Download(const std::string& out) {
        return {"download", post.nzbPath, "--server", "127.0.0.1:" + std::to_string(server.Port()),
                "--out",    tmp.File(out)};
    }

    const std::string movie = Pattern(300000, 5);
    const std::string notes = Pattern(6000, 6);  // one article
    posting::Posting post;
    newsserver::NewsServer server;
};

TEST_F(DownloadPostproc, ARepairedDownloadSucceedsAndFollowsAutoDelete) {
    struct Case {
        const char* config;  // Config.ini
        const char* file;    // the file with articles missing on the server
        int lost;            // how many
        int code;
        bool deleted;
    };
    const Case cases[] = {
        {"", "release.rar", 1, 0, true},                            // AutoDelete is on unless set otherwise
        {"[General]\nAutoDelete=0\n", "release.rar", 1, 0, false},  // the setting is followed
        {"", "notes.txt", 1, 0, true},     // a file of which nothing arrived is made by the repair
        {"", "release.rar", 4, 1, false},  // beyond repair: failed, and nothing deleted
    };
    int n = 0;
    for (const Case& c : cases) {
        WriteConfig(c.config);
        Lose(c.file, c.lost);
        const std::string out = "out" + std::to_string(++n);
        const Outcome r = Run(Download(out));
        const std::string label = std::to_string(n) + ": " + r.out + r.err;
        EXPECT_EQ(r.code, c.code) << label;
        // Beyond repair, the download stops early: what was under way when it stopped is missing too.
        const auto at = r.out.find(" missing=");
        ASSERT_NE(at, std::string::npos) << label;
        const int missing = std::atoi(r.out.c_str() + at + 9);
        if (c.code == 0)
            EXPECT_EQ(missing, c.lost) << label;
        else
            EXPECT_GE(missing, c.lost) << label;
        const std::string folder = tmp.File(out + "/sample/");
        EXPECT_EQ(test::ReadFile(folder + "movie.mkv") == movie, c.code == 0) << label;
        // Whatever was missing of it, a repaired download is whole.
        if (c.code == 0) EXPECT_TRUE(test::ReadFile(folder + "notes.txt") == notes) << label;
        EXPECT_EQ(fs::exists(folder + "release.rar"), !c.deleted) << label;
        EXPECT_EQ(fs::exists(folder + "sample.par2"), !c.deleted) << label;
    }
}

TEST_F(DownloadPostproc, InterruptWhileTheEngineRunsStopsItAndRemembersTheJob) {
    // An engine that hangs, with a child of its own, writing the child's pid where the test sees it.
    fs::create_directories(tmp.File("bin"));
    const std::string pidFile = tmp.File("engine-child.pid");
    tmp.Write("bin/par2", "#!/bin/sh\nsleep 60 &\necho $! > '" + pidFile + "'\nwait\n");
    ::chmod(tmp.File("bin/par2").c_str(), 0755);
    Lose("release.rar", 1);  // so that the set needs the engine
    // Ctrl-C in the download's post-processing, then a kill in a post-processing of its folder.
    struct Case {
        std::vector<std::string> args;
        int signal;
    };
    const Case cases[] = {{Download("out"), SIGINT}, {{"postproc", tmp.File("out/sample")}, SIGTERM}};
    for (const Case& c : cases) {
        ::unlink(pidFile.c_str());
        const pid_t pid = Spawn(c.args, "cut");
        ASSERT_TRUE(WaitFor(pidFile, "\n")) << c.args[0];
        const pid_t child = std::atoi(test::ReadFile(pidFile).c_str());
        ASSERT_GT(child, 0);
        const auto start = Clock::now();
        ASSERT_EQ(::kill(pid, c.signal), 0);
        const Outcome r = Wait(pid, "cut");
        // Long before the engine would have ended by itself.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << c.args[0];
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("postproc: result=interrupted"), std::string::npos) << r.out;
        // The engine's whole process group went with it.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Alive(child) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(Alive(child)) << c.args[0];

        // The download is remembered by the file that starts its post-processing again when
        // fetched; the post-processing of a folder keeps no settings.
        CProfileFile ini(tmp.File("config/quivern/Config.ini"));
        ASSERT_TRUE(ini.Load());
        const auto lines = ini.GetSectionLines("UnfinishedJobs_0000");
        ASSERT_EQ(lines.size(), 1u) << ini.ToText();
        EXPECT_NE(lines[0].find("\"sample.par2\" yEnc"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].rfind(post.nzbPath + "_000000=", 0), 0u) << lines[0];
    }
}

// A file posted in numbered parts with a recovery set over the parts, as split postings come.
class SplitDownload : public PostprocCli {
protected:
    virtual std::vector<std::size_t> PartSizes() const { return {100000, 100000, 60000}; }
    void SetUp() override {
        posting::PostingOptions o;
        o.folder = tmp.File("posting");
        o.par2 = true;
        o.segmentSize = 10000;
        const std::vector<std::size_t> sizes = PartSizes();
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string part = Pattern(sizes[i], 21 + static_cast<unsigned>(i));
            o.inputFiles.emplace_back("movie.mkv.00" + std::to_string(i + 1), part);
            whole += part;
        }
        std::string error;
        ASSERT_TRUE(posting::MakePosting(o, post, &error)) << error;
        ASSERT_GE(server.LoadFolder(post.articleFolder, &error), 1) << error;
        ASSERT_TRUE(server.Start(&error)) << error;
    }

    using List = std::vector<std::string>;
    struct Case {
        const char* config;  // Config.ini
        const char* part;    // the part whose articles the server lacks
        int lost;            // how many of them (with `step` between them)
        int step;
        int code;
        List left;  // the download folder afterwards
    };
    // Downloads the posting with the server lacking some articles; a download that fails is
    // post-processed again by itself (and fails again, keeping what arrived).
    void Check(const Case& c, int n) {
        WriteConfig(c.config);
        newsserver::NewsFaults faults;
        for (const auto& f : post.files)
            if (f.name == c.part)
                for (int i = 0; i < c.lost; ++i)
                    faults
                        .statusForMessageId["<" + f.messageIds[static_cast<std::size_t>(i * c.step)] + ">"] =
                        430;
        server.SetFaults(faults);
        const std::string out = "out" + std::to_string(n);
        const std::string folder = tmp.File(out + "/sample");
        Outcome r = Run({"download", post.nzbPath, "--server", "127.0.0.1:" + std::to_string(server.Port()),
                         "--out", tmp.File(out)});
        std::string label = std::to_string(n) + ": " + r.out + r.err;
        EXPECT_EQ(r.code, c.code) << label;
        auto namesInFolder = [&folder] {
            List names;
            for (const auto& e : fs::directory_iterator(folder))
                if (e.path().filename().string()[0] != '.') names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        };
        const List arrived = namesInFolder();
        if (c.code != 0) {
            EXPECT_NE(std::find(arrived.begin(), arrived.end(), "sample.par2"), arrived.end()) << label;
            r = Run({"postproc", folder, "--delete"});
            label += r.out + r.err;
            EXPECT_EQ(r.code, 1) << label;
        }
        EXPECT_EQ(test::ReadFile(folder + "/movie.mkv") == whole, c.code == 0) << label;
        const List names = namesInFolder();
        if (c.code == 0) {
            EXPECT_EQ(names, c.left) << label;
        } else {
            // No whole file under its name without every part verified; nothing that arrived goes.
            EXPECT_FALSE(fs::exists(folder + "/movie.mkv")) << label;
            for (const std::string& name : arrived)
                if (name != "movie.mkv")
                    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
                        << name << " " << label;
        }
    }

    std::string whole;
    posting::Posting post;
    newsserver::NewsServer server;
};

TEST_F(SplitDownload, TheWholeFileReplacesItsPartsOnlyOnceTheyAreVerified) {
    const Case cases[] = {
        {"", "", 0, 1, 0, {"movie.mkv"}},  // the parts and the set over them go
        {"[General]\nAutoDelete=0\n",
         "",
         0,
         1,
         0,
         {"movie.mkv", "movie.mkv.001", "movie.mkv.002", "movie.mkv.003", "sample.par2"}},
        {"", "movie.mkv.002", 1, 2, 0, {"movie.mkv"}},  // joined again from the repaired part
        // Beyond repair the download stops early (what arrived by then depends on the timing);
        // post-processing what arrived keeps all of it.
        {"", "movie.mkv.002", 5, 2, 1, {}},
        // The last part lost whole: what is there looks like a complete set of two parts.
        {"", "movie.mkv.003", 6, 1, 1, {}},
    };
    int n = 0;
    for (const Case& c : cases)
        Check(c, ++n);
}

// A part small enough for the recovery set to restore it whole: the gap it leaves is joined
// only once the repair has filled it.
class SplitDownloadSmallPart : public SplitDownload {
protected:
    std::vector<std::size_t> PartSizes() const override { return {100000, 15000, 100000, 45000}; }
};

TEST_F(SplitDownloadSmallPart, APartMissingWholeIsJoinedOnceTheRepairRestoredIt) {
    Check({"", "movie.mkv.002", 2, 1, 0, {"movie.mkv"}}, 1);
}

// Without a recovery set nothing can restore a missing part: the job fails, says why, and
// leaves the parts as they are.
TEST_F(PostprocCli, APartSetWithAGapAndNoSetFailsAndJoinsNothing) {
    tmp.Write("dl/name.bin.001", "one");
    tmp.Write("dl/name.bin.003", "three");
    const Outcome r = Run({"postproc", tmp.File("dl"), "--delete"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("join: " + tmp.File("dl/name.bin") + " result=parts-missing"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("postproc: result=failed message=\"Some of the files to be joined are missing.\""),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(tmp.File("dl/name.bin")));
    EXPECT_EQ(test::ReadFile(tmp.File("dl/name.bin.001")), "one");
    EXPECT_EQ(test::ReadFile(tmp.File("dl/name.bin.003")), "three");
}

// A recovery set over the whole file, posted beside its parts: the set verifies the joined file,
// which then replaces the parts; damage in a part fails the set and keeps everything.
TEST_F(PostprocCli, AWholeFileTheSetVerifiedReplacesItsParts) {
    for (const bool damaged : {false, true}) {
        const std::string dir = damaged ? "damaged" : "intact";
        std::string whole;
        for (int i = 1; i <= 3; ++i)
            whole += Pattern(100000, 30 + i);
        tmp.Write(dir + "/film.bin", whole);
        ASSERT_TRUE(Shell(tmp.File(dir), "par2 c -q -q -n1 -r1 film.par2 film.bin && rm film.bin"));
        for (int i = 0; i < 3; ++i) {
            std::string part = whole.substr(static_cast<std::size_t>(i) * 100000, 100000);
            if (damaged && i == 1) part.replace(50000, 60000, 60000, 'x');  // beyond 1 % recovery
            tmp.Write(dir + "/film.bin.00" + std::to_string(i + 1), part);
        }
        const Outcome r = Run({"postproc", tmp.File(dir), "--delete"});
        EXPECT_EQ(r.code, damaged ? 1 : 0) << dir << r.out << r.err;
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(fs::exists(tmp.File(dir + "/film.bin.00" + std::to_string(i))), damaged) << dir << i;
        if (!damaged) {
            EXPECT_TRUE(test::ReadFile(tmp.File(dir + "/film.bin")) == whole);
        }
        EXPECT_TRUE(fs::exists(tmp.File(dir + "/film.par2"))) << dir;
    }
}

}  // namespace
}  // namespace quivern
