/*
 * Works out where the program keeps per-user settings, temporary files and documents, and wraps
 * the POSIX file queries those places need. Pure string helpers build the paths.
 * EnsureSettingsFolder, EnsurePrivateFolder, FolderWriteProblem and FreeSpaceAt combine them with
 * mkdir, stat, access and statvfs. The settings root comes from XDG_CONFIG_HOME or the home
 * folder, and the home folder from HOME or the password database. HOME, XDG_CONFIG_HOME and TMPDIR
 * are used only when they start with '/'.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace quivern {
namespace {

// Both '/' and '\\' count here, so the helpers also split drive and UNC style paths.
bool IsSep(char c) {
    return c == '/' || c == '\\';
}

// Creates one level with mode 0700. An existing entry counts as success only when it is a folder,
// so a file of that name makes this fail.
bool MakeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    return errno == EEXIST && DirectoryExists(path);
}

// Creates each prefix that ends before a '/', then the whole path. Starting at 1 skips the empty
// prefix of an absolute path. Example: "/a/b" tries "/a" and then "/a/b".
bool MakeDirs(const std::string& path) {
    if (DirectoryExists(path)) return true;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (!DirectoryExists(part) && !MakeDir(part)) return false;
        }
    }
    return true;
}

// Prefers an absolute $HOME, then the password entry of the real user id. Empty when neither gives
// a folder.
std::string HomeFolder() {
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return StripTrailingSeparator(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return StripTrailingSeparator(pw->pw_dir);
    }
    return {};
}

}  // namespace

// Takes what follows the last '/' or '\\' and drops the last extension, unless the dot is the
// first character, so ".hidden" stays. "-get" is dropped only when something precedes it. Example:
// "/opt/q/quivern-get.exe" gives "quivern".
std::string ProgramNameFromPath(std::string_view programPath) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < programPath.size(); ++i) {
        if (IsSep(programPath[i])) start = i + 1;
    }
    std::string name(programPath.substr(start));
    const auto dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    constexpr std::string_view kToolSuffix = "-get";
    if (name.size() > kToolSuffix.size() &&
        name.compare(name.size() - kToolSuffix.size(), kToolSuffix.size(), kToolSuffix) == 0) {
        name.erase(name.size() - kToolSuffix.size());
    }
    return name;
}

// The forms are tried in order: a leading '/', then a drive letter and colon, then two leading
// separators. The drive letter keeps its case: root "R" with "d:\\x\\Q.exe" gives "R\\d_Q".
std::optional<std::string> SettingsFolderFor(std::string_view programPath, std::string_view settingsRoot) {
    const std::string name = ProgramNameFromPath(programPath);
    if (settingsRoot.empty() || name.empty()) return std::nullopt;
    std::string root = StripTrailingSeparator(settingsRoot);
    if (!programPath.empty() && programPath[0] == '/') return root + "/" + name;
    if (programPath.size() >= 2 && programPath[1] == ':' &&
        ((programPath[0] >= 'A' && programPath[0] <= 'Z') ||
         (programPath[0] >= 'a' && programPath[0] <= 'z'))) {
        return root + "\\" + std::string(1, programPath[0]) + "_" + name;
    }
    // The scan stops at the second separator after the leading two, so "\\\\srv\\share\\x\\Q.exe"
    // yields "srv\\share".
    if (programPath.size() > 2 && IsSep(programPath[0]) && IsSep(programPath[1])) {
        // \\server\share: the root ends at the separator after the share name.
        const std::string_view rest = programPath.substr(2);
        std::size_t end = rest.size();
        int seps = 0;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (IsSep(rest[i]) && ++seps == 2) {
                end = i;
                break;
            }
        }
        const std::string_view unc = rest.substr(0, end);
        if (unc.size() <= 2) return std::nullopt;
        return root + "\\" + std::string(unc) + "_" + name;
    }
    return std::nullopt;
}

std::optional<std::string> UserSettingsRoot() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
        return StripTrailingSeparator(x);
    }
    const std::string home = HomeFolder();
    if (home.empty()) return std::nullopt;
    return home + "/.config";
}

// readlink does not add a terminator, so one byte is held back and the returned length n builds
// the string. Empty when the link cannot be read.
std::string CurrentProgramPath() {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string CurrentProgramFolder() {
    return FolderOf(CurrentProgramPath());
}

// The root is made with all its parents, but the settings folder only as its last level, through
// MakeDir.
std::optional<std::string> EnsureSettingsFolder(std::string_view programPath) {
    const std::string program = programPath.empty() ? CurrentProgramPath() : std::string(programPath);
    const auto root = UserSettingsRoot();
    if (!root || program.empty()) return std::nullopt;
    auto folder = SettingsFolderFor(program, *root);
    if (!folder) return std::nullopt;
    if (!MakeDirs(*root) || !MakeDir(*folder)) return std::nullopt;
    return folder;
}

// Takes the first XDG_DOCUMENTS_DIR line in user-dirs.dirs whose value, after the closing quote is
// stripped and $HOME expanded, is absolute and an existing folder. Otherwise it uses ~/Documents
// when that exists, then the home folder, then "/" when no home is known.
std::string DocumentsFolder() {
    const std::string home = HomeFolder();
    // The XDG user-dirs file names the documents folder as XDG_DOCUMENTS_DIR="$HOME/...".
    if (auto root = UserSettingsRoot()) {
        std::ifstream in(*root + "/user-dirs.dirs");
        std::string line;
        while (std::getline(in, line)) {
            constexpr std::string_view key = "XDG_DOCUMENTS_DIR=\"";
            if (line.compare(0, key.size(), key) != 0) continue;
            std::string v = line.substr(key.size());
            if (!v.empty() && v.back() == '"') v.pop_back();
            // $HOME is replaced by the text from HomeFolder, which may come from the password
            // database.
            if (v.compare(0, 5, "$HOME") == 0) v = home + v.substr(5);
            if (!v.empty() && v[0] == '/' && DirectoryExists(v)) return StripTrailingSeparator(v);
        }
    }
    if (!home.empty() && DirectoryExists(home + "/Documents")) return home + "/Documents";
    return home.empty() ? std::string("/") : home;
}

std::string TempFolder() {
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && t[0] == '/') return StripTrailingSeparator(t);
    return "/tmp";
}

// mkdir with 0700 creates the folder, and EEXIST lets an existing entry go on to the checks. lstat
// rather than stat reports a symbolic link as kNotAFolder instead of following it. Any group or
// other permission bit gives kOpenToOthers.
PrivateFolder EnsurePrivateFolder(const std::string& path, uid_t uid) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return PrivateFolder::kCannotCreate;
    // Whatever is there may have been put there by someone else first.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return PrivateFolder::kCannotCreate;
    if (!S_ISDIR(st.st_mode)) return PrivateFolder::kNotAFolder;
    if (st.st_uid != uid) return PrivateFolder::kOtherOwner;
    if ((st.st_mode & 077) != 0) return PrivateFolder::kOpenToOthers;
    return PrivateFolder::kReady;
}

// The uid in the name gives each user a separate folder under a shared root such as /tmp.
std::string PrivateTempFolder(const std::string& root, uid_t uid) {
    return StripTrailingSeparator(root) + "/quivern-" + std::to_string(uid);
}

// Either separator splits. A path without one gives empty, and "/x" gives "/".
std::string FolderOf(std::string_view path) {
    const auto pos = path.find_last_of("/\\");
    if (pos == std::string_view::npos) return {};
    if (pos == 0) return "/";
    return std::string(path.substr(0, pos));
}

std::string_view FileNamePart(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// At least one character is kept, so "/" and "//" both end as "/".
std::string StripTrailingSeparator(std::string_view path) {
    while (path.size() > 1 && IsSep(path.back()))
        path.remove_suffix(1);
    return std::string(path);
}

// An empty folder gives name alone. A '/' is added only when folder does not already end in a
// separator, so "a/" and "b" give "a/b".
std::string JoinPath(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    std::string out(folder);
    if (!IsSep(out.back())) out += '/';
    out += name;
    return out;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The descriptor is checked with fstat, so the type and size checks apply to the file actually
// read. The buffer is sized from st_size and filled until that many bytes, end of file or an
// error, retrying on EINTR. A file that grows meanwhile gives only its first st_size bytes.
bool ReadWholeFile(const std::string& path, std::string& out, std::uint64_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return false;
    }
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(done);
    return true;
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Walks up with FolderOf until stat succeeds. That entry must be a folder that this process can
// write and search. A stat error other than ENOENT is returned as it is. Example: "/data/new/sub"
// with only /data existing checks access on /data.
int FolderWriteProblem(const std::string& path) {
    if (path.empty()) return ENOENT;
    std::string folder = StripTrailingSeparator(path);
    for (;;) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return ENOTDIR;
            return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
        }
        if (errno != ENOENT) return errno;
        const std::string parent = FolderOf(folder);
        // A relative path without a folder part is made in the working folder.
        if (parent.empty() || parent == folder) {
            if (folder.front() == '/') return ENOENT;
            return ::access(".", W_OK | X_OK) == 0 ? 0 : errno;
        }
        folder = parent;
    }
}

// Climbs to the nearest existing folder as FolderWriteProblem does, falling back to "/" or "."
// when it runs out of parents. f_bavail counts blocks free for unprivileged users and f_frsize is
// the block size, so their product is in bytes.
std::optional<std::uint64_t> FreeSpaceAt(const std::string& path) {
    std::string folder = StripTrailingSeparator(path.empty() ? std::string(".") : path);
    while (!DirectoryExists(folder)) {
        const std::string parent = FolderOf(folder);
        if (parent.empty() || parent == folder) {
            folder = folder.front() == '/' ? "/" : ".";
            break;
        }
        folder = parent;
    }
    // A full disk cannot be had on demand in a test: QUIVERN_TEST_FREE_BYTES stands in for the
    // filesystem's answer.
    if (const char* fake = std::getenv("QUIVERN_TEST_FREE_BYTES"); fake != nullptr && *fake != '\0') {
        char* end = nullptr;
        const unsigned long long bytes = std::strtoull(fake, &end, 10);
        // The variable is used only when strtoull consumes it to the end. Anything else falls
        // through to statvfs.
        if (*end == '\0') return bytes;
    }
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// A name holding '/' only needs execute permission. Otherwise PATH is split on ':', and start may
// reach list.size(), so a trailing empty piece is also seen and skipped. The first regular,
// executable file wins: "/a::/b" tries /a/prog, then /b/prog.
std::string FindOnPath(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
    const char* path = std::getenv("PATH");
    const std::string list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const std::string folder = list.substr(start, end - start);
        start = end + 1;
        // An empty entry would mean the current folder: a program planted there is never run.
        if (folder.empty()) continue;
        const std::string candidate = JoinPath(folder, program);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// A non-empty address is accepted without further checks. Otherwise $XDG_RUNTIME_DIR/bus must
// exist and be a socket.
bool SessionBusKnown() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace quivern
