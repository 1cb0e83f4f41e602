#pragma once
// Formatting of the printf-style texts of the resource sets.
//
// A language file is data from outside the program: its format strings are never handed to the
// C library. FormatText walks the format itself and checks every conversion against the argument
// it would consume, so a damaged or hostile text (a "%s" where a number is given, "%n", a
// conversion too many, a width of a billion) shows a wrong text at worst, never crashes.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace quivern {

class FormatArg {
public:
    FormatArg(std::string_view text) : m_value(text) {}  // NOLINT: implicit by design
    FormatArg(const std::string& text) : m_value(std::string_view(text)) {}
    FormatArg(const char* text) : m_value(std::string_view(text ? text : "")) {}
    FormatArg(int v) : m_value(static_cast<std::int64_t>(v)) {}
    FormatArg(long v) : m_value(static_cast<std::int64_t>(v)) {}
    FormatArg(long long v) : m_value(static_cast<std::int64_t>(v)) {}
    FormatArg(unsigned v) : m_value(static_cast<std::uint64_t>(v)) {}
    FormatArg(unsigned long v) : m_value(static_cast<std::uint64_t>(v)) {}
    FormatArg(unsigned long long v) : m_value(static_cast<std::uint64_t>(v)) {}
    FormatArg(unsigned short v) : m_value(static_cast<std::uint64_t>(v)) {}

    bool IsText() const { return std::holds_alternative<std::string_view>(m_value); }
    std::string_view Text() const { return std::get<std::string_view>(m_value); }
    // Numbers as signed or unsigned 64-bit values (two's complement between them).
    std::int64_t Signed() const;
    std::uint64_t Unsigned() const;

private:
    std::variant<std::string_view, std::int64_t, std::uint64_t> m_value;
};

// Formats `format` with the conversions %s %hs %ls (texts), %d %i %u %x %X %c with the length
// prefixes h, hh, l, ll, I64 and I32 (numbers), flags "-+ 0#", a width and a precision (given
// in the text, at most 64; "*" is refused), and "%%". A conversion whose argument is missing or
// of the other kind, or that is unknown, is copied to the result as it stands; arguments left
// over are ignored.
std::string FormatText(std::string_view format, std::initializer_list<FormatArg> args);

// The decimal separator of the language in use (string kDecimalSeparatorId of the current
// resource set): "," in German, "." in English. A set without a usable one (missing, empty, a
// digit, "%" or a control character, longer than one character) gives ",".
inline constexpr std::uint32_t kDecimalSeparatorId = 30380;
std::string DecimalSeparator();

// The size text of the lists: n divided by 1024 at least once and again while the quotient is
// above 1024; "q<sep>fff UNIT" with the language's decimal separator, the three-digit fraction of
// the last remainder and the unit of the number of divisions (KB, MB, GB, TB, PB).
// 500 -> "0,488 KB" in German, "0.488 KB" in English; 1049600 -> "1,000 MB" / "1.000 MB".
std::string SizeText(std::uint64_t bytes);
std::string SizeText(std::uint64_t bytes, std::string_view separator);

// A share in per-mille as a percentage with one decimal and the language's separator:
// 453 -> "45,3%" in German, "45.3%" in English. Negative values count as 0.
std::string PerMilleText(std::int64_t perMille);
std::string PerMilleText(std::int64_t perMille, std::string_view separator);

// A name for display: control characters and the characters that reorder text (see
// EscapeBidiControls) are shown as "<U+XXXX>", so a name cannot reorder the text around it or
// hide its real extension.
std::string DisplayName(std::string_view utf8);

}  // namespace quivern
