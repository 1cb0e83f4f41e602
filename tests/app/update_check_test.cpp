// The update check: the version file's scan as a table, package names, Ed25519 signatures, and
// the whole exchange with a loopback FTP server (python3-pyftpdlib): up to date, a verified
// package handed to a stand-in updater, and every way a hostile or broken server can fail.

#include "app/update_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/child_process.h"
#include "platform/format.h"
#include "platform/resources.h"

#include "support/fixtures.h"
#include "support/ftp_server.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"

namespace quivern {
namespace {

using test::ReadFile;
using test::TempDir;
using test::TestKey;
namespace fs = std::filesystem;

constexpr TProgramVersion kCurrent{{0, 0, 1, 130}};

// `path` is the offer's path after the scan, which adds a leading slash when the file's field has
// none.
struct ParseCase {
    const char* name;
    const char* file;
    const char* version;  // expected offer, or nullptr for none
    const char* path;
};

TEST(UpdateVersionFile, ScanTable) {
    const ParseCase cases[] = {
        {"newer revision", "Quivern;0.0.1.131;/Update/q.tar.gz\n", "0.0.1.131", "/Update/q.tar.gz"},
        {"other major number", "Quivern;1.0.0.0;/x\n", nullptr, nullptr},
        {"same version", "Quivern;0.0.1.130;/x\n", nullptr, nullptr},
        {"newer line without path raises the bar", "Quivern;0.0.2.0\nQuivern;0.0.1.200;/x\n", nullptr,
         nullptr},
        {"newer line without path, a later one newer still", "Quivern;0.0.2.0\nQuivern;0.0.2.1;/y\n",
         "0.0.2.1", "/y"},
        {"product in other case, path without slash", "qUIVERN;0.0.1.131;Update/q\n", "0.0.1.131",
         "/Update/q"},
        {"other product", "Other;0.0.1.131;/x\nQuivernX;0.0.1.131;/x\n", nullptr, nullptr},
        {"number above 65535 is refused, not wrapped", "Quivern;0.0.1.65667;/x\n", nullptr, nullptr},
        {"three numbers", "Quivern;0.0.1;/x\n", nullptr, nullptr},
        {"trailing text after the version", "Quivern;0.0.1.131beta;/x\n", nullptr, nullptr},
        {"negative number", "Quivern;0.0.1.-1;/x\n", nullptr, nullptr},
        {"blanks around fields", "Quivern ; 0.0.1.131 ; /x \n", "0.0.1.131", "/x"},
        {"CR-only line ends", "Other;1\rQuivern;0.0.1.140;/a\r", "0.0.1.140", "/a"},
        {"mixed line ends and empty lines", "\r\n\n\rOther\r\nQuivern;0.0.1.141;/b\n\r", "0.0.1.141", "/b"},
        {"runs of separators count as one", ";;Quivern;;;0.0.1.142;;/c;", "0.0.1.142", "/c"},
        {"empty path field skips the line", "Quivern;0.0.1.143;;\nQuivern;0.0.1.144;/d\n", "0.0.1.144", "/d"},
        {"empty version field", "Quivern;;\n", nullptr, nullptr},
        {"empty file", "", nullptr, nullptr},
    };
    for (const ParseCase& c : cases) {
        const auto offer = FindNewerVersion(c.file, kCurrent);
        if (c.version == nullptr) {
            EXPECT_FALSE(offer) << c.name;
            continue;
        }
        ASSERT_TRUE(offer) << c.name;
        EXPECT_EQ(VersionText(offer->version), c.version) << c.name;
        EXPECT_EQ(offer->path, c.path) << c.name;
    }
    // The text ends at a NUL byte.
    EXPECT_FALSE(FindNewerVersion(std::string("Other\0\nQuivern;0.0.1.150;/z\n", 26), kCurrent));
    // The fields after the path are the package's SHA-256, its size and its signature.
    const auto full = FindNewerVersion("Quivern;0.0.1.131;/p;ABCDEF;77;0123\n", kCurrent);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->sha256, "ABCDEF");
    EXPECT_EQ(full->Size(), std::optional<std::uint64_t>(77));
    EXPECT_EQ(full->signature, "0123");
    // The signed text is the first five fields, with the checksum lower-cased (ABCDEF becomes
    // abcdef) and the signature left out.
    EXPECT_EQ(UpdateSignedText(*full), "Quivern;0.0.1.131;/p;abcdef;77");
    // Size() yields nothing for an empty, negative, non-numeric or out-of-range size;
    // 12345678901234567890 exceeds the largest uint64 value, 18446744073709551615.
    for (const char* size : {"", "-1", "7x", "12345678901234567890"}) {
        TUpdateOffer odd = *full;
        odd.size = size;
        EXPECT_FALSE(odd.Size()) << size;
    }
    EXPECT_EQ(VersionText(CurrentProgramVersion()), "0.0.1.130");
}

TEST(UpdateVersionFile, PackageNames) {
    EXPECT_EQ(PackageFileName("/Update/quivern 1.tar.gz"), std::optional<std::string>("quivern 1.tar.gz"));
    // Each name is refused: an empty last part, a dot name, a backslash (including a hidden "..")
    // or a control character such as a newline or DEL. Spaces, as in the accepted case, are kept.
    for (const char* bad : {"/Update/", "/", "/.", "/Update/..", "/a\\..\\b", "/a\\b", "/x\ny", "/x\x7f"})
        EXPECT_FALSE(PackageFileName(bad)) << bad;
}

TEST(UpdateSignature, OnlyTheSignedTextVerifies) {
    // Two unrelated keys. Verification must fail for changed text, the other key, an empty
    // signature, a signature missing its first two characters, and one whose first two characters
    // are replaced with "zz".
    const TestKey key, other;
    const std::string text = "Quivern;0.0.1.131;/p;00ff";
    const std::string sig = key.Sign(text);
    EXPECT_TRUE(VerifyEd25519(text, sig, key.publicKey));
    EXPECT_FALSE(VerifyEd25519(text + "0", sig, key.publicKey));
    EXPECT_FALSE(VerifyEd25519(text, sig, other.publicKey));
    EXPECT_FALSE(VerifyEd25519(text, "", key.publicKey));
    EXPECT_FALSE(VerifyEd25519(text, sig.substr(2), key.publicKey));
    EXPECT_FALSE(VerifyEd25519(text, "zz" + sig.substr(2), key.publicKey));
}

// The server's folder, the test's key and a stand-in updater that writes its arguments.
class UpdateServerTest : public ::testing::Test {
protected:
    // The script written here prints each of its arguments on its own line into updaterOut, so
    // tests can read what DownloadAndStartUpdate passed it; chmod makes it executable.
    void SetUp() override {
        fs::create_directories(root + "/Update");
        updaterOut = dir.Path() + "/updater-args.txt";
        updater = dir.Write("updater.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + updaterOut + "'\n");
        ::chmod(updater.c_str(), 0755);
    }

    // Points the check at the running test server, with that server's login and the test key; the
    // pool folder and other values come from DefaultUpdateSettings for the temporary folder.
    TUpdateSettings Settings(const test::FtpServer& server) const {
        TUpdateSettings s = DefaultUpdateSettings(dir.Path());
        s.serverUrl = server.Url();
        s.user = "tester@127.0.0.1";
        s.password = "secret-pass1";
        s.publicKey = key.publicKey;
        s.updaterPath = updater;
        return s;
    }

    // Publishes a package and a version line for it; `signer` null leaves the signature out.
    // The line names the package's SHA-256 and size unless others are given.
    void Publish(const std::string& name, const std::string& bytes, const TestKey* signer,
                 const std::string& sha256 = "", std::optional<std::uint64_t> size = std::nullopt) {
        { std::ofstream(root + "/Update/" + name, std::ios::binary) << bytes; }
        std::ofstream(root + "/Update/Update.txt")
            << "Quivern;0.0.1.130;/old\r\n"
            << Line("/Update/" + name, sha256.empty() ? TestKey::Sha256(bytes) : sha256,
                    size.value_or(bytes.size()), signer)
            << "\r\n";
    }
    // Builds the line through UpdateSignedText, the function the check verifies with, so a wrong
    // checksum or size passed in is still validly signed.
    static std::string Line(const std::string& path, const std::string& sha256, std::uint64_t size,
                            const TestKey* signer) {
        TUpdateOffer offer;
        offer.version = TProgramVersion{{0, 0, 1, 131}};
        offer.path = path;
        offer.sha256 = sha256;
        offer.size = std::to_string(size);
        std::string line = "Quivern;0.0.1.131;" + offer.path + ";" + offer.sha256 + ";" + offer.size;
        if (signer != nullptr) line += ";" + signer->Sign(UpdateSignedText(offer));
        return line;
    }

    // A missing pool folder counts as empty, which is what tests expect after a refused download.
    std::vector<std::string> Pool() const {
        std::vector<std::string> names;
        if (!fs::exists(dir.Path() + "/Update Pool")) return names;
        for (const auto& e : fs::directory_iterator(dir.Path() + "/Update Pool"))
            names.push_back(e.path().filename().string());
        return names;
    }

    TempDir dir;
    std::string root = dir.Path() + "/ftp";
    std::string updater;
    std::string updaterOut;
    TestKey key;
};

TEST_F(UpdateServerTest, UpToDate) {
    // Neither line is offered: the first equals the current version and the second has another
    // first number.
    std::ofstream(root + "/Update/Update.txt") << "Quivern;0.0.1.130;/Update/q\nQuivern;1.0.0.0;/Update/q\n";
    test::FtpServer server(root, "tester@127.0.0.1", "secret-pass1");
    ASSERT_NE(server.Port(), 0);
    const TUpdateCheck check = CheckForUpdate(Settings(server), kCurrent);
    EXPECT_EQ(check.status, UpdateStatus::UpToDate) << check.detail;
}

TEST_F(UpdateServerTest, AVerifiedPackageGoesToTheUpdater) {
    const std::string package(300000, 'p');
    Publish("quivern 0.0.1.131.tar.gz", package, &key);
    test::FtpServer server(root, "tester@127.0.0.1", "secret-pass1");
    ASSERT_NE(server.Port(), 0);
    const TUpdateSettings settings = Settings(server);
    const TUpdateCheck check = CheckForUpdate(settings, kCurrent);
    ASSERT_EQ(check.status, UpdateStatus::Available) << check.detail;
    EXPECT_EQ(VersionText(check.offer.version), "0.0.1.131");
    // 4242 is handed to the updater as its second argument, after the stored package path.
    const TUpdateDownload d = DownloadAndStartUpdate(settings, check.offer, 4242);
    ASSERT_EQ(d.status, DownloadStatus::Started) << d.detail;
    const std::string stored = dir.Path() + "/Update Pool/quivern 0.0.1.131.tar.gz";
    EXPECT_EQ(d.localPath, stored);
    EXPECT_EQ(ReadFile(stored), package);
    // The script runs as a separate process and may not have written yet, so its output is polled
    // for up to 200 × 25 ms = 5 s.
    for (int i = 0; i < 200 && ReadFile(updaterOut).empty(); ++i)
        ::usleep(25000);
    EXPECT_EQ(ReadFile(updaterOut), stored + "\n4242\n");
    // After a successful start the package stays in the pool, and it is the only file there.
    EXPECT_EQ(Pool(), std::vector<std::string>{"quivern 0.0.1.131.tar.gz"});
}

// Nothing is offered that the release key did not sign; a signed offer whose package does not
// match is deleted after the download.
TEST_F(UpdateServerTest, UnsignedOffersAreNotMadeAndUnverifiedPackagesAreDeleted) {
    const TestKey stranger;
    // Unsigned offers still report their version, so the test can ask for their download anyway
    // and check that it is refused.
    struct Case {
        const char* name;
        const TestKey* signer;
        bool wrongSha;
        UpdateStatus offered;
        DownloadStatus expected;
    } cases[] = {
        {"signed by another key", &stranger, false, UpdateStatus::Unsigned, DownloadStatus::BadSignature},
        {"no signature", nullptr, false, UpdateStatus::Unsigned, DownloadStatus::BadSignature},
        {"checksum of other bytes", &key, true, UpdateStatus::Available, DownloadStatus::BadChecksum},
    };
    test::FtpServer server(root, "tester@127.0.0.1", "secret-pass1");
    ASSERT_NE(server.Port(), 0);
    for (const Case& c : cases) {
        // Publish rewrites both files on the same running server for each case; in the checksum
        // case the line is correctly signed but names the SHA-256 of other bytes.
        Publish("q.tar.gz", "package bytes", c.signer, c.wrongSha ? TestKey::Sha256("other bytes") : "");
        const TUpdateSettings settings = Settings(server);
        const TUpdateCheck check = CheckForUpdate(settings, kCurrent);
        EXPECT_EQ(check.status, c.offered) << c.name;
        EXPECT_EQ(VersionText(check.offer.version), "0.0.1.131") << c.name;
        // Even when asked to, the download takes only a verified offer.
        const TUpdateDownload d = DownloadAndStartUpdate(settings, check.offer, 1);
        EXPECT_EQ(d.status, c.expected) << c.name;
        // Every refusal leaves the pool empty, so no unverified package stays on disk.
        EXPECT_EQ(Pool(), std::vector<std::string>{}) << c.name;
    }
    // The updater script never ran in any case, so its output file was never created.
    EXPECT_FALSE(fs::exists(updaterOut));
}

// A package larger than its signed size is cut off at that size and deleted; one that is
// shorter is deleted too.
TEST_F(UpdateServerTest, ThePackageIsBoundByItsSignedSize) {
    test::FtpServer server(root, "tester@127.0.0.1", "secret-pass1");
    ASSERT_NE(server.Port(), 0);
    // 4 << 20 = 4194304 bytes, which is the first number in the second case's expected message.
    const std::string package(4 << 20, 'z');
    // With signed size 1000 the server sends far more, so the transfer must stop at 1000. With
    // signed size 4194305 the server sends one byte fewer than signed. Both must end as
    // TransferFailed, not BadChecksum.
    struct Case {
        std::uint64_t signedSize;
        std::string detail;
    } cases[] = {{1000, FormatText(LoadString(30339), {1000ull})},  // "larger than its signed size"
                 {package.size() + 1, FormatText(LoadString(30386), {4194304ull, 4194305ull})}};
    for (const Case& c : cases) {
        Publish("big.tar.gz", package, &key, TestKey::Sha256(package), c.signedSize);
        const TUpdateSettings settings = Settings(server);
        const TUpdateCheck check = CheckForUpdate(settings, kCurrent);
        ASSERT_EQ(check.status, UpdateStatus::Available) << check.detail;
        const TUpdateDownload d = DownloadAndStartUpdate(settings, check.offer, 1);
        EXPECT_EQ(d.status, DownloadStatus::TransferFailed) << c.signedSize;
        EXPECT_NE(d.detail.find(c.detail), std::string::npos) << d.detail;
        EXPECT_EQ(Pool(), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(updaterOut));
}

TEST_F(UpdateServerTest, ATruncatedTransferIsDeleted) {
    Publish("q.tar.gz", std::string(100000, 'x'), &key);
    // The fourth argument names q.tar.gz, the package this test expects to arrive truncated.
    test::FtpServer server(root, "tester@127.0.0.1", "secret-pass1", {"q.tar.gz"});
    ASSERT_NE(server.Port(), 0);
    const TUpdateSettings settings = Settings(server);
    const TUpdateCheck check = CheckForUpdate(settings, kCurrent);
    ASSERT_EQ(check.status, UpdateStatus::Available) << check.detail;
    const TUpdateDownload d = DownloadAndStartUpdate(settings, check.offer, 1);
    EXPECT_EQ(d.status, DownloadStatus::TransferFailed) << d.detail;
    EXPECT_EQ(Pool(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(updaterOut));
}

TEST_F(UpdateServerTest, HostileNamesAndOversizedVersionFiles) {
    test::FtpServer server(root, "tester@127.0.0.1", "secret-pass1");
    ASSERT_NE(server.Port(), 0);
    const TUpdateSettings settings = Settings(server);
    // Each line is validly signed, so the check reports the offer as available; the download
    // refuses the name, and the pool stays empty.
    for (const char* path : {"/Update/..", "/Update/", "/Update/a\\b"}) {
        std::ofstream(root + "/Update/Update.txt") << Line(path, "00", 1, &key) << "\n";
        const TUpdateCheck check = CheckForUpdate(settings, kCurrent);
        ASSERT_EQ(check.status, UpdateStatus::Available) << path;
        EXPECT_EQ(DownloadAndStartUpdate(settings, check.offer, 1).status, DownloadStatus::BadName) << path;
    }
    EXPECT_EQ(Pool(), std::vector<std::string>{});
    // 64 KiB of comment lines before the offer: refused as a whole.
    std::ofstream(root + "/Update/Update.txt")
        << std::string(65536, '#') << "\nQuivern;0.0.1.131;/Update/q\n";
    EXPECT_EQ(CheckForUpdate(settings, kCurrent).status, UpdateStatus::BadVersionFile);
}

TEST_F(UpdateServerTest, UnreachableAndSilentServersAreReportedAsSuch) {
    TUpdateSettings settings = DefaultUpdateSettings(dir.Path());
    // UnusedPort gives a loopback port nothing listens on, so the connection is refused at once.
    settings.serverUrl = "ftp://127.0.0.1:" + std::to_string(test::UnusedPort());
    TUpdateCheck check = CheckForUpdate(settings, kCurrent);
    EXPECT_EQ(check.status, UpdateStatus::Unreachable);
    EXPECT_FALSE(check.detail.empty());

    // A server that accepts the connection and never greets: each attempt ends at its limit.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes incoming connections without accept ever being called, so the client
    // connects and then waits for a greeting that never comes.
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    settings.serverUrl = "ftp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // With 400 ms per attempt, the check must give up well inside the 5 s bound below.
    settings.versionTimeoutMs = 400;
    const auto start = std::chrono::steady_clock::now();
    check = CheckForUpdate(settings, kCurrent);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::close(listener);
    EXPECT_EQ(check.status, UpdateStatus::Unreachable);
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(UpdateSettings, ServerFromTheEnvironmentAndPoolInTheSettingsFolder) {
    ::setenv("QUIVERN_UPDATE_URL", "ftp://127.0.0.1:2121/", 1);
    const TUpdateSettings s = DefaultUpdateSettings("/home/u/.config/quivern");
    ::unsetenv("QUIVERN_UPDATE_URL");
    EXPECT_EQ(s.serverUrl, "ftp://127.0.0.1:2121");
    EXPECT_EQ(s.poolFolder, "/home/u/.config/quivern/Update Pool");
    EXPECT_EQ(fs::path(s.updaterPath).filename(), "quivern-update");
    // Without the variable the built-in server is used, which differs from the one set above.
    EXPECT_NE(DefaultUpdateSettings("/x").serverUrl, s.serverUrl);
    // Package-manager folders are never replaced by the updater.
    EXPECT_FALSE(ProgramFolderReplaceable("/usr/bin"));
    EXPECT_FALSE(ProgramFolderReplaceable("/usr/lib/quivern"));
    // A fresh temporary folder lies outside the package-manager folders, so the updater may
    // replace it.
    EXPECT_TRUE(ProgramFolderReplaceable(TempDir().Path()));
}

// A program the package manager installed is told apart by asking the package database: par2,
// a Debian package's program, is; a file of the right place that no package knows is not.
TEST(UpdateSettings, TheProgramOfAPackageIsKnownByThePackageDatabase) {
    // The test needs dpkg-query and par2 on the machine and fails with a message if either is
    // missing.
    ASSERT_FALSE(FindOnPath("dpkg-query").empty()) << "dpkg-query is missing";
    const std::string par2 = FindOnPath("par2");
    ASSERT_FALSE(par2.empty()) << "par2 is missing (scripts/install-deps.sh)";
    EXPECT_TRUE(InstalledByPackageManager(par2));
    EXPECT_FALSE(InstalledByPackageManager("/usr/bin/quivern-no-such-program"));
    TempDir dir;
    // A script written to a temporary folder is unknown to the package database.
    EXPECT_FALSE(InstalledByPackageManager(dir.Write("quivern", "#!/bin/sh\n")));
}

// The updater beside a program: it waits for the program's process to end, then replaces the
// files of the package's top level; names that would leave the folder and links are skipped.
TEST(Updater, ReplacesTopLevelFilesOnlyAfterTheProgramEnded) {
    TempDir dir;
    const std::string install = dir.Path() + "/install";
    fs::create_directories(install);
    const std::string updater = install + "/quivern-update";
    // The updater is copied into install, beside the old program, so install is the folder whose
    // files it replaces.
    fs::copy_file(std::string(QUIVERN_BIN_DIR) + "/quivern-update", updater);
    dir.Write("install/quivern", "old program");
    const std::string package = dir.Path() + "/q.tar.gz";
    // Builds a gzip tarball with mode 0755 entries: two regular top-level files (one named
    // ./quivern), a "../" name, a nested file, and a symbolic link to an absolute path. Only the
    // first two may be installed.
    const std::string script =
        "import io, tarfile, sys\n"
        "t = tarfile.open(sys.argv[1], 'w:gz')\n"
        "def add(name, data, kind=tarfile.REGTYPE):\n"
        "    i = tarfile.TarInfo(name); i.size = len(data); i.type = kind; i.mode = 0o755\n"
        "    if kind == tarfile.SYMTYPE: i.linkname = '/etc/passwd'; i.size = 0; data = b''\n"
        "    t.addfile(i, io.BytesIO(data))\n"
        "add('./quivern', b'new program')\n"
        "add('quivern-get', b'new tool')\n"
        "add('../escaped', b'x')\n"
        "add('sub/inner', b'x')\n"
        "add('link', b'', tarfile.SYMTYPE)\n"
        "t.close()\n";
    // Prefers /usr/bin/python3 and otherwise leaves the lookup to PATH.
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    ASSERT_EQ(RunChild({python, "-c", script, package}, 30000).exitCode, 0);

    // A program that still runs holds the updater back.
    const pid_t program = ::fork();
    // The child stands for the running program: it sleeps 600 ms and exits, so an updater given
    // its pid must wait at least that long.
    if (program == 0) {
        ::usleep(600000);
        ::_exit(0);
    }
    // Reaping in a thread clears the exited child at once; until then a zombie keeps its pid in
    // use, and a check of whether that pid lives would not see the exit.
    std::thread reaper([program] { ::waitpid(program, nullptr, 0); });
    const auto start = std::chrono::steady_clock::now();
    const TChildResult r = RunChild({updater, package, std::to_string(program)}, 30000);
    reaper.join();
    // The 500 ms bound sits below the child's 600 ms sleep to leave slack for startup.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(ReadFile(install + "/quivern"), "new program");
    EXPECT_EQ(ReadFile(install + "/quivern-get"), "new tool");
    EXPECT_FALSE(fs::exists(dir.Path() + "/escaped"));
    EXPECT_FALSE(fs::exists(install + "/sub"));
    EXPECT_FALSE(fs::exists(install + "/inner"));
    EXPECT_FALSE(fs::exists(install + "/link"));
    // The owner's execute bit of the tar's 0755 mode survives the replacement.
    EXPECT_EQ(fs::status(install + "/quivern").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    // A damaged package changes nothing.
    dir.Write("bad.tar.gz", "not an archive");
    // Nothing is expected to run as pid 999999999, so the updater has nothing to wait for. It must
    // exit with 1 on a file that is not a gzip tar, and quivern keeps what the first run
    // installed.
    EXPECT_EQ(RunChild({updater, dir.Path() + "/bad.tar.gz", "999999999"}, 30000).exitCode, 1);
    EXPECT_EQ(ReadFile(install + "/quivern"), "new program");
}

}  // namespace
}  // namespace quivern
