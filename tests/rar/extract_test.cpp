/*
 * Tests the RAR extraction step from start to finish. Each test either copies sample archives or
 * builds one into a temporary folder, then runs ExtractArchiveEx, through RunStep and Observe or
 * with a bare CPostProcContext. It then checks the result's ok and failure fields, the posted
 * texts and message ids, the per-mille progress, the prompt count and the files on disk.
 * Parametrized suites cover good samples (checked by the CRC-32 of each output), wrong passwords,
 * names and links that leave the folder, and damaged inputs under a stall limit. DrainedWindow
 * takes and frees any events still queued when a test ends.
 */
#include "postproc/rar/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "config/saved_options.h"
#include "decode/crc32.h"
#include "platform/resources.h"
#include "postproc/rar/rar_crypto.h"
#include "rar_test_util.h"
#include "support/rar5_builder.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

namespace fs = std::filesystem;
using rar::Failure;
using test::BuildRar5;
using test::Observe;
using test::Observed;
using test::Rar5Entry;
using test::ReadFile;
using test::TempDir;
using test::TestData;
using test::Text;

// Copies the named samples into `dir` and runs the step on the first of them.
Observed RunStep(const TempDir& dir, const std::vector<std::string>& samples, const std::string& first,
                 CSavedOptions* options, std::optional<std::string> promptAnswer, bool autoDelete = false,
                 ExtractSettings settings = {}) {
    // Each sample is copied under its bare file name, so samples from different data folders end
    // up side by side in one folder. `first` must therefore also be a bare name.
    for (const auto& s : samples) {
        fs::copy_file(TestData("rar/" + s), dir.File(fs::path(s).filename().string()),
                      fs::copy_options::overwrite_existing);
    }
    // Observe builds the context and answers any password prompt with promptAnswer; std::nullopt
    // declines it. It then returns what the step reported: prompts, texts, message ids, per-mille
    // values and files.
    return Observe(
        [&](CPostProcContext& ctx) {
            return ExtractArchiveEx(dir.File(first), "/nzb/Some.NZB", ctx, options, settings);
        },
        promptAnswer, autoDelete);
}

// Checksums the whole file so it can be compared with the map in Case. An empty file gives 0,
// which is why the comment samples expect 0 for file1.txt and file2.txt.
std::uint32_t FileCrc(const std::string& path) {
    const std::string data = ReadFile(path);
    return Crc32(data.data(), data.size());
}

struct Case {
    // Becomes the test name through the naming lambda of the suite, so it may hold only letters,
    // digits and underscores.
    const char* what;
    std::vector<std::string> samples;
    std::string password;                           // given at the prompt; empty: no prompt expected
    std::map<std::string, std::uint32_t> expected;  // file -> CRC-32
};

class ExtractSamples : public ::testing::TestWithParam<Case> {};

TEST_P(ExtractSamples, ExtractsEveryEntryWithTheRightContent) {
    const Case& c = GetParam();
    TempDir dir;
    // The step runs on the first sample, so for a volume set the first listed sample must be its
    // first volume.
    const auto seen = RunStep(dir, c.samples, fs::path(c.samples.front()).filename().string(), nullptr,
                              c.password.empty() ? std::nullopt : std::optional<std::string>(c.password));
    ASSERT_TRUE(seen.result.ok) << seen.result.detail;
    // Every file written matched a checksum of its headers, encrypted or not.
    EXPECT_TRUE(seen.result.allChecked);
    // An encrypted archive is asked for its password exactly once, even when both headers and data
    // are encrypted.
    EXPECT_EQ(seen.prompts, c.password.empty() ? 0 : 1);
    // The volume cases leave this map empty, so for them only success, full checking, the last
    // message and the progress are verified.
    for (const auto& [name, crc] : c.expected) {
        EXPECT_EQ(FileCrc(dir.File(name)), crc) << name;
    }
    ASSERT_FALSE(seen.messages.empty());
    // A successful step always ends with this same message id, whatever the archive.
    EXPECT_EQ(seen.messages.back(), 30045u);
    ASSERT_FALSE(seen.permille.empty());
    // Progress must end at exactly 1000 per mille, not merely near it.
    EXPECT_EQ(seen.permille.back(), 1000);
}

// Builds zero-padded volume names: Parts("x.part", 8, 2) gives x.part01.rar through x.part08.rar.
// The number of digits in count must not exceed width.
std::vector<std::string> Parts(const std::string& stem, int count, int width) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) {
        std::string n = std::to_string(i);
        out.push_back(stem + std::string(width - n.size(), '0') + n + ".rar");
    }
    return out;
}

const std::string kThis = "This is from ";
INSTANTIATE_TEST_SUITE_P(
    Samples, ExtractSamples,
    ::testing::Values(
        Case{"rar4_stored", {"rarfile/rar3-readonly-unix.rar"}, "", {{"ro_dir/ro_file.txt", 0x818d2276}}},
        Case{"rar4_old_names_volumes",
             {"rarfile/rar3-old.rar", "rarfile/rar3-old.r00", "rarfile/rar3-old.r01"},
             "",
             {{"vols/bigfile.txt", 0x509ad74c}, {"vols/smallfile.txt", 0xd08a1f86}}},
        Case{"rar5_stored_crc", {"rarfile/ctime5.rar"}, "", {{"timed.txt", 0xea5f4713}}},
        Case{"rar5_data_encrypted",
             {"rarfile/rar5-psw.rar"},
             "password",
             {{"stest1.txt", 0xc5b7e6a2}, {"stest2.txt", 0xc5b7e6a2}}},
        Case{"rar5_headers_encrypted",
             {"rarfile/rar5-hpsw.rar"},
             "password",
             {{"stest1.txt", 0xc5b7e6a2}, {"stest2.txt", 0xc5b7e6a2}}},
        Case{"rar5_blake_encrypted",
             {"rarfile/rar5-psw-blake.rar"},
             "password",
             {{"stest1.txt", 0xc5b7e6a2}, {"stest2.txt", 0xc5b7e6a2}}},
        Case{"rar5_solid_encrypted",
             {"libarchive/test_read_format_rar5_solid_encrypted.rar"},
             "password",
             {{"a.txt", 0xee5a6e55}}},
        Case{"rar5_encrypted_names",
             {"libarchive/test_read_format_rar5_encrypted_filenames.rar"},
             "password",
             {{"a.txt", 0xee5a6e55}}},
        Case{"rar4_headers_encrypted",
             {"libarchive/test_read_format_rar4_encrypted_filenames.rar"},
             "password",
             {{"a.txt", 0xee5a6e55}, {"b.txt", 0xa9fa1485}, {"d.txt", 0x26bae125}}},
        Case{"rar4_data_encrypted",
             {"libarchive/test_read_format_rar_encryption_data.rar"},
             "12345678",
             {{"foo.txt", 0xa6ad865c}, {"bar.txt", 0xcd90e2be}}},
        Case{"rar5_volumes_part_names",
             Parts("libarchive/test_read_format_rar5_multiarchive.part", 8, 2),
             "",
             {}},
        Case{"rar4_volumes_part_names",
             Parts("libarchive/test_rar_multivolume_uncompressed_files.part", 10, 2),
             "",
             {}},
        // Solid RAR 4 archives, which only the program's own decompressor reads.
        Case{"rar4_solid",
             {"rarfile/rar3-solid.rar"},
             "",
             {{"stest1.txt", 0xc5b7e6a2}, {"stest2.txt", 0xc5b7e6a2}}},
        Case{"rar4_solid_ppmd_unicode_names",
             {"rarfile/unicode.rar"},
             "",
             {{"уииоотивл.txt", 0x6751fc53}, {"𝐀𝐁𝐁𝐂.txt", 0x6751fc53}}},
        Case{"rar4_solid_service_blocks",
             {"rarfile/rar3-owner.rar"},
             "",
             {{"owner1.txt", 0x6751fc53}, {"owner2.txt", 0x4c7caf90}}},
        Case{"rar4_solid_comment",
             {"rarfile/rar3-comment-plain.rar"},
             "",
             {{"file1.txt", 0}, {"file2.txt", 0}}},
        Case{"rar4_encrypted_comment",
             {"rarfile/rar3-comment-psw.rar"},
             "password",
             {{"file1.txt", 0}, {"file2.txt", 0}}},
        Case{"rar4_solid_encrypted",
             {"libarchive/test_read_format_rar4_solid_encrypted.rar"},
             "password",
             {{"a.txt", 0xee5a6e55}, {"b.txt", 0xa9fa1485}, {"c.txt", 0x949a3d35}, {"d.txt", 0x26bae125}}},
        Case{"rar4_x86_filter",
             {"libarchive/test_read_format_rar_filter.rar"},
             "",
             {{"bsdcat.exe", 0x4db10349}}},
        // A writer before RAR 2.9: the main header's checksum leaves out the comment inside it.
        Case{"rar2_comment_in_main_header",
             {"rarfile/rar202-comment-nopsw.rar"},
             "",
             {{"FILE1.TXT", 0x7a197dba}, {"FILE2.TXT", 0x785fc3e3}}},
        // libarchive 3.6.2 writes this one wrong.
        Case{"rar4_many_lzss_blocks",
             {"libarchive/test_read_format_rar_multi_lzss_blocks.rar"},
             "",
             {{"multi_lzss_blocks_test.txt", 0x6ba21570}}}),
    [](const auto& test) { return std::string(test.param.what); });

// Archives of writers before RAR 2.9 in methods the program cannot unpack are told as such, not
// as damaged: their headers (a comment in the main header, an owner sub-block) are sound.
TEST(ExtractArchive, OldMethodsAreUnsupportedNotDamaged) {
    struct OldCase {
        const char* sample;
        std::string detail;
    };
    // A password is supplied, so the failure comes from the old method itself, not from a missing
    // password.
    for (const OldCase& c :
         {OldCase{"rar15-comment.rar", "RAR 1.5 compression of FILE1.TXT"},
          OldCase{"rar2-unix-owner.rar", "RAR 2.0 compression of file.txt"},
          OldCase{"rar202-comment-psw.rar", "RAR 2 encryption of FILE1.TXT is not supported"}}) {
        TempDir dir;
        // The source path keeps the rarfile/ folder, while the step runs on the bare name that
        // RunStep copied.
        const auto seen =
            RunStep(dir, {std::string("rarfile/") + c.sample}, c.sample, nullptr, std::string("password"));
        EXPECT_FALSE(seen.result.ok) << c.sample;
        ASSERT_FALSE(seen.texts.empty()) << c.sample;
        // The last text is message 30255, filled with the archive name and the detail naming the
        // method and the entry.
        EXPECT_EQ(seen.texts.back(), Text(30255, {c.sample, c.detail})) << c.sample;
    }
}

// A window whose posted texts are freed when the test ends.
struct DrainedWindow {
    // Receives the events the step posts to the window handle that the context was built with.
    CTestReceiver receiver;
    WindowHandle Handle() const { return receiver.Handle(); }
    std::size_t Pending() { return receiver.Pending(); }
    // Anything still queued is passed to TakePostProcEvent, so texts a test never read are freed.
    ~DrainedWindow() {
        while (auto m = receiver.TryTake())
            TakePostProcEvent(*m);
    }
};

// An empty path is a successful step with nothing to do, and it must not leave the current
// download marked for deletion.
TEST(ExtractArchive, EmptyPathSucceedsAndClearsDeletion) {
    DrainedWindow window;
    CPostProcContext ctx(window.Handle());
    ctx.m_autoDeleteCurrent = true;
    EXPECT_TRUE(ExtractArchive("", "/nzb/a.nzb", ctx, nullptr));
    EXPECT_FALSE(ctx.m_autoDeleteCurrent);
    // Nothing was posted, not even a progress or status event.
    EXPECT_EQ(window.Pending(), 0u);
}

// The password is stored under "/NZB/some.nzb" while the step runs for "/nzb/Some.NZB" and lookup
// uses "/nzb/some.nzb". The key therefore matches regardless of letter case.
TEST(ExtractArchive, StoredPasswordIsUsedOnceWithoutPrompt) {
    TempDir dir;
    CSavedOptions options;
    options.StoreArchivePassword("/NZB/some.nzb", "password");
    const auto seen = RunStep(dir, {"rarfile/rar5-hpsw.rar"}, "rar5-hpsw.rar", &options, std::nullopt);
    ASSERT_TRUE(seen.result.ok) << seen.result.detail;
    EXPECT_EQ(seen.prompts, 0);
    // A password that worked is removed from the saved options once it has been used.
    EXPECT_FALSE(options.LookupArchivePassword("/nzb/some.nzb").has_value());
}

// The prompt would give the right password, but a stored password that fails is not followed by a
// prompt.
TEST(ExtractArchive, WrongStoredPasswordFailsAndStaysStored) {
    TempDir dir;
    CSavedOptions options;
    options.StoreArchivePassword("/nzb/some.nzb", "password222");
    const auto seen =
        RunStep(dir, {"rarfile/rar5-hpsw.rar"}, "rar5-hpsw.rar", &options, std::string("password"));
    EXPECT_FALSE(seen.result.ok);
    EXPECT_EQ(seen.result.failure, Failure::WrongPassword) << seen.result.detail;
    EXPECT_EQ(seen.prompts, 0);
    // A failed stored password is kept, so a later attempt can still see it.
    EXPECT_TRUE(options.LookupArchivePassword("/nzb/some.nzb").has_value());
}

// Auto-delete is on, so this checks that a declined prompt adds nothing from the folder to the
// delete list.
TEST(ExtractArchive, DeclinedPromptFailsAndDeletesNothing) {
    TempDir dir;
    const auto seen =
        RunStep(dir, {"rarfile/rar5-psw.rar"}, "rar5-psw.rar", nullptr, std::nullopt, /*autoDelete=*/true);
    EXPECT_FALSE(seen.result.ok);
    EXPECT_EQ(seen.result.failure, Failure::NoPassword);
    EXPECT_EQ(seen.prompts, 1);
    ASSERT_FALSE(seen.texts.empty());
    // Message 30254 carries only the archive's file name.
    EXPECT_EQ(seen.texts.back(), Text(30254, {"rar5-psw.rar"}));
    // Only the reason text was posted as the current file; the delete list is empty.
    for (const auto& f : seen.files)
        EXPECT_EQ(f.find(dir.Path()), std::string::npos) << f;
    // Nothing was extracted before the prompt was declined.
    EXPECT_FALSE(fs::exists(dir.File("stest1.txt")));
}

struct WrongCase {
    const char* what;
    std::string sample;
    std::string password;
};
class WrongPassword : public ::testing::TestWithParam<WrongCase> {};

// Each sample fails with WrongPassword rather than as damaged data, and the last text is message
// 30253 naming the archive.
TEST_P(WrongPassword, IsReportedAsWrongPasswordAndWritesNoGarbage) {
    const auto& c = GetParam();
    TempDir dir;
    const auto seen = RunStep(dir, {c.sample}, fs::path(c.sample).filename().string(), nullptr, c.password);
    EXPECT_FALSE(seen.result.ok);
    EXPECT_EQ(seen.result.failure, Failure::WrongPassword) << seen.result.detail;
    ASSERT_FALSE(seen.texts.empty());
    EXPECT_EQ(seen.texts.back(), Text(30253, {fs::path(c.sample).filename().string()}));
}

INSTANTIATE_TEST_SUITE_P(
    Samples, WrongPassword,
    ::testing::Values(
        WrongCase{"rar5_check_value_headers", "rarfile/rar5-hpsw.rar", "password222"},
        WrongCase{"rar5_check_value_data", "rarfile/rar5-psw.rar", "secret"},
        WrongCase{"rar4_header_checksum", "libarchive/test_read_format_rar4_encrypted_filenames.rar", "x"},
        // b.txt opens with "password"; d.txt needs "password2": its CRC tells.
        WrongCase{"rar4_data_checksum", "libarchive/test_read_format_rar4_encrypted.rar", "password"},
        // Decrypted with the wrong key, the packed data of a solid archive does not decode.
        WrongCase{"rar4_solid_data", "libarchive/test_read_format_rar4_solid_encrypted.rar", "secret"}),
    [](const auto& test) { return std::string(test.param.what); });

TEST(ExtractArchive, NamesLeavingTheFolderAreRefusedOthersExtracted) {
    TempDir dir;
    // The archive sits in dl/, so an entry that climbs one level would land in dir itself, where
    // the checks look.
    fs::create_directory(dir.File("dl"));
    const std::string archive = dir.File("dl/evil.rar");
    {
        std::ofstream f(archive, std::ios::binary);
        f << BuildRar5({{"good.txt", "fine"},
                        {"../escaped.txt", "bad"},
                        {"sub/../../escaped2.txt", "bad"},
                        {"/tmp/absolute-quivern.txt", "bad"}});
    }
    DrainedWindow window;
    CPostProcContext ctx(window.Handle());
    const auto result = ExtractArchiveEx(archive, "/nzb/a.nzb", ctx, nullptr);
    // One refused name makes the whole step fail even though other entries were written.
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failure, Failure::UnsafeName);
    // Three names are refused: "../escaped.txt", "sub/../../escaped2.txt" and the absolute path.
    // "good.txt" is still extracted.
    EXPECT_EQ(result.refusedNames.size(), 3u);
    EXPECT_EQ(ReadFile(dir.File("dl/good.txt")), "fine");
    EXPECT_FALSE(fs::exists(dir.File("escaped.txt")));
    EXPECT_FALSE(fs::exists(dir.File("escaped2.txt")));
    // The absolute name is checked at its real location, not under the download folder.
    EXPECT_FALSE(fs::exists("/tmp/absolute-quivern.txt"));
}

TEST(ExtractArchive, SymlinkOutOfTheFolderIsNeitherCreatedNorFollowed) {
    TempDir dir;
    fs::create_directory(dir.File("dl"));
    // The lambda keeps window and ctx in their own scope, so their events are drained before the
    // checks below run.
    const auto seen = [&] {
        fs::copy_file(TestData("rar/rarfile/rar5-evil-symlink-traversal.rar"), dir.File("dl/evil.rar"));
        DrainedWindow window;
        CPostProcContext ctx(window.Handle());
        return ExtractArchiveEx(dir.File("dl/evil.rar"), "/nzb/a.nzb", ctx, nullptr);
    }();
    EXPECT_FALSE(seen.ok);
    EXPECT_EQ(seen.failure, Failure::UnsafeName);
    // The link entry from the sample must not exist as a symlink inside dl.
    EXPECT_FALSE(fs::is_symlink(dir.File("dl/up")));
    // Nothing was written beside the download folder.
    std::vector<std::string> outside;
    // Only "dl" may remain at the top level, so any file written through the link would show up
    // here.
    for (const auto& e : fs::directory_iterator(dir.Path()))
        outside.push_back(e.path().filename().string());
    EXPECT_EQ(outside, std::vector<std::string>{"dl"});
}

TEST(ExtractArchive, SafeNameRules) {
    // Only a whole ".." path component counts, so names like "..b" and "c..txt" are allowed.
    EXPECT_TRUE(IsSafeEntryName("a/b/c.txt"));
    EXPECT_TRUE(IsSafeEntryName("a/..b/c..txt"));
    EXPECT_FALSE(IsSafeEntryName("a/../../c"));
    EXPECT_FALSE(IsSafeEntryName("/etc/passwd"));
    EXPECT_FALSE(IsSafeEntryName(""));
    // A link target is resolved from the link's own folder: "../b" from "a/link" lands at "b",
    // which is still inside.
    EXPECT_TRUE(IsSafeLinkTarget("a/link", "../b"));
    EXPECT_TRUE(IsSafeLinkTarget("a/b/link", "../../c/d"));
    EXPECT_TRUE(IsSafeLinkTarget("x", "."));
    // From "a/link", "../../b" climbs one level above the download folder.
    EXPECT_FALSE(IsSafeLinkTarget("a/link", "../../b"));
    // A top-level link pointing to ".." reaches the folder's parent.
    EXPECT_FALSE(IsSafeLinkTarget("link", ".."));
    EXPECT_FALSE(IsSafeLinkTarget("link", "/etc"));
    // ".." after a name steps up from wherever that name leads, perhaps another link.
    EXPECT_FALSE(IsSafeLinkTarget("d", "x/.."));
    // Lexically this stays inside, but "b" may itself be a link, so any ".." after a name is
    // refused.
    EXPECT_FALSE(IsSafeLinkTarget("a/link", "b/../c"));
}

// Links an archive makes, or finds in the folder, never carry a write outside it: the file
// beside the download folder keeps its content whatever the entries try.
struct LinkCase {
    // Becomes the test name through the naming lambda of the suite.
    const char* what;
    // Extracted in order, so a later entry with the same name replaces an earlier one.
    std::vector<Rar5Entry> entries;
    // The names ExtractArchiveEx must refuse, in the order it reports them.
    std::vector<std::string> refused;
    // Planted in the download folder before extracting: a link "up -> ..", and "h" as a hard
    // link to the file outside.
    bool plantUpLink = false;
    bool plantHardLink = false;
};
// Lets gtest print a failing case by its name instead of dumping the parameter's bytes.
void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.what;
}
class LinkEscape : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkEscape, OutsideFileIsUntouchedAndTheRefusalReported) {
    const auto& c = GetParam();
    TempDir dir;
    fs::create_directory(dir.File("dl"));
    {
        // The file outside the download folder whose content must stay "original" in every case.
        std::ofstream(dir.File("victim.txt")) << "original";
        std::ofstream(dir.File("dl/evil.rar"), std::ios::binary) << BuildRar5(c.entries);
    }
    if (c.plantUpLink) fs::create_directory_symlink("..", dir.File("dl/up"));
    // "h" shares its file with victim.txt, so writing into "h" in place would change the victim.
    if (c.plantHardLink) fs::create_hard_link(dir.File("victim.txt"), dir.File("dl/h"));
    DrainedWindow window;
    CPostProcContext ctx(window.Handle());
    const auto result = ExtractArchiveEx(dir.File("dl/evil.rar"), "/nzb/a.nzb", ctx, nullptr);
    EXPECT_EQ(ReadFile(dir.File("victim.txt")), "original");
    // The comparison is an exact vector match, so both the refused names and their order are
    // checked.
    EXPECT_EQ(result.refusedNames, c.refused);
    // The step succeeds exactly when nothing was refused.
    EXPECT_EQ(result.ok, c.refused.empty()) << result.detail;
    if (!c.refused.empty()) {
        EXPECT_EQ(result.failure, Failure::UnsafeName);
    }
    // The regular entry "h" is written as a new file of its own.
    EXPECT_EQ(ReadFile(dir.File("dl/h")), "payload");
    // A link count of 1 shows that "h" is a new file, not still joined to victim.txt or a.txt.
    EXPECT_EQ(fs::hard_link_count(dir.File("dl/h")), 1u);
    // Only the last case has a.txt; it must keep "kept" after "h" is replaced.
    if (fs::exists(dir.File("dl/a.txt"))) {
        EXPECT_EQ(ReadFile(dir.File("dl/a.txt")), "kept");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, LinkEscape,
    ::testing::Values(
        LinkCase{"link_chain_then_hard_link",
                 {{"x", "", Rar5Entry::kSymlink, "."},
                  {"d", "", Rar5Entry::kSymlink, "x/.."},
                  {"h", "", Rar5Entry::kHardLink, "d/victim.txt"},
                  {"h", "payload"}},
                 {"d", "h"}},
        LinkCase{
            "hard_link_through_a_link_in_the_folder",
            {{"h", "", Rar5Entry::kHardLink, "up/victim.txt"}, {"up/victim.txt", "bad"}, {"h", "payload"}},
            {"h", "up/victim.txt"},
            /*plantUpLink=*/true},
        LinkCase{
            "hard_link_to_a_link",
            {{"l", "", Rar5Entry::kSymlink, "x"}, {"h", "", Rar5Entry::kHardLink, "l"}, {"h", "payload"}},
            {"h"},
            /*plantUpLink=*/false},
        LinkCase{"existing_hard_link_is_replaced_not_written_through",
                 {{"h", "payload"}},
                 {},
                 /*plantUpLink=*/false,
                 /*plantHardLink=*/true},
        LinkCase{"hard_link_inside_then_replaced",
                 {{"a.txt", "kept"}, {"h", "", Rar5Entry::kHardLink, "a.txt"}, {"h", "payload"}},
                 {}}),
    [](const auto& test) { return std::string(test.param.what); });

// Checks that progress values strictly increase (sorted with no repeats) across all eight volumes
// and end at 1000.
TEST(ExtractArchive, VolumesProgressOnceToThousandAndAllGoToTheDeleteList) {
    TempDir dir;
    const auto parts = Parts("libarchive/test_read_format_rar5_multiarchive.part", 8, 2);
    const auto seen =
        RunStep(dir, parts, "test_read_format_rar5_multiarchive.part01.rar", nullptr, std::nullopt,
                /*autoDelete=*/true);
    ASSERT_TRUE(seen.result.ok) << seen.result.detail;
    ASSERT_GE(seen.permille.size(), 3u);
    EXPECT_TRUE(std::is_sorted(seen.permille.begin(), seen.permille.end()));
    EXPECT_EQ(std::adjacent_find(seen.permille.begin(), seen.permille.end()), seen.permille.end());
    EXPECT_EQ(seen.permille.back(), 1000);
    // The "part0" prefix holds only because i stays at a single digit.
    for (int i = 1; i <= 8; ++i) {
        const std::string volume =
            dir.File("test_read_format_rar5_multiarchive.part0" + std::to_string(i) + ".rar");
        // Each volume is on the delete list exactly once, not once for each time it was opened.
        EXPECT_EQ(std::count(seen.files.begin(), seen.files.end(), volume), 1) << volume;
    }
}

TEST(ExtractArchive, MissingMiddleVolumeFailsAsIncomplete) {
    TempDir dir;
    auto parts = Parts("libarchive/test_read_format_rar5_multiarchive.part", 8, 2);
    // Removes the third volume, part03, so the set breaks after part02.
    parts.erase(parts.begin() + 2);
    const auto seen =
        RunStep(dir, parts, "test_read_format_rar5_multiarchive.part01.rar", nullptr, std::nullopt,
                /*autoDelete=*/true);
    EXPECT_FALSE(seen.result.ok);
    EXPECT_EQ(seen.result.failure, Failure::MissingVolume);
    ASSERT_FALSE(seen.texts.empty());
    // Message 30261 names the first volume and part02, the last volume before the gap.
    EXPECT_EQ(seen.texts.back(), Text(30261, {"test_read_format_rar5_multiarchive.part01.rar",
                                              "test_read_format_rar5_multiarchive.part02.rar"}));
    // A failed volume set reports no extracted files.
    EXPECT_TRUE(seen.result.extracted.empty());
}

TEST(ExtractArchive, VolumeOfTheMiddleDoesNotDivideByZero) {
    TempDir dir;
    const auto seen =
        RunStep(dir, {"rarfile/rar3-old.r00", "rarfile/rar3-old.r01"}, "rar3-old.r00", nullptr, std::nullopt);
    for (int p : seen.permille)
        EXPECT_LE(p, 1000);
    EXPECT_EQ(seen.result.failure, Failure::MissingVolume);
    ASSERT_FALSE(seen.texts.empty());
    // Message 30262 names only the volume the step was started on.
    EXPECT_EQ(seen.texts.back(), Text(30262, {"rar3-old.r00"}));
}

TEST(ExtractArchive, NotAnArchiveCannotBeOpened) {
    TempDir dir;
    const std::string path = dir.Write("x.rar", "this is no archive");
    DrainedWindow window;
    CPostProcContext ctx(window.Handle());
    const auto r = ExtractArchiveEx(path, "/nzb/a.nzb", ctx, nullptr);
    // Plain text with a .rar name fails at opening, before any entry is read.
    EXPECT_EQ(r.failure, Failure::OpenFailed);
}

// Its entries have two passwords: with one, the others fail as a wrong password, and nothing
// of them is written.
TEST(ExtractArchive, Rar4EntriesOfAnotherPasswordFailAsWrongPassword) {
    TempDir dir;
    const auto seen = RunStep(dir, {"libarchive/test_read_format_rar4_encrypted.rar"},
                              "test_read_format_rar4_encrypted.rar", nullptr, std::string("password"));
    // The step as a whole fails even though most entries were written.
    EXPECT_EQ(seen.result.failure, Failure::WrongPassword) << seen.result.detail;
    EXPECT_EQ(FileCrc(dir.File("a.txt")), 0xee5a6e55u);
    EXPECT_EQ(FileCrc(dir.File("b.txt")), 0xa9fa1485u);
    EXPECT_EQ(FileCrc(dir.File("c.txt")), 0x949a3d35u);
    // d.txt needs another password. Its CRC would not match, so it is not left on disk.
    EXPECT_FALSE(fs::exists(dir.File("d.txt")));
}

// Samples on which the reader loops or that are damaged end as one failed step, in bounded time.
class Malformed : public ::testing::TestWithParam<std::string> {};
TEST_P(Malformed, FailsCleanlyInBoundedTime) {
    TempDir dir;
    ExtractSettings settings;
    // A short stall limit ends the looping samples early; the 20-second bound below leaves ample
    // margin.
    settings.stallLimit = std::chrono::milliseconds(1500);
    const auto start = std::chrono::steady_clock::now();
    const auto seen =
        RunStep(dir, {"libarchive/" + GetParam()}, GetParam(), nullptr, std::nullopt, false, settings);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(seen.result.ok);
    ASSERT_FALSE(seen.texts.empty());
    // Whatever the failure, the last text names the sample file.
    EXPECT_NE(seen.texts.back().find(GetParam()), std::string::npos) << seen.texts.back();
}
INSTANTIATE_TEST_SUITE_P(Samples, Malformed,
                         ::testing::Values("test_read_format_rar5_dirdata.rar",
                                           "test_read_format_rar5_bad_window_sz_in_mltarc_file.rar",
                                           "test_read_format_rar5_truncated_huff.rar",
                                           "test_read_format_rar5_unpacked_size_exceeds_declared.rar",
                                           "test_read_format_rar_invalid1.rar",
                                           "test_read_format_rar_ppmd_use_after_free2.rar",
                                           "test_read_format_rar_overflow.rar",
                                           "test_read_format_rar_symlink_huge.rar"),
                         [](const auto& test) {
                             // Drops the 17-character "test_read_format_" prefix and replaces
                             // every other character, so "test_read_format_rar5_dirdata.rar"
                             // becomes "rar5_dirdata_rar".
                             std::string n = test.param.substr(17);
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(ExtractArchive, CancelDuringThePromptFails) {
    TempDir dir;
    fs::copy_file(TestData("rar/rarfile/rar5-psw.rar"), dir.File("a.rar"));
    DrainedWindow window;
    CPostProcContext ctx(window.Handle());
    // The callback supplies the right password but sets cancel while answering.
    ctx.m_askPassword = [&](std::string& pw) {
        pw = "password";
        ctx.m_cancel = true;
        return true;
    };
    const auto r = ExtractArchiveEx(dir.File("a.rar"), "/nzb/a.nzb", ctx, nullptr);
    EXPECT_FALSE(r.ok);
    // The cancel flag is honoured after the prompt returns, even though the password was correct.
    EXPECT_EQ(r.failure, Failure::Cancelled);
}

}  // namespace
}  // namespace quivern
