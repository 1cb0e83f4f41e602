/*
 * Registers the program with freedesktop desktops. It writes a desktop entry, and optionally an
 * SVG icon and a MIME package for *.nzb, into a data folder: the user's, or /usr/local/share for
 * root. It then refreshes the desktop and MIME databases and can make the entry the default NZB
 * handler through xdg-mime. Each file is written to a temporary file beside its target and synced.
 * Once all are written they are renamed in order, and any failure restores committed files in
 * reverse and removes temporaries. The entry id is kDesktopEntryName for a program under /usr or
 * found by its name on PATH, otherwise a hash of the canonical path. "Registered" means an entry
 * under that id whose Exec starts this program.
 */
#include "app/registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/child_process.h"
#include "platform/paths.h"
#include "platform/resources.h"

namespace quivern {
namespace {

// Cap for each run of a helper tool through RunChild.
constexpr int kToolTimeoutMs = 30000;

bool HasControlCharacter(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return true;
    }
    return false;
}

// The string escapes of the Desktop Entry format for a value that holds no control character.
std::string EscapeString(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// realpath resolves links and ".."; when it fails, e.g. for a missing file, the text is compared
// as given.
std::string CanonicalPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) != nullptr) return buffer;
    return path;
}

// Creates each prefix ending before a '/', e.g. "/a/b" makes "/a" and then "/a/b". Searching from
// pos + 1 skips the leading slash, and existing folders are accepted. The final stat fails when
// the path exists as a non-folder.
bool MakeFolders(const std::string& path) {
    std::string partial;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t next = path.find('/', pos + 1);
        if (next == std::string::npos) next = path.size();
        partial = path.substr(0, next);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
        pos = next;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One file to be put in place: first written under a temporary name beside its target, then
// renamed over it; the previous contents are kept for a roll-back.
struct TStagedFile {
    std::string target;
    std::string content;
    // Empty until WriteTemp creates the file, and cleared once it is renamed, so a non-empty value
    // always names a leftover to unlink.
    std::string temp;
    std::optional<std::string> previous;  // nothing: the target did not exist
    // Set only after a successful rename; RollBack does nothing until then.
    bool committed = false;
};

// The temporary file lies in the target's own folder, so the later rename replaces the target in
// one step. Partial writes and EINTR are looped over, and a zero-byte write reports EIO.
bool WriteTemp(TStagedFile& file, int& error) {
    std::string pattern =
        JoinPath(FolderOf(file.target), "." + std::string(FileNamePart(file.target)) + ".XXXXXX");
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        error = errno;
        return false;
    }
    // Recorded before writing so a failure below still leaves a name for the caller to unlink.
    file.temp = pattern;
    std::size_t done = 0;
    while (done < file.content.size()) {
        const ssize_t n = ::write(fd, file.content.data() + done, file.content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // mkstemp creates the file 0600; 0644 lets other users' desktops read it, and fsync puts the
    // content on disk before the rename exposes it.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
        error = errno;
        ::close(fd);
        return false;
    }
    if (::close(fd) != 0) {
        error = errno;
        return false;
    }
    return true;
}

// Puts back what a committed file replaced.
void RollBack(TStagedFile& file) {
    // A target that did not exist is removed. Otherwise the old content is staged and renamed
    // back; if that fails, the restore temporary is removed and the new content stays.
    if (!file.committed) return;
    if (!file.previous) {
        ::unlink(file.target.c_str());
        return;
    }
    TStagedFile restore{file.target, *file.previous, {}, {}, false};
    int error = 0;
    if (WriteTemp(restore, error) && ::rename(restore.temp.c_str(), restore.target.c_str()) == 0) return;
    if (!restore.temp.empty()) ::unlink(restore.temp.c_str());
}

std::string ApplicationsFolder(const std::string& dataFolder) {
    return JoinPath(dataFolder, "applications");
}
// The icon goes with the entry: "quivern" for the installed one, the id's stem for a copy's.
std::string IconNameFor(const std::string& entryId) {
    return entryId == kDesktopEntryName
               ? std::string(kIconName)
               : entryId.substr(0, entryId.size() - std::string_view(".desktop").size());
}
std::string IconPath(const std::string& dataFolder, const std::string& entryId) {
    return JoinPath(dataFolder, "icons/hicolor/scalable/apps/" + IconNameFor(entryId) + ".svg");
}
std::string MimePackagePath(const std::string& dataFolder) {
    return JoinPath(dataFolder, std::string("mime/packages/") + kMimePackageName);
}

// Each tool runs only when found on PATH, and its result is ignored. The MIME database is rebuilt
// only when asked and when mime/packages exists.
void RefreshDatabases(const std::string& dataFolder, bool mime) {
    const std::string desktopTool = FindOnPath("update-desktop-database");
    if (!desktopTool.empty()) RunChild({desktopTool, "-q", ApplicationsFolder(dataFolder)}, kToolTimeoutMs);
    if (!mime) return;
    const std::string mimeTool = FindOnPath("update-mime-database");
    if (!mimeTool.empty() && DirectoryExists(JoinPath(dataFolder, "mime/packages")))
        RunChild({mimeTool, JoinPath(dataFolder, "mime")}, kToolTimeoutMs);
}

constexpr const char* kMimePackage =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
    "  <mime-type type=\"application/x-nzb\">\n"
    "    <comment>NZB document</comment>\n"
    "    <sub-class-of type=\"application/xml\"/>\n"
    "    <glob pattern=\"*.nzb\"/>\n"
    "  </mime-type>\n"
    "</mime-info>\n";

// The value of a key in the [Desktop Entry] group, string escapes kept.
std::optional<std::string> EntryValue(const std::string& text, std::string_view key) {
    bool inGroup = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = line.substr(0, eq);
        while (!name.empty() && name.back() == ' ')
            name.remove_suffix(1);
        if (name != key) continue;
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        return std::string(value);
    }
    return std::nullopt;
}

// FNV-1a, 32 bits: a short, stable name for a program's path.
std::string PathTag(const std::string& path) {
    std::uint32_t hash = 2166136261u;
    for (const char c : path) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    char buffer[9];
    std::snprintf(buffer, sizeof buffer, "%08x", hash);
    return buffer;
}

// A bare command name is looked up on PATH first; the paths match when equal as text or after
// realpath.
bool SameProgram(const std::string& execProgram, const std::string& programPath) {
    if (execProgram.empty()) return false;
    const std::string resolved =
        execProgram.find('/') == std::string::npos ? FindOnPath(execProgram) : execProgram;
    if (resolved.empty()) return false;
    return resolved == programPath || CanonicalPath(resolved) == CanonicalPath(programPath);
}

// Relative and empty entries are dropped: "/opt/share::rel:/usr/share" gives "/opt/share" and
// "/usr/share". The <= bound lets the last entry, after a final colon, be read.
std::vector<std::string> SystemDataFolders() {
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start && list[start] == '/') out.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// XDG_DATA_HOME when it is absolute, else $HOME/.local/share; nothing when neither is absolute.
std::optional<std::string> UserDataFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') return StripTrailingSeparator(dataHome);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return JoinPath(StripTrailingSeparator(home), ".local/share");
    return std::nullopt;
}

// Whether the entry `entryId` of the data folder starts the program.
bool EntryStartsProgram(const std::string& dataFolder, const std::string& entryId,
                        const std::string& programPath) {
    std::string text;
    if (!ReadWholeFile(JoinPath(ApplicationsFolder(dataFolder), entryId), text, 1 << 20)) return false;
    const auto exec = EntryValue(text, "Exec");
    if (!exec) return false;
    const auto args = SplitExecValue(*exec);
    return args && !args->empty() && SameProgram(args->front(), programPath);
}

}  // namespace

std::optional<std::string> ExecValueFor(std::string_view programPath) {
    if (programPath.empty() || programPath.front() != '/' || HasControlCharacter(programPath))
        return std::nullopt;
    std::string quoted = "\"";
    for (const char c : programPath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return EscapeString(quoted) + " %f";
}

std::optional<std::vector<std::string>> SplitExecValue(std::string_view value) {
    // The string escapes first.
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            text += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case 's':
                text += ' ';
                break;
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            case 'r':
                text += '\r';
                break;
            case '\\':
                text += '\\';
                break;
            default:
                return std::nullopt;
        }
    }
    // Then the quoting rules, and "%%" for a literal percent sign.
    constexpr std::string_view kReserved = "\"'\\><~|&;$*?#()`";
    std::vector<std::string> args;
    std::string current;
    bool inArgument = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inArgument) args.push_back(current);
            current.clear();
            inArgument = false;
            continue;
        }
        if (c == '"') {
            // Rejects text such as a"b", where a quote starts inside an argument.
            if (inArgument) return std::nullopt;  // a quote must enclose the whole argument
            inArgument = true;
            bool closed = false;
            for (++i; i < text.size(); ++i) {
                if (text[i] == '"') {
                    closed = true;
                    break;
                }
                if (text[i] == '\\') {
                    if (i + 1 == text.size()) return std::nullopt;
                    const char next = text[++i];
                    if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
                    current += next;
                } else if (text[i] == '%') {
                    if (i + 1 < text.size() && text[i + 1] == '%') ++i;
                    current += '%';
                } else {
                    current += text[i];
                }
            }
            if (!closed) return std::nullopt;
            // Rejects "a"b: a closing quote must be followed by a blank or the end. An empty pair
            // "" still yields an empty argument.
            if (i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '\t' && text[i + 1] != '\n')
                return std::nullopt;
            continue;
        }
        // Unquoted reserved characters make the whole line unusable rather than being taken
        // literally.
        if (kReserved.find(c) != std::string_view::npos) return std::nullopt;
        inArgument = true;
        if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
        current += c;
    }
    if (inArgument) args.push_back(current);
    return args;
}

// Any path under /usr, or one whose file name PATH resolves to the same file, shares the installed
// entry name; other copies get "quivern-<hash>.desktop" from the canonical path.
std::string DesktopEntryIdFor(const std::string& programPath) {
    const std::string canonical = CanonicalPath(programPath);
    if (canonical.rfind("/usr/", 0) == 0) return kDesktopEntryName;
    // Installed elsewhere (a prefix in the home folder): the program its name starts.
    const std::string onPath = FindOnPath(std::string(FileNamePart(programPath)));
    if (!onPath.empty() && CanonicalPath(onPath) == canonical) return kDesktopEntryName;
    return "quivern-" + PathTag(canonical) + ".desktop";
}

// Fails only when ExecValueFor rejects the path. A copy's name carries its folder so its menu item
// can be told apart from the installed one.
std::optional<std::string> DesktopEntryText(std::string_view programPath) {
    const auto exec = ExecValueFor(programPath);
    if (!exec) return std::nullopt;
    const std::string id = DesktopEntryIdFor(std::string(programPath));
    // A copy's entry says which one it is, beside the installed program's in every menu.
    const std::string name =
        id == kDesktopEntryName ? std::string("Quivern") : "Quivern (" + FolderOf(programPath) + ")";
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.4\n";
    text += "Name=" + EscapeString(name) + "\n";
    text += "Name[de]=" + EscapeString(name) + "\n";
    text += "GenericName=Usenet Downloader\n";
    text += "GenericName[de]=Usenet-Downloader\n";
    text += "Comment=Download files from Usenet with NZB files\n";
    text += "Comment[de]=Dateien mit NZB-Dateien aus dem Usenet herunterladen\n";
    text += "Exec=" + *exec + "\n";
    text += "TryExec=" + EscapeString(programPath) + "\n";
    text += "Icon=" + IconNameFor(id) + "\n";
    text += "Terminal=false\n";
    text += "Categories=Network;FileTransfer;\n";
    text += std::string("MimeType=") + kNzbMimeType + ";\n";
    text += "Keywords=usenet;nzb;newsgroups;download;par2;\n";
    text += "Keywords[de]=Usenet;NZB;Newsgroups;Download;herunterladen;PAR2;\n";
    text += "StartupNotify=true\n";
    text += "StartupWMClass=Quivern\n";
    return text;
}

// Root always writes to /usr/local/share, whatever XDG_DATA_HOME says.
std::optional<std::string> RegistrationDataFolder() {
    if (::geteuid() == 0) return std::string("/usr/local/share");
    return UserDataFolder();
}

// Every file is staged before any rename, so a folder or write failure leaves all targets
// untouched. An empty iconSvg skips the icon. An unusable path returns EINVAL with the path as
// detail.
TRegistrationResult RegisterShellEntries(const std::string& programPath, const std::string& dataFolder,
                                         std::string_view iconSvg, bool writeMimePackage) {
    TRegistrationResult result;
    const auto entry = DesktopEntryText(programPath);
    if (!entry) {
        result.error = EINVAL;
        result.detail = programPath;
        return result;
    }
    const std::string id = DesktopEntryIdFor(programPath);
    std::vector<TStagedFile> files;
    files.push_back({JoinPath(ApplicationsFolder(dataFolder), id), *entry, {}, {}, false});
    if (!iconSvg.empty()) files.push_back({IconPath(dataFolder, id), std::string(iconSvg), {}, {}, false});
    if (writeMimePackage) files.push_back({MimePackagePath(dataFolder), kMimePackage, {}, {}, false});

    // Restores in reverse commit order, removes any temporary file still named, turns an error of
    // 0 into EIO and names the failing path.
    auto fail = [&](const std::string& what, int error) {
        for (auto it = files.rbegin(); it != files.rend(); ++it)
            RollBack(*it);
        for (const TStagedFile& f : files) {
            if (!f.temp.empty()) ::unlink(f.temp.c_str());
        }
        result.ok = false;
        result.error = error != 0 ? error : EIO;
        result.detail = what;
        return result;
    };
    for (TStagedFile& f : files) {
        const std::string folder = FolderOf(f.target);
        if (!MakeFolders(folder)) return fail(folder, errno);
        std::string old;
        // When the read fails, previous stays empty and a rollback deletes the target instead of
        // restoring it.
        if (ReadWholeFile(f.target, old, 1 << 20)) f.previous = std::move(old);
        int error = 0;
        if (!WriteTemp(f, error)) return fail(f.target, error);
    }
    for (TStagedFile& f : files) {
        if (::rename(f.temp.c_str(), f.target.c_str()) != 0) return fail(f.target, errno);
        f.temp.clear();
        f.committed = true;
    }
    // An entry this copy once wrote under the installed program's name would shadow it.
    if (id != kDesktopEntryName && EntryStartsProgram(dataFolder, kDesktopEntryName, programPath))
        ::unlink(JoinPath(ApplicationsFolder(dataFolder), kDesktopEntryName).c_str());
    RefreshDatabases(dataFolder, writeMimePackage);
    result.ok = true;
    return result;
}

// An entry under this copy's id counts only when its Exec starts this very program.
bool IsRegisteredIn(const std::string& programPath, const std::string& dataFolder) {
    return EntryStartsProgram(dataFolder, DesktopEntryIdFor(programPath), programPath);
}

// A leftover entry under the installed name is removed first. When this copy's own entry is absent
// or belongs to another program, nothing else is touched. The MIME database is refreshed only when
// the package file was actually removed.
void UnregisterShellEntries(const std::string& programPath, const std::string& dataFolder) {
    const std::string id = DesktopEntryIdFor(programPath);
    // Also an entry this copy once wrote under the installed program's name.
    const bool legacy =
        id != kDesktopEntryName && EntryStartsProgram(dataFolder, kDesktopEntryName, programPath);
    if (legacy) ::unlink(JoinPath(ApplicationsFolder(dataFolder), kDesktopEntryName).c_str());
    if (!IsRegisteredIn(programPath, dataFolder)) {
        if (legacy) RefreshDatabases(dataFolder, false);
        return;
    }
    ::unlink(JoinPath(ApplicationsFolder(dataFolder), id).c_str());
    ::unlink(IconPath(dataFolder, id).c_str());
    const bool hadMime = ::unlink(MimePackagePath(dataFolder).c_str()) == 0;
    RefreshDatabases(dataFolder, hadMime);
}

// The user's folder is tried first, then each system folder; the first hit ends the search.
bool IsRegistered(const std::string& programPath) {
    if (const auto user = UserDataFolder(); user && IsRegisteredIn(programPath, *user)) return true;
    for (const std::string& folder : SystemDataFolders()) {
        if (IsRegisteredIn(programPath, folder)) return true;
    }
    return false;
}

// Looks for the compiled "mime/<type>.xml" file in the user's and system data folders.
bool MimeTypeKnown() {
    std::vector<std::string> folders;
    if (const auto user = UserDataFolder()) folders.push_back(*user);
    for (const std::string& f : SystemDataFolders())
        folders.push_back(f);
    for (const std::string& f : folders) {
        if (FileExists(JoinPath(f, std::string("mime/") + kNzbMimeType + ".xml"))) return true;
    }
    return false;
}

// Nothing when xdg-mime is missing, times out or exits non-zero; otherwise its answer with
// trailing newlines and spaces removed.
std::optional<std::string> QueryDefaultNzbHandler() {
    const std::string tool = FindOnPath("xdg-mime");
    if (tool.empty()) return std::nullopt;
    TChildResult r = RunChild({tool, "query", "default", kNzbMimeType}, kToolTimeoutMs);
    if (!r.finished || r.exitCode != 0) return std::nullopt;
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' '))
        r.output.pop_back();
    return r.output;
}

bool MakeDefaultNzbHandler(const std::string& programPath) {
    const std::string tool = FindOnPath("xdg-mime");
    if (tool.empty()) return false;
    const TChildResult r =
        RunChild({tool, "default", DesktopEntryIdFor(programPath), kNzbMimeType}, kToolTimeoutMs);
    return r.finished && r.exitCode == 0;
}

// An unregistered program is registered first, without asking xdg-mime what the current default
// is. A registered one that is already the default returns AlreadyDefault. Registration stays in
// place even when xdg-mime is then missing or fails.
TDefaultProgramResult MakeProgramTheDefault(const std::string& programPath) {
    using Outcome = TDefaultProgramResult::Outcome;
    TDefaultProgramResult result;
    const std::string id = DesktopEntryIdFor(programPath);
    if (!IsRegistered(programPath)) {
        const std::optional<std::string> folder = RegistrationDataFolder();
        // Without a data folder RegisterProgram is not called and the outcome is ENOENT.
        const TRegistrationResult r =
            folder ? RegisterProgram(programPath) : TRegistrationResult{false, ENOENT, {}};
        if (!r.ok) {
            result.outcome = Outcome::RegisterFailed;
            result.error = r.error;
            result.detail = r.detail;
            return result;
        }
        // Reached only when registration succeeded, and that requires a data folder.
        result.registeredIn = *folder;
    } else if (QueryDefaultNzbHandler() == std::optional<std::string>(id)) {
        result.outcome = Outcome::AlreadyDefault;
        return result;
    }
    const std::string tool = FindOnPath("xdg-mime");
    if (tool.empty()) {
        result.outcome = Outcome::NoXdgMime;
        return result;
    }
    const TChildResult r = RunChild({tool, "default", id, kNzbMimeType}, kToolTimeoutMs);
    if (!r.finished || r.exitCode != 0) {
        result.outcome = Outcome::XdgMimeFailed;
        result.detail = r.output;
        while (!result.detail.empty() && (result.detail.back() == '\n' || result.detail.back() == ' '))
            result.detail.pop_back();
        return result;
    }
    result.outcome = Outcome::MadeDefault;
    return result;
}

// Returns the first path others could change. The program must be a root-owned regular file with
// no group or other write. Each folder up to "/" must be owned by root, and others may write to it
// only when it is sticky. Group write counts only for a group other than 0. E.g. a program owned
// by a user returns its own path.
std::optional<std::string> UnsafeForRootRegistration(const std::string& programPath) {
    const std::string real = CanonicalPath(programPath);
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return real;
    std::string folder = real;
    while (folder != "/" && !folder.empty()) {
        folder = FolderOf(folder);
        // Treats an empty parent as "/" so the root folder is checked last and the loop then ends.
        if (folder.empty()) folder = "/";
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return folder;
        const bool othersWrite =
            (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
        // With the sticky bit, no one else can rename or remove what root put there.
        if (othersWrite && (st.st_mode & S_ISVTX) == 0) return folder;
    }
    return std::nullopt;
}

// Defaults to ENOENT for the no-folder case. Root is refused a program that others could change.
// The icon is written only when LoadImage yields SVG, and the MIME package only when no data
// folder knows the type yet.
TRegistrationResult RegisterProgram(const std::string& programPath) {
    TRegistrationResult result;
    result.error = ENOENT;
    const std::optional<std::string> folder = RegistrationDataFolder();
    if (!folder) return result;
    if (::geteuid() == 0) {
        if (const auto unsafe = UnsafeForRootRegistration(programPath)) {
            result.error = EPERM;
            result.detail = *unsafe;
            result.unsafeForRoot = true;
            return result;
        }
    }
    const std::optional<ImageVariant> icon = LoadImage(128, 256);
    const std::string_view svg = icon && icon->format == "svg" ? std::string_view(icon->bytes) : "";
    return RegisterShellEntries(programPath, *folder, svg, !MimeTypeKnown());
}

TRegistrationResult RegisterCurrentProgram() {
    return RegisterProgram(CurrentProgramPath());
}

}  // namespace quivern
