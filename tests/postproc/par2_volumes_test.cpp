#include "postproc/par2_volumes.h"
#include "postproc/par2_digests.h"

#include <gtest/gtest.h>

#include "pp_test_util.h"

namespace quivern {
namespace {

TEST(Par2VolumesTest, NamesOfRecoveryVolumes) {
    struct Case {
        const char* name;
        bool volume;
        const char* set;
        std::uint32_t first, blocks;
    };
    const Case cases[] = {
        {"movie.vol07+08.par2", true, "movie", 7, 8},
        {"Movie.VOL000+128.PAR2", true, "Movie", 0, 128},
        {"a.vol.b.vol3+4.par2", true, "a.vol.b", 3, 4},
        {"with space.vol0+1.par2", true, "with space", 0, 1},
        {"movie.par2", false, "", 0, 0},
        {"movie.vol07+08.par2.1", false, "", 0, 0},
        {"movie.vol07+.par2", false, "", 0, 0},
        {"movie.vol+08.par2", false, "", 0, 0},
        {"movie.vol0x+08.par2", false, "", 0, 0},
        {"movie.vol07+08.par", false, "", 0, 0},
    };
    for (const Case& c : cases) {
        const auto v = ParseRecoveryVolumeName(c.name);
        ASSERT_EQ(v.has_value(), c.volume) << c.name;
        if (!v) continue;
        EXPECT_EQ(v->m_fileName, c.name);
        EXPECT_EQ(v->m_setName, c.set) << c.name;
        EXPECT_EQ(v->m_firstBlock, c.first) << c.name;
        EXPECT_EQ(v->m_blocks, c.blocks) << c.name;
    }
}

TEST(Par2VolumesTest, VolumesNamedInSubjects) {
    struct Case {
        const char* subject;
        const char* file;  // nullptr: no volume
    };
    const Case cases[] = {
        {"[3/9] - \"my movie.vol03+04.par2\" yEnc (1/2)", "my movie.vol03+04.par2"},
        {"x.VOL1+2.PAR2 yEnc (1/1)", "x.VOL1+2.PAR2"},
        {"[2/9] - \"x.par2\" yEnc (1/1)", nullptr},
        {"[4/9] - \"x.vol01+02.par2.nfo\" yEnc (1/1)", nullptr},
        {"[1/9] - \"x.part01.rar\" yEnc (1/20)", nullptr},
        // The index first, a volume later in the same subject.
        {"x.par2 and \"x.vol0+1.par2\"", "x.vol0+1.par2"},
    };
    for (const Case& c : cases) {
        const auto v = RecoveryVolumeOfSubject(c.subject);
        ASSERT_EQ(v.has_value(), c.file != nullptr) << c.subject;
        if (v) {
            EXPECT_EQ(v->m_fileName, c.file) << c.subject;
        }
    }
}

TEST(Par2VolumesTest, ChoosesTheSmallestCoveringSetWithTheFewestBytes) {
    using Offers = std::vector<TVolumeOffer>;
    using Picks = std::vector<std::size_t>;
    struct Case {
        Offers offers;
        std::uint32_t needed;
        std::optional<Picks> picks;
    };
    // The usual doubling sizes, the bytes growing more slowly than the blocks.
    const Offers doubling = {{1, 10'000}, {2, 12'000}, {4, 16'000}, {8, 24'000}, {16, 40'000}};
    const Case cases[] = {
        {doubling, 0, Picks{}},
        {doubling, 1, Picks{0}},
        {doubling, 5, Picks{0, 2}},
        {doubling, 7, Picks{0, 1, 2}},
        {doubling, 9, Picks{0, 3}},
        {doubling, 31, Picks{0, 1, 2, 3, 4}},
        {doubling, 32, std::nullopt},
        // Exactly 8 from two volumes beats 9 from the largest and the next one.
        {{{4, 100}, {4, 100}, {5, 10}}, 8, Picks{0, 1}},
        // Equal totals: the fewer bytes win.
        {{{2, 100}, {2, 100}, {4, 150}}, 4, Picks{2}},
        {{{3, 300}, {3, 250}}, 3, Picks{1}},
        // A volume larger than what is needed can be the cheapest way.
        {{{1, 50}, {1, 50}, {64, 500}}, 3, Picks{2}},
        {{{0, 10}, {2, 20}}, 2, Picks{1}},
        {{}, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto picks = ChooseRecoveryVolumes(c.offers, c.needed);
        EXPECT_EQ(picks, c.picks) << "needed " << c.needed << " of " << c.offers.size() << " offers";
    }
}

// The set's file names, as the download's exit code reads them, come from the index file.
TEST(Par2VolumesTest, ReadsTheNamesASetProtects) {
    test::TempDir dir;
    dir.Write("one.bin", test::PatternBytes(30'000, 1));
    dir.Write("two words.bin", test::PatternBytes(20'000, 2));
    ASSERT_TRUE(test::RunIn(dir.Path(), "par2 create -q -q -r10 -n2 set.par2 one.bin 'two words.bin'"));
    TPar2Set set;
    ASSERT_TRUE(ReadPar2Set(dir.File("set.par2"), set));
    std::vector<std::string> sorted;
    for (const TPar2FileEntry& f : set.files)
        sorted.push_back(f.name);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"one.bin", "two words.bin"}));
    // A file that is no PAR2 file, or none at all, describes no set.
    TPar2Set none;
    EXPECT_FALSE(ReadPar2Set(dir.File("one.bin"), none));
    EXPECT_FALSE(ReadPar2Set(dir.File("absent.par2"), none));
    // Cut inside the second description: the set is not described whole and is refused.
    std::string cut = test::ReadFile(dir.File("set.par2"));
    const std::string type("PAR 2.0\0FileDesc", 16);
    const auto second = cut.find(type, cut.find(type) + 1);
    ASSERT_NE(second, std::string::npos);
    cut.resize(second + 40);
    dir.Write("cut.par2", cut);
    EXPECT_FALSE(ReadPar2Set(dir.File("cut.par2"), none));
}

}  // namespace
}  // namespace quivern
