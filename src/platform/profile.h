#pragma once
// INI ("profile") files as the settings store uses them: sections and keys looked up ignoring
// ASCII case, whole sections read as their raw lines in file order, per-key writes, section and
// key deletion. Values are the whole rest of the line after the first "=": no quoting, no escaping.
//
// Changes are made to an in-memory document and reach the disk with Flush(), atomically (a
// temporary file in the same folder, then rename) and readable by the owner only, so a crash or
// a full disk never leaves a half-written file. The free functions read, change and flush the
// file in one call each.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quivern {

// Why a profile file could not be read or written.
enum class ProfileError {
    None,
    Folder,        // the path names a folder
    NotRegular,    // a FIFO, a device or a socket: never opened for reading, never replaced
    DanglingLink,  // a symbolic link to nothing
    TooLarge,      // more than kMaxProfileBytes to keep
    System,        // an error of the system, in m_errno
};

class CProfileFile {
public:
    // A line longer than this is left out when the file is read (and reported), so that one
    // runaway line costs no more memory than this.
    static constexpr std::size_t kMaxLineBytes = 1u << 20;
    // The most a document may keep in memory.
    static constexpr std::size_t kMaxProfileBytes = 64u << 20;

    CProfileFile() = default;
    explicit CProfileFile(std::string path) : m_path(std::move(path)) {}

    // Reads the file. A missing file gives an empty document and true; an unreadable one, a
    // folder, a FIFO or device (never waited on) and a link to nothing give false and say why in
    // Error(). Lines longer than kMaxLineBytes are left out and counted.
    bool Load();
    // Writes the document atomically with mode 0600. A symbolic link stays and the file it
    // points to is replaced; anything but a regular file or a link to one is refused. Returns
    // false (and leaves the old file untouched) when anything fails.
    bool Flush();

    const std::string& Path() const { return m_path; }
    bool Exists() const { return m_existed; }
    ProfileError Error() const { return m_error; }
    int ErrorNumber() const { return m_errno; }
    // Lines Load left out for their length, and the number of the first of them (from 1).
    std::size_t SkippedLines() const { return m_skippedLines; }
    std::size_t FirstSkippedLine() const { return m_firstSkippedLine; }

    std::optional<std::string> Get(std::string_view section, std::string_view key) const;
    // Value or `def`, cut to at most maxUnits UTF-16 units (0: no limit).
    std::string GetString(std::string_view section, std::string_view key, std::string_view def,
                          std::size_t maxUnits = 0) const;
    // Leading blanks, optional sign, decimal digits; a value without digits reads as 0; a
    // missing key gives `def`.
    long long GetInt(std::string_view section, std::string_view key, long long def) const;
    // Every non-empty line of the section in file order (comments included), or nothing when
    // the section is missing.
    std::vector<std::string> GetSectionLines(std::string_view section) const;
    bool HasSection(std::string_view section) const;

    // Sets the key (first match, ignoring case) or appends it at the end of its section; the
    // section is created at the end of the file when missing.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void DeleteKey(std::string_view section, std::string_view key);
    void DeleteSection(std::string_view section);
    // Replaces every line of the section, which keeps its place in the file (a new one goes at
    // the end); no lines delete the section.
    void SetSectionLines(std::string_view section, std::vector<std::string> lines);

    std::string ToText() const;

private:
    struct Section {
        std::string header;  // the line as written, e.g. "[General]"; empty for lines before any header
        std::string name;
        std::vector<std::string> lines;
    };
    Section* Find(std::string_view name);
    const Section* Find(std::string_view name) const;

    bool Fail(ProfileError error, int number = 0) {
        m_error = error;
        m_errno = number;
        return false;
    }

    std::string m_path;
    bool m_existed = false;
    ProfileError m_error = ProfileError::None;
    int m_errno = 0;
    std::size_t m_skippedLines = 0;
    std::size_t m_firstSkippedLine = 0;
    std::vector<Section> m_sections;
};

// An exclusive lock for the changes of the profile file at `path`: flock on the file
// "<path>.lock" beside it (created 0600 when missing, never removed), held from construction
// to destruction. Every process that merges its changes into the file takes it around reading
// the file and writing it back. Without a lock file (an unwritable folder) nothing is locked.
class CProfileLock {
public:
    explicit CProfileLock(const std::string& path);
    ~CProfileLock();
    CProfileLock(const CProfileLock&) = delete;
    CProfileLock& operator=(const CProfileLock&) = delete;

private:
    int m_fd = -1;
};

// One-call forms: each reads the file; the writers also flush it.
std::string GetPrivateProfileString(std::string_view section, std::string_view key, std::string_view def,
                                    std::size_t maxUnits, const std::string& path);
long long GetPrivateProfileInt(std::string_view section, std::string_view key, long long def,
                               const std::string& path);
std::vector<std::string> GetPrivateProfileSection(std::string_view section, const std::string& path);
// A null key deletes the section; a null value deletes the key.
bool WritePrivateProfileString(std::string_view section, const char* key, const char* value,
                               const std::string& path);

// Writes `data` to `path` atomically with the given mode (temporary file + fsync + rename).
bool WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode);

}  // namespace quivern
