// 7z and ZIP archives, single and in pieces, encrypted ZIP, damaged entries and names that try
// to leave the download folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"
#include "postproc/rar/extract.h"
#include "rar_test_util.h"
#include "support/archive_writer.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

namespace fs = std::filesystem;
using rar::Failure;
using test::ArchiveSpec;
using test::Observe;
using test::ReadFile;
using test::TempDir;
using test::Text;
using test::Tree;
using test::WriteBytes;

// "docs/" with empty data is a directory entry. data.bin's 300000 bytes are large enough that
// every split case spans several pieces.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"docs/", ""},
    {"docs/readme.txt", "read me\n"},
    {"data.bin", test::PseudoRandomBytes(300000, 2)},
};

// Writes `bytes` whole or cut into pieces named as splitters name them.
TArchive Write(const TempDir& dir, ArchiveFormat format, const std::string& bytes, std::size_t pieces) {
    // Only Zip is tested; every other format gets the 7z name.
    const std::string base = format == ArchiveFormat::Zip ? "set.zip" : "set.7z";
    TArchive archive{format, {}};
    // 0 and 1 both mean a single unsplit file.
    if (pieces <= 1) {
        archive.volumes.push_back(WriteBytes(dir.File(base), bytes));
        return archive;
    }
    // The piece size rounds up so that no more than `pieces` pieces are made. For example, 10
    // bytes in 3 pieces gives a size of 4 and pieces of 4, 4 and 2.
    const auto cut = test::Cut(bytes, (bytes.size() + pieces - 1) / pieces);
    for (std::size_t i = 0; i < cut.size(); ++i)
        archive.volumes.push_back(WriteBytes(dir.File(base + ".00" + std::to_string(i + 1)), cut[i]));
    return archive;
}

// One parameter: the archive spec handed to BuildArchive and the number of pieces to cut it into.
struct Case {
    const char* what;
    ArchiveSpec spec;
    std::size_t pieces;
};

class Formats : public ::testing::TestWithParam<Case> {};

TEST_P(Formats, ExtractRightAndAreFoundByFindArchives) {
    const Case& c = GetParam();
    TempDir dir;
    const ArchiveFormat format =
        c.spec.format == ArchiveSpec::kZip ? ArchiveFormat::Zip : ArchiveFormat::SevenZip;
    const TArchive archive = Write(dir, format, test::BuildArchive(c.spec, kFiles), c.pieces);
    // Only the first piece is passed in; the other pieces must be found on disk and listed in
    // order.
    const auto found = FindArchives({archive.volumes.front()});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].format, format);
    EXPECT_EQ(found[0].volumes, archive.volumes);

    // The prompt answers "secret". autoDelete appends the context's delete list to `files`.
    const auto seen = Observe(
        [&](CPostProcContext& ctx) { return ExtractArchiveSet(archive, "/n.nzb", ctx, nullptr); }, "secret",
        /*autoDelete=*/true);
    ASSERT_TRUE(seen.result.ok) << seen.result.detail;
    // Encrypted cases prompt exactly once; the others never prompt.
    EXPECT_EQ(seen.prompts, c.spec.password.empty() ? 0 : 1);
    EXPECT_EQ(ReadFile(dir.File("docs/readme.txt")), "read me\n");
    EXPECT_EQ(ReadFile(dir.File("data.bin")), kFiles[2].second);
    EXPECT_TRUE(seen.result.allChecked);
    // Two files, because the "docs/" directory entry is not counted as extracted.
    EXPECT_EQ(seen.result.extracted.size(), 2u);
    ASSERT_FALSE(seen.permille.empty());
    // The last progress report must be 1000 permille, i.e. complete.
    EXPECT_EQ(seen.permille.back(), 1000);
    // Every piece is deleted with the downloads.
    for (const auto& v : archive.volumes)
        EXPECT_EQ(std::count(seen.files.begin(), seen.files.end(), v), 1) << v;
}

// Covers both formats whole and split, plus ZIP with traditional and AES encryption.
INSTANTIATE_TEST_SUITE_P(
    Archives, Formats,
    ::testing::Values(Case{"zip_deflate", {ArchiveSpec::kZip}, 1},
                      Case{"zip_stored_split", {ArchiveSpec::kZip, false}, 3},
                      Case{"seven_zip_lzma2", {ArchiveSpec::k7z}, 1},
                      Case{"seven_zip_copy_split", {ArchiveSpec::k7z, false}, 4},
                      Case{"zip_traditional_encryption", {ArchiveSpec::kZip, true, "secret", "zipcrypt"}, 1},
                      Case{"zip_aes_split", {ArchiveSpec::kZip, true, "secret", "aes256"}, 2}),
    [](const auto& test) { return std::string(test.param.what); });

TEST(Zip, WrongAndMissingPasswordsAreToldApart) {
    // Both encryption methods must tell the two outcomes apart.
    for (const char* method : {"zipcrypt", "aes256"}) {
        TempDir dir;
        const TArchive archive =
            Write(dir, ArchiveFormat::Zip,
                  test::BuildArchive({ArchiveSpec::kZip, true, "secret", method}, kFiles), 1);
        // An empty optional makes the prompt decline.
        auto run = [&](std::optional<std::string> answer) {
            return Observe(
                [&](CPostProcContext& ctx) { return ExtractArchiveSet(archive, "/n.nzb", ctx, nullptr); },
                answer);
        };
        // A wrong answer gives WrongPassword, with message 30253 naming only the archive.
        const auto wrong = run("guess");
        EXPECT_EQ(wrong.result.failure, Failure::WrongPassword) << method << ": " << wrong.result.detail;
        ASSERT_FALSE(wrong.texts.empty());
        EXPECT_EQ(wrong.texts.back(), Text(30253, {"set.zip"}));
        // Declining gives NoPassword, after exactly one prompt.
        const auto none = run(std::nullopt);
        EXPECT_EQ(none.result.failure, Failure::NoPassword) << method << ": " << none.result.detail;
        EXPECT_EQ(none.prompts, 1);
        // Checked after both runs: neither run may leave data.bin behind.
        EXPECT_FALSE(fs::exists(dir.File("data.bin"))) << method;
    }
}

// libarchive checks the CRC of stored 7z and ZIP entries too.
TEST(Checksums, DamagedStoredZipAnd7zEntriesFailNamingThem) {
    for (auto format : {ArchiveSpec::kZip, ArchiveSpec::k7z}) {
        TempDir dir;
        // The probe at offset 150000 of data.bin is found only because the entries are stored, not
        // compressed.
        std::string bytes = test::BuildArchive({format, false}, kFiles);
        const std::string probe = kFiles[2].second.substr(150000, 64);
        const auto at = bytes.find(probe);
        ASSERT_NE(at, std::string::npos);
        // Offset 5 lies inside the 64-byte probe, so only entry data changes.
        bytes[at + 5] ^= 0x20;
        const ArchiveFormat f = format == ArchiveSpec::kZip ? ArchiveFormat::Zip : ArchiveFormat::SevenZip;
        const TArchive archive = Write(dir, f, bytes, 1);
        const auto seen = Observe(
            [&](CPostProcContext& ctx) { return ExtractArchiveSet(archive, "/n.nzb", ctx, nullptr); });
        // The message uses the archive's bare file name, not its full path.
        const std::string name(FileNamePart(archive.volumes[0]));
        EXPECT_EQ(seen.result.failure, Failure::ChecksumMismatch) << name << ": " << seen.result.detail;
        ASSERT_FALSE(seen.texts.empty());
        EXPECT_EQ(seen.texts.back(), Text(30252, {"data.bin", name}));
        EXPECT_FALSE(fs::exists(dir.File("data.bin"))) << name;
    }
}

// Entries written as "name->target" are links; the code's own comment below calls "up" a link.
TEST(Confinement, NamesAndLinksLeavingTheFolderAreRefusedIn7zAndZip) {
    for (auto format : {ArchiveSpec::kZip, ArchiveSpec::k7z}) {
        TempDir dir;
        // "dl" is the extraction folder; victim.txt sits one level above it, in reach of
        // "../victim.txt".
        fs::create_directory(dir.File("dl"));
        dir.Write("victim.txt", "original");
        const std::string bytes = test::BuildArchive({format}, {{"good.txt", "fine"},
                                                                {"../escaped.txt", "bad"},
                                                                {"/tmp/quivern-absolute-test.txt", "bad"},
                                                                {"up->..", ""},
                                                                {"up/victim.txt", "bad"},
                                                                {"out->../victim.txt", ""}});
        const TArchive archive{
            format == ArchiveSpec::kZip ? ArchiveFormat::Zip : ArchiveFormat::SevenZip,
            {WriteBytes(dir.File(format == ArchiveSpec::kZip ? "dl/a.zip" : "dl/a.7z"), bytes)}};
        const auto seen = Observe(
            [&](CPostProcContext& ctx) { return ExtractArchiveSet(archive, "/n.nzb", ctx, nullptr); });
        EXPECT_EQ(seen.result.failure, Failure::UnsafeName);
        auto refused = seen.result.refusedNames;
        std::sort(refused.begin(), refused.end());
        // Links are reported by their name only ("up", "out"), not with their target.
        EXPECT_EQ(refused, (std::vector<std::string>{"../escaped.txt", "/tmp/quivern-absolute-test.txt",
                                                     "out", "up"}));
        EXPECT_EQ(ReadFile(dir.File("dl/good.txt")), "fine");
        EXPECT_EQ(ReadFile(dir.File("victim.txt")), "original");
        // The absolute path is checked on the real /tmp, outside the temp folder.
        EXPECT_FALSE(fs::exists("/tmp/quivern-absolute-test.txt"));
        // The link "up" was not made, so "up/victim.txt" went into a folder of that name inside.
        EXPECT_EQ(Tree(dir.Path()),
                  (std::vector<std::string>{"dl", archive.volumes[0].substr(dir.Path().size() + 1),
                                            "dl/good.txt", "dl/up", "dl/up/victim.txt", "victim.txt"}));
    }
}

// A spanned archive as Info-ZIP writes it ("zip -s"): pieces with offsets of their own.
TEST(Zip, SpannedArchiveFromZipIsExtracted) {
    // The test depends on the external Info-ZIP tool and skips without it.
    if (std::system("zip -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "Info-ZIP's zip is not installed";
    TempDir dir;
    fs::create_directory(dir.File("src"));
    dir.Write("src/big.bin", test::PseudoRandomBytes(250000, 9));
    dir.Write("src/small.txt", "small");
    fs::create_directory(dir.File("dl"));
    // `-s 100k` splits about 250000 incompressible bytes into set.z01, set.z02 and the final
    // set.zip.
    ASSERT_EQ(std::system(
                  ("cd '" + dir.File("src") + "' && zip -q -s 100k ../dl/set.zip big.bin small.txt").c_str()),
              0);
    // Pieces are passed out of order; FindArchives must return .z01 and .z02 first and .zip last.
    const auto found = FindArchives({dir.File("dl/set.zip"), dir.File("dl/set.z02"), dir.File("dl/set.z01")});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].volumes, (std::vector<std::string>{dir.File("dl/set.z01"), dir.File("dl/set.z02"),
                                                          dir.File("dl/set.zip")}));
    const auto seen =
        Observe([&](CPostProcContext& ctx) { return ExtractArchiveSet(found[0], "/n.nzb", ctx, nullptr); });
    ASSERT_TRUE(seen.result.ok) << seen.result.detail;
    EXPECT_EQ(ReadFile(dir.File("dl/big.bin")), ReadFile(dir.File("src/big.bin")));
    EXPECT_EQ(ReadFile(dir.File("dl/small.txt")), "small");
}

}  // namespace
}  // namespace quivern
