/*
 * Turns the first start-up argument into a command or a path, checks a start-up path with stat
 * alone, and tells whether root rights were gained through sudo or pkexec on behalf of another
 * user. The overloads without a folder or uid use the process's working folder and environment,
 * then call the explicit versions.
 */
#include "app/command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/paths.h"
#include "platform/single_instance.h"
#include "platform/text.h"

namespace quivern {
namespace {

// Any text other than exactly "0" counts as another user, without being parsed as a number: "1000"
// and "00" both give true.
bool NamesAnotherUser(const char* uid) {
    if (uid == nullptr || uid[0] == '\0') return false;
    return std::string_view(uid) != "0";
}

}  // namespace

StartCommand ParseStartArgument(std::string_view argument) {
    if (argument.empty()) return {};
    // "/REGISTER" is a command, but "/registerx" falls through and becomes a path.
    if (argument[0] == '/') {
        const std::string_view word = argument.substr(1);
        if (EqualsIgnoreAsciiCase(word, "register")) return {StartKind::Register, {}};
        if (EqualsIgnoreAsciiCase(word, "unregister")) return {StartKind::Unregister, {}};
    }
    // Only one surrounding pair is dropped: "\"a.nzb\"" gives a.nzb, and a lone quote, too short
    // to be a pair, stays as the path.
    if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"') {
        argument = argument.substr(1, argument.size() - 2);
    }
    // An argument that was just "\"\"" is empty once unquoted and counts as no argument.
    if (argument.empty()) return {};
    return {StartKind::Path, std::string(argument)};
}

StartCommand ParseCommandLine(int argc, const char* const* argv) {
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) return {};
    return ParseStartArgument(argv[1]);
}

StartPathCheck CheckStartPath(std::string_view path, std::string_view currentFolder) {
    if (path.empty()) return {{}, kMsgArgumentFileMissing};
    const std::string absolute = MakeAbsolutePath(path, currentFolder);
    struct stat st {};
    // The order matters: a missing path is reported as missing, an existing file without an NZB
    // extension as wrong type, and a folder named x.nzb as missing.
    if (::stat(absolute.c_str(), &st) != 0) return {{}, kMsgArgumentFileMissing};
    if (!HasNzbExtension(absolute)) return {{}, kMsgArgumentWrongType};
    if (!S_ISREG(st.st_mode)) return {{}, kMsgArgumentFileMissing};
    return {absolute, 0};
}

StartPathCheck CheckStartPath(std::string_view path) {
    char cwd[PATH_MAX];
    // When the working folder is unknown, absolute paths are still checked, with "/" standing in;
    // relative ones are rejected.
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        if (path.empty() || path[0] != '/') return {{}, kMsgArgumentFileMissing};
        cwd[0] = '/';
        cwd[1] = '\0';
    }
    return CheckStartPath(path, cwd);
}

bool IsElevatedStartOnBehalfOfAnotherUser(uid_t effectiveUid, const char* sudoUid, const char* pkexecUid) {
    return effectiveUid == 0 && (NamesAnotherUser(sudoUid) || NamesAnotherUser(pkexecUid));
}

bool IsElevatedStartOnBehalfOfAnotherUser() {
    return IsElevatedStartOnBehalfOfAnotherUser(::geteuid(), std::getenv("SUDO_UID"),
                                                std::getenv("PKEXEC_UID"));
}

}  // namespace quivern
