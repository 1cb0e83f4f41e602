// Files known by their content: signatures, PAR2 sets by their ids, members by their first
// 16 KiB, the names a set gives back, and what a name from a set may not do.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "assembly/file_names.h"
#include "assembly/written_files.h"
#include "decode/crc32.h"
#include "postproc/file_kinds.h"
#include "postproc/par2_digests.h"
#include "postproc/par2_volumes.h"
#include "postproc/posting_sets.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

namespace fs = std::filesystem;

// Each byte is the top byte of a linear congruential state. The seed is multiplied in first, so
// each file number gives its own stream and the set's files stay distinct from one another.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 7;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The kind comes from the leading bytes alone, checked both on a buffer and on a file.
TEST(FileKinds, SignaturesNotNames) {
    struct Case {
        std::string head;
        FileKind kind;
    };
    // The last two cases are Other: text that begins with PAR2 but lacks the full eight-byte
    // signature, and a head shorter than any signature.
    const Case cases[] = {
        {std::string("PAR2\0PKT", 8) + "rest", FileKind::Par2},
        {std::string("PAR\0\0\0\0\0", 8) + "rest", FileKind::Par1},
        {std::string("Rar!\x1A\x07\x00", 7) + "x", FileKind::Rar4},
        {std::string("Rar!\x1A\x07\x01\x00", 8), FileKind::Rar5},
        {std::string("7z\xBC\xAF\x27\x1C\0\x04", 8), FileKind::SevenZip},
        {std::string("PK\x03\x04", 4) + "data", FileKind::Zip},
        {"PAR2 is a name", FileKind::Other},
        {"Rar", FileKind::Other},  // too short
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        EXPECT_EQ(SniffFileKind(c.head.data(), c.head.size()), c.kind) << c.head;
        // The same name is rewritten for each case, with no extension, so only the content can
        // decide the kind.
        dir.Write("0123abcd", c.head);  // a random name, no extension
        EXPECT_EQ(SniffFileKind(dir.File("0123abcd")), c.kind) << c.head;
    }
    // A file that cannot be opened is Other, not an error.
    EXPECT_EQ(SniffFileKind(dir.File("missing")), FileKind::Other);
}

// A folder with a PAR2 set made by the real par2 over two files, which are then given random
// names the way posters do.
class PostingSets : public ::testing::Test {
protected:
    // Each member's content is numbered by how many files exist so far, counting across calls. In
    // TwoSetsAreToldApartByTheirIds, "one.bin" is 61000 bytes from seed 1 and "two.bin" is 62000
    // bytes from seed 2, so the two sets differ in content and in their ids.
    void MakeSet(const std::string& base, const std::vector<std::string>& names) {
        std::string args;
        for (const auto& n : names) {
            const auto number = static_cast<unsigned>(files.size() + 1);
            const std::string content = Pattern(60000 + 1000 * number, number);
            files[n] = content;
            dir.Write(n, content);
            args += " '" + n + "'";
        }
        // par2 is asked, quietly, for 20 source blocks, 10 percent redundancy and two recovery
        // files. A failed ASSERT here only leaves MakeSet, and the calling test goes on.
        ASSERT_EQ(std::system(("cd '" + dir.Path() + "' && par2 create -q -q -b20 -r10 -n2 " + base +
                               ".par2" + args + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
    }
    std::string Hide(const std::string& name, const std::string& as) {
        // Renames a file within the folder and returns its new full path.
        fs::rename(dir.File(name), dir.File(as));
        return dir.File(as);
    }
    // Gives the full paths of everything in the folder, in the order the directory lists them.
    std::vector<std::string> All() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.Path()))
            out.push_back(e.path().string());
        return out;
    }
    // Gives the file `from` of the set another name of the same length in every PAR2 file, each
    // packet's MD5 made right again.
    void RenameInSet(const std::string& from, const std::string& to) {
        // Equal lengths keep every packet's length and offsets valid, so only the name bytes and
        // the digest change.
        ASSERT_EQ(from.size(), to.size());
        for (const auto& e : fs::directory_iterator(dir.Path())) {
            std::string data = test::ReadFile(e.path().string());
            // Files that do not begin with the PAR2 packet signature are left alone.
            if (data.compare(0, 8, std::string("PAR2\0PKT", 8)) != 0) continue;
            for (std::size_t pos = 0; pos + 64 <= data.size();) {
                std::uint64_t length = 0;
                // The packet's length is the 8 bytes after the signature, and it covers the whole
                // packet, header included.
                std::memcpy(&length, data.data() + pos + 8, 8);
                // A FileDesc packet is recognised by its type at offset 48; its name starts at
                // offset 120 and is compared with from.
                if (data.compare(pos + 48, 16, std::string("PAR 2.0\0FileDesc", 16)) == 0 &&
                    data.compare(pos + 120, from.size(), from) == 0) {
                    data.replace(pos + 120, to.size(), to);
                    unsigned int n = 0;
                    // The packet's MD5, stored at offset 16, covers everything from offset 32 to
                    // the end of the packet, so it is computed again over the changed bytes.
                    EVP_Digest(data.data() + pos + 32, length - 32,
                               reinterpret_cast<unsigned char*>(&data[pos + 16]), &n, EVP_md5(), nullptr);
                }
                pos += length;
            }
            // The whole file is written back, whether it changed or not.
            std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << data;
        }
    }

    test::TempDir dir;
    std::map<std::string, std::string> files;
};

TEST_F(PostingSets, RandomNamesAreRestoredAndTheRecordsOfWrittenFilesFollow) {
    MakeSet("movie", {"movie.part1.bin", "movie.part2.bin"});
    // The members and the index get names that say nothing, so only content and set ids can tie
    // them back.
    const std::string a = Hide("movie.part1.bin", "a8f0c2e19d7b4c3a");
    Hide("movie.part2.bin", "5d1e9b7a20c4f3e8");
    Hide("movie.par2", "0f9e8d7c6b5a4f3e.par2");  // the index keeps .par2 ...
    for (const auto& e : fs::directory_iterator(dir.Path()))
        if (e.path().filename().string().find(".vol") != std::string::npos)
            Hide(e.path().filename().string(),
                 e.path().filename().string().substr(11));  // ... a volume does not
    const std::string& first = files["movie.part1.bin"];
    // Records the first member as written under its random name, with one span covering the whole
    // file and its CRC, so the test can check that the record follows the rename.
    RecordWrittenFile(a, {{0, first.size(), Crc32(first.data(), first.size())}});

    TPostingFiles sorted = SortPostingFiles(All());
    ASSERT_EQ(sorted.m_sets.size(), 1u);
    // Every PAR2 file, the index and the volumes alike, lands in the one set.
    EXPECT_EQ(sorted.m_sets[0].m_parFiles.size(), All().size() - 2);  // all but the two members
    EXPECT_GT(sorted.m_sets[0].m_recoveryBlocks, 0u);
    EXPECT_TRUE(sorted.m_loose.empty());
    RestoreSetNames(sorted, "fallback");
    // RestoreSetNames reports trouble in each set's m_problems, which is empty here.
    EXPECT_TRUE(sorted.m_sets[0].m_problems.empty());
    EXPECT_EQ(test::ReadFile(dir.File("movie.part1.bin")), files["movie.part1.bin"]);
    EXPECT_EQ(test::ReadFile(dir.File("movie.part2.bin")), files["movie.part2.bin"]);
    // The PAR2 files under names par2 loads together: the index and volumes of one base.
    EXPECT_EQ(sorted.m_sets[0].m_indexPath, dir.File("movie.par2"));
    // After renaming, the index is movie.par2 and every other PAR2 file carries a name that parses
    // as a recovery volume.
    for (const std::string& p : sorted.m_sets[0].m_parFiles) {
        EXPECT_TRUE(fs::exists(p)) << p;
        if (p != sorted.m_sets[0].m_indexPath)
            EXPECT_TRUE(ParseRecoveryVolumeName(p.substr(p.rfind('/') + 1))) << p;
    }
    // The written-file record moved from the random name to the restored one.
    EXPECT_FALSE(LookupWrittenFile(a));
    EXPECT_TRUE(LookupWrittenFile(dir.File("movie.part1.bin")));
    // Drops the record so it does not outlast the test.
    ForgetWrittenFile(dir.File("movie.part1.bin"));
}

TEST_F(PostingSets, TwoSetsAreToldApartByTheirIds) {
    MakeSet("one", {"one.bin"});
    MakeSet("two", {"two.bin"});
    dir.Write("stray.txt", "no set");
    // One set loses its member's name and the other its index name; each is still matched by its
    // set id.
    Hide("one.bin", "x1");
    Hide("two.par2", "x2");
    TPostingFiles sorted = SortPostingFiles(All());
    ASSERT_EQ(sorted.m_sets.size(), 2u);
    for (const TPostingSet& set : sorted.m_sets) {
        ASSERT_EQ(set.m_members.size(), 1u);
        EXPECT_FALSE(set.m_members[0].m_path.empty()) << set.m_members[0].m_name;
        // Each set's index and volumes stay together.
        EXPECT_GE(set.m_parFiles.size(), 2u);
    }
    ASSERT_EQ(sorted.m_loose.size(), 1u);
    // The file outside both sets is loose.
    EXPECT_EQ(sorted.m_loose[0].m_path, dir.File("stray.txt"));
}

TEST_F(PostingSets, AnotherFileOfTheNameIsNeverReplaced) {
    MakeSet("movie", {"movie.bin"});
    Hide("movie.bin", "a8f0c2e19d7b4c3a");
    // A different file now holds the member's real name.
    dir.Write("movie.bin", "the user's own file");
    TPostingFiles sorted = SortPostingFiles(All());
    RestoreSetNames(sorted, "movie");
    ASSERT_EQ(sorted.m_sets.size(), 1u);
    ASSERT_EQ(sorted.m_sets[0].m_problems.size(), 1u);
    // The problem text names the file that was in the way.
    EXPECT_NE(sorted.m_sets[0].m_problems[0].find("movie.bin"), std::string::npos);
    EXPECT_EQ(test::ReadFile(dir.File("movie.bin")), "the user's own file");
    // The member stays whole under its random name.
    EXPECT_EQ(test::ReadFile(dir.File("a8f0c2e19d7b4c3a")), files["movie.bin"]);
}

TEST_F(PostingSets, ANameThatWouldLeaveTheFolderIsRefused) {
    // Each as long as the real name "abcd", so that only the name changes in the packets.
    for (const char* hostile : {"../x", "/tmp",
                                "a\x01"
                                "b\x7f"}) {
        // Each round starts with an empty folder and file map, so MakeSet numbers from 1 again.
        fs::remove_all(dir.Path());
        fs::create_directories(dir.Path());
        files.clear();
        MakeSet("s", {"abcd"});
        // The three replacements are a parent step, an absolute path and a name with control
        // bytes. The literal is split after \x01 because "\x01b" would be read as one escape,
        // 0x1B.
        RenameInSet("abcd", hostile);
        Hide("abcd", "0f9e8d7c6b5a4f3e");
        TPostingFiles sorted = SortPostingFiles(All());
        RestoreSetNames(sorted, "s");
        ASSERT_EQ(sorted.m_sets.size(), 1u) << hostile;
        EXPECT_FALSE(sorted.m_sets[0].m_problems.empty()) << hostile;
        // The member is not renamed, and nothing appears beside the folder under the name x.
        EXPECT_TRUE(fs::exists(dir.File("0f9e8d7c6b5a4f3e"))) << hostile;
        EXPECT_FALSE(fs::exists(fs::path(dir.Path()).parent_path() / "x")) << hostile;
        EXPECT_FALSE(IsSafeSetName(hostile));
    }
    // An ordinary archive part name passes.
    EXPECT_TRUE(IsSafeSetName("movie.part01.rar"));
}

TEST(NzbFolder, OneRuleWhateverTheNzbFileIsCalled) {
    struct Case {
        const char* nzb;
        const char* folder;
    };
    // With subfolders on, the folder is the base plus the NZB name without .nzb, with surrounding
    // blanks and control characters removed and any {{...}} part dropped. Where that would leave
    // ".." or nothing, the whole file name is used instead.
    const Case cases[] = {
        {"/n/Movie.nzb", "/dl/Movie"},
        {"/n/...nzb", "/dl/...nzb"},        // the name without extension would be ".." (the parent)
        {"/n/  Movie  .nzb", "/dl/Movie"},  // blanks around the name
        {"/n/Mo\tvie.nzb", "/dl/Movie"},    // a tab
        {"/n/Movie{{secret}}.nzb", "/dl/Movie"},
        {"/n/.nzb", "/dl/.nzb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NzbDownloadFolder("/dl/", true, c.nzb), c.folder) << c.nzb;
        // With subfolders off, the base folder is returned as given.
        EXPECT_EQ(NzbDownloadFolder("/dl", false, c.nzb), "/dl") << c.nzb;
    }
    // The text between {{ and }} is the password, with inner blanks kept; empty braces or no
    // braces give an empty password.
    EXPECT_EQ(NzbNamePassword("/n/Movie{{se cret}}.nzb"), "se cret");
    EXPECT_EQ(NzbNamePassword("/n/Movie{{}}.nzb"), "");
    EXPECT_EQ(NzbNamePassword("/n/Movie.nzb"), "");
}

TEST(RecoveryVolumeChoice, ClaimsOfAnySizeCostBoundedMemory) {
    // Subjects may claim anything: no allocation follows the claim.
    const auto huge = ChooseRecoveryVolumes({{999999999, 1000}, {999999999, 2000}, {3, 10}}, 50);
    ASSERT_TRUE(huge);
    EXPECT_EQ(*huge, std::vector<std::size_t>{0});
    // 5000 equal offers against a need of 100000 yield a choice of two.
    std::vector<TVolumeOffer> many(5000, TVolumeOffer{60000, 100});
    const auto greedy = ChooseRecoveryVolumes(many, 100000);
    ASSERT_TRUE(greedy);
    EXPECT_EQ(greedy->size(), 2u);
}

}  // namespace
}  // namespace quivern
