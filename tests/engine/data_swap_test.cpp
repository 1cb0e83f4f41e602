/*
 * Tests how decoded segments become files on disk, together with file-name confinement and the CRC
 * combining used by the segment journal. The StoreTest fixture builds a CDataSwap whose output and
 * spill folders lie in a temporary directory and registers one download job per article of a part.
 * Each job then gets a segment through StoreSegment or ends through EndJobWithoutData, and the
 * result codes are read only after WaitForWriter. Segments without a place go to memory, or past
 * the budget to a spill file, and are written in number order. Segments with a place go to a
 * hidden staging file with a journal, which takes the final name when the file is done. Several
 * tests drop the store and make a new one, as when the process ends, then call ResumeFromDisk to
 * pick up what a journal vouches for.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "assembly/data_swap.h"
#include "assembly/file_names.h"
#include "assembly/segment_journal.h"
#include "decode/crc32.h"
#include "engine/engine_support.h"
#include "nntp/engine_settings.h"
#include "nntp/job.h"

namespace quivern {
namespace {

namespace fs = std::filesystem;

// Directory parts after either kind of slash are dropped, control characters are removed and outer
// blanks are trimmed. Names made only of dots and blanks confine to the empty string.
TEST(FileNames, NamesFromArticlesStayInTheirFolder) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"file.bin", "file.bin"},
        {"../../.bashrc", ".bashrc"},
        {"/etc/passwd", "passwd"},
        {"C:\\Windows\\evil.exe", "evil.exe"},
        {"dir/sub/", ""},
        {"..", ""},
        {" . ", ""},
        {"a\x01"
         "b\x7F"
         "c\n.txt",
         "abc.txt"},
        {"  spaced name.rar  ", "spaced name.rar"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConfineFileName(c.in), c.out) << c.in;
    // Too long: shortened to the limit, extension kept, no UTF-8 character split.
    std::string longName;
    // Each "\xC3\xA4" is one two-byte UTF-8 character.
    for (int i = 0; i < 200; ++i)
        longName += "\xC3\xA4";  // 400 bytes
    const std::string confined = ConfineFileName(longName + ".part01.rar");
    EXPECT_LE(confined.size(), kMaxFileNameBytes);
    EXPECT_EQ(confined.substr(confined.size() - 4), ".rar");
    // ".rar" is four bytes, so an even total leaves only whole two-byte characters in front of it;
    // a split character would make the size odd.
    EXPECT_EQ(confined.size() % 2, 0u);  // whole two-byte characters before ".rar"
}

// The files this process holds open below `folder` (named or not, as /proc shows them).
std::size_t OpenFilesIn(const std::string& folder) {
    std::size_t n = 0;
    // Every open descriptor appears in /proc/self/fd as a link whose target is the opened path.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Links that cannot be read set ec and are not counted.
        const std::string target = fs::read_symlink(e.path(), ec).string();
        // The trailing "/" keeps a sibling folder whose name merely begins with the same
        // characters from matching.
        n += !ec && target.rfind(folder + "/", 0) == 0 ? 1 : 0;
    }
    return n;
}

class StoreTest : public ::testing::Test {
protected:
    // Defaults: output straight into "out", a 1 GiB memory budget and cut-off files not kept.
    // Calling Make again replaces the fixture's store.
    void Make(bool subfolders = false, std::uint64_t budget = 1 << 30, bool keepCutOff = false) {
        TEngineSettings s;
        s.keepCutOffFiles = keepCutOff;
        s.savePathRoot = tmp.File("out");
        s.tempPathRoot = tmp.File("spill");
        // Only the temp root is created here. The output folder is left for the store to make, and
        // some tests check that it is absent.
        fs::create_directories(s.tempPathRoot);
        s.createSubfolders = subfolders;
        s.storeMemoryBudget = budget;
        store = RcPtr<CDataSwap>(new CDataSwap(s));
    }
    // Where this user's spill files go.
    std::string SpillFolder() const { return tmp.File("spill/quivern-" + std::to_string(::geteuid())); }
    // One job per article in the part's order, so jobs[i] belongs to m_articles[i]. Ids come from
    // nextId, which Make never resets, so they stay distinct for the whole test.
    std::vector<RcPtr<CNNTPJobDownload>> Register(CNzbPart* part, std::uint8_t mode = ModeDownload) {
        std::vector<RcPtr<CNNTPJobDownload>> jobs;
        for (CNzbArticle* a : part->m_articles) {
            RcPtr<CNNTPJobDownload> job(
                new CNNTPJobDownload(media.get(), part, a, nextId++, 0, nullptr, mode));
            EXPECT_TRUE(store->RegisterJob(job.get()));
            jobs.push_back(job);
        }
        return jobs;
    }
    bool Store(const RcPtr<CNNTPJobDownload>& job, const std::string& data, const std::string& name = "") {
        // The job id must match a registered job; StoreSegment refuses an unknown id, as
        // RegistrationRules shows.
        DecodedSegment seg;
        seg.length = static_cast<std::uint32_t>(data.size());
        seg.data = reinterpret_cast<const std::uint8_t*>(data.data());
        seg.fileName = name;
        seg.jobId = job->m_jobId;
        return store->StoreSegment(job.get(), seg);
    }
    // A segment that says where it belongs in the file (offset < 0: it does not).
    bool StoreAt(const RcPtr<CNNTPJobDownload>& job, const std::string& data, std::int64_t offset,
                 const std::string& name = "", std::uint64_t fileSize = 0) {
        DecodedSegment seg;
        seg.length = static_cast<std::uint32_t>(data.size());
        seg.data = reinterpret_cast<const std::uint8_t*>(data.data());
        seg.fileName = name;
        seg.jobId = job->m_jobId;
        seg.hasFileOffset = offset >= 0;
        seg.fileOffset = offset >= 0 ? static_cast<std::uint64_t>(offset) : 0;
        // Tests that need a claimed file size pass it; the others leave it at 0.
        seg.fileSize = fileSize;
        return store->StoreSegment(job.get(), seg);
    }
    std::vector<std::string> HiddenFiles(const std::string& folder) {
        std::vector<std::string> names;
        if (!fs::exists(folder)) return names;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            // Staging files and their journals start with '.', so this lists what the store left
            // behind, besides any download whose own name starts with a dot.
            if (name[0] == '.') names.push_back(name);
        }
        return names;
    }
    std::vector<std::int32_t> Results(const std::vector<RcPtr<CNNTPJobDownload>>& jobs) {
        // Result codes are read only after the writer has finished, or after the wait gives up,
        // which the EXPECT reports.
        EXPECT_TRUE(store->WaitForWriter(10000));
        std::vector<std::int32_t> out;
        for (const auto& j : jobs)
            out.push_back(j->m_resultCode.load());
        return out;
    }
    // Members are destroyed in reverse order, so store and media go before the temporary directory
    // is removed.
    test::TempDir tmp;
    RcPtr<CNzbMedia> media;
    RcPtr<CDataSwap> store;
    std::uint64_t nextId = 1;
};

TEST_F(StoreTest, WritesSegmentsInNumberOrderUnderTheFirstName) {
    Make();
    media = test::MakeNzb(tmp, {{"f", 5}});
    auto jobs = Register(media->m_parts[0]);
    // Registering a job marks its article as registered.
    EXPECT_TRUE(store->IsArticleRegistered(media->m_parts[0]->m_articles[2]));
    // Out of order; the first segment to arrive with a name decides; article 3 is missing.
    ASSERT_TRUE(Store(jobs[4], "EEEE", "first.bin"));
    ASSERT_TRUE(Store(jobs[1], "BB", "second.bin"));
    // Article index 2 ends without data and is later reported with result 1.
    ASSERT_TRUE(store->EndJobWithoutData(jobs[2].get()));
    ASSERT_TRUE(Store(jobs[0], "A"));
    // Job 0 has already stored a segment, so it can no longer end without data.
    EXPECT_FALSE(store->EndJobWithoutData(jobs[0].get()));  // no longer assigned
    // The article stays PhaseStored until the block is written.
    EXPECT_EQ(store->GetArticleJobState(media->m_parts[0]->m_articles[0]), PhaseStored);
    ASSERT_TRUE(Store(jobs[3], "DDD"));
    EXPECT_EQ(Results(jobs), (std::vector<std::int32_t>{0, 0, 1, 0, 0}));
    // Number order with the gap closed: 1 + 2 + 3 + 4 = 10 bytes.
    EXPECT_EQ(test::ReadFile(tmp.File("out/first.bin")), "ABBDDDEEEE");
    // Only the lowest-numbered job carries the final path and size; job 1 reports size 0.
    EXPECT_EQ(jobs[0]->ResultPath(), tmp.File("out/first.bin"));
    EXPECT_EQ(jobs[0]->ResultSize(), 10u);
    EXPECT_EQ(jobs[1]->ResultSize(), 0u);
    // The state reads -1 once the block is written and the article's entry is gone.
    EXPECT_EQ(store->GetArticleJobState(media->m_parts[0]->m_articles[0]), -1);  // written and gone
    EXPECT_EQ(store->MemoryInUse(), 0u);
}

TEST_F(StoreTest, RegistrationRules) {
    Make();
    media = test::MakeNzb(tmp, {{"f", 2}});
    CNzbPart* part = media->m_parts[0];
    RcPtr<CNNTPJobDownload> a(new CNNTPJobDownload(media.get(), part, part->m_articles[0], 1, 0, nullptr, 0));
    RcPtr<CNNTPJobDownload> b(new CNNTPJobDownload(media.get(), part, part->m_articles[0], 2, 0, nullptr, 0));
    EXPECT_FALSE(store->IsArticleRegistered(part->m_articles[0]));
    EXPECT_EQ(store->GetArticleJobState(part->m_articles[0]), -1);
    ASSERT_TRUE(store->RegisterJob(a.get()));
    // Job b names the same article as job a, so its registration is refused.
    EXPECT_FALSE(store->RegisterJob(b.get()));                      // the article already has a job
    // Article 1 is in the same part as article 0 but has no job, so it is not registered.
    EXPECT_FALSE(store->IsArticleRegistered(part->m_articles[1]));  // in the block, but idle
    EXPECT_EQ(store->GetArticleJobState(part->m_articles[0]), PhaseCreated);
    DecodedSegment seg;
    seg.jobId = 99;
    // No job with id 99 was registered, so the segment is refused.
    EXPECT_FALSE(store->StoreSegment(b.get(), seg));  // unknown job
}

TEST_F(StoreTest, NoNameMeansNoFileAndResultMinus8) {
    Make();
    media = test::MakeNzb(tmp, {{"f", 2}});
    auto jobs = Register(media->m_parts[0]);
    // "../" confines to the empty name, so the segment's data arrives but the file has no name.
    ASSERT_TRUE(Store(jobs[0], "xx", "../"));  // a name that confines to nothing counts as none
    ASSERT_TRUE(store->EndJobWithoutData(jobs[1].get()));
    // With no name anywhere in the block, every job ends with -8, including the one that ended
    // without data.
    EXPECT_EQ(Results(jobs), (std::vector<std::int32_t>{-8, -8}));
    // Either no folder was made or it was left empty.
    EXPECT_FALSE(fs::exists(tmp.File("out")) && !fs::is_empty(tmp.File("out")));
}

TEST_F(StoreTest, CancelledJobWritesNothing) {
    Make();
    media = test::MakeNzb(tmp, {{"f", 3}});
    auto jobs = Register(media->m_parts[0]);
    ASSERT_TRUE(Store(jobs[0], "a", "c.bin"));
    // Job 1 is cancelled before it ends, and the block then writes no file at all.
    jobs[1]->MarkCancelled();
    ASSERT_TRUE(store->EndJobWithoutData(jobs[1].get()));
    // Job 2 may still store its segment after the cancellation.
    ASSERT_TRUE(Store(jobs[2], "c"));
    const auto results = Results(jobs);
    EXPECT_EQ(results[0], 0);  // scanned before the cancelled one
    EXPECT_FALSE(fs::exists(tmp.File("out/c.bin")));
    EXPECT_EQ(jobs[0]->ResultSize(), 0u);  // nothing written, nothing announced
}

TEST_F(StoreTest, AvailabilityChecksWriteNothing) {
    Make();
    media = test::MakeNzb(tmp, {{"some", 3}, {"none", 2}});
    // ModeCheck jobs only ask whether their articles exist.
    auto some = Register(media->m_parts[0], ModeCheck);
    auto none = Register(media->m_parts[1], ModeCheck);
    // A segment with no data is enough to count an article as present.
    DecodedSegment empty;
    empty.jobId = some[0]->m_jobId;
    ASSERT_TRUE(store->StoreSegment(some[0].get(), empty));
    empty.jobId = some[2]->m_jobId;
    ASSERT_TRUE(store->StoreSegment(some[2].get(), empty));
    ASSERT_TRUE(store->EndJobWithoutData(some[1].get()));
    for (auto& j : none)
        ASSERT_TRUE(store->EndJobWithoutData(j.get()));
    // In a part where some articles were found, the present ones give 0 and the missing one gives
    // 1.
    EXPECT_EQ(Results(some), (std::vector<std::int32_t>{0, 1, 0}));
    // A part where every article is missing gives -7 for each job instead.
    EXPECT_EQ(Results(none), (std::vector<std::int32_t>{-7, -7}));
    EXPECT_FALSE(fs::exists(tmp.File("out")));  // no folder either
}

TEST_F(StoreTest, ReplacesAnExistingFileAndFollowsNoLink) {
    for (const bool placed : {false, true}) {  // kept in memory, or staged and renamed
        // With subfolders on, the file goes into a folder named after the NZB, "My Posting".
        Make(/*subfolders=*/true);
        fs::remove_all(tmp.File("out"));
        media = test::MakeNzb(tmp, {{"f", 1}}, "My Posting.nzb");
        const std::string outside = tmp.Write("outside.txt", "keep me");
        fs::create_directories(tmp.File("out/My Posting"));
        // A symlink at the final name points outside the output folder.
        fs::create_symlink(outside, tmp.File("out/My Posting/f.bin"));
        auto jobs = Register(media->m_parts[0]);
        // An offset of -1 keeps the segment in memory and 0 stages it; the size 11 matches "new
        // content".
        ASSERT_TRUE(StoreAt(jobs[0], "new content", placed ? 0 : -1, "f.bin", 11));
        EXPECT_EQ(Results(jobs), std::vector<std::int32_t>{0});
        EXPECT_EQ(test::ReadFile(tmp.File("out/My Posting/f.bin")), "new content") << placed;
        // The link itself is replaced by a regular file, and its target keeps its contents.
        EXPECT_FALSE(fs::is_symlink(tmp.File("out/My Posting/f.bin"))) << placed;
        EXPECT_EQ(test::ReadFile(outside), "keep me") << placed;
        // In both modes, no staging file or journal remains.
        EXPECT_TRUE(HiddenFiles(tmp.File("out/My Posting")).empty()) << placed;
    }
}

TEST_F(StoreTest, WithoutAUsableFolderPlacedSegmentsStayInMemoryAndTheFolderErrorIsReported) {
    Make();
    // A regular file stands where the output folder should be, so making the folder fails with
    // ENOTDIR.
    tmp.Write("out", "a file where the download folder should be");
    media = test::MakeNzb(tmp, {{"f", 2}});
    auto jobs = Register(media->m_parts[0]);
    ASSERT_TRUE(StoreAt(jobs[0], "ab", 0, "f.bin", 4));
    // The placed segment could not be staged and is held in memory instead.
    EXPECT_EQ(store->MemoryInUse(), 2u);
    ASSERT_TRUE(StoreAt(jobs[1], "cd", 2, "f.bin", 4));
    // Both jobs end with -1, and the memory they held is released.
    EXPECT_EQ(Results(jobs), (std::vector<std::int32_t>{-1, -1}));
    EXPECT_EQ(test::ReadFile(tmp.File("out")), "a file where the download folder should be");
    EXPECT_EQ(store->MemoryInUse(), 0u);
    // LastWriteFailure gives the errno and the folder that caused it.
    const auto failure = store->LastWriteFailure();
    EXPECT_EQ(failure.error, ENOTDIR);
    EXPECT_EQ(failure.folder, tmp.File("out"));
}

// The file is announced by its lowest-numbered segment's job, also when numbers start at 2.
TEST_F(StoreTest, WithoutSegmentOneTheFirstNumberAnnouncesTheFile) {
    Make();
    // The part's segment numbers start at 2 here.
    media = test::MakeNzb(tmp, {{"f", 2, 2}});
    auto jobs = Register(media->m_parts[0]);
    // The later segment arrives first and brings the name.
    ASSERT_TRUE(Store(jobs[1], "1", "z.bin"));
    ASSERT_TRUE(Store(jobs[0], "0"));
    EXPECT_EQ(Results(jobs), (std::vector<std::int32_t>{0, 0}));
    // The file is written in number order, "0" before "1".
    EXPECT_EQ(test::ReadFile(tmp.File("out/z.bin")), "01");
    EXPECT_EQ(jobs[0]->ResultPath(), tmp.File("out/z.bin"));
    // Job 0 reports the path and size although its segment arrived second.
    EXPECT_EQ(jobs[0]->ResultSize(), 2u);
    EXPECT_TRUE(jobs[1]->ResultPath().empty());
}

TEST_F(StoreTest, BeyondTheBudgetSegmentsSpillAndTheFileIsTheSame) {
    Make(false, /*budget=*/10);  // only the first 10 bytes fit in memory
    media = test::MakeNzb(tmp, {{"f", 4}});
    auto jobs = Register(media->m_parts[0]);
    std::string expected;
    const std::string parts[] = {std::string(8, 'a'), std::string(5000, 'b'), std::string(3, 'c'),
                                 std::string(70000, 'd')};
    // 70000 bytes exceed the 10-byte budget, so this segment goes to a spill file.
    ASSERT_TRUE(Store(jobs[3], parts[3], "big.bin"));  // spilled
    ASSERT_TRUE(Store(jobs[0], parts[0]));             // in memory
    // The 8 bytes already held plus these 3 would pass 10, so this small segment spills too.
    ASSERT_TRUE(Store(jobs[2], parts[2]));             // spilled (8 + 3 > 10)
    EXPECT_EQ(store->MemoryInUse(), 8u);
    // Both spilled segments share one open file.
    EXPECT_EQ(OpenFilesIn(SpillFolder()), 1u);  // one spill file for the block, in the private folder
    // These 5000 bytes spill as well, and this last segment completes the block.
    ASSERT_TRUE(Store(jobs[1], parts[1]));
    EXPECT_EQ(Results(jobs), (std::vector<std::int32_t>{0, 0, 0, 0}));
    // Spilled and in-memory segments are merged in number order.
    EXPECT_EQ(test::ReadFile(tmp.File("out/big.bin")), parts[0] + parts[1] + parts[2] + parts[3]);
    EXPECT_EQ(OpenFilesIn(SpillFolder()), 0u);  // gone with the block
    // The spill file is removed, not only closed.
    EXPECT_TRUE(fs::is_empty(SpillFolder()));
    EXPECT_EQ(store->MemoryInUse(), 0u);
}

TEST_F(StoreTest, PlacedSegmentsAreStagedOnDiskAndTheFileIsTheConcatenation) {
    const std::string data[] = {"aaa", "bbbbb", "cc", "dddd"};  // at 0, 3, 8 and 10 of 14 bytes
    struct Piece {
        int index;
        std::int64_t offset;  // -1: the segment does not say
    };
    struct Case {
        const char* what;
        std::vector<Piece> arrivals;  // articles not listed end without data
        std::string expected;
    };
    // In the last case the places leave a one-byte gap at offset 3, yet the expected file is the
    // same 14 bytes: the segments follow each other in place order with the gaps closed. "first
    // missing" likewise gives 11 bytes with no leading hole.
    const Case cases[] = {
        {"all, out of order", {{3, 10}, {1, 3}, {0, 0}, {2, 8}}, "aaabbbbbccdddd"},
        {"third missing", {{3, 10}, {0, 0}, {1, 3}}, "aaabbbbbdddd"},
        {"first missing", {{1, 3}, {2, 8}, {3, 10}}, "bbbbbccdddd"},
        {"one without a place", {{0, 0}, {1, 3}, {2, -1}, {3, 10}}, "aaabbbbbccdddd"},
        {"a hole between places", {{0, 0}, {1, 4}, {2, 9}, {3, 11}}, "aaabbbbbccdddd"},
    };
    for (const auto& c : cases) {
        Make();
        fs::remove_all(tmp.File("out"));
        media = test::MakeNzb(tmp, {{"f", 4}});
        auto jobs = Register(media->m_parts[0]);
        std::vector<bool> arrived(4, false);
        for (const auto& p : c.arrivals) {
            // Every piece claims a 14-byte file named placed.bin.
            ASSERT_TRUE(StoreAt(jobs[p.index], data[p.index], p.offset, "placed.bin", 14)) << c.what;
            arrived[p.index] = true;
            // Checked only after the first arrival, and only when that segment had a place.
            if (p.offset >= 0 && &p == &c.arrivals.front()) {
                // Staged (with its journal), not in memory.
                EXPECT_EQ(HiddenFiles(tmp.File("out")).size(), 2u) << c.what;
                EXPECT_EQ(store->MemoryInUse(), 0u) << c.what;
            }
        }
        for (int i = 0; i < 4; ++i) {
            if (!arrived[i]) {
                // Articles not listed end without data, which gives them result 1.
                ASSERT_TRUE(store->EndJobWithoutData(jobs[i].get())) << c.what;
            }
        }
        const auto results = Results(jobs);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(results[i], arrived[i] ? 0 : 1) << c.what << " " << i;
        EXPECT_EQ(test::ReadFile(tmp.File("out/placed.bin")), c.expected) << c.what;
        // Job 0 reports the size even in the "first missing" case, where it ended without data.
        EXPECT_EQ(jobs[0]->ResultSize(), c.expected.size()) << c.what;
        // The staging file and journal are gone once the file has its final name.
        EXPECT_TRUE(HiddenFiles(tmp.File("out")).empty()) << c.what;
        EXPECT_EQ(store->MemoryInUse(), 0u) << c.what;
    }
}

// A segment listed twice, or two segments over the same bytes, give the file once; where the
// segments say where they belong, their places order the file, not their numbers.
TEST_F(StoreTest, DuplicatesAndOverlapsAreDroppedAndReported) {
    struct Piece {
        int number;
        std::int64_t offset;  // -1: the segment does not say
        std::string data;
    };
    struct Case {
        const char* what;
        std::vector<Piece> pieces;  // in NZB order
        std::string expected;
        std::vector<std::int32_t> results;
    };
    // In "overlapping places", XXXX at 3 to 7 overlaps aaaa at 0 to 4 and is dropped, while bbbb
    // at 4 starts where aaaa ends. In "places against numbers", number 2 at offset 0 comes before
    // number 1 at offset 4.
    const Case cases[] = {
        {"number listed twice",
         {{1, -1, "aaa"}, {2, -1, "bbb"}, {2, -1, "bbb"}, {3, -1, "ccc"}},
         "aaabbbccc",
         {0, 0, 3, 0}},
        {"place given twice",
         {{1, 0, "aaa"}, {2, 3, "bbb"}, {3, 3, "bbb"}, {4, 6, "ccc"}},
         "aaabbbccc",
         {0, 0, 3, 0}},
        {"overlapping places", {{1, 0, "aaaa"}, {2, 3, "XXXX"}, {3, 4, "bbbb"}}, "aaaabbbb", {0, 3, 0}},
        {"places against numbers", {{1, 4, "bbbb"}, {2, 0, "aaaa"}, {3, 8, "cc"}}, "aaaabbbbcc", {0, 0, 0}},
        {"distinct numbers, no places", {{2, -1, "bb"}, {1, -1, "aa"}}, "aabb", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Make();
        fs::remove_all(tmp.File("out"));
        // The NZB is written by hand so that one segment number can appear twice. Each segment
        // still gets its own message id: m0@x, m1@x and so on.
        std::string xml =
            "<nzb><file poster='p' date='1' subject='s'><groups><group>a.b</group></groups><segments>";
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            xml += "<segment bytes='100' number='" + std::to_string(c.pieces[i].number) + "'>m" +
                   std::to_string(i) + "@x</segment>";
        }
        // OpenNzbMedia fills raw, and the media is then held through RcPtr::Adopt.
        CNzbMedia* raw = nullptr;
        ASSERT_TRUE(OpenNzbMedia(tmp.Write("d.nzb", xml + "</segments></file></nzb>"), &raw));
        media = RcPtr<CNzbMedia>::Adopt(raw);
        auto jobs = Register(media->m_parts[0]);
        for (std::size_t i = 0; i < c.pieces.size(); ++i)
            ASSERT_TRUE(StoreAt(jobs[i], c.pieces[i].data, c.pieces[i].offset, "d.bin", 0));
        // Dropped pieces get 3 and all others 0.
        EXPECT_EQ(Results(jobs), c.results);
        EXPECT_EQ(test::ReadFile(tmp.File("out/d.bin")), c.expected);
        EXPECT_TRUE(HiddenFiles(tmp.File("out")).empty());
    }
}

// The work per segment does not grow with the file's segment count: eight times the segments
// cost about eight times the time, not sixty-four.
TEST_F(StoreTest, PerSegmentWorkDoesNotGrowWithTheSegmentCount) {
    // Measures the CPU time of the whole process, so work on the writer's thread counts as well as
    // work on the caller's.
    auto cpuSeconds = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    auto run = [&](int segments, std::uint8_t mode) {
        Make();
        media = test::MakeNzb(tmp, {{"f", segments}});
        auto jobs = Register(media->m_parts[0], mode);
        // Timing starts after registration, so only storing and writing one-byte segments without
        // a place are measured.
        const double start = cpuSeconds();
        for (auto& job : jobs)
            EXPECT_TRUE(StoreAt(job, "x", -1, "f.bin"));
        // The wait is inside the timed span, so the writing itself is included.
        Results(jobs);
        return cpuSeconds() - start;
    };
    for (const std::uint8_t mode : {ModeCheck, ModeDownload}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const double small = run(10000, mode);
        const double large = run(80000, mode);
        std::printf("store CPU per segment (mode %d): %.2f us at 10k, %.2f us at 80k\n", mode,
                    small / 1e4 * 1e6, large / 8e4 * 1e6);
        // Linear cost gives a ratio near 8 and quadratic cost near 64; 24 leaves room for noise.
        // The 0.01 s floor keeps a very fast small run from making the bound unreachable: a small
        // run of 0.001 s still allows 0.24 s.
        EXPECT_LT(large, 24 * std::max(small, 0.01));
    }
}

// A 200-byte posting may claim a file of terabytes: the staging file reserves no more than the
// NZB's segment sizes allow, and a place past them is not staged at all.
TEST_F(StoreTest, AbsurdFileSizesAndPlacesReserveNoDisk) {
    const std::string half(50, 'x');
    // 1 GiB and 2 TiB, both far beyond the NZB's 300 bytes.
    for (const std::uint64_t claim : {1ull << 30, 2ull << 40}) {
        SCOPED_TRACE(claim);
        Make();
        fs::remove_all(tmp.File("out"));
        media = test::MakeNzb(tmp, {{"f", 3}});  // 3 x 100 bytes
        auto jobs = Register(media->m_parts[0]);
        ASSERT_TRUE(StoreAt(jobs[0], half, 0, "big.bin", claim));
        // A place 1 TiB into the file lies past anything the NZB's segments can cover.
        ASSERT_TRUE(StoreAt(jobs[1], half, std::int64_t{1} << 40, "big.bin", claim));
        auto hidden = HiddenFiles(tmp.File("out"));
        // The journal's name is the staging file's name plus ".journal", so once sorted the
        // journal comes second.
        std::sort(hidden.begin(), hidden.end());  // the staging file, then its journal
        ASSERT_EQ(hidden.size(), 2u);
        struct stat st {};
        ASSERT_EQ(::stat(tmp.File("out/" + hidden[0]).c_str(), &st), 0);
        // st_blocks counts the 512-byte units actually allocated, so this caps the disk reserved
        // at 64 KiB however large the claim.
        ASSERT_LE(st.st_blocks * 512, 64 << 10) << "bytes reserved";
        EXPECT_LE(st.st_size, 300);
        // The segment at 1 TiB is not staged and waits in memory.
        EXPECT_EQ(store->MemoryInUse(), half.size());  // the second segment, kept in memory
        ASSERT_TRUE(StoreAt(jobs[2], half, 50, "big.bin", claim));
        Results(jobs);
        // All three 50-byte segments end up in the 150-byte file, including the one held in
        // memory.
        EXPECT_EQ(fs::file_size(tmp.File("out/big.bin")), 150u);
    }
}

// A small tmpfs mounted on a folder: writing there fails as on a full disk.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& folder) : m_folder(folder) {
        fs::create_directories(folder);
        // size=64k limits the tmpfs to 64 KiB, so writes beyond that fail with ENOSPC. Mounting
        // needs privileges; when it fails, m_mounted stays false and the caller skips the test.
        m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallFileSystem() {
        // MNT_DETACH detaches the mount even while files in it are still open.
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return m_mounted; }

private:
    std::string m_folder;
    bool m_mounted = false;
};

TEST_F(StoreTest, AFullDiskEndsTheFileWithAnErrorAndNoFinalName) {
    const std::string data(40000, 'd');  // three of them do not fit into 64 KiB
    for (const bool placed : {true, false}) {
        SCOPED_TRACE(placed ? "staged" : "from memory");
        Make();
        fs::remove_all(tmp.File("out"));
        // The tmpfs is mounted over the emptied output folder for this round and unmounted when
        // disk leaves scope.
        SmallFileSystem disk(tmp.File("out"));
        if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
        ASSERT_TRUE(fs::exists(tmp.File("out")));
        // An earlier file of that name stays.
        tmp.Write("out/full.bin", "earlier");
        media = test::MakeNzb(tmp, {{"f", 3, 1, 50000}});
        auto jobs = Register(media->m_parts[0]);
        // The return values are not checked; the result codes below judge the outcome.
        for (int i = 0; i < 3; ++i)
            StoreAt(jobs[i], data, placed ? i * 40000 : -1, "full.bin", 120000);
        // Every job of the block gets -5.
        EXPECT_EQ(Results(jobs), (std::vector<std::int32_t>{-5, -5, -5}));
        // The earlier file keeps its contents, so the failed file never takes the final name.
        EXPECT_EQ(test::ReadFile(tmp.File("out/full.bin")), "earlier");
        EXPECT_TRUE(HiddenFiles(tmp.File("out")).empty());
        EXPECT_EQ(jobs[0]->ResultSize(), 0u);
        const auto failure = store->LastWriteFailure();
        EXPECT_EQ(failure.error, ENOSPC);
        EXPECT_EQ(failure.folder, tmp.File("out"));
        // The store is released before disk goes out of scope and unmounts the folder.
        store = RcPtr<CDataSwap>();
    }
}

// Marks a file the way the store marks its staging and spill files (for process `pid`).
bool MarkAsStaging(const std::string& path, const std::string& pid) {
    // The mark is a user extended attribute whose value is the process id as text.
    return ::setxattr(path.c_str(), "user.quivern.staging", pid.data(), pid.size(), 0) == 0;
}

TEST_F(StoreTest, StagedBlocksLeaveNothingBehind) {
    fs::create_directories(tmp.File("out"));
    // A marked leftover for process 999999999, expected to be swept.
    const std::string dead = tmp.Write("out/.quivern-part-999999999-3", "stale");
    ASSERT_TRUE(MarkAsStaging(dead, "999999999"));
    // Named for this process but unmarked; it must survive.
    const std::string alive = tmp.Write("out/.quivern-part-" + std::to_string(::getpid()) + "-70", "live");
    // A name already taken (here the second block's) is never opened: that block stays in memory.
    const std::string taken = tmp.Write("out/.quivern-part-" + std::to_string(::getpid()) + "-1", "taken");
    Make();
    media = test::MakeNzb(tmp, {{"c", 2}, {"u", 2}});
    // Cancelled: no file, no staging file.
    auto cancelled = Register(media->m_parts[0]);
    // Using the output folder for the first time triggers the sweep.
    ASSERT_TRUE(StoreAt(cancelled[0], "xy", 0, "c.bin"));
    EXPECT_FALSE(fs::exists(dead));  // swept when the folder was first used
    EXPECT_TRUE(fs::exists(alive));
    cancelled[1]->MarkCancelled();
    // After job 1 is cancelled, neither c.bin nor a staging file of its block remains.
    ASSERT_TRUE(store->EndJobWithoutData(cancelled[1].get()));
    Results(cancelled);
    EXPECT_FALSE(fs::exists(tmp.File("out/c.bin")));
    // Unfinished when the store ends: dropped with it.
    auto unfinished = Register(media->m_parts[1]);
    ASSERT_TRUE(StoreAt(unfinished[0], "xy", 0, "u.bin"));
    // This is why the second block's 2 bytes show in MemoryInUse.
    EXPECT_EQ(store->MemoryInUse(), 2u);
    EXPECT_EQ(test::ReadFile(taken), "taken");
    // Dropping the store with the block unfinished leaves no u.bin.
    store = RcPtr<CDataSwap>();
    EXPECT_FALSE(fs::exists(tmp.File("out/u.bin")));
    EXPECT_EQ(test::ReadFile(taken), "taken");
    auto hidden = HiddenFiles(tmp.File("out"));
    std::sort(hidden.begin(), hidden.end());
    // Only the two files that never belonged to the store remain.
    EXPECT_EQ(hidden, (std::vector<std::string>{fs::path(taken).filename().string(),
                                                fs::path(alive).filename().string()}));
}

TEST_F(StoreTest, SpillFilesOfDeadProcessesAreRemovedAtStart) {
    fs::create_directories(tmp.File("spill"));
    // A spill name carrying the mark of process 999999999: removed when the store is made.
    const std::string dead = tmp.Write("spill/quivern-spill-999999999-3.tmp", "stale");
    ASSERT_TRUE(MarkAsStaging(dead, "999999999"));
    const std::string pid = std::to_string(::getpid());
    // This process's own mark: kept.
    const std::string alive = tmp.Write("spill/quivern-spill-" + pid + "-7.tmp", "live");
    ASSERT_TRUE(MarkAsStaging(alive, pid));
    // Names like ours without the mark, or with another process's mark, are not ours.
    const std::string unmarked = tmp.Write("spill/quivern-spill-999999999-4.tmp", "user's");
    const std::string otherMark = tmp.Write("spill/quivern-spill-999999999-5.tmp", "user's");
    ASSERT_TRUE(MarkAsStaging(otherMark, "999999998"));
    // A name unlike any spill file: kept.
    const std::string other = tmp.Write("spill/unrelated.tmp", "x");
    // Constructing the store is enough to sweep the spill root.
    Make();
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_TRUE(fs::exists(unmarked));
    EXPECT_TRUE(fs::exists(otherMark));
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(StoreTest, SpillFilesAreMadeOnlyInAPrivateFolderOfTheUser) {
    // The temporary root is shared, like /tmp.
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
    fs::create_directories(tmp.File("spill"));
    // Mode 01777 makes the folder world-writable with the sticky bit.
    ASSERT_EQ(::chmod(tmp.File("spill").c_str(), 01777), 0);
    auto spill = [&](const std::string& name) {
        // A zero budget sends every segment to a spill file, so each store needs the private
        // folder.
        Make(false, /*budget=*/0);
        media = test::MakeNzb(tmp, {{name, 1}});
        auto jobs = Register(media->m_parts[0]);
        // Store reports false when no spill file can be made; Results still waits for the writer.
        const bool stored = Store(jobs[0], "secret", name + ".bin");
        Results(jobs);
        return stored;
    };
    struct Bad {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const Bad bad[] = {
        {"open to others", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); }},
        {"a link to a folder",
         [&](const std::string& p) { ASSERT_EQ(::symlink(tmp.File("out").c_str(), p.c_str()), 0); }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        fs::remove_all(SpillFolder());
        b.make(SpillFolder());
        EXPECT_FALSE(spill("f"));
        const auto failure = store->LastWriteFailure();
        // unsafeFolder marks this refusal, and folder names the refused path.
        EXPECT_TRUE(failure.unsafeFolder);
        EXPECT_EQ(failure.folder, SpillFolder());
        EXPECT_FALSE(fs::exists(tmp.File("out/f.bin")));
    }
    fs::remove_all(SpillFolder());
    ASSERT_TRUE(spill("g"));
    struct stat st {};
    // lstat sees a link at the path as a link, not as its target.
    ASSERT_EQ(::lstat(SpillFolder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The folder the store makes is open to its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(test::ReadFile(tmp.File("out/g.bin")), "secret");

    // Another local user who gets there first: the folder of that name is refused, and the
    // names spill files once had are never opened.
    if (::geteuid() != 0) GTEST_SKIP() << "a second local user needs root (useradd, runuser)";
    const std::string other = "quivern-test-other";
    if (std::system(
            ("id -u " + other + " >/dev/null 2>&1 || useradd --system --no-create-home " + other).c_str()) !=
        0)
        GTEST_SKIP() << "cannot create the user " << other;
    fs::remove_all(SpillFolder());
    const std::string pid = std::to_string(::getpid());
    // The other user makes the spill folder world-writable and places links named like this
    // process's first two spill files, both pointing at bait.
    const std::string script = "cd " + tmp.File("spill") + " && mkdir -m 0777 " + SpillFolder() +
                               " && echo theirs > bait && ln -s bait quivern-spill-" + pid +
                               "-0.tmp && ln -s bait quivern-spill-" + pid + "-1.tmp";
    ASSERT_EQ(std::system(("runuser -u " + other + " -- sh -c '" + script + "'").c_str()), 0);
    EXPECT_FALSE(spill("h"));
    EXPECT_TRUE(store->LastWriteFailure().unsafeFolder);
    // Only the mode changes: the folder still belongs to the other user, and it is still refused.
    ASSERT_EQ(::chmod(SpillFolder().c_str(), 0700), 0);  // as root: now closed, but still theirs
    EXPECT_FALSE(spill("i"));
    EXPECT_TRUE(store->LastWriteFailure().unsafeFolder);
    // bait keeps its contents, so nothing was written through the links.
    EXPECT_EQ(test::ReadFile(tmp.File("spill/bait")), "theirs\n");
    // Once it is gone, this user's own folder is made, and the other user cannot enter it.
    fs::remove_all(SpillFolder());
    ASSERT_TRUE(spill("j"));
    // ls as the other user must fail on the 0700 folder.
    EXPECT_NE(std::system(("runuser -u " + other + " -- ls " + SpillFolder() + " >/dev/null 2>&1").c_str()),
              0);
    EXPECT_EQ(test::ReadFile(tmp.File("spill/bait")), "theirs\n");
}

// A downloaded file whose own name looks like a staging file carries no mark: a later
// download into that folder keeps it.
TEST_F(StoreTest, ADownloadedFileNamedLikeAStagingFileIsKept) {
    // Same pattern as a staging file of process 999999999, but downloaded as content and so
    // unmarked.
    const std::string name = ".quivern-part-999999999-1";
    for (const bool placed : {true, false}) {
        SCOPED_TRACE(placed);
        Make();
        fs::remove_all(tmp.File("out"));
        media = test::MakeNzb(tmp, {{"f", 1}});
        auto jobs = Register(media->m_parts[0]);
        ASSERT_TRUE(StoreAt(jobs[0], "mine", placed ? 0 : -1, name, 4));
        EXPECT_EQ(Results(jobs), std::vector<std::int32_t>{0});
        ASSERT_EQ(test::ReadFile(tmp.File("out/" + name)), "mine");
        // The next download into the folder sweeps it for leftovers.
        Make();
        media = test::MakeNzb(tmp, {{"g", 1}});
        auto next = Register(media->m_parts[0]);
        ASSERT_TRUE(StoreAt(next[0], "next", 0, "g.bin", 4));
        Results(next);
        // The unmarked file survives the sweep.
        EXPECT_EQ(test::ReadFile(tmp.File("out/" + name)), "mine");
    }
}

TEST_F(StoreTest, UnfinishedBlocksAreDroppedWithTheStore) {
    // With a budget of 0, the first segment spills.
    Make(false, 0);
    media = test::MakeNzb(tmp, {{"f", 2}});
    auto jobs = Register(media->m_parts[0]);
    ASSERT_TRUE(Store(jobs[0], "spilled", "u.bin"));
    EXPECT_EQ(OpenFilesIn(SpillFolder()), 1u);
    store = RcPtr<CDataSwap>();
    // The spill file is closed and removed with the store, and no file is written for the
    // unfinished block.
    EXPECT_EQ(OpenFilesIn(SpillFolder()), 0u);
    EXPECT_TRUE(fs::is_empty(SpillFolder()));
    EXPECT_FALSE(fs::exists(tmp.File("out/u.bin")));
}

// The staging file (its journal: `suffix` ".journal") of the one cut-off file in `folder`.
std::string Leftover(const std::string& folder, const std::string& suffix = "") {
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // The suffix argument works only as a flag: any nonempty value selects names ending in
        // ".journal", and the empty default selects names that do not.
        if (name.rfind(".quivern-part-", 0) == 0 &&
            (name.size() > 8 && name.substr(name.size() - 8) == ".journal") == !suffix.empty())
            return e.path().string();
    }
    // Empty when no such file exists.
    return {};
}

TEST_F(StoreTest, ACutOffFileGoesOnFromWhatItsJournalVouchesFor) {
    enum class Damage { None, TornRecord, ChangedBytes };
    struct Case {
        const char* what;
        bool cancelled;  // else the store (the process) ends with the file unfinished
        Damage damage;
        std::vector<int> fetched;  // the articles that still need a job
    };
    // fetched lists the articles whose data must come from the server again: 1 and 3 never
    // arrived, and 2 joins them when its bytes were changed.
    const Case cases[] = {
        {"cancelled", true, Damage::None, {1, 3}},
        {"store ended", false, Damage::None, {1, 3}},
        {"a record cut short at the end", true, Damage::TornRecord, {1, 3}},
        {"bytes that never reached the disk", false, Damage::ChangedBytes, {1, 2, 3}},
    };
    const std::string data[] = {"aaaa", "bbbb", "cccc", "dddd"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The third argument keeps cut-off files, so the staging file and journal outlive the
        // store.
        Make(false, 1 << 30, true);
        fs::remove_all(tmp.File("out"));
        media = test::MakeNzb(tmp, {{"f", 4}});
        auto jobs = Register(media->m_parts[0]);
        ASSERT_TRUE(StoreAt(jobs[0], data[0], 0, "f.bin", 16));
        // Articles 0 and 2 land at offsets 0 and 8 of a 16-byte file.
        ASSERT_TRUE(StoreAt(jobs[2], data[2], 8, "f.bin", 16));
        if (c.cancelled) {
            for (const int i : {1, 3}) {
                jobs[i]->MarkCancelled();
                ASSERT_TRUE(store->EndJobWithoutData(jobs[i].get()));
            }
            Results(jobs);
        }
        jobs.clear();
        // With the jobs released, dropping the store leaves the file cut off unfinished.
        store = RcPtr<CDataSwap>();
        EXPECT_FALSE(fs::exists(tmp.File("out/f.bin")));
        const std::string staging = Leftover(tmp.File("out"));
        const std::string journal = Leftover(tmp.File("out"), ".journal");
        ASSERT_FALSE(staging.empty());
        ASSERT_EQ(journal, staging + ".journal");
        if (c.damage == Damage::TornRecord) {
            // Ten bytes appended make a record cut short at the end of the journal; it costs no
            // resumed segment.
            std::ofstream(journal, std::ios::binary | std::ios::app) << std::string(10, '\x01');
        } else if (c.damage == Damage::ChangedBytes) {
            std::fstream f(staging, std::ios::binary | std::ios::in | std::ios::out);
            // Offset 9 lies inside "cccc" at 8 to 11, so only segment 2's bytes differ from what
            // the journal recorded.
            f.seekp(9);
            f << 'x';
        }

        Make(false, 1 << 30, true);
        // A fresh media object from the same NZB, as after a restart.
        media = test::MakeNzb(tmp, {{"f", 4}});  // the same NZB, opened again
        CNzbPart* part = media->m_parts[0];
        const auto outcome = store->ResumeFromDisk(media.get(), part);
        EXPECT_FALSE(outcome.completeOnDisk);
        // Two segments resume in most cases, and one when segment 2's bytes were changed.
        EXPECT_EQ(outcome.resumedSegments, 4 - c.fetched.size());
        std::vector<RcPtr<CNNTPJobDownload>> rest;
        for (int i = 0; i < 4; ++i) {
            const bool wanted = std::find(c.fetched.begin(), c.fetched.end(), i) != c.fetched.end();
            // Resumed articles count as registered, so only the wanted ones get new jobs.
            ASSERT_EQ(store->IsArticleRegistered(part->m_articles[i]), !wanted) << i;
            if (!wanted) continue;
            rest.emplace_back(new CNNTPJobDownload(media.get(), part, part->m_articles[i], nextId++, 0,
                                                   nullptr, ModeDownload));
            ASSERT_TRUE(store->RegisterJob(rest.back().get()));
            // Each refetched segment goes to its place at 4 * i.
            ASSERT_TRUE(StoreAt(rest.back(), data[i], 4 * i, "f.bin", 16));
        }
        EXPECT_EQ(Results(rest), std::vector<std::int32_t>(rest.size(), 0));
        // Resumed and refetched bytes together make up the whole 16-byte file.
        EXPECT_EQ(test::ReadFile(tmp.File("out/f.bin")), "aaaabbbbccccdddd");
        EXPECT_EQ(rest[0]->ResultSize(), 16u);  // announced by the first job there is
        EXPECT_TRUE(HiddenFiles(tmp.File("out")).empty());
    }
}

TEST_F(StoreTest, AFileWrittenCompleteIsRecognisedUntilItChanges) {
    for (const bool placed : {true, false}) {
        SCOPED_TRACE(placed);
        Make();
        fs::remove_all(tmp.File("out"));
        const std::vector<test::PartSpec> parts = {{"f", 2}, {"g", 2}};
        media = test::MakeNzb(tmp, parts);
        auto complete = Register(media->m_parts[0]);
        // f.bin gets both of its segments, "abc" and "def".
        ASSERT_TRUE(StoreAt(complete[0], "abc", placed ? 0 : -1, "f.bin", 6));
        ASSERT_TRUE(StoreAt(complete[1], "def", placed ? 3 : -1, "f.bin", 6));
        Results(complete);
        // A file that lacks a segment is not complete.
        auto partial = Register(media->m_parts[1]);
        ASSERT_TRUE(StoreAt(partial[0], "gg", placed ? 0 : -1, "g.bin", 4));
        // The second segment of g ends without data.
        ASSERT_TRUE(store->EndJobWithoutData(partial[1].get()));
        Results(partial);
        ASSERT_EQ(test::ReadFile(tmp.File("out/f.bin")), "abcdef");

        Make();
        media = test::MakeNzb(tmp, parts);
        // A new store recognises f.bin as complete on disk and gives its path.
        auto found = store->ResumeFromDisk(media.get(), media->m_parts[0]);
        EXPECT_TRUE(found.completeOnDisk);
        EXPECT_EQ(found.path, tmp.File("out/f.bin"));
        // For a file found complete, its first article is not registered.
        EXPECT_FALSE(store->IsArticleRegistered(media->m_parts[0]->m_articles[0]));
        // g.bin lacks a segment and is not complete.
        EXPECT_FALSE(store->ResumeFromDisk(media.get(), media->m_parts[1]).completeOnDisk);

        // Changed in place, size and all: no longer what was written.
        {
            std::fstream f(tmp.File("out/f.bin"), std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(4);
            // One byte changes while the size stays the same.
            f << 'E';
        }
        Make();
        media = test::MakeNzb(tmp, parts);
        // The changed content is no longer recognised, so the size alone does not decide.
        EXPECT_FALSE(store->ResumeFromDisk(media.get(), media->m_parts[0]).completeOnDisk);
    }
}

TEST_F(StoreTest, AStagingFileInUseIsNeverTakenOver) {
    const std::vector<test::PartSpec> parts = {{"f", 2}, {"other", 1}};
    Make(false, 1 << 30, true);
    media = test::MakeNzb(tmp, parts);
    auto jobs = Register(media->m_parts[0]);
    ASSERT_TRUE(StoreAt(jobs[0], "ab", 0, "f.bin", 4));
    jobs.clear();
    // With cut-off files kept, dropping the store leaves the staging file and its journal.
    store = RcPtr<CDataSwap>();
    const std::string staging = Leftover(tmp.File("out"));
    ASSERT_FALSE(staging.empty());
    {
        // Held by another process (a lock of another open file is as good as one).
        const int fd = ::open(staging.c_str(), O_RDONLY);
        // LOCK_NB makes the test fail at once instead of waiting if the lock cannot be taken.
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        Make(false, 1 << 30, true);
        media = test::MakeNzb(tmp, parts);
        // Nothing is resumed from a staging file that is held by someone else.
        EXPECT_EQ(store->ResumeFromDisk(media.get(), media->m_parts[0]).resumedSegments, 0u);
        store = RcPtr<CDataSwap>();
        // Both the staging file and its journal stay for their holder.
        EXPECT_EQ(HiddenFiles(tmp.File("out")).size(), 2u);
        ::close(fd);
    }
    // Free, and found by a download of something else: removed as the leftover of a process
    // that ended.
    Make(false, 1 << 30, true);
    media = test::MakeNzb(tmp, parts);
    // Resuming a different part still sweeps the folder, and the now unlocked leftover is removed.
    EXPECT_EQ(store->ResumeFromDisk(media.get(), media->m_parts[1]).resumedSegments, 0u);
    store = RcPtr<CDataSwap>();
    EXPECT_TRUE(HiddenFiles(tmp.File("out")).empty());
}

TEST(SegmentJournal, CrcOfAConcatenationFromTheCrcsOfItsParts) {
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7919 % 251);
    // Cuts at 0 and at the full size give an empty first or second part.
    for (const std::size_t cut :
         {std::size_t{0}, std::size_t{1}, std::size_t{1000}, bytes.size() - 1, bytes.size()}) {
        const std::uint32_t a = Crc32(bytes.data(), cut);
        const std::uint32_t b = Crc32(bytes.data() + cut, bytes.size() - cut);
        // Crc32Combine takes the CRC of each part and the length of the second part, and must give
        // the CRC of the whole.
        EXPECT_EQ(Crc32Combine(a, b, bytes.size() - cut), Crc32(bytes.data(), bytes.size())) << cut;
    }
}

}  // namespace
}  // namespace quivern
