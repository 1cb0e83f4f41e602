#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "decode/crc32.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "postproc/par_repair.h"
#include "pp_test_util.h"

namespace quivern {
namespace {

using test::DrainProgress;
using test::TempDir;
using test::Texts;
using test::Values;

constexpr LParam kVerify = 144, kRepair = 145;

bool Contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Consecutive progress values of one pass never repeat.
void ExpectPermilleOnlyOnChange(const std::vector<test::TMsg>& msgs) {
    LParam last = -1;
    for (const auto& m : msgs) {
        if (m.code != ProgPermille) {
            last = -1;
            continue;
        }
        EXPECT_NE(m.value, last);
        EXPECT_LE(m.value, 1000);
        last = m.value;
    }
}

TEST(ParCommandLineTest, ReaderRules) {
    TempDir dir;
    dir.Write("a.par2", "x");
    dir.Write("b.PAR2", "x");
    dir.Write("c.par", "x");
    dir.Write("d.P07", "x");
    dir.Write("e.PAR", "x");
    dir.Write("f.par2", "x");
    dir.Write("f.par", "x");
    struct Case {
        std::vector<std::string> args;
        bool ok;
        int version;
        std::string file;
        ParOperation op;
    };
    const std::string p = dir.Path() + "/";
    const Case cases[] = {
        {{"/bin/quivern", "v", p + "a.par2"}, true, 2, p + "a.par2", ParOperation::Verify},
        {{"/bin/quivern", "verify", p + "b.PAR2"}, true, 2, p + "b.PAR2", ParOperation::Verify},
        {{"/bin/quivern", "v", p + "c.par"}, true, 1, p + "c.par", ParOperation::Verify},
        {{"/bin/quivern", "v", p + "d.P07"}, true, 1, p + "d.P07", ParOperation::Verify},
        // Other names get the four extensions appended, ".par2" first.
        {{"/bin/quivern", "v", p + "e"}, true, 1, p + "e.PAR", ParOperation::Verify},
        {{"/bin/quivern", "v", p + "f"}, true, 2, p + "f.par2", ParOperation::Verify},
        {{"/usr/bin/par2repair", p + "a.par2"}, true, 2, p + "a.par2", ParOperation::Repair},
        {{"/bin/quivern", "v", p + "missing.par2"}, false, 2, p + "missing.par2", ParOperation::Verify},
        {{"/bin/quivern", "v", p + "g"}, false, 0, p + "g", ParOperation::Verify},
        {{"/bin/quivern", "x", p + "a.par2"}, false, 0, "", ParOperation::None},
        {{"/bin/quivern", "v"}, false, 0, "", ParOperation::Verify},
    };
    for (const Case& c : cases) {
        const TParCommandLine cl = ReadParCommandLine(c.args);
        EXPECT_EQ(cl.m_ok, c.ok) << c.args.back();
        EXPECT_EQ(cl.m_version, c.version) << c.args.back();
        EXPECT_EQ(cl.m_parFile, c.file) << c.args.back();
        EXPECT_EQ(cl.m_operation, c.op) << c.args.back();
        if (cl.m_ok) {
            EXPECT_EQ(cl.m_noiseLevel, 3);
        }
    }
    const TParCommandLine quiet = ReadParCommandLine({"q", "v", "-q", "-m64", p + "a.par2", "extra.bin"});
    EXPECT_TRUE(quiet.m_ok);
    EXPECT_EQ(quiet.m_noiseLevel, 1);
    EXPECT_EQ(quiet.m_memoryLimit, 64u);
    EXPECT_EQ(quiet.m_extraFiles, std::vector<std::string>{"extra.bin"});
}

struct ParFixture : ::testing::Test {
    // Messages nobody looked at still own their strings.
    ~ParFixture() override { test::DrainProgress(window); }
    TempDir dir;
    CTestReceiver window;
    CPostProcContext ctx{window.Handle()};
};

TEST_F(ParFixture, CompleteSetVerifies) {
    test::CopySample("par2/par2cmdline-flatdata", dir.Path());
    EXPECT_TRUE(VerifyAndRepair(dir.File("testdata.par2"), ctx));
    const auto msgs = DrainProgress(window);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front().code, ProgStatus);
    EXPECT_EQ(msgs.front().value, kVerify);
    EXPECT_EQ(Values(msgs, ProgStatus), (std::vector<LParam>{kVerify}));
    const auto files = Texts(msgs, ProgFile);
    EXPECT_TRUE(Contains(files, "testdata.par2"));
    EXPECT_TRUE(Contains(files, "testdata.vol31+29.par2"));
    EXPECT_TRUE(Contains(files, "test-0.data"));
    EXPECT_TRUE(Contains(files, "test-9.data"));
    EXPECT_FALSE(Values(msgs, ProgPermille).empty());
    ExpectPermilleOnlyOnChange(msgs);
    EXPECT_EQ(msgs.back().code, ProgMessage);
    EXPECT_EQ(msgs.back().value, 30042);
}

TEST_F(ParFixture, DamagedSetIsRepairedAndBackupsRemoved) {
    test::CopySample("par2/par2cmdline-flatdata", dir.Path());
    std::filesystem::remove(dir.File("test-1.data"));
    {
        std::string data = test::ReadFile(dir.File("test-3.data"));
        data[1000] ^= 0x55;
        data[50000] ^= 0x55;
        dir.Write("test-3.data", data);
    }
    std::vector<std::string> repaired;
    EXPECT_TRUE(VerifyAndRepair(dir.File("testdata.par2"), ctx, {}, &repaired));
    const auto msgs = DrainProgress(window);
    EXPECT_EQ(Values(msgs, ProgStatus), (std::vector<LParam>{kVerify, kRepair, kVerify}));
    EXPECT_EQ(msgs.back().code, ProgMessage);
    EXPECT_EQ(msgs.back().value, 30042);
    ExpectPermilleOnlyOnChange(msgs);
    EXPECT_EQ(FileCrc32(dir.File("test-1.data")), 0x3431e4b0u);
    EXPECT_EQ(FileCrc32(dir.File("test-3.data")), 0xd1864a67u);
    EXPECT_FALSE(FileExists(dir.File("test-3.data.1")));
    EXPECT_TRUE(Contains(repaired, dir.File("test-1.data")));
    EXPECT_TRUE(Contains(repaired, dir.File("test-3.data")));
}

TEST_F(ParFixture, ParOneSetIsRepaired) {
    test::CopySample("par2/par2cmdline-flatdata", dir.Path());
    std::filesystem::remove(dir.File("test-1.data"));
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        if (e.path().extension() == ".par2") std::filesystem::remove(e.path());
    EXPECT_EQ(ReadParCommandLine({"q", "v", dir.File("testdata.par")}).m_version, 1);
    EXPECT_TRUE(VerifyAndRepair(dir.File("testdata.par"), ctx));
    EXPECT_EQ(FileCrc32(dir.File("test-1.data")), 0x3431e4b0u);
    const auto msgs = DrainProgress(window);
    EXPECT_TRUE(Contains(Texts(msgs, ProgFile), "test-2.data"));
    EXPECT_EQ(msgs.back().value, 30042);
}

TEST_F(ParFixture, TooFewBlocksReportsHowManyAreNeeded) {
    // 10 source blocks of 4096 bytes in two files and 2 recovery blocks: losing the 5-block
    // file leaves the set 3 blocks short.
    dir.Write("a.bin", test::PatternBytes(5 * 4096, 1));
    dir.Write("b.bin", test::PatternBytes(5 * 4096, 2));
    ASSERT_TRUE(test::RunIn(dir.Path(), "par2 c -s4096 -c2 -n1 set.par2 a.bin b.bin"));
    std::filesystem::remove(dir.File("a.bin"));
    EXPECT_FALSE(VerifyAndRepair(dir.File("set.par2"), ctx));
    const auto msgs = DrainProgress(window);
    EXPECT_EQ(msgs.back().code, ProgNeedBlocks);
    EXPECT_EQ(msgs.back().value, 3);

    // The shared damaged sample with three recovery blocks lacks 64.
    TempDir other;
    for (const char* f : {"test.data", "test.par2", "test.vol000+01.par2", "test.vol001+02.par2"})
        std::filesystem::copy_file(test::TestData(std::string("par2/par2cmdline-readbeyondeof-damaged/") + f),
                                   other.File(f));
    EXPECT_FALSE(VerifyAndRepair(other.File("test.par2"), ctx));
    EXPECT_EQ(DrainProgress(window).back().value, 64);
}

TEST_F(ParFixture, BadRecoveryFilesFailWithTheirMessages) {
    struct Case {
        std::string path;
        ProgCode code;
        LParam value;
    };
    // A malformed set that makes the engine crash, a missing file, a name without any
    // recovery file beside it, and a set without its main packet.
    const Case cases[] = {
        {test::TestData("par2/par2cmdline-block-count-wrap/recovery.par2"), ProgMessage, 30041},
        {dir.File("missing.par2"), ProgMessage, 30041},
        {dir.File("nothing"), ProgMessage, 30041},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(VerifyAndRepair(c.path, ctx)) << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        const auto msgs = DrainProgress(window);
        ASSERT_FALSE(msgs.empty()) << c.path;
        EXPECT_EQ(msgs.back().code, c.code) << c.path;
        EXPECT_EQ(msgs.back().value, c.value) << c.path;
    }
    // The engine's own refusal of an unusable set comes through with its own text.
    TempDir corrupt;
    test::CopySample("par2/cfv-small", corrupt.Path());
    std::filesystem::copy_file(test::TestData("par2/cfv-corrupt/missingmain.par2"),
                               corrupt.File("missingmain.par2"));
    EXPECT_FALSE(VerifyAndRepair(corrupt.File("missingmain.par2"), ctx));
    const auto msgs = DrainProgress(window);
    EXPECT_EQ(msgs.back().code, ProgMessage);
    EXPECT_NE(msgs.back().value, 30042);
}

TEST_F(ParFixture, SilentEngineIsStoppedAsHung) {
    dir.Write("set.par2", "x");
    TParEngineSettings settings;
    settings.m_program =
        test::WriteScript(dir, "silent-engine", "echo 'Loading \"set.par2\".'\nexec sleep 600\n");
    settings.m_stallTimeoutMs = 500;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(VerifyAndRepair(dir.File("set.par2"), ctx, settings));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const auto msgs = DrainProgress(window);
    EXPECT_TRUE(Contains(Texts(msgs, ProgFile), "set.par2"));
    EXPECT_EQ(msgs.back().code, ProgMessage);
    EXPECT_EQ(msgs.back().value, 30041);
}

TEST_F(ParFixture, CancelKillsTheEngineAndItsChildren) {
    dir.Write("set.par2", "x");
    const std::string pidFile = dir.File("child.pid");
    TParEngineSettings settings;
    settings.m_program = test::WriteScript(
        dir, "busy-engine",
        "sleep 600 &\necho $! > '" + pidFile + "'\nwhile true; do echo 'Scanning: 1.0%'; sleep 0.05; done\n");
    std::thread breaker([&] {
        for (int i = 0; i < 200 && !FileExists(pidFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ctx.m_cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(VerifyAndRepair(dir.File("set.par2"), ctx, settings));
    breaker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const auto msgs = DrainProgress(window);
    EXPECT_EQ(Values(msgs, ProgPermille), (std::vector<LParam>{10}));  // posted once, not per line
    // A broken-off step reports the success text, which never counts as an error.
    EXPECT_EQ(msgs.back().value, 30042);
    const pid_t child = static_cast<pid_t>(std::stol(test::ReadFile(pidFile)));
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(child, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the engine's own child outlived the cancel";
}

TEST_F(ParFixture, EmptyPathSucceedsAndStopsDeletion) {
    ctx.m_autoDeleteCurrent = true;
    EXPECT_TRUE(VerifyAndRepair("", ctx));
    EXPECT_FALSE(ctx.m_autoDeleteCurrent);
    EXPECT_EQ(window.Pending(), 0u);
}

// A set large enough for a repair to be caught in the middle: a.bin with one damaged block and
// b.bin missing. Made once; every test works on a copy.
struct BrokenRepair : ParFixture {
    static void SetUpTestSuite() {
        source = new TempDir;
        source->Write("a.bin", test::PatternBytes(8 << 20, 11));
        source->Write("b.bin", test::PatternBytes(4 << 20, 12));
        ASSERT_TRUE(test::RunIn(source->Path(), "par2 c -q -q -s65536 -r40 -n1 set.par2 a.bin b.bin"));
        goodA = FileCrc32(source->File("a.bin"));
        goodB = FileCrc32(source->File("b.bin"));
    }
    static void TearDownTestSuite() {
        delete source;
        source = nullptr;
    }
    // The damaged download in `folder`; gives the CRC of the damaged a.bin.
    static std::uint32_t Damage(const std::string& folder) {
        for (const auto& e : std::filesystem::directory_iterator(source->Path()))
            if (e.path().filename() != "b.bin")
                std::filesystem::copy_file(e.path(), folder + "/" + e.path().filename().string());
        std::string a = test::ReadFile(folder + "/a.bin");
        a[100000] ^= 0x5A;
        std::ofstream(folder + "/a.bin", std::ios::binary | std::ios::trunc) << a;
        return FileCrc32(folder + "/a.bin");
    }
    static bool WaitForFile(const std::string& path) {
        for (int i = 0; i < 20000 && !FileExists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return FileExists(path);
    }
    // The files in `folder` whose names end in a backup number.
    static std::vector<std::string> Backups(const std::string& folder) {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            const std::string ext = e.path().extension().string();
            if (ext.size() >= 2 && ext.find_first_not_of("0123456789", 1) == std::string::npos)
                out.push_back(e.path().filename().string());
        }
        return out;
    }
    void ExpectRepaired(const std::string& folder) {
        EXPECT_EQ(FileCrc32(folder + "/a.bin"), goodA);
        EXPECT_EQ(FileCrc32(folder + "/b.bin"), goodB);
        EXPECT_EQ(Backups(folder), std::vector<std::string>{});
    }
    static inline TempDir* source = nullptr;
    static inline std::uint32_t goodA = 0, goodB = 0;
};

// Breaking the repair once the engine has moved the damaged file aside puts it back: the folder
// is as it was, and the next run repairs it.
TEST_F(BrokenRepair, ACancelledRepairPutsTheOriginalsBack) {
    const std::uint32_t damagedA = Damage(dir.Path());
    std::thread breaker([&] {
        if (WaitForFile(dir.File("a.bin.1"))) ctx.m_cancel = true;
    });
    EXPECT_FALSE(VerifyAndRepair(dir.File("set.par2"), ctx));
    breaker.join();
    ASSERT_TRUE(ctx.m_cancel) << "the engine never moved a.bin aside";
    EXPECT_EQ(FileCrc32(dir.File("a.bin")), damagedA);
    EXPECT_FALSE(FileExists(dir.File("b.bin")));
    EXPECT_EQ(Backups(dir.Path()), std::vector<std::string>{});

    ctx.m_cancel = false;
    DrainProgress(window);
    EXPECT_TRUE(VerifyAndRepair(dir.File("set.par2"), ctx));
    ExpectRepaired(dir.Path());
}

// An engine killed with everything around it leaves the half-written files under the real names
// and the originals as a.bin.1 (and an empty b.bin): the next run uses them and cleans up.
TEST_F(BrokenRepair, BackupsOfAKilledRepairAreUsedAndRemoved) {
    Damage(dir.Path());
    const std::string pidFile = dir.File("engine.pid");
    ASSERT_TRUE(test::RunIn(dir.Path(), "(par2 r set.par2 & echo $! > '" + pidFile + "')"));
    ASSERT_TRUE(WaitForFile(dir.File("a.bin.1")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(static_cast<pid_t>(std::stol(test::ReadFile(pidFile))), SIGKILL);
    ::unlink(pidFile.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(FileExists(dir.File("a.bin.1")));

    EXPECT_TRUE(VerifyAndRepair(dir.File("set.par2"), ctx));
    EXPECT_EQ(DrainProgress(window).back().value, 30042);
    ExpectRepaired(dir.Path());

    // Killed after the repaired files were complete: nothing to repair, and the leftover goes.
    TempDir done;
    Damage(done.Path());
    std::filesystem::rename(done.File("a.bin"), done.File("a.bin.1"));
    for (const char* f : {"a.bin", "b.bin"})
        std::filesystem::copy_file(dir.File(f), done.File(f));
    EXPECT_TRUE(VerifyAndRepair(done.File("set.par2"), ctx));
    ExpectRepaired(done.Path());
}

// A small tmpfs at `path` for as long as it lives (root only); Mounted() tells whether it is there.
struct TSmallDisk {
    TSmallDisk(const std::string& folder, const char* size) : path(folder) {
        std::filesystem::create_directories(path);
        if (::geteuid() != 0) {
            why = "mounting a small tmpfs needs root";
        } else if (::mount("tmpfs", path.c_str(), "tmpfs", 0, size) != 0) {
            why = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        }
    }
    ~TSmallDisk() {
        if (why.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return why.empty(); }
    std::string path;
    std::string why;
};

// The disk fills up while the engine writes: it gives up, the damaged original is put back, and
// the repair succeeds once there is room again.
TEST_F(BrokenRepair, ADiskThatFillsDuringTheRepairKeepsTheDownload) {
    const TSmallDisk disk(dir.File("small"), "size=40m");
    if (!disk.Mounted()) GTEST_SKIP() << disk.why;
    const std::uint32_t damagedA = Damage(disk.path);
    std::thread filler([&] {
        if (!WaitForFile(disk.path + "/a.bin.1")) return;
        std::ofstream out(disk.path + "/filler", std::ios::binary);
        const std::string chunk(1 << 20, '\0');
        for (int i = 0; i < 64 && out; ++i)
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())).flush();
    });
    EXPECT_FALSE(VerifyAndRepair(disk.path + "/set.par2", ctx));
    filler.join();
    ASSERT_TRUE(FileExists(disk.path + "/filler")) << "the engine never moved a.bin aside";
    EXPECT_EQ(DrainProgress(window).back().value, 30040);
    EXPECT_EQ(FileCrc32(disk.path + "/a.bin"), damagedA);
    EXPECT_FALSE(FileExists(disk.path + "/b.bin"));
    EXPECT_EQ(Backups(disk.path), std::vector<std::string>{});

    std::filesystem::remove(disk.path + "/filler");
    EXPECT_TRUE(VerifyAndRepair(disk.path + "/set.par2", ctx));
    ExpectRepaired(disk.path);
}

// A repair needs room for a whole new copy of each damaged and missing file. On a small disk the
// set is verified first: too little room is named with both figures and nothing changes; enough
// room for what is damaged (though not for the whole set) repairs.
TEST_F(BrokenRepair, RepairOnANearlyFullDisk) {
    const TSmallDisk disk(dir.File("small"), "size=18m");
    if (!disk.Mounted()) GTEST_SKIP() << disk.why;
    const std::string& mnt = disk.path;

    // 8 MiB of a.bin and 5 MiB of recovery data leave about 5 MiB: not enough for 12 MiB.
    const std::uint32_t damagedA = Damage(mnt);
    EXPECT_FALSE(VerifyAndRepair(mnt + "/set.par2", ctx));
    auto msgs = DrainProgress(window);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().code, ProgMessageText);
    EXPECT_NE(msgs.back().text.find(SizeText(12u << 20)), std::string::npos) << msgs.back().text;
    EXPECT_NE(msgs.back().text.find(" MB"), msgs.back().text.rfind(" MB")) << msgs.back().text;
    EXPECT_EQ(FileCrc32(mnt + "/a.bin"), damagedA);
    EXPECT_EQ(Backups(mnt), std::vector<std::string>{});
    EXPECT_FALSE(FileExists(mnt + "/b.bin"));

    // With only b.bin lost, 4 MiB fit although the 12 MiB of the set do not.
    std::filesystem::copy_file(source->File("a.bin"), mnt + "/a.bin",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(VerifyAndRepair(mnt + "/set.par2", ctx));
    EXPECT_EQ(DrainProgress(window).back().value, 30042);
    ExpectRepaired(mnt);
}

}  // namespace
}  // namespace quivern
