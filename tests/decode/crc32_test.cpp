/*
 * Checks the CRC-32 routines. Each implementation the machine offers must give the bytewise
 * results on known texts, on random buffers, and when a buffer is split and the running CRC is
 * passed back in. It also checks combining the CRCs of adjacent pieces, and recovering either
 * piece's CRC from the whole using only lengths. Last, it checks FileCrc32 on sample files, an
 * empty file, a missing path and a folder.
 */
#include "decode/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quivern {
namespace {

// Each test skips an entry that Crc32ImplAvailable rejects, so older hardware checks fewer
// implementations.
const Crc32Impl kAllImpls[] = {Crc32Impl::kBytewise, Crc32Impl::kSlicing16, Crc32Impl::kPclmul,
                               Crc32Impl::kVpclmul};

TEST(Crc32, KnownValuesForEveryImplementation) {
    struct Case {
        std::string text;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string(1000, '\0'), 0x060B1780u},
    };
    for (const Crc32Impl impl : kAllImpls) {
        if (!Crc32ImplAvailable(impl)) continue;
        for (const auto& c : cases) {
            // A starting value of 0 stands for no bytes read yet, which is why the empty case
            // expects 0 back.
            EXPECT_EQ(Crc32UpdateWith(impl, 0, c.text.data(), c.text.size()), c.crc)
                << "impl " << static_cast<int>(impl) << " length " << c.text.size();
        }
    }
    EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
}

TEST(Crc32, TableIsTheReflectedZipTable) {
    const auto& t = Crc32Table();
    EXPECT_EQ(t[0], 0x00000000u);
    EXPECT_EQ(t[1], 0x77073096u);
    EXPECT_EQ(t[128], 0xEDB88320u);
    EXPECT_EQ(t[255], 0x2D02EF8Du);
}

TEST(Crc32, FastImplementationsMatchBytewiseOnRandomInputAndSplits) {
    std::mt19937 rng(12345);
    std::vector<unsigned char> buf(70000);
    for (auto& b : buf)
        b = static_cast<unsigned char>(rng());
    for (int round = 0; round < 400; ++round) {
        const std::size_t offset = rng() % 16;
        // The first 300 rounds use lengths under 600 and the last 100 use lengths up to buf.size()
        // - 16, so offset plus length stays inside the buffer: offset 15 with length 69983 ends at
        // 69998.
        const std::size_t length = round < 300 ? rng() % 600 : rng() % (buf.size() - 16);
        const std::uint32_t expected = Crc32UpdateWith(Crc32Impl::kBytewise, 0, buf.data() + offset, length);
        // The split is always below a nonzero length, and a zero length skips rng() % 0.
        const std::size_t split = length == 0 ? 0 : rng() % length;
        for (const Crc32Impl impl : kAllImpls) {
            if (!Crc32ImplAvailable(impl)) continue;
            ASSERT_EQ(Crc32UpdateWith(impl, 0, buf.data() + offset, length), expected)
                << "impl " << static_cast<int>(impl) << " offset " << offset << " length " << length;
            const std::uint32_t head = Crc32UpdateWith(impl, 0, buf.data() + offset, split);
            // Passing head as the starting value resumes the calculation, so the two calls must
            // equal the single one.
            ASSERT_EQ(Crc32UpdateWith(impl, head, buf.data() + offset + split, length - split), expected);
        }
    }
}

TEST(Crc32, CombineAndSplitWithoutTheData) {
    std::mt19937 rng(99);
    std::vector<unsigned char> buf(300000);
    for (auto& b : buf)
        b = static_cast<unsigned char>(rng());
    // Empty halves, single bytes, and lengths whose byte count has high bits set.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 0},     {0, 5},           {5, 0},           {1, 1},      {3, 70000},
        {70000, 3}, {131072, 131073}, {150000, 150000}, {299999, 1},
    };
    for (const auto& [lengthA, lengthB] : cases) {
        const std::uint32_t a = Crc32(buf.data(), lengthA);
        const std::uint32_t b = Crc32(buf.data() + lengthA, lengthB);
        const std::uint32_t ab = Crc32(buf.data(), lengthA + lengthB);
        EXPECT_EQ(Crc32Combine(a, b, lengthB), ab) << lengthA << "+" << lengthB;
        // Only lengthB is passed, the length of the known tail, both for removing it and for
        // removing the head.
        EXPECT_EQ(Crc32Prefix(ab, b, lengthB), a) << lengthA << "+" << lengthB;
        EXPECT_EQ(Crc32Suffix(ab, a, lengthB), b) << lengthA << "+" << lengthB;
    }
    // Zeros far beyond any buffer: the CRC of 2^33 zero bytes, split both ways.
    const std::uint32_t zeros4k = Crc32(std::string(4096, '\0').data(), 4096);
    std::uint32_t big = zeros4k;
    std::uint64_t length = 4096;
    // Each combine doubles the run of zeros, so 21 rounds take 4096 to 2^33 bytes.
    while (length < (1ull << 33)) {
        big = Crc32Combine(big, big, length);
        length *= 2;
    }
    // Removing 4096 zeros from the end or from the start must leave the same run of 2^33 - 4096
    // zeros.
    EXPECT_EQ(Crc32Prefix(big, zeros4k, 4096), Crc32Suffix(big, zeros4k, length - 4096));
}

TEST(Crc32, FileCrc32OfSamplesAndSpecialFiles) {
    EXPECT_EQ(FileCrc32(test::TestData("sfv/cfv/data1")), 0xB2A9E441u);
    EXPECT_EQ(FileCrc32(test::TestData("sfv/cfv/data3")), 0x841ADFA2u);
    EXPECT_EQ(FileCrc32(test::TestData("sfv/cfv/data4")), 0xFA323C6Du);

    test::TempDir dir;
    EXPECT_EQ(FileCrc32(dir.Write("empty", "")), 0xFFFFFFFFu);  // not 0, the CRC of no bytes
    EXPECT_EQ(FileCrc32(dir.File("missing")), 0xFFFFFFFFu);
    EXPECT_EQ(FileCrc32(dir.Path()), 0xFFFFFFFFu);  // a folder cannot be read

    // Larger than two read blocks, so the running CRC crosses block boundaries.
    std::string big(2500001, '\0');
    std::mt19937 rng(7);
    for (auto& c : big)
        c = static_cast<char>(rng());
    // The file is read in blocks, yet it must match one bytewise pass over the same bytes in
    // memory.
    EXPECT_EQ(FileCrc32(dir.Write("big", big)),
              Crc32UpdateWith(Crc32Impl::kBytewise, 0, big.data(), big.size()));
}

}  // namespace
}  // namespace quivern
