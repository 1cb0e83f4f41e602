// Unpacking from the terminal, interrupted: a kill or Ctrl-C while a file is being written leaves
// no part of it under its real name, and the next run unpacks it whole.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "get_process.h"
#include "posting.h"
#include "rar/rar_test_util.h"
#include "support/fixtures.h"
#include "support/rar5_builder.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The names in `folder` but the post-processing's lock file.
std::vector<std::string> Names(const std::string& folder) {
    // Names are sorted before they are returned because directory_iterator yields entries in no
    // fixed order, and the tests compare the result with literal vectors. Leaving out the
    // post-processing lock file keeps those comparisons independent of whether a run left it
    // behind.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename() != ".quivern-postproc.lock") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// True while some process has `path` open.
bool OpenAnywhere(const std::string& path) {
    // The target is made canonical because the /proc/<pid>/fd links hold absolute, resolved paths,
    // so a relative or linked argument would never match. fs::canonical throws when the path does
    // not exist, so callers pass the archive only while it is there.
    const std::string target = fs::canonical(path).string();
    for (const auto& proc : fs::directory_iterator("/proc")) {
        std::error_code ec;
        // Error codes instead of exceptions: /proc entries that are not processes have no fd
        // folder, and a process may exit, or its descriptors may be unreadable, between listing
        // and opening. Each such case yields an empty listing and is skipped.
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
            std::error_code linkEc;
            // A failed read_symlink returns an empty path, which never equals the canonical
            // target.
            if (fs::read_symlink(fd.path(), linkEc).string() == target) return true;
        }
    }
    return false;
}

// Runs quivern-get as a child with its config folder and home inside the test's temporary folder,
// and gives helpers to wait for its exit and for text in its captured output.
class UnpackCli : public ::testing::Test {
protected:
    // `tag` names the captured output files, tag.out for stdout and tag.err for stderr, in the
    // temporary folder, so two runs in one test keep their output apart.
    pid_t Spawn(const std::vector<std::string>& args, const std::string& tag, bool slow) {
        std::vector<std::string> env = {"XDG_CONFIG_HOME=" + tmp.File("config"), "HOME=" + tmp.Path(),
                                        "LANG=en_US.UTF-8", "PATH=/usr/bin:/bin"};
        // The reader waits after each block it writes, so that the test can act in the middle.
        if (slow) env.push_back("QUIVERN_TEST_UNPACK_PAUSE_MS=150");
        return test::SpawnQuivernGet(args, env, tmp.File(tag + ".out"), tmp.File(tag + ".err"));
    }
    int Wait(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A process ended by a signal, such as the SIGKILL sent below, reports -1 instead of an
        // exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Rereads the whole file every 5 ms for up to 30 s, so text that arrives in several writes is
    // found once it is complete; on timeout it returns false and the caller's assertion fails.
    bool WaitFor(const std::string& file, const std::string& text) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            if (test::ReadFile(file).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    test::TempDir tmp;
};

TEST_F(UnpackCli, KillOrCtrlCWhileAFileIsWrittenLeavesNoPartOfIt) {
    const std::string first = test::PseudoRandomBytes(300000, 1);
    const std::string big = test::PseudoRandomBytes(5000000, 2);
    // Each signal gets its own download folder and a freshly built archive, so the second round
    // never sees what the first left behind.
    for (int signal : {SIGKILL, SIGINT}) {
        const std::string folder = signal == SIGKILL ? "killed" : "interrupted";
        const std::string dl = tmp.File(folder);
        fs::create_directories(dl);
        // Only volumes[0] is written as release.rar; the test relies on that one volume holding
        // both files.
        const auto volumes = test::BuildRar5Volumes({{"first.bin", first}, {"big.bin", big}}, {});
        tmp.Write(folder + "/release.rar", volumes[0]);

        const pid_t pid = Spawn({"postproc", dl}, "cut", true);
        // The announcement of big.bin in stdout means first.bin is finished and big.bin has begun.
        // With the 150 ms pause after each block, the 200 ms sleep below leaves big.bin partly
        // written when the signal arrives.
        ASSERT_TRUE(WaitFor(tmp.File("cut.out"), "File: \"big.bin\"")) << signal;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a block or two of it written
        ASSERT_EQ(::kill(pid, signal), 0);
        const int code = Wait(pid);
        // The reader ends with the program: nothing holds the archive open any more.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // Polled instead of checked once, with a 10 s ceiling, so that the moment between the
        // process ending and its descriptors closing does not fail the test.
        while (OpenAnywhere(dl + "/release.rar") && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(OpenAnywhere(dl + "/release.rar")) << signal;
        // Only the finished first.bin and the archive may remain: no partial big.bin under its own
        // name and no other name left in the folder.
        EXPECT_EQ(Names(dl), (std::vector<std::string>{"first.bin", "release.rar"})) << signal;
        EXPECT_EQ(test::ReadFile(dl + "/first.bin"), first);
        // SIGINT can be handled, so its exit code and messages are checked; SIGKILL cannot be
        // caught, so for it only the state of the files is checked.
        if (signal == SIGINT) {
            const std::string out = test::ReadFile(tmp.File("cut.out"));
            EXPECT_EQ(code, 1) << out;
            EXPECT_NE(out.find("message: Unpacking the archive \"release.rar\" was cancelled."),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("postproc: result=interrupted"), std::string::npos) << out;
        }

        // A second run without the pause must unpack big.bin whole from the same archive, which
        // shows that the interrupted run left nothing that blocks it.
        EXPECT_EQ(Wait(Spawn({"postproc", dl}, "again", false)), 0) << test::ReadFile(tmp.File("again.out"));
        EXPECT_EQ(test::ReadFile(dl + "/big.bin"), big);
    }
}

// quivern-mkposting's 7z and ZIP postings: the pieces it posts are found as one archive and
// give back the files that were packed.
TEST(ArchivePostings, PiecesAreFoundAndGiveBackThePackedFiles) {
    using A = posting::PostingOptions::ArchiveOptions;
    // `pieces` lists, in sorted order, the file names MakePosting must leave in the source folder
    // for that archive layout.
    struct Case {
        const char* what;
        A archive;
        std::vector<std::string> pieces;
    };
    // The volume sizes decide how many pieces result: for example, two 300000-byte files split at
    // 200000 bytes take four 7z pieces, and the spanned ZIP at 300000 bytes takes two .z parts
    // plus the final .zip.
    const Case cases[] = {
        {"7z", {A::kSevenZip}, {"set.7z"}},
        {"7z_split", {A::kSevenZip, 200000}, {"set.7z.001", "set.7z.002", "set.7z.003", "set.7z.004"}},
        {"zip_encrypted_split",
         {A::kZip, 300000, true, "secret"},
         {"set.zip.001", "set.zip.002", "set.zip.003"}},
        {"zip_spanned", {A::kZipSpanned, 300000}, {"set.z01", "set.z02", "set.zip"}},
    };
    for (const Case& c : cases) {
        test::TempDir tmp;
        posting::PostingOptions o;
        o.folder = tmp.File("posting");
        o.name = "set";
        o.files = 2;
        o.fileSize = 300000;
        o.archive = c.archive;
        posting::Posting p;
        std::string error;
        ASSERT_TRUE(posting::MakePosting(o, p, &error)) << c.what << ": " << error;
        EXPECT_EQ(Names(p.sourceFolder), c.pieces) << c.what;
        std::vector<std::string> paths;
        for (const auto& n : Names(p.sourceFolder))
            paths.push_back(p.sourceFolder + "/" + n);
        // FindArchives must group every piece into a single set whose volumes are exactly the
        // sorted paths; for the spanned ZIP that puts set.zip after set.z01 and set.z02.
        const auto found = FindArchives(paths);
        ASSERT_EQ(found.size(), 1u) << c.what;
        EXPECT_EQ(found[0].volumes, paths) << c.what;
        // test::Observe calls the lambda with a post-processing context and returns its result in
        // `seen.result`. The second argument is the password made available, or nullopt when the
        // case uses none.
        const auto seen = test::Observe(
            [&](CPostProcContext& ctx) { return ExtractArchiveSet(found[0], "/n/set.nzb", ctx, nullptr); },
            c.archive.password.empty() ? std::nullopt : std::optional<std::string>(c.archive.password));
        const ExtractResult& r = seen.result;
        ASSERT_TRUE(r.ok) << c.what << ": " << r.detail;
        // Each extracted file in the source folder is compared byte for byte with the file of the
        // same name in packedFolder.
        for (const auto& n : Names(p.packedFolder))
            EXPECT_EQ(test::ReadFile(p.sourceFolder + "/" + n), test::ReadFile(p.packedFolder + "/" + n))
                << c.what << n;
        EXPECT_EQ(r.extracted.size(), 2u) << c.what;
    }
}

}  // namespace
}  // namespace quivern
