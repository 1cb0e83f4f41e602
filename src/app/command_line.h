#pragma once
// The start-up argument: a command ("/register", "/unregister") or the NZB file to open, and the
// question whether the program was started with root rights on behalf of another user.
//
// Every path on Linux begins with "/", so only the two command words (in any case, nothing
// before or after them) form a command; any other text is a path.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quivern {

// String-table ids the caller shows for a rejected start-up path.
inline constexpr int kMsgArgumentFileMissing = 30016;  // "does not exist and cannot be opened"
inline constexpr int kMsgArgumentWrongType = 30017;    // "The file type is incorrect."

enum class StartKind { None, Register, Unregister, Path };

struct StartCommand {
    StartKind kind = StartKind::None;
    std::string path;  // for Path: the argument with a surrounding pair of double quotes dropped
};

// Classifies the first argument after the program name (empty: none given).
StartCommand ParseStartArgument(std::string_view argument);
// The same for main()'s arguments; only argv[1] counts.
StartCommand ParseCommandLine(int argc, const char* const* argv);

struct StartPathCheck {
    std::string path;   // absolute, or empty when rejected
    int messageId = 0;  // 0, kMsgArgumentFileMissing or kMsgArgumentWrongType
};

// The first instance's checks of a start-up path, relative paths taken against `currentFolder`:
// missing (or empty) -> kMsgArgumentFileMissing; extension of the file name not ".nzb" in any
// ASCII case -> kMsgArgumentWrongType; not a regular file (a folder, a FIFO) ->
// kMsgArgumentFileMissing. Only stat is used; nothing is opened.
StartPathCheck CheckStartPath(std::string_view path, std::string_view currentFolder);
// The same against the process's current folder.
StartPathCheck CheckStartPath(std::string_view path);

// Root rights used on behalf of another user: effective uid 0 and SUDO_UID or PKEXEC_UID naming
// a user other than root. A session that is itself root (a container, CI) is not elevated.
bool IsElevatedStartOnBehalfOfAnotherUser(uid_t effectiveUid, const char* sudoUid, const char* pkexecUid);
bool IsElevatedStartOnBehalfOfAnotherUser();

}  // namespace quivern
