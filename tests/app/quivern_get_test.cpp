// Runs the real quivern-get binary with its own settings root, as a user would.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/profile.h"
#include "support/rar5_builder.h"
#include "support/temp_dir.h"

// Runs the built quivern-get program as a child process and checks its exit code, standard output,
// standard error and the settings file it leaves behind. Each test uses a fresh temporary folder
// as its config and home directory, so every run starts without settings and the tests can read
// Config.ini directly through CProfileFile. Get builds one shell command per call. One test starts
// many copies at the same time with posix_spawn to check that concurrent writes to the settings
// store are all kept.
extern char** environ;

namespace quivern {
namespace {

// What one run produced. code stays -1 when the process could not be started or did not exit
// normally.
struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

class QuivernGet : public ::testing::Test {
protected:
    // A run that takes longer than `timeoutSeconds` is killed (and fails with 124).
    Result Get(const std::string& args, int timeoutSeconds = 120) {
        const std::string errFile = tmp.File("stderr.txt");
        // HOME and XDG_CONFIG_HOME point into the temporary folder so the program finds only this
        // test's settings. LANG is fixed and LC_ALL and LC_MESSAGES are cleared so messages come
        // out in English and can be compared exactly. args goes into the shell unquoted, so
        // callers wrap paths in single quotes. Standard error goes to a file so the pipe carries
        // only standard output.
        const std::string cmd = "timeout -s KILL " + std::to_string(timeoutSeconds) +
                                " env XDG_CONFIG_HOME='" + tmp.File("config") + "' HOME='" + tmp.Path() +
                                "' LANG=en_US.UTF-8 LC_ALL= LC_MESSAGES= '" + std::string(QUIVERN_BIN_DIR) +
                                "/quivern-get' " + args + " 2>'" + errFile + "'";
        Result r;
        std::FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr) return r;
        char buf[4096];
        std::size_t n;
        // Reading to end of file before pclose keeps the child from blocking on a full pipe.
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            r.out.append(buf, n);
        const int status = ::pclose(p);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read only after pclose, when the child has finished writing the file.
        r.err = test::ReadFile(errFile);
        return r;
    }
    std::string Config() const { return tmp.File("config/quivern/Config.ini"); }
    // Uses the error_code overload, so a failure returns false instead of throwing.
    bool EnsureFolder() const {
        std::error_code ec;
        std::filesystem::create_directories(tmp.File("config/quivern"), ec);
        return !ec;
    }
    test::TempDir tmp;
};

TEST_F(QuivernGet, InfoListsEveryMultipartAndTotals) {
    const Result r = Get("info '" + test::TestData("nzb/nzb-rs/big_buck_bunny.nzb") + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("[1/5] - \"Big Buck Bunny - S01E01.mkv\" yEnc (1/24) 16981056\t24\t17521761\t"
                         "2024-01-28 11:18:28\talt.binaries.boneless\n"),
              std::string::npos)
        << r.out;
    // rfind takes the last "nzb: " line, which holds the totals for all five files.
    EXPECT_EQ(r.out.substr(r.out.rfind("nzb: ")), "nzb: files=5 articles=35 bytes=22704889\n");
}

TEST_F(QuivernGet, InvalidFileGivesTheProgramsMessageAndNothingElse) {
    // Truncated XML, and a document whose bytes do not fit its declared encoding (the XML
    // library would report that on its own if it were allowed to).
    for (const std::string& content :
         {std::string("<nzb><file"),
          std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\xff\xff\xff\xff<nzb>")}) {
        // Each case overwrites the same file, so the message always names the same path.
        const std::string bad = tmp.Write("broken.nzb", content);
        const Result r = Get("info '" + bad + "'");
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "The NZB file \"" + bad + "\" cannot be shown.\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(QuivernGet, UsageErrors) {
    // Every one of these argument lists must be rejected with exit code 2 and the usage text on
    // standard error.
    for (const char* args : {"", "bogus", "info", "info a b", "servers add", "servers add host:notaport",
                             "servers add h:1 --socks5", "servers add h:1 --proxy-user u", "servers remove x",
                             "servers add 127.0.0.1:1 --accept-untrusted-cert"}) {
        const Result r = Get(args);
        EXPECT_EQ(r.code, 2) << args;
        EXPECT_NE(r.err.find("usage: quivern-get"), std::string::npos) << args;
    }
}

// The steps depend on order: each add takes the next index, and a removal renumbers the entries
// that follow it.
TEST_F(QuivernGet, ServersAreChangedThroughTheSettingsStore) {
    Result r = Get("servers");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "no servers configured\n");

    r = Get("servers add 127.0.0.1:8119 --user bob --password 's3;cret' --tls");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("s3;cret"), std::string::npos);  // the password is masked
    r = Get("servers add localhost --socks4 127.0.0.1:1080");
    ASSERT_EQ(r.code, 0) << r.err;
    r = Get("servers add 127.0.0.2:119 --socks5-dns 127.0.0.1:1081 --proxy-user pu --proxy-password pp");
    ASSERT_EQ(r.code, 0) << r.err;
    // A host that does not resolve is refused with exit code 1 and is not stored, so the file
    // still holds three lines.
    r = Get("servers add unresolvable.invalid:119");
    EXPECT_EQ(r.code, 1);

    CProfileFile ini(Config());
    ASSERT_TRUE(ini.Load());
    // The ten fields are host, port, user, password, TLS, proxy type, proxy host, proxy port,
    // proxy user and proxy password. In this data, proxy type 0 is none, 3 is socks4 and 1 is
    // socks5-dns. The password is stored with a {base64} prefix, not as written, so its semicolon
    // does not split the field.
    EXPECT_EQ(ini.GetSectionLines("Servers"),
              (std::vector<std::string>{"0=127.0.0.1;8119;bob;{base64}czM7Y3JldA==;1;0;;0;;",
                                        "1=localhost;119;;;0;3;127.0.0.1;1080;;",
                                        "2=127.0.0.2;119;;;0;1;127.0.0.1;1081;pu;pp"}));

    r = Get("servers");
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "0: 127.0.0.1:8119 user=bob password=*** tls=yes proxy=none\n"
              "1: localhost:119 user= password= tls=no proxy=socks4 127.0.0.1:1080\n"
              "2: 127.0.0.2:119 user= password= tls=no proxy=socks5-dns 127.0.0.1:1081 proxy-user=pu "
              "proxy-password=***\n");

    r = Get("servers remove 1");
    ASSERT_EQ(r.code, 0) << r.err;
    // Index 7 does not exist, so the command fails with exit code 1 and leaves the file unchanged.
    r = Get("servers remove 7");
    EXPECT_EQ(r.code, 1);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.GetSectionLines("Servers").size(), 2u);
    // After removing entry 1, the former entry 2 is stored under key 1.
    EXPECT_EQ(ini.GetString("Servers", "1", ""), "127.0.0.2;119;;;0;1;127.0.0.1;1081;pu;pp");
}

// A Config.ini that is no plain file: a FIFO is never waited on, a folder gets one message that
// names it, a link is written through and stays a link, a link to nothing is refused.
TEST_F(QuivernGet, ConfigThatIsNoPlainFile) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(EnsureFolder());
    struct Case {
        const char* name;
        std::function<void()> make;
        int code;
        const char* message;  // the one line on standard error, or nothing
    };
    // Target of the symbolic link case. It lies outside config/quivern.
    const std::string elsewhere = tmp.File("real/settings.ini");
    // The link case comes last, so the checks after the loop see the link it created.
    const Case cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(Config().c_str(), 0600), 0); }, 2,
         "cannot be used: it is not a regular file (it is a FIFO, a device or a socket)."},
        {"folder", [&] { fs::create_directory(Config()); }, 2, "cannot be used: it is a folder, not a file."},
        {"dangling link", [&] { fs::create_symlink(tmp.File("nowhere.ini"), Config()); }, 2,
         "cannot be used: it is a symbolic link to a file that does not exist."},
        {"link",
         [&] {
             fs::create_directories(tmp.File("real"));
             std::ofstream(elsewhere) << "[General]\nAutoDelete=0\n";
             fs::create_symlink(elsewhere, Config());
         },
         0, nullptr},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        // Clears what the previous case left. remove_all removes a symbolic link itself, not its
        // target.
        fs::remove_all(Config(), ec);
        c.make();
        // The short timeout means a run that blocks opening the FIFO is killed and exits with 124,
        // not 2, so the case fails.
        const Result r = Get("servers add 127.0.0.1:8119", 20);
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.out << r.err;
        if (c.message != nullptr) {
            EXPECT_NE(r.err.find(Config() + " " + c.message), std::string::npos) << c.name << ": " << r.err;
            // Exactly one newline means the message is the only line on standard error.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        }
    }
    // The link is still a link, and the file it points to holds both the old and the new value.
    EXPECT_TRUE(fs::is_symlink(Config()));
    const std::string text = test::ReadFile(elsewhere);
    EXPECT_NE(text.find("AutoDelete=0"), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1;8119"), std::string::npos) << text;
}

TEST_F(QuivernGet, AServerThatDoesNotResolveStaysUntilRemoved) {
    ASSERT_TRUE(EnsureFolder());
    // The config already holds an entry whose host cannot be resolved.
    ASSERT_TRUE(WriteFileAtomically(Config(), "[Servers]\n0=gone.invalid;119;u;p;0;0;;0;;\n", 0600));
    Result r = Get("servers add 127.0.0.1:119");
    ASSERT_EQ(r.code, 0) << r.err;
    CProfileFile ini(Config());
    ASSERT_TRUE(ini.Load());
    // The new server is stored at index 0, and the unresolved entry is kept unchanged and moves to
    // index 1.
    EXPECT_EQ(ini.GetSectionLines("Servers"),
              (std::vector<std::string>{"0=127.0.0.1;119;;;0;0;;0;;", "1=gone.invalid;119;u;p;0;0;;0;;"}));
    r = Get("servers");
    EXPECT_NE(r.out.find("1: gone.invalid:119 (host not resolved; kept until removed)"), std::string::npos)
        << r.out;
    ASSERT_EQ(Get("servers remove 1").code, 0);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.GetSectionLines("Servers"), std::vector<std::string>{"0=127.0.0.1;119;;;0;0;;0;;"});
}

TEST_F(QuivernGet, ValuesThatCannotBeReadAreNamedAndLeftAsWritten) {
    struct Case {
        std::string file;
        std::string problem;
    };
    // Covered ranges: ports 1 to 65535, TLS 0, 1 or 2, ten fields per server line, and MaxChannels
    // 1 to 200. One file uses CRLF line endings and a comment line.
    const Case cases[] = {
        {"[Servers]\n0=127.0.0.1;99999;bob;pw;0;0;;0;;\n",
         "[Servers] 0: the port \"99999\" is not a number from 1 to 65535"},
        {"[Servers]\n0=127.0.0.1;0;;;0;0;;0;;\n",
         "[Servers] 0: the port \"0\" is not a number from 1 to 65535"},
        {"[Servers]\n0=127.0.0.1;abc;;;0;0;;0;;\n",
         "[Servers] 0: the port \"abc\" is not a number from 1 to 65535"},
        {"[Servers]\n0=127.0.0.1;563;;;yes;0;;0;;\n", "[Servers] 0: the TLS field \"yes\" is not 0, 1 or 2"},
        {"[Servers]\n7=127.0.0.1;119;bob\n", "[Servers] 7: the line has 3 of its ten fields"},
        {"[Servers]\n0=127.0.0.1;119;;;0;1;127.0.0.1;70000;;\n",
         "[Servers] 0: the proxy port \"70000\" is not a number from 1 to 65535"},
        {"; edited by hand\r\n[General]\r\nMaxChannels=x\r\n",
         "[General] MaxChannels: \"x\" is not a number from 1 to 200"},
        {"[General]\nMaxChannels=0\n", "[General] MaxChannels: \"0\" is not a number from 1 to 200"},
        {"[General]\nMaxChannels=-1\n", "[General] MaxChannels: \"-1\" is not a number from 1 to 200"},
        {"[General]\nMaxChannels=100000\n",
         "[General] MaxChannels: \"100000\" is not a number from 1 to 200"},
    };
    ASSERT_TRUE(EnsureFolder());
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFileAtomically(Config(), c.file, 0600));
        const Result r = Get("servers");
        // A value that cannot be read is reported but does not make the listing fail.
        EXPECT_EQ(r.code, 0) << c.file;
        EXPECT_NE(r.err.find("quivern-get: " + Config() + ": " + c.problem), std::string::npos)
            << c.file << r.err;
        EXPECT_EQ(r.err.find("pw"), std::string::npos) << r.err;  // no login field is shown
        // The file must stay byte for byte as written, including line endings and comments.
        EXPECT_EQ(test::ReadFile(Config()), c.file);
    }

    // The listing shows such a line, and it can be removed like any other.
    ASSERT_TRUE(
        WriteFileAtomically(Config(), "[Servers]\n0=127.0.0.1;119;;;0;0;;0;;\n1=127.0.0.1;119;u\n", 0600));
    Result r = Get("servers");
    EXPECT_NE(
        r.out.find("1: (cannot be read: the line has 3 of its ten fields; kept as written until removed)"),
        std::string::npos)
        << r.out;
    // Adding a server keeps the unreadable line. The new entry takes index 1 and the short line
    // moves to index 2, as the next check shows.
    ASSERT_EQ(Get("servers add 127.0.0.1:8119").code, 0);
    CProfileFile ini(Config());
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.GetSectionLines("Servers"),
              (std::vector<std::string>{"0=127.0.0.1;119;;;0;0;;0;;", "1=127.0.0.1;8119;;;0;0;;0;;",
                                        "2=127.0.0.1;119;u"}));
    ASSERT_EQ(Get("servers remove 2").code, 0);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.GetSectionLines("Servers"),
              (std::vector<std::string>{"0=127.0.0.1;119;;;0;0;;0;;", "1=127.0.0.1;8119;;;0;0;;0;;"}));
}

TEST_F(QuivernGet, ServersAddedAtTheSameTimeAreAllKept) {
    // Each child adds port 20000 + i, so every child's entry can be told apart from the others.
    constexpr int kAdds = 40;
    const std::string bin = std::string(QUIVERN_BIN_DIR) + "/quivern-get";
    // The children get only these three variables. The binary is spawned by its full path, so no
    // PATH is needed.
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + tmp.File("config"), "HOME=" + tmp.Path(),
                                    "LANG=en_US.UTF-8"};
    std::vector<char*> cenv;
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::vector<pid_t> pids;
    for (int i = 0; i < kAdds; ++i) {
        std::vector<std::string> argv = {bin, "servers", "add", "127.0.0.1:" + std::to_string(20000 + i)};
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends each child's standard output to /dev/null so forty listings do not mix into the
        // test's output. Standard error is still inherited.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, cargv.data(), cenv.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        pids.push_back(pid);
    }
    // All children are started before any is waited on, so their runs overlap.
    for (const pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    CProfileFile ini(Config());
    ASSERT_TRUE(ini.Load());
    const auto lines = ini.GetSectionLines("Servers");
    for (int i = 0; i < kAdds; ++i) {
        // The semicolons on both sides make the port match only a whole field. For example,
        // ";20001;" cannot match inside ";200010;".
        const std::string port = ";" + std::to_string(20000 + i) + ";";
        // Exactly one line per port means no add was lost and none was written twice.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(port) != std::string::npos; }),
                  1)
            << "port " << 20000 + i << " in\n"
            << ini.ToText();
    }
}

TEST_F(QuivernGet, PostprocOfAnArchiveWhoseLinksLeaveTheFolderFailsAndWritesNothingOutside) {
    namespace fs = std::filesystem;
    using test::Rar5Entry;
    fs::create_directory(tmp.File("dl"));
    {
        std::ofstream(tmp.File("victim.txt")) << "original";
        // The symbolic link x points to the folder itself, and d points to x/.., which is the
        // parent of dl. The hard link h then targets d/victim.txt, a file outside dl. A plain
        // entry named h with the text "payload" follows.
        std::ofstream(tmp.File("dl/release.rar"), std::ios::binary)
            << test::BuildRar5({{"x", "", Rar5Entry::kSymlink, "."},
                                {"d", "", Rar5Entry::kSymlink, "x/.."},
                                {"h", "", Rar5Entry::kHardLink, "d/victim.txt"},
                                {"h", "payload"}});
    }
    const Result r = Get("postproc '" + tmp.File("dl") + "'");
    // The archive and the whole post-processing run must both be reported as failed, with exit
    // code 1.
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("archive: " + tmp.File("dl/release.rar") + " result=failed"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("postproc: result=failed"), std::string::npos) << r.out;
    // The file outside dl keeps its old content, while the plain entry h is still written inside
    // dl as a regular file.
    EXPECT_EQ(test::ReadFile(tmp.File("victim.txt")), "original");
    EXPECT_EQ(test::ReadFile(tmp.File("dl/h")), "payload");
}

}  // namespace
}  // namespace quivern
