/*
 * Loads and saves the program's settings file: plain settings, recent files, list column orders,
 * server lines, archive passwords and unfinished jobs. Load reads everything under the file lock,
 * hands the parsed servers to the engine, and records a baseline of what was read in the form a
 * save would write it. Save reloads the file under the lock and writes only what differs from that
 * baseline, so values another process wrote meanwhile survive. Server and proxy passwords go to
 * the keyring first and are left out of the file when the keyring holds them. Field values that
 * could break the line format are base64-encoded behind a prefix.
 */
#include "config/saved_options.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "nntp/rate_limit.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace quivern {
namespace {

constexpr std::string_view kGeneral = "General";
constexpr std::string_view kDialog = "Dialog";
constexpr std::string_view kLastOpened = "LastOpened";
constexpr std::string_view kServers = "Servers";
constexpr std::string_view kTotalCmd = "TOTALCMD";
constexpr std::string_view kRarPassword = "RARPassword";
constexpr std::string_view kBase64Prefix = "{base64}";

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with '=' padding: every three input bytes give four characters, one leftover
// byte gives two characters and "==", and two leftover bytes give three characters and "=". For
// example, "ab" is 0x61 0x62; its bits, padded with zeros, split into 24, 22 and 8, which gives
// "YWI=".
std::string Base64Encode(std::string_view in) {
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += (i + 1 < in.size()) ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Accepts only lengths that are a multiple of four, with '=' only in the last two places and
// nothing but '=' after it; any other character outside the alphabet fails. Each character adds
// six bits, and a byte is emitted whenever eight are available, so the zero bits before the
// padding are dropped. Empty input decodes to an empty string.
std::optional<std::string> Base64Decode(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '=') {
            if (i + 2 < in.size()) return std::nullopt;
            ++pad;
            continue;
        }
        if (pad != 0) return std::nullopt;
        const char* p = std::char_traits<char>::find(kB64, 64, c);
        if (p == nullptr) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Only values that could break the line are encoded: a ';' would split the field, CR or LF would
// end the line, and a value already starting with the prefix would be altered by DecodeField. For
// example, "a;b" becomes the prefix followed by "YTti", while "abc" stays "abc".
std::string EncodeField(std::string_view v) {
    const bool needs = v.find_first_of(";\r\n") != std::string_view::npos ||
                       v.substr(0, kBase64Prefix.size()) == kBase64Prefix;
    if (!needs) return std::string(v);
    return std::string(kBase64Prefix) + Base64Encode(v);
}

std::string DecodeField(std::string_view v) {
    if (v.substr(0, kBase64Prefix.size()) == kBase64Prefix) {
        // A value that merely looks like an encoded one (written by hand) stays as written.
        if (auto d = Base64Decode(v.substr(kBase64Prefix.size()))) return *d;
    }
    return std::string(v);
}

// Skips leading spaces and tabs, reads an optional sign, then reads digits up to the first
// non-digit and ignores the rest: "12x" gives 12 and "x" gives 0. Reading stops once the value
// exceeds 0xFFFFFFFF, so long input cannot overflow; callers that need an exact value check the
// digit count themselves.
long long ParseLong(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > 0xFFFFFFFFLL) break;
    }
    return neg ? -v : v;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The key of a key=value line, without the blanks around it.
std::string_view TrimmedKey(std::string_view line) {
    return TrimBlanks(line.substr(0, line.find('=')));
}

// A decimal number from lo to hi with nothing but blanks around it.
std::optional<long long> ParseRanged(std::string_view s, long long lo, long long hi) {
    // A sign on its own is rejected. More than ten digits are rejected before the range check
    // because ParseLong stops early on them. For example, " 119 " with 1 to 65535 gives 119, while
    // "70000" and "1.5" give nothing.
    s = TrimBlanks(s);
    std::size_t i = s.size() > 1 && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    }
    const long long v = ParseLong(s);
    if (s.size() - i > 10 || v < lo || v > hi) return std::nullopt;
    return v;
}

std::string Quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// Always returns at least one field: "" gives one empty field, "a;;b" gives three, and a trailing
// ';' adds an empty last field. The fields are views into value.
std::vector<std::string_view> SplitFields(std::string_view value) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto semi = value.find(';', start);
        if (semi == std::string_view::npos) {
            out.push_back(value.substr(start));
            return out;
        }
        out.push_back(value.substr(start, semi - start));
        start = semi + 1;
    }
}

// Returns the text after the first '='; the key itself is not checked, and a line without '='
// gives nothing.
std::optional<std::string_view> LineValue(std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return line.substr(eq + 1);
}

std::string FormatOrder(const std::int32_t* v, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) out += ',';
        out += std::to_string(v[i]);
    }
    return out;
}

const char* Bool(bool b) {
    return b ? "1" : "0";
}

}  // namespace

// Tokens are split at commas, spaces and tabs. The result always has columns entries, and a
// missing, negative or too large token at position pos is replaced by pos: "1 0,7" with 3 columns
// gives 1,0,2. A token that is not a number reads as 0 through ParseLong.
std::vector<std::int32_t> ParseOrderList(std::string_view text, std::size_t columns) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ',' || text[i] == ' ' || text[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != '\t')
            ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    std::vector<std::int32_t> out(columns);
    for (std::size_t pos = 0; pos < columns; ++pos) {
        long long v = pos < tokens.size() ? ParseLong(tokens[pos]) : -1;
        if (v < 0 || v >= static_cast<long long>(columns)) v = static_cast<long long>(pos);
        out[pos] = static_cast<std::int32_t>(v);
    }
    return out;
}

// The port is chosen exactly as FormatServerLine writes it, so the keyring item matches the login
// of the line it belongs to.
TKeyringLogin ServerLogin(const CServerEntry& e) {
    return {"server", e.Host(), e.ServerPort() != 0 ? e.ServerPort() : e.ConfiguredPort(), e.User()};
}

TKeyringLogin ProxyLogin(const CServerEntry& e) {
    return {"proxy", e.ProxyHost(), e.ProxyPort() != 0 ? e.ProxyPort() : e.ConfiguredProxyPort(),
            e.ProxyUser()};
}

// Writes ten ';'-separated fields: host, port, user, password, TLS, proxy type, proxy host, proxy
// port, proxy user and proxy password. A password held in the keyring is written as an empty
// field. Without a proxy the last four fields come out as empty, "0", empty and empty, which
// ParseServerLine does not read because the type is none. For example, host h, port 119, no TLS,
// and user u with a password kept in the keyring start "h;119;u;;0;".
std::string FormatServerLine(const CServerEntry& e, bool passwordInKeyring, bool proxyPasswordInKeyring) {
    const bool proxy = e.ProxyKind() != ProxyNone;
    // A TLS server that accepts certificate problems is written as "2": readers that only know
    // 1 and 0 still see TLS switched on.
    const char* tls = e.UseTls() ? (e.AcceptCertProblems() ? "2" : "1") : "0";
    const std::uint16_t port = e.ServerPort() != 0 ? e.ServerPort() : e.ConfiguredPort();
    const std::uint16_t proxyPort = e.ProxyPort() != 0 ? e.ProxyPort() : e.ConfiguredProxyPort();
    std::string line = EncodeField(e.Host()) + ";" + std::to_string(port) + ";" + EncodeField(e.User()) +
                       ";" + (passwordInKeyring ? std::string() : EncodeField(e.Password())) + ";" + tls +
                       ";" + std::to_string(e.ProxyKind()) + ";";
    if (proxy) {
        line += EncodeField(e.ProxyHost()) + ";" + std::to_string(proxyPort) + ";" +
                EncodeField(e.ProxyUser()) + ";" +
                (proxyPasswordInKeyring ? std::string() : EncodeField(e.ProxyPassword()));
    } else {
        line += ";0;;";
    }
    return line;
}

// A line with fewer than five fields is Incomplete, and a five-field line means no proxy. Host,
// port and TLS are checked first, then the proxy type; a proxy needs fields up to the proxy
// password, or only up to the proxy port for SOCKS4. Unresolved marks a well-formed line for which
// SetProxy failed, or SetServer failed and the entry is not valid either.
ParsedServerLine ParseServerLine(std::string_view value) {
    using Result = ParsedServerLine::Result;
    ParsedServerLine out;
    auto fail = [&out](Result result, std::string problem) {
        out.result = result;
        out.problem = std::move(problem);
        return out;
    };
    const auto f = SplitFields(value);
    if (f.size() < 5)
        return fail(Result::Incomplete, "the line has " + std::to_string(f.size()) + " of its ten fields");
    out.host = DecodeField(f[0]);
    if (out.host.empty()) return fail(Result::Invalid, "the line names no server");
    const auto port = ParseRanged(f[1], 1, 65535);
    if (!port) return fail(Result::Invalid, "the port " + Quoted(f[1]) + " is not a number from 1 to 65535");
    out.port = static_cast<std::uint16_t>(*port);
    const auto tls = ParseRanged(f[4], 0, 2);
    if (!tls) return fail(Result::Invalid, "the TLS field " + Quoted(f[4]) + " is not 0, 1 or 2");
    const auto type = f.size() > 5 ? ParseRanged(f[5], ProxyNone, ProxySocks4) : std::optional<long long>(0);
    // f[5] exists here, because a five-field line defaults to a present value.
    if (!type) return fail(Result::Invalid, "the proxy type " + Quoted(f[5]) + " is not 0, 1, 2 or 3");
    std::uint16_t proxyPort = 0;
    if (*type != ProxyNone) {
        // SOCKS4 has no login: its line may end after the proxy port.
        const std::size_t needed = *type == ProxySocks4 ? 8 : 10;
        if (f.size() < needed) {
            return fail(Result::Incomplete, "the line has " + std::to_string(f.size()) +
                                                " fields; its proxy needs " + std::to_string(needed));
        }
        const auto p = ParseRanged(f[7], 1, 65535);
        if (!p)
            return fail(Result::Invalid,
                        "the proxy port " + Quoted(f[7]) + " is not a number from 1 to 65535");
        proxyPort = static_cast<std::uint16_t>(*p);
    }

    const bool resolved =
        out.entry.SetServer(out.host, out.port, *tls != 0, DecodeField(f[2]), DecodeField(f[3]));
    out.entry.SetAcceptCertProblems(*tls == 2);
    bool proxyResolved = true;
    if (*type == ProxySocks4) {
        proxyResolved = out.entry.SetProxy(ProxySocks4, DecodeField(f[6]), proxyPort, "", "");
    } else if (*type != ProxyNone) {
        proxyResolved = out.entry.SetProxy(static_cast<std::int32_t>(*type), DecodeField(f[6]), proxyPort,
                                           DecodeField(f[8]), DecodeField(f[9]));
    }
    // A server left to a resolving SOCKS5 proxy needs no address of its own.
    out.result = (resolved || out.entry.IsValid()) && proxyResolved ? Result::Ok : Result::Unresolved;
    return out;
}

CSavedOptions::CSavedOptions() = default;

// ProfileError::None returns a general message on its own. Every other error fills the failing
// path and a cause into one message; for System the cause is the text of the saved errno.
std::string CSavedOptions::LoadFailureText() const {
    std::string cause;
    switch (m_loadError) {
        case ProfileError::None:
            return LoadString(30000);
        case ProfileError::Folder:
            cause = LoadString(30332);
            break;
        case ProfileError::NotRegular:
            cause = LoadString(30333);
            break;
        case ProfileError::DanglingLink:
            cause = LoadString(30334);
            break;
        case ProfileError::TooLarge:
            cause = LoadString(30335);
            break;
        case ProfileError::System:
            cause = std::strerror(m_loadErrno);
            break;
    }
    return FormatText(LoadString(30331), {DisplayName(m_loadErrorPath), cause});
}

// Saves on destruction unless the path was cleared, which both a failed load and ResetSettings do,
// so a file that could not be read is never overwritten here.
CSavedOptions::~CSavedOptions() {
    if (!m_configPath.empty()) Save();
}

bool CSavedOptions::Load(CNntpCallback& engine, std::string_view programPath, UnfinishedJobsAtLoad jobs) {
    // Kept for later saves: ServerLines and KeepPasswordsInKeyring read the current server list
    // from the engine.
    m_engine = RcPtr<CNntpCallback>(&engine);
    const auto folder = EnsureSettingsFolder(programPath);
    if (!folder) return false;
    m_configPath = JoinPath(*folder, "Config.ini");
    CProfileFile ini(m_configPath);
    {
        // The unfinished jobs leave the file as soon as they are read: while the program runs
        // they live only here, and the save writes them again. Reading and removing them under
        // the lock keeps another process's save from bringing them back or losing its own.
        CProfileLock lock(m_configPath);
        if (!ini.Load()) {
            // Nothing is written to a file that could not be read.
            m_loadError = ini.Error();
            m_loadErrno = ini.ErrorNumber();
            m_loadErrorPath = m_configPath;
            m_configPath.clear();
            return false;
        }
        if (ini.SkippedLines() != 0)
            m_loadProblems.push_back(m_configPath + ": line " + std::to_string(ini.FirstSkippedLine()) +
                                     " is longer than " + std::to_string(CProfileFile::kMaxLineBytes >> 20) +
                                     " MiB and was left out (" + std::to_string(ini.SkippedLines()) +
                                     " such line(s)); the next save drops it");
        const bool loaded = LoadUnfinishedJobs(ini);
        if (jobs == UnfinishedJobsAtLoad::Take) {
            if (loaded) ini.Flush();
        } else {
            // Left in the file: a save removes only the jobs this process has taken since.
            m_baseline.unfinishedJobs = m_unfinishedJobs;
        }
    }
    if (ini.Exists()) m_firstStart = false;

    m_lastBrowseDir = ini.GetString(kGeneral, "LastBrowseDir", "", 2047);
    // Recent files are taken in section order up to the first line without '=' or with an empty
    // value; lines after it are ignored.
    for (const auto& line : ini.GetSectionLines(kLastOpened)) {
        const auto v = LineValue(line);
        if (!v || v->empty()) break;
        m_recentFiles.emplace_back(*v);
    }
    m_autoDelete = ini.GetInt(kGeneral, "AutoDelete", 1) != 0;
    m_mainWndSize[0] = static_cast<std::int32_t>(ini.GetInt(kDialog, "LastSizeX", 0));
    m_mainWndSize[1] = static_cast<std::int32_t>(ini.GetInt(kDialog, "LastSizeY", 0));
    m_articleDlgSize[0] = static_cast<std::int32_t>(ini.GetInt(kDialog, "LastArtDlgSizeX", 0));
    m_articleDlgSize[1] = static_cast<std::int32_t>(ini.GetInt(kDialog, "LastArtDlgSizeY", 0));
    // A stored order that is missing, short or out of range falls back position by position to the
    // identity order, through ParseOrderList.
    const auto nzbOrder =
        ParseOrderList(ini.GetString(kDialog, "NzbListOrder", "0,1,2,3,4,5,6", 1023), kNzbListColumns);
    std::copy(nzbOrder.begin(), nzbOrder.end(), m_nzbListOrder.begin());
    const auto artOrder =
        ParseOrderList(ini.GetString(kDialog, "ArticleListOrder", "0,1,2,3", 1023), kArticleListColumns);
    std::copy(artOrder.begin(), artOrder.end(), m_articleListOrder.begin());
    LoadServers(ini, engine);
    LoadMaxChannels(ini);
    m_useChannelLoop = ini.GetInt(kGeneral, "UseChannelLoop", 1) != 0;
    m_savePathRoot =
        StripTrailingSeparator(ini.GetString(kGeneral, "SavePathRoot", DocumentsFolder(), 65535));
    m_tempPathRoot = StripTrailingSeparator(ini.GetString(kGeneral, "TempPathRoot", TempFolder(), 65535));
    m_createSubfolders = ini.GetInt(kGeneral, "CreateSubfolders", 1) != 0;
    m_storeMemoryLimitMB = static_cast<std::int32_t>(ini.GetInt(kGeneral, "StoreMemoryLimitMB", 512));
    m_notifications = ini.GetInt(kGeneral, "Notifications", 1) != 0;
    m_downloadsPaused = ini.GetInt(kGeneral, "DownloadsPaused", 0) != 0;
    if (const auto limit = ini.Get(kGeneral, "SpeedLimitMBps");
        limit && !ParseDownloadLimit(TrimBlanks(*limit), m_speedLimitMBps)) {
        m_loadProblems.push_back(m_configPath + ": [General] SpeedLimitMBps: " + Quoted(*limit) +
                                 " is not a speed in MB/s; downloads are not limited");
    }
    m_tcUse = ini.GetInt(kTotalCmd, "Use", 0) != 0;
    m_tcNewTab = ini.GetInt(kTotalCmd, "NewTab", 1) != 0;
    const long long side = ini.GetInt(kTotalCmd, "Side", 0);
    // Side accepts only 0 or 1; anything else reads as 0.
    m_tcSide = (side == 0 || side == 1) ? static_cast<std::int32_t>(side) : 0;
    m_tcPath = ini.GetString(kTotalCmd, "Path", "", 259);
    // A Command key, when present, is taken as written after TruncateUtf16 cuts it to 4095.
    // Without the key, a command is built from the path and flags if the feature is on or a path
    // is set; otherwise the command stays empty.
    if (const auto command = ini.Get(kTotalCmd, "Command"))
        m_tcCommand = std::string(TruncateUtf16(*command, 4095));
    else if (m_tcUse || !m_tcPath.empty())
        m_tcCommand = TwoPanelCommand(m_tcPath, m_tcNewTab, m_tcSide);
    else
        m_tcCommand.clear();
    {
        std::lock_guard g(m_rarLock);
        // Keys are lowercased (ASCII only) so lookups by path ignore case. Reading stops at the
        // first line without '=', and a later line with the same lowercased key overwrites an
        // earlier one.
        for (const auto& line : ini.GetSectionLines(kRarPassword)) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) break;
            m_rarPasswords[AsciiLower(std::string_view(line).substr(0, eq))] = line.substr(eq + 1);
        }
    }
    m_contextHelp = ini.GetInt(kGeneral, "ContextHelp", 0) != 0;
    m_ctxHelpTurn = ini.GetInt(kGeneral, "CtxHelpTurn", 1) != 0;

    // What was read, in the form a save writes it: a save writes what differs from this.
    m_baseline.fileExisted = ini.Exists();
    m_baseline.settings = Settings();
    m_baseline.recentFiles = m_recentFiles;
    m_baseline.rarPasswords = RarPasswords();
    return true;
}

// A missing key keeps the current m_maxChannels, and a valid number is taken as it is. Anything
// else is reported and flagged. If the text is still digits with an optional sign, the number
// clamped to the bounds is used, so a value below kMinChannels gives kMinChannels; other text
// keeps the current value.
void CSavedOptions::LoadMaxChannels(const CProfileFile& ini) {
    const auto text = ini.Get(kGeneral, "MaxChannels");
    if (!text) return;
    if (const auto n = ParseRanged(*text, kMinChannels, kMaxChannels)) {
        m_maxChannels = static_cast<std::int32_t>(*n);
        return;
    }
    m_maxChannelsInvalid = true;
    m_loadProblems.push_back(m_configPath + ": [General] MaxChannels: " + Quoted(*text) +
                             " is not a number from " + std::to_string(kMinChannels) + " to " +
                             std::to_string(kMaxChannels));
    // A number out of range gives the nearer bound; text that is no number the default.
    const std::string_view t = TrimBlanks(*text);
    const std::size_t digits = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (t.size() > digits && t.find_first_not_of("0123456789", digits) == std::string_view::npos) {
        const long long v = ini.GetInt(kGeneral, "MaxChannels", kMinChannels);
        m_maxChannels = static_cast<std::int32_t>(std::clamp<long long>(v, kMinChannels, kMaxChannels));
    }
}

// Each key=value line of the section goes raw into the baseline's serverValues, in file order, so
// a save can tell whether another process changed the section. Parsed lines go to the engine; the
// others are kept verbatim and written back unchanged. The baseline's servers pair each line's
// text as found in the file with the text a save would produce for it, and MergeServers compares
// against those pairs.
void CSavedOptions::LoadServers(const CProfileFile& ini, CNntpCallback& engine) {
    std::vector<TServerLine> resolved;
    for (const auto& line : ini.GetSectionLines(kServers)) {
        const auto value = LineValue(line);
        if (!value) continue;  // not a key=value line
        m_baseline.serverValues.emplace_back(*value);
        auto parsed = ParseServerLine(*value);
        switch (parsed.result) {
            case ParsedServerLine::Result::Ok: {
                // As the file holds it: a password read from the keyring is no change.
                std::string written = FormatServerLine(parsed.entry);
                FillFromKeyring(parsed.entry);
                engine.InsertServer(parsed.entry, -1);
                resolved.push_back({std::string(*value), std::move(written)});
                break;
            }
            case ParsedServerLine::Result::Unresolved:
                m_unresolvedServerLines.emplace_back(*value);
                break;
            case ParsedServerLine::Result::Incomplete:
            case ParsedServerLine::Result::Invalid:
                m_unreadableServerLines.emplace_back(*value);
                m_loadProblems.push_back(m_configPath + ": [Servers] " + std::string(TrimmedKey(line)) +
                                         ": " + parsed.problem + "; the line is kept as it is and not used");
                break;
        }
    }
    // The base of the server list in the order ServerLines() gives it.
    m_baseline.servers = std::move(resolved);
    // Lines that were not used are their own formatted text, and they are placed after the
    // engine's servers in the order ServerLines appends them.
    for (const auto* lines : {&m_unresolvedServerLines, &m_unreadableServerLines}) {
        for (const auto& l : *lines)
            m_baseline.servers.push_back({l, l});
    }
}

TEngineSettings CSavedOptions::EngineSettings() const {
    TEngineSettings settings;
    settings.maxChannels = m_maxChannels;
    settings.useChannelLoop = m_useChannelLoop;
    settings.savePathRoot = m_savePathRoot;
    settings.tempPathRoot = m_tempPathRoot;
    settings.createSubfolders = m_createSubfolders;
    // The budget is at least 16 MiB and is converted from MiB to bytes: 512 gives 536870912 bytes,
    // and 4 or a negative value gives 16777216.
    settings.storeMemoryBudget = static_cast<std::uint64_t>(std::max(m_storeMemoryLimitMB, 16)) << 20;
    return settings;
}

// Builds the command from the program path inside folder, or from the bare program name when
// folder is empty. For example, a folder a%b puts a%%b inside the quotes. -T is added only for a
// new tab, and -R or -L follows side.
std::string CSavedOptions::TwoPanelCommand(const std::string& folder, bool newTab, std::int32_t side) {
    const std::string program = folder.empty() ? "doublecmd" : JoinPath(folder, "doublecmd");
    // Quoted as the command's reader expects: a whole argument in double quotes, a quote inside
    // it tripled, and "%%" for a percent sign.
    std::string quoted = "\"";
    for (const char c : program) {
        if (c == '"')
            quoted += "\"\"\"";
        else if (c == '%')
            quoted += "%%";
        else
            quoted += c;
    }
    quoted += '"';
    return quoted + " -C" + (newTab ? " -T" : "") + (side != 0 ? " -R" : " -L") + " %d";
}

// Asks the keyring only for a login the file left without a password: a user is set and the
// password is empty, and for the proxy only when its kind is neither none nor SOCKS4. A found
// password goes into the entry and into m_inKeyring, so a save knows the file can keep leaving it
// out; a locked item is only remembered for the notice.
void CSavedOptions::FillFromKeyring(CServerEntry& entry) {
    auto fill = [&](const TKeyringLogin& login, void (CServerEntry::*set)(std::string_view)) {
        std::string password;
        switch (m_keyring->Lookup(login, password)) {
            case KeyringStatus::Ok:
                (entry.*set)(password);
                m_inKeyring[login] = std::move(password);
                break;
            case KeyringStatus::Locked:
                m_keyringLocked = true;
                break;
            case KeyringStatus::NotFound:
            case KeyringStatus::Unavailable:
                break;
        }
    };
    if (!entry.User().empty() && entry.Password().empty())
        fill(ServerLogin(entry), &CServerEntry::SetPassword);
    if (entry.ProxyKind() != ProxyNone && entry.ProxyKind() != ProxySocks4 && !entry.ProxyUser().empty() &&
        entry.ProxyPassword().empty())
        fill(ProxyLogin(entry), &CServerEntry::SetProxyPassword);
}

// Handles every login of the engine's servers. An empty password clears the known item, and an
// unchanged password is left alone. A new or changed password is stored and remembered; if the
// store fails, the login is forgotten, so ServerLines writes the password into the file, and the
// file notice is raised. An item whose clearing answered Unavailable stays remembered, so the next
// save tries again. Does nothing before Load has set the engine.
void CSavedOptions::KeepPasswordsInKeyring() {
    if (!m_engine) return;
    std::vector<TKeyringLogin> used;
    auto keep = [&](const TKeyringLogin& login, const std::string& password) {
        used.push_back(login);
        const auto known = m_inKeyring.find(login);
        if (password.empty()) {
            // The password was removed: so is its item, or a later load would bring it back.
            if (known != m_inKeyring.end() && m_keyring->Clear(login) != KeyringStatus::Unavailable)
                m_inKeyring.erase(known);
            return;
        }
        if (known != m_inKeyring.end() && known->second == password) return;
        if (m_keyring->Store(login, password) == KeyringStatus::Ok) {
            m_inKeyring[login] = password;
            return;
        }
        if (known != m_inKeyring.end()) m_inKeyring.erase(known);
        m_passwordsInFile = true;
    };
    const std::size_t count = m_engine->GetServerCount();
    for (std::size_t i = 0; i < count; ++i) {
        CServerEntry e;
        if (!m_engine->GetServer(i, e)) continue;
        if (!e.User().empty()) keep(ServerLogin(e), e.Password());
        if (e.ProxyKind() != ProxyNone && e.ProxyKind() != ProxySocks4 && !e.ProxyUser().empty())
            keep(ProxyLogin(e), e.ProxyPassword());
    }
    // Logins no server uses any more take their passwords out of the keyring with them.
    for (auto it = m_inKeyring.begin(); it != m_inKeyring.end();) {
        const bool inUse = std::find(used.begin(), used.end(), it->first) != used.end();
        if (!inUse && m_keyring->Clear(it->first) != KeyringStatus::Unavailable) {
            it = m_inKeyring.erase(it);
        } else {
            ++it;
        }
    }
}

// Gives a notice at most once per object. A locked keyring takes precedence over passwords left in
// the file, and an empty result does not use up the one notice.
std::string CSavedOptions::TakeKeyringNotice() {
    if (m_keyringNoticeGiven) return {};
    std::string text;
    if (m_keyringLocked) {
        text = LoadString(30601);
    } else if (m_passwordsInFile) {
        text = FormatText(LoadString(30600), {DisplayName(m_configPath)});
    }
    if (!text.empty()) m_keyringNoticeGiven = true;
    return text;
}

// MergeSettings compares this list with the baseline by position, and both come from this
// function, so positions match as long as the list stays fixed during a run. Each value is the
// text as written, with booleans as "1" or "0".
std::vector<CSavedOptions::TSetting> CSavedOptions::Settings() const {
    auto n = [](std::int32_t v) { return std::to_string(v); };
    return {
        {kGeneral, "LastBrowseDir", m_lastBrowseDir},
        {kDialog, "LastSizeX", n(m_mainWndSize[0])},
        {kDialog, "LastSizeY", n(m_mainWndSize[1])},
        {kDialog, "LastArtDlgSizeX", n(m_articleDlgSize[0])},
        {kDialog, "LastArtDlgSizeY", n(m_articleDlgSize[1])},
        {kDialog, "NzbListOrder", FormatOrder(m_nzbListOrder.data(), m_nzbListOrder.size())},
        {kDialog, "ArticleListOrder", FormatOrder(m_articleListOrder.data(), m_articleListOrder.size())},
        {kGeneral, "MaxChannels", n(m_maxChannels)},
        {kGeneral, "UseChannelLoop", Bool(m_useChannelLoop)},
        {kGeneral, "SavePathRoot", m_savePathRoot},
        {kGeneral, "TempPathRoot", m_tempPathRoot},
        {kGeneral, "AutoDelete", Bool(m_autoDelete)},
        {kGeneral, "CreateSubfolders", Bool(m_createSubfolders)},
        {kGeneral, "StoreMemoryLimitMB", n(m_storeMemoryLimitMB)},
        {kGeneral, "SpeedLimitMBps", FormatDownloadLimit(m_speedLimitMBps)},
        {kGeneral, "Notifications", Bool(m_notifications)},
        {kGeneral, "DownloadsPaused", Bool(m_downloadsPaused)},
        {kTotalCmd, "Use", Bool(m_tcUse)},
        {kTotalCmd, "NewTab", Bool(m_tcNewTab)},
        {kTotalCmd, "Side", Bool(m_tcSide != 0)},
        {kTotalCmd, "Path", m_tcPath},
        {kTotalCmd, "Command", m_tcCommand},
        {kGeneral, "ContextHelp", Bool(m_contextHelp)},
        {kGeneral, "CtxHelpTurn", Bool(m_ctxHelpTurn)},
    };
}

// Lists the engine's servers first, then the unresolved and the unreadable lines verbatim. A
// password is left out of a line only when it is nonempty and equal to the one m_inKeyring records
// for that login, so a password the keyring does not hold goes to the file.
std::vector<std::string> CSavedOptions::ServerLines() const {
    std::vector<std::string> out;
    if (m_engine) {
        const std::size_t count = m_engine->GetServerCount();
        for (std::size_t i = 0; i < count; ++i) {
            CServerEntry e;
            if (!m_engine->GetServer(i, e)) continue;
            auto inKeyring = [&](const TKeyringLogin& login, const std::string& password) {
                const auto it = m_inKeyring.find(login);
                return !password.empty() && it != m_inKeyring.end() && it->second == password;
            };
            out.push_back(
                FormatServerLine(e, !e.User().empty() && inKeyring(ServerLogin(e), e.Password()),
                                 !e.ProxyUser().empty() && inKeyring(ProxyLogin(e), e.ProxyPassword())));
        }
    }
    out.insert(out.end(), m_unresolvedServerLines.begin(), m_unresolvedServerLines.end());
    out.insert(out.end(), m_unreadableServerLines.begin(), m_unreadableServerLines.end());
    return out;
}

std::map<std::string, std::string> CSavedOptions::RarPasswords() const {
    std::lock_guard g(m_rarLock);
    return m_rarPasswords;
}

// Writes only the paused flag and moves the baseline to the same value, so a later Save counts it
// as unchanged and keeps whatever the file then holds. Flushing is left to the caller.
void CSavedOptions::WritePausedFlag(CProfileFile& ini) {
    const std::string value = Bool(m_downloadsPaused);
    ini.WriteString(kGeneral, "DownloadsPaused", value);
    for (TSetting& s : m_baseline.settings) {
        if (s.section == kGeneral && s.key == "DownloadsPaused") s.value = value;
    }
}

// A setting is written only when it differs from what was read at load, so a value another process
// saved meanwhile survives unless this process changed the same key. For example, if this process
// changed only MaxChannels and another process changed AutoDelete, the file ends up with both
// changes. next collects the values, which become the new baseline.
void CSavedOptions::MergeSettings(CProfileFile& ini, TBaseline& next) const {
    next.settings = Settings();
    for (std::size_t i = 0; i < next.settings.size(); ++i) {
        const TSetting& s = next.settings[i];
        const bool changed = i >= m_baseline.settings.size() || m_baseline.settings[i].value != s.value;
        // A file this object did not find at load is completed with every setting it lacks;
        // a value another process wrote meanwhile is kept.
        const bool fillIn = !m_baseline.fileExisted && !ini.Get(s.section, s.key);
        if (changed || fillIn) ini.WriteString(s.section, s.key, s.value);
    }

    next.recentFiles = m_recentFiles;
    // The recent list is written whole, keyed from 0 upward, whenever any entry or the order
    // changed.
    if (m_recentFiles != m_baseline.recentFiles) {
        for (std::size_t i = 0; i < m_recentFiles.size(); ++i)
            ini.WriteString(kLastOpened, std::to_string(i), m_recentFiles[i]);
    }

    // Archive passwords key by key: the ones this object set or removed; others stay.
    next.rarPasswords = RarPasswords();
    for (const auto& [key, pw] : next.rarPasswords) {
        auto it = m_baseline.rarPasswords.find(key);
        if (it == m_baseline.rarPasswords.end() || it->second != pw) ini.WriteString(kRarPassword, key, pw);
    }
    for (const auto& [key, pw] : m_baseline.rarPasswords) {
        if (!next.rarPasswords.contains(key)) ini.DeleteKey(kRarPassword, key);
    }
}

// Each current line claims the first unclaimed baseline entry with the same formatted text. A
// claimed entry keeps its text as found in the file; unclaimed entries count as removed and
// unmatched lines as new. For example, with baseline A,B and current B,C, B keeps its file text, C
// is new and A is removed. If the section still holds what was read, it becomes B,C; if another
// process appended D meanwhile, A is deleted and C appended, giving B,D,C.
void CSavedOptions::MergeServers(CProfileFile& ini, TBaseline& next) const {
    const std::vector<std::string> ours = ServerLines();
    std::vector<std::string> lines = ini.GetSectionLines(kServers);
    auto values = [](const std::vector<std::string>& sectionLines) {
        std::vector<std::string> out;
        for (const auto& l : sectionLines) {
            if (const auto v = LineValue(l)) out.emplace_back(*v);
        }
        return out;
    };

    // Each of our lines that this object read keeps the text it had in the file; the others
    // are new. Lines read and no longer held were removed here.
    std::vector<bool> kept(m_baseline.servers.size(), false);
    std::vector<TServerLine> mine;
    std::vector<bool> isNew;
    // Order counts: the same lines in another order are also a change.
    bool changed = ours.size() != m_baseline.servers.size();
    for (std::size_t i = 0; i < ours.size(); ++i) {
        if (!changed && m_baseline.servers[i].written != ours[i]) changed = true;
        std::size_t j = 0;
        while (j < kept.size() && (kept[j] || m_baseline.servers[j].written != ours[i]))
            ++j;
        isNew.push_back(j == kept.size());
        if (j < kept.size()) {
            kept[j] = true;
            mine.push_back(m_baseline.servers[j]);
        } else {
            mine.push_back({ours[i], ours[i]});
        }
    }
    next.servers = mine;
    if (!changed) {
        // Nothing is written; the section's current values become the baseline, which takes in
        // changes another process made.
        next.serverValues = values(lines);
        return;
    }
    std::vector<std::string> removed;
    for (std::size_t j = 0; j < kept.size(); ++j) {
        if (!kept[j]) removed.push_back(m_baseline.servers[j].inFile);
    }

    std::vector<std::string> out;
    if (values(lines) == m_baseline.serverValues) {
        // Nobody else changed the list: it becomes ours, in our order (lines that are no
        // key=value lines stay in front).
        for (auto& l : lines) {
            if (!LineValue(l)) out.push_back(std::move(l));
        }
        for (const auto& m : mine)
            out.push_back("=" + m.inFile);
    } else {
        // Another process changed the list since this object read it: our removals and
        // additions are applied to the list as it is now.
        out = std::move(lines);
        for (const auto& r : removed) {
            auto it = std::find_if(out.begin(), out.end(), [&](const std::string& l) {
                const auto v = LineValue(l);
                return v && *v == r;
            });
            if (it != out.end()) out.erase(it);
        }
        for (std::size_t i = 0; i < mine.size(); ++i) {
            if (isNew[i]) out.push_back("=" + mine[i].inFile);
        }
    }
    // Keys are the positions, as every writer numbers them.
    std::size_t n = 0;
    for (auto& l : out) {
        // Lines without '=' keep their text and take no number.
        if (const auto v = LineValue(l)) l = std::to_string(n++) + "=" + std::string(*v);
    }
    next.serverValues = values(out);
    ini.SetSectionLines(kServers, std::move(out));
}

// The file lock is held from reading to flushing, so another process's save cannot interleave.
// Passwords go to the keyring before merging, because ServerLines leaves out only the passwords
// that m_inKeyring records. The baseline moves on only after a successful write, so a failed save
// keeps the same differences for the next try.
bool CSavedOptions::Save() {
    if (m_configPath.empty()) return false;
    CProfileLock lock(m_configPath);
    CProfileFile ini(m_configPath);
    if (!ini.Load()) return false;  // a file that cannot be read is not replaced
    const std::string before = ini.ToText();
    // Into the keyring before the file is written without them.
    KeepPasswordsInKeyring();
    TBaseline next;
    next.fileExisted = true;
    MergeSettings(ini, next);
    MergeServers(ini, next);
    MergeUnfinishedJobs(ini, next);
    // A file that would come out as it is stays untouched, to the byte.
    if (ini.ToText() != before && !ini.Flush()) return false;
    m_baseline = std::move(next);
    return true;
}

// Deletes the file under the lock and clears the path, so neither Save nor the destructor writes
// it again in this process.
void CSavedOptions::ResetSettings() {
    if (!m_configPath.empty()) {
        CProfileLock lock(m_configPath);
        ::unlink(m_configPath.c_str());
    }
    m_configPath.clear();
}

void CSavedOptions::SetLastBrowseDir(std::string_view nzbPath) {
    m_lastBrowseDir = FolderOf(nzbPath);
}

// Moves path to the front, drops any entry equal to it ignoring case, and trims the list to
// kMaxRecentFiles. For example, [a, b] plus "A" gives [A, b].
void CSavedOptions::AddRecentFile(std::string_view path) {
    std::erase_if(m_recentFiles, [&](const std::string& e) { return EqualsIgnoreCase(e, path); });
    m_recentFiles.insert(m_recentFiles.begin(), std::string(path));
    while (m_recentFiles.size() > kMaxRecentFiles)
        m_recentFiles.pop_back();
}

void CSavedOptions::SetWorkingPaths(std::string_view savePath, std::string_view tempPath,
                                    bool createSubfolders) {
    m_savePathRoot = StripTrailingSeparator(savePath);
    m_tempPathRoot = StripTrailingSeparator(tempPath);
    m_createSubfolders = createSubfolders;
}

// Keyed by the ASCII-lowercased path, the same way Load and StoreArchivePassword key it.
std::optional<std::string> CSavedOptions::LookupArchivePassword(std::string_view nzbPath) const {
    std::lock_guard g(m_rarLock);
    auto it = m_rarPasswords.find(AsciiLower(nzbPath));
    if (it == m_rarPasswords.end()) return std::nullopt;
    return it->second;
}

void CSavedOptions::StoreArchivePassword(std::string_view nzbPath, std::string_view password) {
    std::lock_guard g(m_rarLock);
    m_rarPasswords[AsciiLower(nzbPath)] = std::string(password);
}

void CSavedOptions::RemoveArchivePassword(std::string_view nzbPath) {
    std::lock_guard g(m_rarLock);
    m_rarPasswords.erase(AsciiLower(nzbPath));
}

}  // namespace quivern
