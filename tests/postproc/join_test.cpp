#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "config/saved_options.h"
#include "platform/paths.h"
#include "postproc/join.h"
#include "pp_test_util.h"

namespace quivern {
namespace {

using test::DrainProgress;
using test::ReadFile;
using test::TempDir;
using test::Values;

TEST(JoinTest, PartNumbers) {
    struct Case {
        const char* name;
        int number;
    };
    const Case cases[] = {{"movie.avi.001", 1}, {"x.12", 12},  {"a.65535", 65535}, {"a.65536", -1},
                          {"a.7z", -1},         {"a.r01", -1}, {"a.mp3", -1},      {"a.", -1},
                          {"noext", -1},        {"a.0001", 1}, {"a.1a", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(SplitPartNumber(c.name), c.number) << c.name;
}

struct JoinFixture : ::testing::Test {
    // Messages nobody looked at still own their strings.
    ~JoinFixture() override { test::DrainProgress(window); }
    TempDir dir;
    CTestReceiver window;
    CPostProcContext ctx{window.Handle()};
    std::string rarPath;

    bool Join(TJoinResult* result = nullptr) {
        // The PAR file's folder is the download folder when subfolders are off.
        return JoinSplitFiles("/x/job.nzb", dir.File("set.par2"), rarPath, ctx, nullptr, result);
    }
};

TEST_F(JoinFixture, JoinsPartsInNumericOrderAndListsThemForDeletion) {
    std::string whole;
    for (int i = 1; i <= 5; ++i) {
        const std::string part = test::PatternBytes(1000 + i * 37, i);
        whole += part;
        char name[32];
        std::snprintf(name, sizeof name, "name.%03d", i);
        dir.Write(name, part);
    }
    ctx.m_autoDeleteCurrent = true;
    TJoinResult result;
    EXPECT_TRUE(Join(&result));
    EXPECT_EQ(ReadFile(dir.File("name")), whole);
    EXPECT_TRUE(result.m_joined);
    ASSERT_EQ(ctx.m_deleteList.size(), 5u);
    EXPECT_EQ(ctx.m_deleteList[0], dir.File("name.001"));
    EXPECT_EQ(ctx.m_deleteList[4], dir.File("name.005"));
    EXPECT_TRUE(rarPath.empty());

    const auto msgs = DrainProgress(window);
    EXPECT_EQ(Values(msgs, ProgStatus), (std::vector<LParam>{164, 165}));
    EXPECT_EQ(test::Texts(msgs, ProgFile).size(), 5u);
    const auto permille = Values(msgs, ProgPermille);
    EXPECT_EQ(permille, (std::vector<LParam>{0, 200, 400, 600, 800}));
}

// The whole file is written through a buffer of whole blocks: parts that end inside a block, a
// buffer that fills in the middle of a part, and a last block cut back to the file's length.
TEST_F(JoinFixture, PartsOfAnyLengthJoinExactlyAcrossTheWriteBuffer) {
    const std::size_t mib = 1u << 20;
    const std::size_t sizes[] = {8 * mib - 1, 1, 8 * mib + 4097, 3};
    std::string whole;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const std::string part = test::PatternBytes(sizes[i], static_cast<unsigned>(i + 1));
        whole += part;
        dir.Write("big.bin.00" + std::to_string(i + 1), part);
    }
    TJoinResult result;
    ASSERT_TRUE(Join(&result));
    EXPECT_TRUE(ReadFile(dir.File("big.bin")) == whole);
    EXPECT_TRUE(JoinIsComplete(result));
}

// The length check that, with verified parts, lets the whole file replace them.
TEST_F(JoinFixture, AJoinIsCompleteOnlyWhileTheWholeFileIsAsLongAsItsParts) {
    dir.Write("name.001", "one");
    dir.Write("name.002", "two");
    TJoinResult result;
    ASSERT_TRUE(Join(&result));
    EXPECT_TRUE(JoinIsComplete(result));
    dir.Write("name", "onetw");  // cut short after the join
    EXPECT_FALSE(JoinIsComplete(result));
    dir.Write("name", "onetwo");
    ::unlink(dir.File("name.002").c_str());  // a part gone: the sum cannot be checked
    EXPECT_FALSE(JoinIsComplete(result));
    EXPECT_FALSE(JoinIsComplete(TJoinResult{}));
}

// A whole file with a part left out would be a wrong file under the right name: with a part
// missing nothing is joined, a whole file already there is left as it is, and once the part is
// back (restored by a repair) the set is joined.
TEST(JoinMissingParts, NothingIsJoinedUntilEveryPartIsThere) {
    struct Case {
        std::vector<const char*> parts;
        const char* missing;   // the part that comes back later
        const char* existing;  // a whole file found beside the parts (null: none)
    };
    const Case cases[] = {
        {{"name.001", "name.002", "name.004"}, "name.003", nullptr},
        {{"name.002", "name.003"}, "name.001", nullptr},
        {{"name.001", "name.003"}, "name.002", "from elsewhere"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        CTestReceiver window;
        CPostProcContext ctx{window.Handle()};
        ctx.m_autoDeleteCurrent = true;
        for (const char* part : c.parts)
            dir.Write(part, part);
        if (c.existing != nullptr) dir.Write("name", c.existing);
        std::string rar;
        TJoinResult result;
        EXPECT_TRUE(JoinSplitFilesIn(dir.Path(), rar, ctx, &result));
        EXPECT_EQ(FileExists(dir.File("name")), c.existing != nullptr) << c.missing;
        if (c.existing != nullptr) EXPECT_EQ(ReadFile(dir.File("name")), c.existing);
        EXPECT_TRUE(result.m_missingParts) << c.missing;
        EXPECT_FALSE(result.m_joined);
        EXPECT_TRUE(ctx.m_deleteList.empty());
        EXPECT_EQ(Values(DrainProgress(window), ProgMessage), (std::vector<LParam>{30048})) << c.missing;

        if (c.existing != nullptr) ::unlink(dir.File("name").c_str());
        dir.Write(c.missing, c.missing);
        EXPECT_TRUE(RejoinSplitFiles(result, rar, ctx));
        EXPECT_EQ(ReadFile(dir.File("name")),
                  "name.001name.002name.003" + std::string(c.parts.size() == 3 ? "name.004" : ""))
            << c.missing;
        EXPECT_TRUE(result.m_joined);
        EXPECT_FALSE(result.m_missingParts);
        DrainProgress(window);
    }
}

TEST_F(JoinFixture, LeavesSetsAloneThatAreNotOneSet) {
    dir.Write("name.001", "one");
    dir.Write("other.002", "two");
    EXPECT_TRUE(Join());
    EXPECT_FALSE(FileExists(dir.File("name")));
    EXPECT_FALSE(FileExists(dir.File("other")));
}

TEST(JoinExistingTarget, KeptOnlyWhenItHoldsThePartsElseJoinedAgain) {
    struct Case {
        std::string existing;  // the whole file found beside the parts
        bool kept;
    };
    // The parts are "Rar!" and "rest"; a run killed while joining them left a full-length file
    // of zeros behind with the earlier join, which wrote straight into the target.
    const Case cases[] = {
        {"Rar!rest", true}, {std::string(8, '\0'), false}, {"Rar!resT", false},
        {"Rar!", false},    {"Rar!rest and more", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        CTestReceiver window;
        CPostProcContext ctx{window.Handle()};
        ctx.m_autoDeleteCurrent = true;
        dir.Write("archive.rar.001", "Rar!");
        dir.Write("archive.rar.002", "rest");
        dir.Write("archive.rar", c.existing);
        dir.Write(".archive.rar.joining", "left by a killed run");
        struct stat before {};
        ASSERT_EQ(::stat(dir.File("archive.rar").c_str(), &before), 0);
        std::string rar;
        TJoinResult result;
        EXPECT_TRUE(JoinSplitFiles("/x/a.nzb", dir.File("a.par2"), rar, ctx, nullptr, &result));
        EXPECT_EQ(ReadFile(dir.File("archive.rar")), "Rar!rest") << c.existing.size();
        struct stat after {};
        ASSERT_EQ(::stat(dir.File("archive.rar").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, c.kept) << c.existing.size();
        // Either way it is this job's join: a repaired part joins it again, and the parts go
        // with the downloads.
        EXPECT_EQ(rar, dir.File("archive.rar"));
        EXPECT_TRUE(result.m_joined);
        EXPECT_EQ(ctx.m_deleteList,
                  (std::vector<std::string>{dir.File("archive.rar.001"), dir.File("archive.rar.002")}));
        EXPECT_FALSE(FileExists(dir.File(".archive.rar.joining")));
        DrainProgress(window);
    }
}

TEST_F(JoinFixture, RarPartsBecomeTheJobsArchive) {
    dir.Write("archive.rar.001", "Rar!");
    dir.Write("archive.rar.002", "rest");
    EXPECT_TRUE(Join());
    EXPECT_EQ(ReadFile(dir.File("archive.rar")), "Rar!rest");
    EXPECT_EQ(rarPath, dir.File("archive.rar"));
}

TEST_F(JoinFixture, NoPartsOnlyChecks) {
    dir.Write("file.bin", "x");
    EXPECT_TRUE(Join());
    EXPECT_EQ(Values(DrainProgress(window), ProgStatus), (std::vector<LParam>{164}));
    // Without PAR path and without subfolders there is no folder to look at.
    std::string rar;
    EXPECT_TRUE(JoinSplitFiles("/x/job.nzb", "", rar, ctx, nullptr));
    EXPECT_TRUE(DrainProgress(window).empty());
}

TEST_F(JoinFixture, EmptyPartRemovesThePartialTargetAndClearsTheDeleteList) {
    dir.Write("name.001", "one");
    dir.Write("name.002", "");
    ctx.m_autoDeleteCurrent = true;
    ctx.m_deleteList = {dir.File("set.par2")};
    EXPECT_TRUE(Join());
    EXPECT_FALSE(FileExists(dir.File("name")));
    EXPECT_TRUE(ctx.m_deleteList.empty());
}

TEST_F(JoinFixture, SubfolderSettingChoosesTheFolder) {
    CSavedOptions options;
    options.m_savePathRoot = dir.Path();
    options.m_createSubfolders = true;
    dir.Write("Film/Film.mkv.001", "a");
    dir.Write("Film/Film.mkv.002", "b");
    std::string rar;
    EXPECT_TRUE(JoinSplitFiles("/elsewhere/Film.nzb", "", rar, ctx, &options));
    EXPECT_EQ(ReadFile(dir.File("Film/Film.mkv")), "ab");
}

TEST_F(JoinFixture, CancelStopsTheJoinAndFailsTheStep) {
    dir.Write("name.001", "one");
    dir.Write("name.002", "two");
    ctx.m_cancel = true;
    EXPECT_FALSE(Join());
    EXPECT_FALSE(FileExists(dir.File("name")));
}

}  // namespace
}  // namespace quivern
