#include "platform/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/resources.h"

namespace quivern {
namespace {

// The language set in use for the duration of a test: the built-in German one or the English
// language library beside the test programs.
class LanguageInUse {
public:
    explicit LanguageInUse(bool english) {
        if (english)
            SetResourceSource(CResourceLibrary::Open(std::string(QUIVERN_BIN_DIR) + "/quivern_enu.so"));
    }
    ~LanguageInUse() { SetResourceSource(nullptr); }
};

TEST(SizeText, DividesUntilTheQuotientFitsAndShowsThreeDigitsOfTheRemainderInTheLanguagesNotation) {
    const struct {
        std::uint64_t bytes;
        const char* german;
        const char* english;
    } cases[] = {
        {0, "0,000 KB", "0.000 KB"},
        {500, "0,488 KB", "0.488 KB"},
        {1024, "1,000 KB", "1.000 KB"},
        {1048576, "1024,000 KB", "1024.000 KB"},
        {1049600, "1,000 MB", "1.000 MB"},
        {72131584, "68,790 MB", "68.790 MB"},
        {123456789, "117,737 MB", "117.737 MB"},
        {3221225472ull, "3,000 GB", "3.000 GB"},
        {5ull << 40, "5,000 TB", "5.000 TB"},
        {UINT64_MAX, "15,999 EB", "15.999 EB"},
    };
    for (const bool english : {false, true}) {
        LanguageInUse language(english);
        ASSERT_EQ(DecimalSeparator(), english ? "." : ",");
        for (const auto& c : cases)
            EXPECT_EQ(SizeText(c.bytes), english ? c.english : c.german) << c.bytes;
    }
}

TEST(PerMilleText, OneDecimalInTheLanguagesNotation) {
    const struct {
        std::int64_t perMille;
        const char* german;
        const char* english;
    } cases[] = {
        {0, "0,0%", "0.0%"},        {453, "45,3%", "45.3%"}, {999, "99,9%", "99.9%"},
        {1000, "100,0%", "100.0%"}, {-5, "0,0%", "0.0%"},
    };
    for (const bool english : {false, true}) {
        LanguageInUse language(english);
        for (const auto& c : cases)
            EXPECT_EQ(PerMilleText(c.perMille), english ? c.english : c.german) << c.perMille;
    }
}

// A pack holding a single string, as a language library would carry it.
std::shared_ptr<const CResourceLibrary> OneStringLibrary(std::uint32_t id, std::string_view text) {
    std::string pack;
    auto u16 = [&pack](std::uint16_t v) {
        pack.append({static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)});
    };
    auto u32 = [&u16](std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v & 0xFFFF));
        u16(static_cast<std::uint16_t>(v >> 16));
    };
    const std::uint32_t data = kResourcePackHeaderSize + kResourcePackEntrySize;
    pack.append(kResourcePackMagic, 4);
    u16(kResourcePackVersion);
    u16(kLangEnglish);
    u32(1);
    u32(data + static_cast<std::uint32_t>(text.size()));
    u32(data);
    u16(static_cast<std::uint16_t>(ResourceType::String));
    u16(kLangEnglish);
    u32(id);
    u32(data);
    u32(static_cast<std::uint32_t>(text.size()));
    pack += text;
    auto parsed = CResourcePack::FromBytes(pack);
    return parsed ? std::make_shared<const CResourceLibrary>("one-string", parsed) : nullptr;
}

// A language library is data from outside: a separator that would make a number unreadable
// or a format out of a size text is not used.
TEST(DecimalSeparator, AnUnusableSeparatorOfALanguageSetFallsBackToTheComma) {
    EXPECT_EQ(SizeText(500, "\xd9\xab"),
              "0\xd9\xab"
              "488 KB");  // a two-byte separator is one character
    for (const char* bad : {"", "7", "%s", "\n", "..", "ab"}) {
        auto library = OneStringLibrary(kDecimalSeparatorId, bad);
        ASSERT_TRUE(library) << bad;
        SetResourceSource(library);
        EXPECT_EQ(DecimalSeparator(), ",") << bad;
        EXPECT_EQ(PerMilleText(453), "45,3%") << bad;
    }
    SetResourceSource(nullptr);
}

TEST(FormatText, FillsTheConversionsOfTheResourceTexts) {
    EXPECT_EQ(FormatText("%s - %d articles - \"%s\"", {"1,000 MB", 12, "/a b.nzb"}),
              "1,000 MB - 12 articles - \"/a b.nzb\"");
    EXPECT_EQ(FormatText("%s:%hu / SSL: %s", {"news", 70000u, "yes"}), "news:4464 / SSL: yes");
    EXPECT_EQ(FormatText("%I64u,%03I64u %s", {1ull << 40, 7u, "KB"}), "1099511627776,007 KB");
    EXPECT_EQ(FormatText("%d,%d%%", {45, 3}), "45,3%");
    EXPECT_EQ(FormatText("%-4d|%5s|%05d|%x|%#X", {7, "ab", -42, 255u, 255u}), "7   |   ab|-0042|ff|0XFF");
    EXPECT_EQ(FormatText("%hu.%hu.%hu.%hu", {0, 0, 1, 130}), "0.0.1.130");
    EXPECT_EQ(FormatText("%.3s", {"abcdef"}), "abc");
    EXPECT_EQ(FormatText("%u", {-1}), "4294967295");
}

TEST(FormatText, HostileFormatsShowWrongTextButNeverReadPastTheArguments) {
    // Each would crash or leak memory contents if handed to the C library with these arguments.
    const struct {
        const char* format;
        const char* expected;
    } cases[] = {
        {"%s %s %s", "x %s %s"},         // more conversions than arguments
        {"%d", "%d"},                    // a number asked for, a text given below
        {"%n%p%f", "%n%p%f"},            // conversions that are never used
        {"%999999999s", "%999999999s"},  // absurd width
        {"%*d", "%*d"},                  // width from the arguments
        {"%.100000s", "%.100000s"},      // absurd precision
        {"trailing %", "trailing %"},    // cut off
        {"%I64", "%I64"},                // prefix without conversion
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatText(c.format, {"x"}), c.expected) << c.format;
    EXPECT_EQ(FormatText("%s", {5}), "%s");
    EXPECT_EQ(FormatText("plain", {}), "plain");
}

TEST(DisplayName, EscapesBidiOverridesAndControlsButKeepsOtherText) {
    EXPECT_EQ(DisplayName("caf\xC3\xA9.txt"), "caf\xC3\xA9.txt");
    // "invoice<RLO>fdp.exe" would show as "invoiceexe.pdf".
    EXPECT_EQ(DisplayName("invoice\xE2\x80\xAE"
                          "fdp.exe"),
              "invoice<U+202E>fdp.exe");
    EXPECT_EQ(DisplayName("a\tb\x7F"), "a<U+0009>b<U+007F>");
    EXPECT_EQ(DisplayName("\xE2\x81\xA6x\xE2\x81\xA9"), "<U+2066>x<U+2069>");
    EXPECT_EQ(DisplayName("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace quivern
