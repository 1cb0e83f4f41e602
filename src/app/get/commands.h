#pragma once
// Commands of the headless front end. Each returns the process exit code:
// 0 success, 1 the work failed, 2 usage or settings error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quivern {
class CSavedOptions;
}

namespace quivern::get {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

using Args = std::vector<std::string>;

int CmdInfo(const Args& args);
int CmdServers(const Args& args);
int CmdDownload(const Args& args);
int CmdCheck(const Args& args);
int CmdPostproc(const Args& args);
int CmdSfv(const Args& args);

// "host", "host:port", "[v6]" or "[v6]:port"; the port is absent when not given. Nothing when
// the text has none of these forms or the port is not 1..65535.
struct HostPort {
    std::string host;
    std::optional<std::uint16_t> port;
};
std::optional<HostPort> ParseHostPort(const std::string& text);

// Tells on stderr how many segments and group names of an opened NZB were left out because
// they could not be sent as one argument of a command (control characters, spaces).
void WarnRefusedNames(std::size_t segments, std::size_t groups);

// Tells on stderr, one line each, what the settings load found wrong in Config.ini, and the
// keyring notice when there is one.
void PrintSettingsProblems(CSavedOptions& options);
// Tells on stderr, once, that passwords stay in Config.ini for want of a keyring (or that a
// locked keyring kept them from being read).
void PrintKeyringNotice(CSavedOptions& options);

// Prints the short usage text to stderr and returns kExitUsage.
int Usage();
// The program's numbered message (in the selected language), with "%s" filled in when given.
std::string Message(unsigned id, const std::string& arg = {});

}  // namespace quivern::get
