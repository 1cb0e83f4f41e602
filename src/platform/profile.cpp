/*
 * Reads and writes INI-style settings files, keeping the lines it accepts (comments included) in
 * their order. A write therefore changes only the keys it touches. CProfileFile::Load splits the
 * file into sections: a first, headerless one for lines before any header, then one per "[name]"
 * line. Get, WriteString, DeleteKey and the section functions work on that in-memory list, and
 * Flush writes ToText through WriteFileAtomically. CProfileLock holds an flock on a ".lock" file
 * beside the profile, and the GetPrivateProfile and WritePrivateProfileString functions do a full
 * load, plus a flush for writes, per call.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/text.h"

namespace quivern {
namespace {

// Only spaces and tabs are trimmed, so a '\r' would survive; Load strips those from line ends
// first.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Key of a "key=value" line, or nothing for a line without "=".
std::optional<std::string_view> LineKey(std::string_view line) {
    // Splits at the first '=', so a value may itself contain '=': "a=b=c" has key "a".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return TrimBlanks(line.substr(0, eq));
}

// Only ';' after optional blanks starts a comment. '#' lines are ordinary lines.
bool IsComment(std::string_view line) {
    const auto t = TrimBlanks(line);
    return !t.empty() && t.front() == ';';
}

// The name runs to the first ']' and anything after it is ignored, so "[Net] ; x" is section
// "Net". "[]" gives an empty name.
std::optional<std::string_view> HeaderName(std::string_view line) {
    const auto t = TrimBlanks(line);
    if (t.size() < 2 || t.front() != '[') return std::nullopt;
    const auto close = t.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return TrimBlanks(t.substr(1, close - 1));
}

}  // namespace

// Resets all state first, so a failed load leaves an empty profile. A missing file is success with
// m_existed false. A dangling link, folder, socket or other non-regular file is an error. Input is
// read in 64 KiB chunks and assembled into lines.
bool CProfileFile::Load() {
    m_sections.clear();
    m_existed = false;
    m_error = ProfileError::None;
    m_errno = 0;
    m_skippedLines = 0;
    m_firstSkippedLine = 0;
    // Without O_NONBLOCK a FIFO would hold the open until someone writes to it.
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        struct stat link {};
        // lstat separates a link whose target is missing from no file at all. Only no file at all
        // counts as an empty profile.
        if (error == ENOENT && ::lstat(m_path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return Fail(ProfileError::DanglingLink);
        if (error == ENOENT) return true;
        if (error == ENXIO) return Fail(ProfileError::NotRegular);  // a socket
        return Fail(ProfileError::System, error);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // If fstat fails, st stays zeroed, so folder is false and the error is NotRegular.
        const bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        return Fail(folder ? ProfileError::Folder : ProfileError::NotRegular);
    }
    m_existed = true;
    // The leading headerless section holds the lines before any header. ToText writes it without a
    // header line.
    m_sections.push_back(Section{});
    std::string line;
    bool overlong = false;
    bool first = true;
    std::size_t lineNumber = 1;
    std::size_t kept = 0;
    // An overlong line only counts as skipped, and the first such line's number is kept. Other
    // lines lose a BOM (first line only) and trailing '\r's, add their length plus the newline to
    // kept, and either open a section or join the current one. The buffer is released after each
    // line so one long line does not hold its memory.
    auto endLine = [&] {
        if (overlong) {
            if (m_skippedLines++ == 0) m_firstSkippedLine = lineNumber;
        } else {
            // A UTF-8 byte-order mark is accepted and dropped.
            if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
            while (!line.empty() && line.back() == '\r')
                line.pop_back();
            kept += line.size() + 1;
            if (auto name = HeaderName(line)) {
                Section s;
                s.header = line;
                s.name = std::string(*name);
                m_sections.push_back(std::move(s));
            } else {
                m_sections.back().lines.push_back(std::move(line));
            }
        }
        line.clear();
        line.shrink_to_fit();
        overlong = false;
        first = false;
        ++lineNumber;
    };
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            m_sections.clear();
            return Fail(ProfileError::System, error);
        }
        if (n == 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, nl);
            // The check runs before appending, so line never exceeds kMaxLineBytes. Once a line is
            // overlong, the rest of it up to its newline is discarded.
            if (!overlong && line.size() + piece.size() > kMaxLineBytes) {
                overlong = true;
                line.clear();
                line.shrink_to_fit();
            }
            if (!overlong) line.append(piece);
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            endLine();
            // Checked after each line, so only kept text counts towards kMaxProfileBytes; skipped
            // overlong lines do not.
            if (kept > kMaxProfileBytes) {
                ::close(fd);
                m_sections.clear();
                return Fail(ProfileError::TooLarge);
            }
        }
    }
    ::close(fd);
    // A last line without a newline is still kept, and an overlong one is still counted.
    if (!line.empty() || overlong) endLine();
    return true;
}

// Compares names ignoring ASCII case and returns the first match. The headerless section has an
// empty header, so it is never found.
CProfileFile::Section* CProfileFile::Find(std::string_view name) {
    for (auto& s : m_sections) {
        if (!s.header.empty() && EqualsIgnoreAsciiCase(s.name, name)) return &s;
    }
    return nullptr;
}

// The const overload reuses the non-const search, which modifies nothing.
const CProfileFile::Section* CProfileFile::Find(std::string_view name) const {
    return const_cast<CProfileFile*>(this)->Find(name);
}

// Returns the raw text after the first '=' of the first non-comment line whose trimmed key
// matches. The value is not trimmed, so "a = b" gives " b".
std::optional<std::string> CProfileFile::Get(std::string_view section, std::string_view key) const {
    const Section* s = Find(section);
    if (s == nullptr) return std::nullopt;
    for (const auto& line : s->lines) {
        if (IsComment(line)) continue;
        auto k = LineKey(line);
        if (k && EqualsIgnoreAsciiCase(*k, key)) return line.substr(line.find('=') + 1);
    }
    return std::nullopt;
}

std::string CProfileFile::GetString(std::string_view section, std::string_view key, std::string_view def,
                                    std::size_t maxUnits) const {
    // def is used only when the key is missing; an empty value is returned as empty. A non-zero
    // maxUnits cuts the result with TruncateUtf16.
    auto v = Get(section, key);
    std::string_view s = v ? std::string_view(*v) : def;
    if (maxUnits != 0) s = TruncateUtf16(s, maxUnits);
    return std::string(s);
}

// Skips blanks, then reads an optional sign and leading digits and ignores whatever follows. So
// "42abc" gives 42, and "abc" gives 0 rather than def. Overflow clamps to LLONG_MAX, or -LLONG_MAX
// when negative.
long long CProfileFile::GetInt(std::string_view section, std::string_view key, long long def) const {
    auto v = Get(section, key);
    if (!v) return def;
    std::string_view s = *v;
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // value*10+digit would pass LLONG_MAX exactly when value > (LLONG_MAX-digit)/10.
        if (value > (LLONG_MAX - (s[i] - '0')) / 10) {
            value = LLONG_MAX;
            break;
        }
        value = value * 10 + (s[i] - '0');
    }
    return neg ? -value : value;
}

// Returns every non-blank line as written, comments and key=value lines alike.
std::vector<std::string> CProfileFile::GetSectionLines(std::string_view section) const {
    std::vector<std::string> out;
    const Section* s = Find(section);
    if (s == nullptr) return out;
    for (const auto& line : s->lines) {
        if (!TrimBlanks(line).empty()) out.push_back(line);
    }
    return out;
}

bool CProfileFile::HasSection(std::string_view section) const {
    return Find(section) != nullptr;
}

// Creates the section at the end if needed. It then replaces the first non-comment line with the
// same key, or adds a new line. The new line is built from key as given, so the old line's spacing
// and key case are lost.
void CProfileFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    Section* s = Find(section);
    if (s == nullptr) {
        Section n;
        n.name = std::string(section);
        n.header = "[" + n.name + "]";
        m_sections.push_back(std::move(n));
        s = &m_sections.back();
    }
    std::string line = std::string(key) + "=" + std::string(value);
    for (auto& l : s->lines) {
        if (IsComment(l)) continue;
        auto k = LineKey(l);
        if (k && EqualsIgnoreAsciiCase(*k, key)) {
            l = std::move(line);
            return;
        }
    }
    // Append after the last non-empty line so blank separator lines stay at the end.
    auto it = s->lines.end();
    while (it != s->lines.begin() && TrimBlanks(*(it - 1)).empty())
        --it;
    s->lines.insert(it, std::move(line));
}

void CProfileFile::DeleteKey(std::string_view section, std::string_view key) {
    Section* s = Find(section);
    if (s == nullptr) return;
    // Only the first matching line is removed. The loop returns right after erase, so the
    // invalidated iterator is never used.
    for (auto it = s->lines.begin(); it != s->lines.end(); ++it) {
        if (IsComment(*it)) continue;
        auto k = LineKey(*it);
        if (k && EqualsIgnoreAsciiCase(*k, key)) {
            s->lines.erase(it);
            return;
        }
    }
}

// Removes the header and all its lines, first match only.
void CProfileFile::DeleteSection(std::string_view section) {
    for (auto it = m_sections.begin(); it != m_sections.end(); ++it) {
        if (!it->header.empty() && EqualsIgnoreAsciiCase(it->name, section)) {
            m_sections.erase(it);
            return;
        }
    }
}

void CProfileFile::SetSectionLines(std::string_view section, std::vector<std::string> lines) {
    // An empty list removes the section rather than leaving a bare header.
    if (lines.empty()) {
        DeleteSection(section);
        return;
    }
    Section* s = Find(section);
    if (s == nullptr) {
        Section n;
        n.name = std::string(section);
        n.header = "[" + n.name + "]";
        m_sections.push_back(std::move(n));
        s = &m_sections.back();
    }
    s->lines = std::move(lines);
}

// Every line gets '\n', so CRLF files are written back with LF, and the last line always ends with
// a newline.
std::string CProfileFile::ToText() const {
    std::string out;
    for (const auto& s : m_sections) {
        if (!s.header.empty()) {
            out += s.header;
            out += '\n';
        }
        for (const auto& l : s.lines) {
            out += l;
            out += '\n';
        }
    }
    return out;
}

// A symbolic link is resolved, and the file it points to is rewritten. Folders and other
// non-regular entries are refused, and a missing file is created. On failure errno is kept, or EIO
// when it is 0.
bool CProfileFile::Flush() {
    m_error = ProfileError::None;
    m_errno = 0;
    // A link stays a link: the file it points to is the one replaced.
    std::string target = m_path;
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char resolved[PATH_MAX];
            if (::realpath(m_path.c_str(), resolved) == nullptr) return Fail(ProfileError::DanglingLink);
            target = resolved;
            if (::stat(target.c_str(), &st) != 0) return Fail(ProfileError::System, errno);
        }
        if (S_ISDIR(st.st_mode)) return Fail(ProfileError::Folder);
        if (!S_ISREG(st.st_mode)) return Fail(ProfileError::NotRegular);
    }
    if (!WriteFileAtomically(target, ToText(), 0600))
        return Fail(ProfileError::System, errno != 0 ? errno : EIO);
    m_existed = true;
    return true;
}

// Uses a separate ".lock" file because Flush replaces the profile by rename; a lock on the profile
// itself would stay on the old file. Blocks in flock until the exclusive lock is held, retrying on
// EINTR. On any failure m_fd is -1 and no lock is held.
CProfileLock::CProfileLock(const std::string& path) {
    m_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) return;
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
    }
}

CProfileLock::~CProfileLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing the last descriptor releases the lock
}

// mkstemp makes a unique temporary file beside path, so rename stays on one filesystem. The data
// is written in full, synced and closed, then renamed over path, so readers see either the old
// file or the complete new one. Any failure removes the temporary file.
bool WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode) {
    std::string tmpl = path + ".tmp-XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    const char* p = data.data();
    std::size_t left = data.size();
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close runs even after an earlier failure, and its own error counts because it can report a
    // failed write.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmpl.c_str());
        return false;
    }
    // Make the rename itself durable.
    std::string dir =
        path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    // A path without '/' lives in the working folder.
    if (dir.empty()) dir = ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

std::string GetPrivateProfileString(std::string_view section, std::string_view key, std::string_view def,
                                    std::size_t maxUnits, const std::string& path) {
    // A failed load is ignored here, so an unreadable file yields def.
    CProfileFile f(path);
    f.Load();
    return f.GetString(section, key, def, maxUnits);
}

long long GetPrivateProfileInt(std::string_view section, std::string_view key, long long def,
                               const std::string& path) {
    CProfileFile f(path);
    f.Load();
    return f.GetInt(section, key, def);
}

std::vector<std::string> GetPrivateProfileSection(std::string_view section, const std::string& path) {
    CProfileFile f(path);
    f.Load();
    return f.GetSectionLines(section);
}

// A null key deletes the section and a null value deletes the key. A file that fails to load is
// left untouched and false is returned.
bool WritePrivateProfileString(std::string_view section, const char* key, const char* value,
                               const std::string& path) {
    CProfileFile f(path);
    if (!f.Load()) return false;
    if (key == nullptr) {
        f.DeleteSection(section);
    } else if (value == nullptr) {
        f.DeleteKey(section, key);
    } else {
        f.WriteString(section, key, value);
    }
    return f.Flush();
}

}  // namespace quivern
