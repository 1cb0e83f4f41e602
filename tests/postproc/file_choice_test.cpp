/*
 * Tests how post-processing picks files. It covers choosing the main PAR file and the first RAR
 * volume from a list of stored files, building the download folder from the save root and the
 * subfolder setting, listing a folder's stored files in NZB document order, and matching folder
 * files to the document's multiparts. Tests that need a document write the files and an NZB into a
 * TempDir, open it with OpenNzbMedia and wrap the result with RcPtr::Adopt before calling the
 * function under test.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "nzb/nzb_media.h"
#include "platform/refcounted.h"
#include "postproc/file_choice.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

using test::TempDir;

TEST(FileChoiceTest, MainParFilePrefersTheSmallestPar2) {
    struct Case {
        std::vector<TStoredFile> files;
        std::string expected;
    };
    // a.p01 is smaller than a.par but is never chosen, so it does not count as a PAR candidate.
    // The volume file loses only on size, and "b.PAR2" shows that letter case is ignored.
    const Case cases[] = {
        {{{"a.vol00+01.par2", 200000}, {"a.par2", 4000}, {"a.par", 3000}}, "a.par2"},
        {{{"a.par", 3000}, {"a.p01", 100}}, "a.par"},
        // Equal sizes: the first in list order.
        {{{"b.PAR2", 10}, {"a.par2", 10}}, "b.PAR2"},
        {{{"a.rar", 10}, {"a.sfv", 1}}, ""},
    };
    for (const Case& c : cases) {
        const TFileChoice choice = FindMainParFile("/dl", c.files);
        // An empty expectation means no choice was made, so the path and the folder both stay
        // empty instead of holding "/dl".
        EXPECT_EQ(choice.m_path, c.expected.empty() ? "" : "/dl/" + c.expected) << c.expected;
        EXPECT_EQ(choice.m_folder, c.expected.empty() ? "" : "/dl");
    }
}

TEST(FileChoiceTest, FirstRarVolumeSkipsLaterPartVolumes) {
    struct Case {
        const char* name;
        bool first;
    };
    // Part numbers equal to one count as first volumes whatever their leading zeros, and so does a
    // plain or dotted .rar name. A "part" with no digits, a later part and numbered extensions
    // (.r00, .rar.001) are rejected.
    const Case cases[] = {{"a.rar", true},         {"a.part1.rar", true}, {"a.part01.rar", true},
                          {"a.PART001.RAR", true}, {"a.vol.rar", true},   {"a.part2.rar", false},
                          {"a.part10.rar", false}, {"a.part.rar", false}, {"a.r00", false},
                          {"a.rar.001", false}};
    for (const Case& c : cases)
        EXPECT_EQ(IsFirstRarVolumeName(c.name), c.first) << c.name;

    // The list is not in name order. a.part1.rar and b.rar both qualify as first volumes, and the
    // earlier of them in list order is returned.
    const std::vector<TStoredFile> files = {{"a.part2.rar", 1}, {"a.part1.rar", 1}, {"b.rar", 1}};
    EXPECT_EQ(FindFirstRarVolume("/dl", files).m_path, "/dl/a.part1.rar");
    // A set that holds only a later part has no first volume, so the path is empty.
    EXPECT_EQ(FindFirstRarVolume("/dl", {{"a.part2.rar", 1}}).m_path, "");
}

TEST(FileChoiceTest, DownloadFolderFollowsTheSubfolderSetting) {
    // The root's trailing slash is not doubled. The subfolder is the NZB name minus its last
    // extension, so "My.Film.nzb" gives "My.Film".
    EXPECT_EQ(DownloadFolder("/save/", true, "/x/Film.nzb"), "/save/Film");
    EXPECT_EQ(DownloadFolder("/save", false, "/x/Film.nzb"), "/save");
    EXPECT_EQ(DownloadFolder("/save", true, "/x/My.Film.nzb"), "/save/My.Film");
}

TEST(FileChoiceTest, StoredFilesFollowTheDocumentOrder) {
    TempDir dir;
    dir.Write("dl/a.part2.rar", "22");
    dir.Write("dl/a.part1.rar", "1");
    dir.Write("dl/a.par2", "pp");
    dir.Write("dl/unrelated.txt", "x");
    auto part = [](const char* subject) {
        // Each segment id comes from the hash of its subject, so the four files get distinct
        // message ids.
        return std::string("<file poster=\"p@x\" date=\"1700000000\" subject=\"") + subject +
               "\"><groups><group>alt.binaries.test</group></groups><segments>"
               "<segment bytes=\"10\" number=\"1\">id" +
               std::to_string(std::hash<std::string>{}(subject)) + "@x</segment></segments></file>";
    };
    // missing.rar is in the document but not on disk, and unrelated.txt is on disk but not in the
    // document. Neither may appear in the listing.
    const std::string nzb =
        dir.Write("a.nzb", std::string("<?xml version=\"1.0\"?>\n"
                                       "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">") +
                               part("a [1/3] - &quot;a.part2.rar&quot; yEnc (1/1)") +
                               part("a [2/3] - &quot;a.par2&quot; yEnc (1/1)") +
                               part("a [3/3] - &quot;a.part1.rar&quot; yEnc (1/1)") +
                               part("a [4/4] - &quot;missing.rar&quot; yEnc (1/1)") + "</nzb>");
    CNzbMedia* media = nullptr;
    ASSERT_TRUE(OpenNzbMedia(nzb, &media));
    auto doc = RcPtr<CNzbMedia>::Adopt(media);

    // Only files that are both named in the document and present on disk are listed, in document
    // order. Sizes are read from disk, so "22" gives 2.
    const auto stored = ListStoredFiles(dir.File("dl"), doc.get());
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].m_name, "a.part2.rar");
    EXPECT_EQ(stored[0].m_size, 2u);
    EXPECT_EQ(stored[1].m_name, "a.par2");
    EXPECT_EQ(stored[2].m_name, "a.part1.rar");
    EXPECT_EQ(FindFirstRarVolume(dir.File("dl"), stored).m_path, dir.File("dl/a.part1.rar"));

    // Without a document every file of the folder counts, in name order.
    const auto all = ListStoredFiles(dir.File("dl"), nullptr);
    // Without a document all four files are listed, sorted so that a.par2 comes first.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].m_name, "a.par2");
}

// The on-disk check's matcher: which file of the folder belongs to which multipart.
TEST(FileChoiceTest, MatchStoredPartsTakesWholeFileNamesOnly) {
    struct Case {
        const char* what;
        std::vector<std::string> subjects;
        std::vector<std::string> files;
        std::vector<std::string> expected;  // "subject index=file name", document order
    };
    const Case cases[] = {
        {"a short name inside a longer one",
         {"show [1/2] - &quot;show.part01.rar&quot; yEnc (1/5)",
          "show [2/2] - &quot;01.rar&quot; yEnc (1/1)"},
         {"01.rar"},
         {"1=01.rar"}},
        {"a stray file marks nothing", {"a - &quot;movie.mkv&quot; yEnc (1/9)"}, {"mkv", "movie", "e"}, {}},
        {"letter case of the name does not matter",
         {"a - &quot;Show.PAR2&quot; yEnc (1/1)"},
         {"show.par2"},
         {"0=show.par2"}},
        {"a bare name between spaces",
         {"x.bin yEnc (1/1)", "y - x.bin.001 (1/1)"},
         {"x.bin", "x.bin.001"},
         {"0=x.bin", "1=x.bin.001"}},
        {"the name followed by a further extension is another file",
         {"a - &quot;n.par2&quot; (1/1)"},
         {"n"},
         {}},
        {"hidden staging files are never a download",
         {"a - &quot;.quivern-part-1-x&quot; yEnc (1/1)", "b - &quot;b.rar&quot; yEnc (1/1)"},
         {".quivern-part-1-x", "b.rar"},
         {"1=b.rar"}},
        {"one file per multipart and one multipart per file",
         {"a - &quot;same.bin&quot; (1/2)", "a - &quot;same.bin&quot; (2/2)"},
         {"same.bin"},
         {"0=same.bin"}},
    };
    // Each case gets a fresh TempDir, so files from one case cannot match another case's document.
    for (const Case& c : cases) {
        TempDir dir;
        for (const std::string& f : c.files)
            dir.Write("dl/" + f, "data");
        std::string xml = "<?xml version=\"1.0\"?>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">";
        int n = 0;
        for (const std::string& subject : c.subjects) {
            xml += "<file poster=\"p@x\" date=\"1700000000\" subject=\"" + subject +
                   "\"><groups><group>alt.binaries.test</group></groups><segments><segment bytes=\"10\" "
                   "number=\"1\">m" +
                   std::to_string(n++) + "@x</segment></segments></file>";
        }
        xml += "</nzb>";
        CNzbMedia* media = nullptr;
        ASSERT_TRUE(OpenNzbMedia(dir.Write("a.nzb", xml), &media)) << c.what;
        auto doc = RcPtr<CNzbMedia>::Adopt(media);
        std::vector<std::string> got;
        for (const TPartFile& m : MatchStoredParts(dir.File("dl"), *doc)) {
            // The matched part is mapped back to its index in m_parts so that results read as
            // "index=name".
            const auto index =
                std::find(doc->m_parts.begin(), doc->m_parts.end(), m.m_part) - doc->m_parts.begin();
            got.push_back(std::to_string(index) + "=" + m.m_file.m_name);
            // Every file is written with "data", so each match must carry its on-disk size of 4.
            EXPECT_EQ(m.m_file.m_size, 4u);
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace quivern
