/*
 * Tests SFV checking from list bytes to posted results. DecodeSfvText turns a list's bytes into
 * UTF-8, whether they are UTF-16 with a byte-order mark in either order, UTF-8 with or without its
 * mark, or single-byte text. ParseSfv then splits the text into entries, each with a path under
 * the given folder, a CRC and a confined flag. ProcessSfvJob checks every entry and posts one
 * TSfvResult per entry to a receiver, carrying a code, the percent of entries done and the path,
 * which DrainSfv reads back through TakeSfvResult. A list that yields nothing posts a single
 * unusable result with an empty path, and a destroyed window receives nothing.
 */
#include <gtest/gtest.h>

#include <memory>

#include "postproc/sfv.h"
#include "pp_test_util.h"

namespace quivern {
namespace {

using test::TempDir;

// Every result posted so far; the "unusable list" message has an empty path.
std::vector<TSfvResult> DrainSfv(CTestReceiver& window) {
    // Every queued message must be an SFV result; one that is not fails the test without stopping
    // the drain.
    std::vector<TSfvResult> out;
    while (auto m = window.TryTake()) {
        auto r = TakeSfvResult(*m);
        EXPECT_TRUE(r.has_value());
        if (r) out.push_back(std::move(*r));
    }
    return out;
}

std::string Utf16(const std::u16string& text, bool bigEndian) {
    std::string out = bigEndian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
    for (char16_t c : text) {
        const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

TEST(SfvTest, EveryEncodingGivesTheSameEntries) {
    const std::u16string text16 =
        u"; comment line\r\nd\u00e4t\u00e4.bin 0000ABCD\r\n\"two words.txt\" 12345678\r\n";
    const std::string utf8 =
        "; comment line\r\nd\xC3\xA4t\xC3\xA4.bin 0000ABCD\r\n\"two words.txt\" 12345678\r\n";
    const std::string cp1252 = "; comment line\r\nd\xE4t\xE4.bin 0000ABCD\r\n\"two words.txt\" 12345678\r\n";
    // The same list comes as UTF-16 little- and big-endian, UTF-8 with and without its mark, and
    // single-byte text where E4 is ä; all must decode to the same entries.
    const std::string inputs[] = {Utf16(text16, false), Utf16(text16, true), "\xEF\xBB\xBF" + utf8, utf8,
                                  cp1252};
    for (const std::string& bytes : inputs) {
        std::string decoded;
        ASSERT_TRUE(DecodeSfvText(bytes, decoded));
        const auto entries = ParseSfv(decoded, "/f");
        // The comment line is no entry.
        ASSERT_EQ(entries.size(), 2u);
        // Paths come out in UTF-8, whatever the input's encoding.
        EXPECT_EQ(entries[0].m_path, "/f/d\xC3\xA4t\xC3\xA4.bin");
        // CRC text is hex, so "0000ABCD" reads as 0xABCD.
        EXPECT_EQ(entries[0].m_crc, 0xABCDu);
        EXPECT_EQ(entries[1].m_path, "/f/two words.txt");
        EXPECT_EQ(entries[1].m_crc, 0x12345678u);
    }
    std::string decoded;
    // After the little-endian mark, bytes 00 DC form the unit 0xDC00, a low surrogate with no high
    // one before it, so decoding fails.
    EXPECT_FALSE(DecodeSfvText(std::string("\xFF\xFE\x00\xDC", 4), decoded));  // lone low surrogate
}

TEST(SfvTest, ParsingRules) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::uint32_t>> entries;
    };
    const Case cases[] = {
        // A single word ends the parsing; later lines are not read.
        {"a.bin 1\nstop\nb.bin 2\n", {{"/f/a.bin", 1}}},
        // A one-character line or name ends it too.
        {"a.bin 1\nx\nb.bin 2\n", {{"/f/a.bin", 1}}},
        {"a.bin 1\nx 5\nb.bin 2\n", {{"/f/a.bin", 1}}},
        // Blank lines and CR CR LF vanish; trailing blanks are dropped; "0x" is allowed.
        {"\n\n  a.bin\t0xFF  \r\r\nb.bin 2", {{"/f/a.bin", 0xFF}, {"/f/b.bin", 2}}},
        // Reading stops at the first non-hex digit; too large values saturate.
        {"a.bin 12zz\nb.bin 123456789AB\n", {{"/f/a.bin", 0x12}, {"/f/b.bin", 0xFFFFFFFFu}}},
        {"sub\\dir\\c.bin 3\n", {{"/f/sub/dir/c.bin", 3}}},
        // Comment lines, even a lone ";" or a single word after it, neither count nor end the list.
        {";\n; made by a lister\n  ;x\na.bin 1\n;\r\nb.bin 2\n", {{"/f/a.bin", 1}, {"/f/b.bin", 2}}},
    };
    for (const Case& c : cases) {
        const auto entries = ParseSfv(c.text, "/f");
        ASSERT_EQ(entries.size(), c.entries.size()) << c.text;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].m_path, c.entries[i].first) << c.text;
            EXPECT_EQ(entries[i].m_crc, c.entries[i].second) << c.text;
            // Plain names, back-slashed folders included, stay inside /f.
            EXPECT_TRUE(entries[i].m_confined);
        }
    }
}

TEST(SfvTest, NamesCannotLeaveTheFolder) {
    TempDir dir;
    dir.Write("list/inside.bin", "x");
    dir.Write("secret.bin", "secret");
    // The first four entries climb out: to the list folder's parent, to an absolute path, to a
    // drive path once back-slashes become slashes, and two levels up from a. "ok..name" holds ..
    // only inside a name.
    const auto entries = ParseSfv("../secret.bin 1\n/etc/passwd 2\nC:\\boot.ini 3\na/../../x 4\nok..name 5\n",
                                  dir.File("list"));
    ASSERT_EQ(entries.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(entries[i].m_confined) << entries[i].m_path;
        // Entries outside the folder count as missing, even ../secret.bin, which exists beside the
        // list folder.
        EXPECT_EQ(CheckSfvEntry(entries[i]), SfvMissing);
    }
    EXPECT_TRUE(entries[4].m_confined);
}

TEST(SfvTest, PercentOfEachResult) {
    // The percent is rounded down: 199 of 200 is 99.5 and gives 99, and 1 of 3 gives 33.
    EXPECT_EQ(SfvPercent(1, 4), 25u);
    EXPECT_EQ(SfvPercent(4, 4), 100u);
    EXPECT_EQ(SfvPercent(199, 200), 99u);
    EXPECT_EQ(SfvPercent(1, 1), 100u);
    EXPECT_EQ(SfvPercent(1, 3), 33u);
}

TEST(SfvTest, ChecksTheSharedBrokenList) {
    CTestReceiver window;
    const std::string folder = test::TestData("sfv/derived-broken");
    ProcessSfvJob(CSFVJob(folder + "/broken.sfv", folder, window.Handle()));
    const auto results = DrainSfv(window);
    // Its comment line is skipped.
    ASSERT_EQ(results.size(), 5u);
    // There are five entries, so each result adds 20 to the percent; the second file's CRC does
    // not match and the last file is absent.
    const std::uint32_t codes[] = {SfvOk, SfvBadCrc, SfvOk, SfvOk, SfvMissing};
    const std::uint32_t percents[] = {20, 40, 60, 80, 100};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(results[i].code, codes[i]) << i;
        EXPECT_EQ(results[i].percent, percents[i]) << i;
    }
    // A result's path is the folder joined with the listed name.
    EXPECT_EQ(results[1].path, folder + "/data2");
}

TEST(SfvTest, SharedListVariantsAllMatch) {
    // LF with a ";" header, CRLF, CR CR LF, quoted names with a sub-folder, and names in the
    // wrong letter case as lists from case-insensitive systems have them.
    const char* lists[] = {"test.sfv",         "testcrlf.sfv",   "testcrcrlf.sfv",
                           "testnoheader.sfv", "testquoted.sfv", "testquotedcase.sfv"};
    const std::string folder = test::TestData("sfv/cfv");
    for (const char* list : lists) {
        const std::string text = test::ReadFile(folder + "/" + list);
        // Expected entries are the lines that do not start with ";" and have at least two bytes
        // before their LF, so blank lines, a lone CR and single characters are not counted.
        std::size_t listed = 0;
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            if (text[pos] != ';' && end > pos + 1) ++listed;
            pos = end + 1;
        }
        CTestReceiver window;
        ProcessSfvJob(CSFVJob(folder + "/" + list, folder, window.Handle()));
        const auto results = DrainSfv(window);
        ASSERT_EQ(results.size(), listed) << list;
        for (const auto& r : results) {
            // foo.bar is empty: its CRC reads as FFFFFFFF, so it is reported unreadable.
            const bool empty = r.path.find("foo.bar") != std::string::npos;
            EXPECT_EQ(r.code, empty ? SfvUnreadable : SfvOk) << list << " " << r.path;
        }
        // Each list's last result is at 100 percent.
        EXPECT_EQ(results.back().percent, 100u) << list;
    }
}

TEST(SfvTest, EmptyFileAndUnusableLists) {
    TempDir dir;
    dir.Write("empty.bin", "");
    // The same empty file is listed twice: FFFFFFFF counts as a match, and 00000000 is reported
    // unreadable.
    dir.Write("a.sfv", "empty.bin FFFFFFFF\nempty.bin 00000000\n");
    CTestReceiver window;
    ProcessSfvJob(CSFVJob(dir.File("a.sfv"), dir.Path(), window.Handle()));
    auto results = DrainSfv(window);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].code, SfvOk);
    EXPECT_EQ(results[1].code, SfvUnreadable);

    dir.Write("blank.sfv", "");
    dir.Write("words.sfv", "justoneword\n");
    // A blank list, a list whose only line is one word, and a list that does not exist each post
    // exactly one result, with code 3, marked unusable, with an empty path.
    for (const char* list : {"blank.sfv", "words.sfv", "absent.sfv"}) {
        ProcessSfvJob(CSFVJob(dir.File(list), dir.Path(), window.Handle()));
        results = DrainSfv(window);
        ASSERT_EQ(results.size(), 1u) << list;
        EXPECT_EQ(results[0].code, 3u);
        EXPECT_TRUE(results[0].unusable);
        EXPECT_TRUE(results[0].path.empty());
    }
}

TEST(SfvTest, ClosedWindowEndsTheCheck) {
    TempDir dir;
    dir.Write("a.bin", "a");
    dir.Write("a.sfv", "a.bin 1\na.bin 2\n");
    CTestReceiver window;
    const CSFVJob job(dir.File("a.sfv"), dir.Path(), window.Handle());
    // The window is destroyed before the job runs.
    window.Destroy();
    // PostResult reports false once the window is gone.
    EXPECT_FALSE(PostResult(job, SfvOk, dir.File("a.bin"), 1, 2));
    ProcessSfvJob(job);
    // ProcessSfvJob queues nothing for a destroyed window.
    EXPECT_EQ(window.Pending(), 0u);
}

}  // namespace
}  // namespace quivern
