/*
 * Turns printf-style format strings and typed arguments into text without handing the format to
 * the C library. It also renders byte sizes, per-mille shares and display names. FormatText scans
 * the format itself and parses flags, width, precision and a length prefix into a Spec. It then
 * checks the conversion letter against the next FormatArg and builds the body with Digits or from
 * the argument text, and Pad fits it to the width. Truncate and TruncateSigned narrow 64-bit
 * values to the prefix's bit count first. SizeText and PerMilleText take their separator from
 * DecimalSeparator unless one is passed in.
 */
#include "platform/format.h"

#include <cstdio>
#include <optional>

#include "platform/resources.h"
#include "platform/text.h"

namespace quivern {

// A value stored unsigned is reinterpreted as two's complement, so 2^64-1 reads as -1. std::get
// throws if the argument holds text, which is why FormatText checks IsText before consuming an
// argument.
std::int64_t FormatArg::Signed() const {
    if (const auto* s = std::get_if<std::int64_t>(&m_value)) return *s;
    return static_cast<std::int64_t>(std::get<std::uint64_t>(m_value));
}

// The reverse cast: a stored -1 reads as 2^64-1, which Truncate then cuts to the conversion's size
// (0xFFFFFFFF at 32 bits).
std::uint64_t FormatArg::Unsigned() const {
    if (const auto* u = std::get_if<std::uint64_t>(&m_value)) return *u;
    return static_cast<std::uint64_t>(std::get<std::int64_t>(m_value));
}

namespace {

// Largest width or precision a format may give. A larger one marks the conversion bad, so it is
// copied as written instead of padding to a huge size.
constexpr int kMaxWidth = 64;

// One parsed conversion. width 0 means none. precision -1 means none, which differs from an
// explicit 0. bits stays 32 unless a length prefix changes it.
struct Spec {
    bool left = false, plus = false, space = false, zero = false, alt = false;
    int width = 0;
    int precision = -1;
    int bits = 32;  // of the integer conversions: 8, 16, 32 or 64
};

// Measures body with Utf16Length rather than in bytes. Left alignment pads with spaces after the
// body. A numeric field with the 0 flag and no precision puts zeros between the sign or 0x prefix
// and the digits. Everything else gets spaces before. Example: "-42" at width 6 with the 0 flag
// gives "-00042".
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
    const int len = static_cast<int>(Utf16Length(body));
    const int fill = spec.width > len ? spec.width - len : 0;
    if (spec.left) {
        out += body;
        out.append(static_cast<std::size_t>(fill), ' ');
        return;
    }
    // A precision overrides the 0 flag: "%08.3d" of 5 gives "005" padded with five spaces.
    if (numeric && spec.zero && spec.precision < 0) {
        // Zeros go after the sign.
        std::size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        // Only '#' produces a "0x" prefix, so the zeros go after it: "%#06x" of 255 gives
        // "0x00ff".
        if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) signLen = 2;
        out += body.substr(0, signLen);
        out.append(static_cast<std::size_t>(fill), '0');
        out += body.substr(signLen);
        return;
    }
    out.append(static_cast<std::size_t>(fill), ' ');
    out += body;
}

// Width 64 returns v unchanged, because shifting a 64-bit value by 64 is undefined. Example: 300
// at 8 bits gives 44.
std::uint64_t Truncate(std::uint64_t v, int bits) {
    return bits >= 64 ? v : (v & ((std::uint64_t{1} << bits) - 1));
}

// Narrows, then sign-extends from bit bits-1. Example: 200 at 8 bits is 0xC8 with the sign bit
// set, so the upper bits are filled and the result is -56.
std::int64_t TruncateSigned(std::int64_t v, int bits) {
    if (bits >= 64) return v;
    const std::uint64_t u = Truncate(static_cast<std::uint64_t>(v), bits);
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    return (u & sign) ? static_cast<std::int64_t>(u | ~((sign << 1) - 1)) : static_cast<std::int64_t>(u);
}

// Prepends remainders so the digits come out most significant first. The do-while yields "0" for
// zero. Precision 0 with a zero value gives an empty string. A larger precision left-pads with
// zeros, so 7 at precision 3 is "007". The callers pass base 10 or 16.
std::string Digits(std::uint64_t v, unsigned base, bool upper, int precision) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string d;
    do {
        d.insert(d.begin(), set[v % base]);
        v /= base;
    } while (v != 0);
    if (precision == 0 && d == "0") d.clear();
    if (precision > 0 && static_cast<int>(d.size()) < precision)
        d.insert(0, static_cast<std::size_t>(precision) - d.size(), '0');
    return d;
}

}  // namespace

// Copies literal bytes and keeps each '%' sequence in raw while it is parsed. An argument is
// consumed only when the spec is well formed, the letter is s or an integer conversion, an
// argument remains and its kind matches. Otherwise raw is copied and the argument waits for the
// next conversion. Example: "%s=%d" with {5} gives "%s=5".
std::string FormatText(std::string_view format, std::initializer_list<FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 32);
    auto next = args.begin();
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        // Start of the sequence, kept so a rejected conversion can be copied verbatim.
        const std::size_t start = i++;
        // "%%" emits one percent sign and consumes no argument.
        if (i < format.size() && format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        Spec spec;
        bool bad = false;
        for (; i < format.size(); ++i) {
            const char f = format[i];
            if (f == '-')
                spec.left = true;
            else if (f == '+')
                spec.plus = true;
            else if (f == ' ')
                spec.space = true;
            else if (f == '0')
                spec.zero = true;
            else if (f == '#')
                spec.alt = true;
            else
                break;
        }
        // Any value above kMaxWidth marks the spec bad. The value is capped at 100000 so further
        // digits cannot overflow int.
        auto number = [&](int& into) {
            into = 0;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                into = into * 10 + (format[i] - '0');
                if (into > kMaxWidth) bad = true;
                if (into > 100000) into = 100000;
                ++i;
            }
        };
        // '*' would take the width from an argument. It is refused, and since no digits follow it,
        // '*' becomes the conversion letter and the sequence is copied as written.
        if (i < format.size() && format[i] == '*') bad = true;
        number(spec.width);
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (i < format.size() && format[i] == '*') bad = true;
            number(spec.precision);
        }
        bool wide = false;
        // The three-letter and doubled prefixes are tried before the single letters; otherwise
        // "ll" would leave an 'l' as the conversion letter. I32 keeps the default 32 bits, while
        // 'l' and 'z' both mean 64.
        if (format.substr(i, 3) == "I64") {
            spec.bits = 64;
            i += 3;
        } else if (format.substr(i, 3) == "I32") {
            i += 3;
        } else if (format.substr(i, 2) == "hh") {
            spec.bits = 8;
            i += 2;
        } else if (format.substr(i, 2) == "ll") {
            spec.bits = 64;
            i += 2;
        } else if (i < format.size() && format[i] == 'h') {
            spec.bits = 16;
            ++i;
        } else if (i < format.size() && (format[i] == 'l' || format[i] == 'z')) {
            spec.bits = 64;
            wide = true;
            ++i;
        }
        // A format that ends inside a sequence gives conv '\0', which fails the checks below, so
        // the partial sequence is copied.
        const char conv = i < format.size() ? format[i] : '\0';
        if (conv != '\0') ++i;
        const std::string_view raw = format.substr(start, i - start);
        const bool text = conv == 's';
        const bool integer =
            conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x' || conv == 'X' || conv == 'c';
        if (bad || (!text && !integer) || next == args.end() || next->IsText() != text) {
            // Unknown, malformed or not matching its argument: shown as written.
            out += raw;
            continue;
        }
        (void)wide;
        const FormatArg& arg = *next++;
        if (text) {
            std::string_view body = arg.Text();
            // The precision limits the text through TruncateUtf16 before padding.
            if (spec.precision >= 0) body = TruncateUtf16(body, static_cast<std::size_t>(spec.precision));
            Pad(out, body, spec, false);
            continue;
        }
        std::string body;
        if (conv == 'c') {
            // Takes the low 16 bits as a code point and appends it as UTF-8. The result is padded
            // like text, so the 0 flag has no effect.
            AppendUtf8(static_cast<char32_t>(Truncate(arg.Unsigned(), 16)), body);
            Pad(out, body, spec, false);
            continue;
        }
        if (conv == 'd' || conv == 'i') {
            // The value is narrowed to the prefix's size first: %hd of 40000 gives -25536.
            const std::int64_t v = TruncateSigned(arg.Signed(), spec.bits);
            // The magnitude is computed in unsigned arithmetic, so INT64_MIN, whose negation
            // overflows int64_t, still prints.
            const std::uint64_t mag =
                v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            if (v < 0)
                body = "-";
            else if (spec.plus)
                body = "+";
            else if (spec.space)
                body = " ";
            body += Digits(mag, 10, false, spec.precision);
        } else {
            const std::uint64_t v = Truncate(arg.Unsigned(), spec.bits);
            const bool hex = conv == 'x' || conv == 'X';
            // As in printf, the prefix is added only for non-zero values, and '#' does nothing for
            // %u.
            if (hex && spec.alt && v != 0) body = conv == 'x' ? "0x" : "0X";
            body += Digits(v, hex ? 16 : 10, conv == 'X', spec.precision);
        }
        Pad(out, body, spec, true);
    }
    return out;
}

// Falls back to "," when the resource string is missing or empty, or is not one UTF-16 unit long.
// It also falls back when the string starts with a control byte, '%' or a digit: a '%' would start
// a conversion if the separator reached a format, and a digit would read as part of the number.
std::string DecimalSeparator() {
    const std::optional<std::string> text = FindString(kDecimalSeparatorId);
    if (!text || text->empty() || Utf16Length(*text) != 1) return ",";
    const auto c = static_cast<unsigned char>((*text)[0]);
    if (c < 0x20 || c == 0x7F || c == '%' || (c >= '0' && c <= '9')) return ",";
    return *text;
}

std::string SizeText(std::uint64_t bytes) {
    return SizeText(bytes, DecimalSeparator());
}

// Divides at least once and keeps dividing while the quotient exceeds 1024, at most six times. The
// unit is therefore kUnits[divisions-1]. Example: 1049600 divided by 1024 is 1025 remainder 0.
// Since 1025 > 1024 it divides again, giving 1 remainder 1. The fraction is 1*1000/1024 = 0, so
// the result is "1<sep>000 MB".
std::string SizeText(std::uint64_t bytes, std::string_view separator) {
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    std::uint64_t n = bytes;
    std::uint64_t q = 0, r = 0;
    std::size_t divisions = 0;
    do {
        q = n / 1024;
        r = n % 1024;
        ++divisions;
        n = q;
    } while (q > 1024 && divisions < 6);
    char fraction[8];
    // r is below 1024, so the thousandths are at most 999 and always three digits.
    std::snprintf(fraction, sizeof fraction, "%03llu", static_cast<unsigned long long>(r * 1000 / 1024));
    std::string out = std::to_string(q);
    out += separator;
    out += fraction;
    out += ' ';
    out += kUnits[divisions - 1];
    return out;
}

std::string PerMilleText(std::int64_t perMille) {
    return PerMilleText(perMille, DecimalSeparator());
}

// The integer part is value/10 and the single decimal is its last digit, so 1005 gives
// "100<sep>5%".
std::string PerMilleText(std::int64_t perMille, std::string_view separator) {
    const std::uint64_t value = perMille > 0 ? static_cast<std::uint64_t>(perMille) : 0;
    std::string out = std::to_string(value / 10);
    out += separator;
    out += static_cast<char>('0' + value % 10);
    out += '%';
    return out;
}

// Decodes to UTF-16 and rejoins surrogate pairs into code points. C0 controls, DEL and C1 controls
// are written as "<U+XXXX>" and everything else is re-encoded as UTF-8. The whole result then
// passes through EscapeBidiControls.
std::string DisplayName(std::string_view utf8) {
    // Control characters first, then the characters that reorder text, in one notation.
    std::string out;
    out.reserve(utf8.size());
    const std::u16string units = Utf8ToUtf16(utf8);
    for (std::size_t k = 0; k < units.size(); ++k) {
        char32_t cp = units[k];
        if (cp >= 0xD800 && cp <= 0xDBFF && k + 1 < units.size()) {
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[k + 1] - 0xDC00);
            ++k;
        }
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            char buf[16];
            // %04X gives at least four hex digits, so a tab becomes "<U+0009>".
            std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(cp));
            out += buf;
        } else {
            AppendUtf8(cp, out);
        }
    }
    return EscapeBidiControls(out);
}

}  // namespace quivern
