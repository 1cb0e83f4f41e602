// Archives known by their content: signatures, volume sets grouped and ordered from the headers
// when the names say nothing, split 7z/ZIP pieces by their numbers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "postproc/rar/extract.h"
#include "rar_test_util.h"
#include "support/archive_writer.h"
#include "support/rar5_builder.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

namespace fs = std::filesystem;
using test::Rar5Entry;
using test::ReadFile;
using test::TempDir;
using test::WriteBytes;

// Fills with seed and, every 97 bytes, writes the position divided by 97. For size 200 this sets
// bytes 0, 97 and 194 to 0, 1 and 2, so content varies along the file.
std::string Data(std::size_t size, char seed) {
    std::string s(size, seed);
    for (std::size_t i = 0; i < size; i += 97)
        s[i] = static_cast<char>(i / 97);
    return s;
}

// Writes each content under a random hex name without extension; returns the paths.
std::vector<std::string> Obfuscated(const TempDir& dir, const std::vector<std::string>& contents,
                                    std::mt19937& rng) {
    // The names are 32 random hex digits without an extension, so the paths give no hint of
    // format, set or order. A fixed seed makes them repeat from run to run.
    std::vector<std::string> paths;
    for (const auto& c : contents) {
        char name[33];
        for (int i = 0; i < 32; ++i)
            name[i] = "0123456789abcdef"[rng() % 16];
        name[32] = 0;
        paths.push_back(WriteBytes(dir.File(name), c));
    }
    return paths;
}

struct Expected {
    ArchiveFormat format;
    std::vector<std::string> volumes;
};

// Compares archives as an unordered collection keyed by their first volume. The volume order
// within each archive must match exactly.
void ExpectArchives(const std::vector<TArchive>& found, std::vector<Expected> expected) {
    // ASSERT rather than EXPECT, so the loop below never indexes past either vector.
    ASSERT_EQ(found.size(), expected.size());
    std::vector<Expected> got;
    for (const auto& a : found)
        got.push_back({a.format, a.volumes});
    auto key = [](const Expected& e) { return e.volumes.front(); };
    std::sort(got.begin(), got.end(), [&](auto& x, auto& y) { return key(x) < key(y); });
    std::sort(expected.begin(), expected.end(), [&](auto& x, auto& y) { return key(x) < key(y); });
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].format, expected[i].format) << i;
        EXPECT_EQ(got[i].volumes, expected[i].volumes) << i;
    }
}

TEST(FindArchives, ObfuscatedVolumeSetsAreGroupedAndOrderedFromTheirHeaders) {
    TempDir dir;
    std::mt19937 rng(7);
    // Two RAR 5 sets and two RAR 4 sets whose entries cross every volume boundary, one RAR 4
    // set of an old writer without volume numbers, a single archive, a 7z, and a stray file.
    const auto rar5a = test::BuildRar5Volumes({{"movie.mkv", Data(500000, 'a')}}, {150000});
    // Two entries, so one volume boundary can fall between entries rather than inside one.
    const auto rar5b =
        test::BuildRar5Volumes({{"other.mkv", Data(400000, 'b')}, {"x.nfo", "nfo"}}, {150000, true});
    const auto rar4a = test::BuildRar4Volumes({{"movie.mkv", Data(300000, 'c')}}, {100000});
    const auto rar4b = test::BuildRar4Volumes({{"movie.mkv", Data(290000, 'd')}}, {100000});
    test::RarVolumeOptions old{100000};
    // Volumes without numbers in their headers must be ordered by how their entries continue from
    // one volume to the next.
    old.numbered = false;
    const auto rar4old = test::BuildRar4Volumes({{"old.bin", Data(250000, 'e')}}, old);
    const std::string single = test::BuildRar5({{"single.txt", "alone"}});
    const std::string sevenZip = test::BuildArchive({test::ArchiveSpec::k7z}, {{"s.txt", "seven"}});

    std::vector<std::string> all;
    for (const auto* set : {&rar5a, &rar5b, &rar4a, &rar4b, &rar4old})
        all.insert(all.end(), set->begin(), set->end());
    all.push_back(single);
    all.push_back(sevenZip);
    all.push_back("not an archive at all");
    // The paths are written in build order, so consecutive slices of paths are the expected volume
    // lists.
    const auto paths = Obfuscated(dir, all, rng);
    auto slice = [&](std::size_t from, std::size_t count) {
        return std::vector<std::string>(paths.begin() + from, paths.begin() + from + count);
    };
    std::vector<std::string> shuffled = paths;
    // Shuffled so that neither set membership nor order can come from the order in which paths are
    // given.
    std::shuffle(shuffled.begin(), shuffled.end(), rng);

    std::size_t at = 0;
    std::vector<Expected> expected;
    expected.push_back({ArchiveFormat::Rar5, slice(at, rar5a.size())});
    at += rar5a.size();
    expected.push_back({ArchiveFormat::Rar5, slice(at, rar5b.size())});
    at += rar5b.size();
    expected.push_back({ArchiveFormat::Rar4, slice(at, rar4a.size())});
    at += rar4a.size();
    expected.push_back({ArchiveFormat::Rar4, slice(at, rar4b.size())});
    at += rar4b.size();
    expected.push_back({ArchiveFormat::Rar4, slice(at, rar4old.size())});
    at += rar4old.size();
    // The single archive and the 7z follow the sets; the last path, the stray text, belongs to no
    // archive.
    expected.push_back({ArchiveFormat::Rar5, {paths[at]}});
    expected.push_back({ArchiveFormat::SevenZip, {paths[at + 1]}});
    // Confirms the builders really produced multi-volume sets, so the grouping is actually
    // exercised.
    ASSERT_GE(rar5a.size(), 4u);
    ASSERT_GE(rar4old.size(), 3u);
    ExpectArchives(FindArchives(shuffled), expected);
}

TEST(FindArchives, SampleVolumeSetsUnderRandomNamesComeInOrder) {
    TempDir dir;
    std::mt19937 rng(11);
    std::vector<std::string> old, parts;
    // Real samples, one RAR 4 set and one RAR 5 set, renamed at random and mixed together.
    for (const char* n : {"rar3-old.rar", "rar3-old.r00", "rar3-old.r01"})
        old.push_back(ReadFile(test::TestData(std::string("rar/rarfile/") + n)));
    for (int i = 1; i <= 8; ++i)
        parts.push_back(ReadFile(test::TestData("rar/libarchive/test_read_format_rar5_multiarchive.part0" +
                                                std::to_string(i) + ".rar")));
    const auto oldPaths = Obfuscated(dir, old, rng);
    const auto partPaths = Obfuscated(dir, parts, rng);
    std::vector<std::string> shuffled = oldPaths;
    shuffled.insert(shuffled.end(), partPaths.begin(), partPaths.end());
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    ExpectArchives(FindArchives(shuffled),
                   {{ArchiveFormat::Rar4, oldPaths}, {ArchiveFormat::Rar5, partPaths}});
}

TEST(FindArchives, NamesDecideWhereTheHeadersLeaveAChoice) {
    // Volumes that end between entries and carry no numbers: only the names can order them.
    TempDir dir;
    // A volume size of 100 with two 100-byte entries splits exactly between the entries.
    test::RarVolumeOptions old{100};
    old.numbered = false;
    const auto vols =
        test::BuildRar4Volumes({{"a", std::string(100, 'a')}, {"b", std::string(100, 'b')}}, old);
    ASSERT_EQ(vols.size(), 2u);
    const std::string first = WriteBytes(dir.File("x.rar"), vols[0]);
    const std::string second = WriteBytes(dir.File("x.r00"), vols[1]);
    // The paths are given in reverse; the names put x.rar before x.r00.
    ExpectArchives(FindArchives({second, first}), {{ArchiveFormat::Rar4, {first, second}}});
}

TEST(FindArchives, Split7zAndZipPiecesAreFoundByTheirNumbers) {
    TempDir dir;
    const auto seven =
        test::Cut(test::BuildArchive({test::ArchiveSpec::k7z, false}, {{"a", Data(5000, 'x')}}), 2000);
    const auto zip =
        test::Cut(test::BuildArchive({test::ArchiveSpec::kZip, false}, {{"b", Data(5000, 'y')}}), 2000);
    // Confirms three 7z pieces, so the naming loop writes .001 to .003.
    ASSERT_EQ(seven.size(), 3u);
    std::vector<std::string> sevenPaths, zipPaths;
    for (std::size_t i = 0; i < seven.size(); ++i)
        sevenPaths.push_back(WriteBytes(dir.File("s.7z.00" + std::to_string(i + 1)), seven[i]));
    for (std::size_t i = 0; i < zip.size(); ++i)
        zipPaths.push_back(WriteBytes(dir.File("z.zip.00" + std::to_string(i + 1)), zip[i]));
    // A spanned ZIP: "x.z01" opens with the spanning marker, the last piece is "x.zip".
    const std::vector<std::string> spanned{WriteBytes(dir.File("x.z01"), "PK\x07\x08PK\x03\x04 first piece"),
                                           WriteBytes(dir.File("x.z02"), "middle"),
                                           WriteBytes(dir.File("x.zip"), "PK\x03\x04 last piece")};
    // Only the first pieces are given for the 7z; the others are found beside them.
    const std::vector<std::string> given{zipPaths[2], spanned[2], sevenPaths[0], zipPaths[0],
                                         zipPaths[1], spanned[0], spanned[1]};
    const auto found = FindArchives(given);
    ExpectArchives(found, {{ArchiveFormat::SevenZip, sevenPaths},
                           {ArchiveFormat::Zip, zipPaths},
                           {ArchiveFormat::Zip, spanned}});
    // In the order of their first volumes among the paths given.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].volumes.front(), sevenPaths[0]);
    EXPECT_EQ(found[1].volumes.front(), zipPaths[0]);
    EXPECT_EQ(found[2].volumes.front(), spanned[0]);
}

}  // namespace
}  // namespace quivern
