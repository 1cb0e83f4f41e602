#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <thread>

#include "assembly/written_files.h"
#include "decode/crc32.h"
#include "postproc/par2_digests.h"
#include "postproc/par_repair.h"
#include "pp_test_util.h"
#include "support/crc_forgery.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

std::array<std::uint8_t, 16> Md5Of(const std::string& data) {
    std::array<std::uint8_t, 16> out{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_md5(), nullptr);
    return out;
}

// The segment list of `data` cut into pieces of the given sizes (the last repeated to the end),
// each with the CRC of its bytes.
std::vector<TWrittenSegment> Segments(const std::string& data, std::vector<std::uint64_t> sizes) {
    std::vector<TWrittenSegment> out;
    std::uint64_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
        const std::uint64_t n =
            std::min<std::uint64_t>(sizes[std::min(i, sizes.size() - 1)], data.size() - at);
        out.push_back({at, n, Crc32(data.data() + at, n)});
        at += n;
    }
    return out;
}

class WrittenDigests : public ::testing::Test {
protected:
    void SetUp() override {
        a = test::PatternBytes(100000, 1);
        b = test::PatternBytes(70001, 2);
        dir.Write("a.bin", a);
        dir.Write("b.bin", b);
        ASSERT_TRUE(test::RunIn(dir.Path(), "par2 c -s4096 -r5 -n1 set.par2 a.bin b.bin"));
    }
    TPar2FileEntry Entry(const std::string& name) {
        TPar2Set set;
        EXPECT_TRUE(ReadPar2Set(dir.File("set.par2"), set));
        for (const auto& f : set.files)
            if (f.name == name) return f;
        ADD_FAILURE() << name << " is not in the set";
        return {};
    }
    test::TempDir dir;
    std::string a, b;
};

TEST_F(WrittenDigests, ReadsTheRecoverySetOfARealPar2File) {
    TPar2Set set;
    ASSERT_TRUE(ReadPar2Set(dir.File("set.par2"), set));
    EXPECT_EQ(set.blockSize, 4096u);
    ASSERT_EQ(set.files.size(), 2u);
    std::map<std::string, TPar2FileEntry> byName;
    for (const auto& f : set.files)
        byName[f.name] = f;
    EXPECT_EQ(byName["a.bin"].length, a.size());
    EXPECT_EQ(byName["a.bin"].md5, Md5Of(a));
    EXPECT_EQ(byName["a.bin"].md5First16k, Md5Of(a.substr(0, 16384)));
    EXPECT_EQ(byName["b.bin"].md5, Md5Of(b));
    // One CRC per block; the last block's is of the block padded with zeros.
    const auto& crcs = byName["b.bin"].blockCrcs;
    ASSERT_EQ(crcs.size(), 18u);  // 70001 bytes in blocks of 4096
    EXPECT_EQ(crcs[0], Crc32(b.data(), 4096));
    EXPECT_EQ(crcs[5], Crc32(b.data() + 5 * 4096, 4096));
    std::string last = b.substr(17 * 4096);
    last.resize(4096, '\0');
    EXPECT_EQ(crcs[17], Crc32(last.data(), last.size()));
    const auto& md5s = byName["b.bin"].blockMd5s;
    ASSERT_EQ(md5s.size(), 18u);
    EXPECT_EQ(md5s[5], Md5Of(b.substr(5 * 4096, 4096)));
    EXPECT_EQ(md5s[17], Md5Of(last));
    EXPECT_FALSE(ReadPar2Set(dir.Write("junk.par2", "PAR2\0PKT garbage"), set));
}

TEST_F(WrittenDigests, BlockChecksumsFollowFromTheSegmentCrcsHoweverTheSegmentsFall) {
    const TPar2FileEntry entry = Entry("b.bin");
    const std::string path = dir.File("b.bin");
    struct Case {
        const char* what;
        std::vector<std::uint64_t> sizes;
    };
    const Case cases[] = {
        {"the whole file in one segment", {70001}},
        {"segments on block boundaries", {8192}},
        {"segments smaller than a block", {1000}},
        {"segments over several boundaries each", {15001}},
        {"single bytes around a boundary", {4095, 1, 1, 1, 7000}},
        {"a last segment of one byte", {70000, 1}},
    };
    for (const Case& c : cases) {
        const TWrittenFile written{b.size(), Segments(b, c.sizes)};
        EXPECT_TRUE(WrittenFileMatchesBlocks(path, written, entry, 4096)) << c.what;
    }

    // Anything that does not add up to the set is refused. (Segments of 1024 bytes lie within
    // the blocks, so the block CRC-32s are checked before anything is read.)
    const auto good = Segments(b, {1024});
    struct Bad {
        const char* what;
        TWrittenFile written;
        TPar2FileEntry entry;
    };
    std::vector<Bad> bad;
    auto damaged = good;
    damaged[2].crc32 ^= 0x10;  // a segment whose data was not what the set says
    bad.push_back({"a wrong segment CRC", {b.size(), damaged}, entry});
    auto wrongCrc = entry;
    wrongCrc.blockCrcs[0] ^= 1;
    bad.push_back({"another CRC-32 of a block", {b.size(), good}, wrongCrc});
    auto gap = good;
    gap.erase(gap.begin() + 1);
    bad.push_back({"a missing segment", {b.size(), gap}, entry});
    bad.push_back({"a different size", {b.size() - 1, Segments(b.substr(0, b.size() - 1), {1024})}, entry});
    auto wrongStart = entry;
    wrongStart.md5First16k[0] ^= 1;
    bad.push_back({"another first 16 KiB", {b.size(), good}, wrongStart});
    auto noBlocks = entry;
    noBlocks.blockCrcs.clear();
    noBlocks.blockMd5s.clear();
    bad.push_back({"no block checksums", {b.size(), good}, noBlocks});
    auto wrongLast = entry;
    wrongLast.blockMd5s.back()[3] ^= 1;  // the 18th block: the second round of lanes
    bad.push_back({"another MD5 of the last, padded block", {b.size(), good}, wrongLast});
    for (const Bad& c : bad)
        EXPECT_FALSE(WrittenFileMatchesBlocks(path, c.written, c.entry, 4096)) << c.what;

    // A byte changed on disk beyond the first 16 KiB, in a block whose CRC-32 cannot follow from
    // the segments (those of 15001 bytes lie across boundaries): only the MD5 tells.
    std::string changed = b;
    changed[29000] ^= 1;
    dir.Write("b.bin", changed);
    EXPECT_FALSE(WrittenFileMatchesBlocks(path, {b.size(), Segments(b, {15001})}, entry, 4096));
}

TEST_F(WrittenDigests, AnIntactWrittenSetIsVerifiedWithoutTheEngine) {
    RecordWrittenFile(dir.File("a.bin"), Segments(a, {30000}));
    RecordWrittenFile(dir.File("b.bin"), Segments(b, {6000}));
    // An engine that cannot start: success can only come from the checksums.
    TParEngineSettings noEngine;
    noEngine.m_program = dir.File("no-such-par2");
    CTestReceiver window;
    CPostProcContext ctx(window.Handle());
    ASSERT_TRUE(VerifyAndRepair(dir.File("set.par2"), ctx, noEngine));
    const auto msgs = test::DrainProgress(window);
    EXPECT_EQ(test::Values(msgs, ProgStatus), std::vector<LParam>{144});
    EXPECT_EQ(test::Values(msgs, ProgMessage), std::vector<LParam>{30042});
    EXPECT_EQ(test::Values(msgs, ProgPermille).back(), 1000);
    auto files = test::Texts(msgs, ProgFile);  // in the set's order, that of the file ids
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"a.bin", "b.bin"}));

    // A file changed after it was written is no longer trusted: the engine is needed again.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dir.Write("b.bin", b);  // same bytes, new modification time
    CPostProcContext again(window.Handle());
    EXPECT_FALSE(VerifyAndRepair(dir.File("set.par2"), again, noEngine));
    test::DrainProgress(window);
    // With the real engine the set verifies the ordinary way.
    CPostProcContext real(window.Handle());
    EXPECT_TRUE(VerifyAndRepair(dir.File("set.par2"), real));
    test::DrainProgress(window);
}

TEST_F(WrittenDigests, BytesForgedToKeepEveryCrcAreFoundAndRepaired) {
    // On disk, bytes inside one segment and one block ([32768, 36000): segment 6 of 6000 bytes,
    // block 9 of 4096) differ from what was posted, chosen so that the CRC-32 of that range, and
    // with it the segment's and the block's, stays the same. The record is of the genuine
    // segments, as the store takes it from the articles.
    std::string range = b.substr(32768, 36000 - 32768);
    test::ForgeKeepingCrc32(range, 100, 2000);
    std::string forged = b;
    forged.replace(32768, range.size(), range);
    ASSERT_NE(forged, b);
    ASSERT_EQ(Crc32(forged.data(), forged.size()), Crc32(b.data(), b.size()));
    dir.Write("b.bin", forged);
    RecordWrittenFile(dir.File("a.bin"), Segments(a, {30000}));
    RecordWrittenFile(dir.File("b.bin"), Segments(b, {6000}));
    EXPECT_FALSE(
        WrittenFileMatchesBlocks(dir.File("b.bin"), {b.size(), Segments(b, {6000})}, Entry("b.bin"), 4096));
    CTestReceiver window;
    CPostProcContext ctx(window.Handle());
    EXPECT_FALSE(Par2SetIntactByWrittenDigests(dir.File("set.par2"), ctx));
    test::DrainProgress(window);
    // The engine finds the block damaged and repairs it from the recovery blocks.
    CPostProcContext real(window.Handle());
    EXPECT_TRUE(VerifyAndRepair(dir.File("set.par2"), real));
    const auto msgs = test::DrainProgress(window);
    const auto statuses = test::Values(msgs, ProgStatus);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), 145), statuses.end()) << "no repair";
    EXPECT_EQ(test::ReadFile(dir.File("b.bin")), b);
}

TEST_F(WrittenDigests, AWrongChecksumOrAnUnknownFileFallsBackToTheEngine) {
    RecordWrittenFile(dir.File("a.bin"), Segments(a, {30000}));
    auto wrong = Segments(b, {4096});  // on the block boundaries: every block CRC follows
    wrong.back().crc32 ^= 1;
    RecordWrittenFile(dir.File("b.bin"), wrong);
    CTestReceiver window;
    CPostProcContext ctx(window.Handle());
    EXPECT_FALSE(Par2SetIntactByWrittenDigests(dir.File("set.par2"), ctx));
    EXPECT_TRUE(test::DrainProgress(window).empty());  // nothing posted on the way out
    ForgetWrittenFile(dir.File("b.bin"));
    EXPECT_FALSE(Par2SetIntactByWrittenDigests(dir.File("set.par2"), ctx));
}

}  // namespace
}  // namespace quivern
