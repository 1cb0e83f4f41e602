// Extracted files are checked against the archive's checksums, whatever libarchive says, and a
// file that does not match, or is cut short, never keeps its real name.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "postproc/rar/extract.h"
#include "rar_test_util.h"
#include "support/fixtures.h"
#include "support/rar5_builder.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

namespace fs = std::filesystem;
using rar::Failure;
using test::Observe;
using test::Rar5Entry;
using test::RarVolumeOptions;
using test::ReadFile;
using test::TempDir;
using test::Text;
using test::Tree;
using test::WriteBytes;

// big.bin sits between two small entries, so a failure on it shows what happens to entries before
// and after it. Its 300000 pseudo-random bytes are larger than the 200000 used by the split cases,
// so in those cases it runs across volumes.
const std::vector<Rar5Entry> kEntries = {
    {"a.txt", "the first file, written before the damaged one"},
    {"big.bin", test::PseudoRandomBytes(300000, 1)},
    {"c.txt", "after it"},
};

// The parameter of the Checksums suite; `what` also becomes the test's name through the
// instantiation's name generator.
struct Case {
    const char* what;
    // Build and WriteVolumes only compare against 4, so any other value is treated as RAR5.
    int format;  // 4 or 5
    // Passed unchanged to the volume builders; the damage test reads `volumeData`, which is 0 in
    // the unsplit cases and 200000 in the split ones.
    RarVolumeOptions options;
};

// Returns one string per volume, in order, from the builder chosen by `format`.
std::vector<std::string> Build(const Case& c) {
    return c.format == 4 ? test::BuildRar4Volumes(kEntries, c.options)
                         : test::BuildRar5Volumes(kEntries, c.options);
}

// Writes the volumes as "set.partN.rar" and returns the archive.
TArchive WriteVolumes(const TempDir& dir, const Case& c, const std::vector<std::string>& volumes) {
    // The volume list starts empty and is filled in order, so `volumes[0]` is always the first
    // part.
    TArchive archive{c.format == 4 ? ArchiveFormat::Rar4 : ArchiveFormat::Rar5, {}};
    // Numbering starts at 1: `volumes[0]` becomes set.part1.rar and `volumes[2]` becomes
    // set.part3.rar.
    for (std::size_t i = 0; i < volumes.size(); ++i)
        archive.volumes.push_back(
            WriteBytes(dir.File("set.part" + std::to_string(i + 1) + ".rar"), volumes[i]));
    return archive;
}

class Checksums : public ::testing::TestWithParam<Case> {};

// An intact set must extract byte-exact and be reported as fully checked.
TEST_P(Checksums, IntactEntriesAreWrittenAndListedAsChecked) {
    TempDir dir;
    const TArchive archive = WriteVolumes(dir, GetParam(), Build(GetParam()));
    const auto seen =
        Observe([&](CPostProcContext& ctx) { return ExtractArchiveSet(archive, "/n.nzb", ctx, nullptr); });
    // Stops here on failure, so the content checks below never run against a half-done extraction.
    ASSERT_TRUE(seen.result.ok) << seen.result.detail;
    EXPECT_TRUE(seen.result.allChecked);
    for (const auto& e : kEntries)
        EXPECT_EQ(ReadFile(dir.File(e.name)), e.data) << e.name;
    // Full paths in archive order; the list holds only files this run wrote.
    EXPECT_EQ(seen.result.extracted,
              (std::vector<std::string>{dir.File("a.txt"), dir.File("big.bin"), dir.File("c.txt")}));
}

// One byte of big.bin changed in the last volume that holds a piece of it.
TEST_P(Checksums, ADamagedEntryFailsNamingItAndLeavesNoFileOfThatName) {
    TempDir dir;
    auto volumes = Build(GetParam());
    const std::string& big = kEntries[1].data;
    // `vol` starts one past the last volume and the loop walks backwards, so the first match is
    // the last volume holding any of big.bin.
    std::size_t vol = volumes.size(), at = std::string::npos;
    while (at == std::string::npos && vol > 0) {
        --vol;
        // The piece of big.bin in this volume begins with some 64 bytes of its data.
        for (std::size_t from = 0; from + 64 <= big.size() && at == std::string::npos; from += 4096)
            at = volumes[vol].find(big.substr(from, 64));
    }
    // A miss would mean big.bin's data is not stored verbatim, and the flip below would land
    // somewhere unknown.
    ASSERT_NE(at, std::string::npos);
    // In the split cases the damage must lie beyond part1. The check therefore has to cover the
    // data gathered across volumes, while the message below still names part1.
    if (GetParam().options.volumeData != 0) {
        ASSERT_GT(vol, 0u) << "the damage lies in a later volume";
    }
    // Offset 10 lies inside the matched 64-byte window, so the flip changes file data and no
    // header. XOR with 0x55 always changes the byte.
    volumes[vol][at + 10] ^= 0x55;
    const TArchive archive = WriteVolumes(dir, GetParam(), volumes);

    const auto seen =
        Observe([&](CPostProcContext& ctx) { return ExtractArchiveSet(archive, "/n.nzb", ctx, nullptr); });
    EXPECT_FALSE(seen.result.ok);
    EXPECT_EQ(seen.result.failure, Failure::ChecksumMismatch) << seen.result.detail;
    ASSERT_FALSE(seen.texts.empty());
    // Message 30252 takes the entry name and the first volume's name, even when the damaged byte
    // is in a later part.
    EXPECT_EQ(seen.texts.back(), Text(30252, {"big.bin", "set.part1.rar"}));
    // What came before is there and listed; nothing of big.bin, no temporary, nothing after.
    EXPECT_EQ(ReadFile(dir.File("a.txt")), kEntries[0].data);
    // Only a.txt is listed. Extraction stops at big.bin, so c.txt is never written.
    EXPECT_EQ(seen.result.extracted, std::vector<std::string>{dir.File("a.txt")});
    // The only names allowed in the folder are a.txt and the volumes. No big.bin, no temporary, no
    // c.txt. The list is sorted to match Tree's order.
    std::vector<std::string> expected{"a.txt"};
    for (std::size_t i = 0; i < volumes.size(); ++i)
        expected.push_back("set.part" + std::to_string(i + 1) + ".rar");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Tree(dir.Path()), expected);
}

// Six cases: RAR4/RAR5, CRC or BLAKE2sp, whole or split at 200000.
INSTANTIATE_TEST_SUITE_P(Stored, Checksums,
                         ::testing::Values(Case{"rar4_crc", 4, {}}, Case{"rar5_crc", 5, {}},
                                           Case{"rar5_blake2sp", 5, {0, true}},
                                           Case{"rar4_split_crc", 4, {200000}},
                                           Case{"rar5_split_crc", 5, {200000}},
                                           Case{"rar5_split_blake2sp", 5, {200000, true}}),
                         [](const auto& test) { return std::string(test.param.what); });

// A compressed entry whose data was changed so that it still decompresses, to other bytes.
TEST(Checksums, ADamagedCompressedEntryFailsNamingIt) {
    TempDir dir;
    // A compressed archive from libarchive's own test data.
    std::string bytes = ReadFile(test::TestData("rar/libarchive/test_read_format_rar_compress_normal.rar"));
    // Makes sure offset 8000 exists before it is written to.
    ASSERT_GT(bytes.size(), 8000u);
    bytes[8000] = 0x01;
    const std::string path = WriteBytes(dir.File("x.rar"), bytes);
    const auto seen =
        Observe([&](CPostProcContext& ctx) { return ExtractArchiveEx(path, "/n.nzb", ctx, nullptr); });
    EXPECT_EQ(seen.result.failure, Failure::ChecksumMismatch) << seen.result.detail;
    ASSERT_FALSE(seen.texts.empty());
    EXPECT_EQ(seen.texts.back(), Text(30252, {"testdir/LibarchiveAddingTest.html", "x.rar"}));
    // The damaged entry is absent under its own name, while the other two entries below are still
    // extracted and listed.
    EXPECT_FALSE(fs::exists(dir.File("testdir/LibarchiveAddingTest.html")));
    EXPECT_EQ(seen.result.extracted, (std::vector<std::string>{dir.File("LibarchiveAddingTest.html"),
                                                               dir.File("testdir/test.txt")}));
}

// Files matching `.quivern-unpack-<n>-<n>` are removed, in subfolders too, while `.quivern-keep`
// does not match and stays.
TEST(ExtractedFiles, LeftoverTemporariesOfAKilledUnpackAreRemoved) {
    TempDir dir;
    fs::create_directories(dir.File("sub"));
    dir.Write(".quivern-unpack-4242-1", "cut short");
    dir.Write("sub/.quivern-unpack-4242-2", "cut short");
    dir.Write(".quivern-keep", "not ours");
    const std::string archive = WriteBytes(dir.File("a.rar"), test::BuildRar5({{"sub/x.txt", "x"}}));
    const auto seen =
        Observe([&](CPostProcContext& ctx) { return ExtractArchiveEx(archive, "/n.nzb", ctx, nullptr); });
    ASSERT_TRUE(seen.result.ok) << seen.result.detail;
    // Tree lists folders as well, hence "sub" next to "sub/x.txt".
    EXPECT_EQ(Tree(dir.Path()), (std::vector<std::string>{".quivern-keep", "a.rar", "sub", "sub/x.txt"}));
}

TEST(ExtractedFiles, AnOlderFileOfTheSameNameIsReplacedOnlyByACheckedOne) {
    TempDir dir;
    dir.Write("big.bin", "an older file");
    auto volumes = test::BuildRar5Volumes({{"big.bin", test::PseudoRandomBytes(100000, 3)}}, {});
    // One bit flipped 500 bytes before the end of the only volume, inside big.bin's 100000 bytes.
    volumes[0][volumes[0].size() - 500] ^= 1;
    const std::string archive = WriteBytes(dir.File("a.rar"), volumes[0]);
    const auto seen =
        Observe([&](CPostProcContext& ctx) { return ExtractArchiveEx(archive, "/n.nzb", ctx, nullptr); });
    EXPECT_EQ(seen.result.failure, Failure::ChecksumMismatch);
    // The older content survives. The unchecked data never took the real name, not even for a
    // moment that overwrote the old file.
    EXPECT_EQ(ReadFile(dir.File("big.bin")), "an older file");
}

// A small file system of its own, so that a full disk can be had (needs root; CI runs as root).
class SmallDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // mount(2) needs root; other users skip the fixture instead of failing.
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
        fs::create_directories(dir.File("disk"));
        // A 2 MiB tmpfs. A failed mount also skips, since a container may forbid it even for root.
        if (::mount("tmpfs", dir.File("disk").c_str(), "tmpfs", 0, "size=2m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        // Set only after a successful mount, so TearDown never unmounts something this fixture did
        // not mount.
        mounted = true;
    }
    void TearDown() override {
        // MNT_DETACH unmounts even while handles are still open. It runs before the member `dir`
        // is destroyed and removes the folder.
        if (mounted) ::umount2(dir.File("disk").c_str(), MNT_DETACH);
    }
    // Owns the folder that holds the mount point "disk".
    TempDir dir;
    bool mounted = false;
};

// Worked numbers: the archive on the 2 MiB disk takes about 1.3 MB. small.txt (100000) still fits,
// leaving roughly 700000 bytes, but big.bin (1200000) does not.
TEST_F(SmallDisk, ADiskFullIsNamedAndLeavesNoPartialFile) {
    const std::vector<Rar5Entry> entries{{"small.txt", test::PseudoRandomBytes(100000, 5)},
                                         {"big.bin", test::PseudoRandomBytes(1200000, 6)}};
    // The archive is written onto the small disk itself, so it uses up part of the space.
    const std::string archive = WriteBytes(dir.File("disk/a.rar"), test::BuildRar5Volumes(entries, {})[0]);
    const auto seen =
        Observe([&](CPostProcContext& ctx) { return ExtractArchiveEx(archive, "/n.nzb", ctx, nullptr); });
    EXPECT_FALSE(seen.result.ok);
    EXPECT_EQ(seen.result.failure, Failure::DiskFull) << seen.result.detail;
    ASSERT_FALSE(seen.texts.empty());
    // Message 30259 names the entry that did not fit and the archive.
    EXPECT_EQ(seen.texts.back(), Text(30259, {"big.bin", "a.rar"}));
    // Only the archive and the fully written small.txt remain; there is no partial big.bin and no
    // temporary.
    EXPECT_EQ(Tree(dir.File("disk")), (std::vector<std::string>{"a.rar", "small.txt"}));
    EXPECT_EQ(ReadFile(dir.File("disk/small.txt")), entries[0].data);
}

}  // namespace
}  // namespace quivern
