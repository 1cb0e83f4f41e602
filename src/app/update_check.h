#pragma once
// The update check: the version file on the update server (FTP, through libcurl), the choice of
// a newer build, the download of its package into the settings folder's "Update Pool" and the
// hand-off to the updater beside the program.
//
// Version file: 8-bit text of at most 64 KiB, lines separated by CR, LF or both (empty lines
// skipped); fields separated by ";" (a run of separators counts as one):
//   1 product name, used only when it is "Quivern" in any letter case
//   2 version "a.b.c.d", four decimal numbers of at most 65535 each
//   3 path of the package on the same server ("/" added in front when missing)
//   4 SHA-256 of the package, 64 hexadecimal digits
//   5 size of the package in bytes, decimal
//   6 Ed25519 signature, 128 hexadecimal digits, over UpdateSignedText() of fields 2 to 5
// A newer version is offered only when its line's signature verifies with the public key built
// into the program. Its download stops at the signed size, and the package is kept only when it
// has exactly that size, its SHA-256 matches field 4 and the signature still verifies; otherwise
// it is deleted. Nothing here touches a window; the calls block and are meant for a worker thread.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quivern {

struct TProgramVersion {
    std::array<std::uint16_t, 4> parts{};  // major, minor, build, revision
    auto operator<=>(const TProgramVersion&) const = default;
};

// The version this program was built as.
TProgramVersion CurrentProgramVersion();
// "a.b.c.d" with four numbers of 0..65535 (blanks around the text allowed); nothing else.
std::optional<TProgramVersion> ParseVersion(std::string_view text);
std::string VersionText(const TProgramVersion& version);

struct TUpdateOffer {
    TProgramVersion version;
    std::string path;       // on the server, beginning with "/"
    std::string sha256;     // field 4 as written (may be empty)
    std::string size;       // field 5 as written (may be empty)
    std::string signature;  // field 6 as written (may be empty)
    // The size of field 5, when it is a decimal number.
    std::optional<std::uint64_t> Size() const;
};

// The scan of the version file: among the lines of this product whose major number equals that
// of the best version so far and whose (minor, build, revision) is greater, the first one with
// a package path; a newer line without a path still raises the bar for the lines after it.
std::optional<TUpdateOffer> FindNewerVersion(std::string_view versionFile, const TProgramVersion& current);

// The text the signature covers: "Quivern;<version>;<path>;<sha256 in lower case>;<size>".
std::string UpdateSignedText(const TUpdateOffer& offer);
// Whether the offer's signature verifies under `key` and its size is a number.
bool OfferVerifies(const TUpdateOffer& offer, const std::array<std::uint8_t, 32>& key);
// Whether `signatureHex` is a valid Ed25519 signature of `text` under the 32-byte raw key.
bool VerifyEd25519(std::string_view text, std::string_view signatureHex,
                   const std::array<std::uint8_t, 32>& key);
// The package's file name: the last part of its server path, or nothing for a name that cannot
// be stored safely (empty, ".", "..", a backslash, control characters).
std::optional<std::string> PackageFileName(std::string_view serverPath);

struct TUpdateSettings {
    std::string serverUrl;  // "ftp://host[:port]"; the version file is "/Update/Update.txt" below it
    std::string user;
    std::string password;
    std::array<std::uint8_t, 32> publicKey{};
    std::string poolFolder;   // where packages are stored
    std::string updaterPath;  // the updater program
    long versionTimeoutMs = 20000;
    long downloadTimeoutMs = 30 * 60 * 1000;
    long connectTimeoutMs = 10000;
    const std::atomic<bool>* cancel = nullptr;  // set: every transfer ends soon
    std::string programPath;                    // the program an offer would replace; empty: the running one
};

// The program's settings: the compiled-in server and account (QUIVERN_UPDATE_URL replaces the
// server, e.g. "ftp://127.0.0.1:2121"), the built-in key, the "Update Pool" below `settingsFolder`,
// and "quivern-update" beside the program.
TUpdateSettings DefaultUpdateSettings(const std::string& settingsFolder);

enum class UpdateStatus {
    UpToDate,        // the version file names nothing newer
    Available,       // `offer` is newer, and its line is signed
    Unreachable,     // no connection, or the version file could not be fetched
    BadVersionFile,  // larger than 64 KiB
    Unsigned         // `offer` is newer, but its line is not signed with the program's key
};

struct TUpdateCheck {
    UpdateStatus status = UpdateStatus::Unreachable;
    TUpdateOffer offer;
    // With an offer: whether the package manager installed the program (then it updates it),
    // and whether the updater may replace the program's files.
    bool packageManaged = false;
    bool replaceable = false;
    std::string detail;  // curl's error text for Unreachable
};

// Fetches the version file (3 attempts, 500 ms apart, each with the time limit) and scans it.
TUpdateCheck CheckForUpdate(const TUpdateSettings& settings, const TProgramVersion& current);

enum class DownloadStatus {
    Started,         // verified, stored and the updater started
    BadName,         // the package's name cannot be stored; nothing was fetched
    TransferFailed,  // the transfer failed, was cut short or went past the signed size; deleted
    BadChecksum,     // SHA-256 missing or different; the file was deleted
    BadSignature,    // signature missing or wrong; the file was deleted
    CannotStore,     // the Update Pool or the file could not be written
    UpdaterFailed    // verified and stored, but the updater could not be started
};

struct TUpdateDownload {
    DownloadStatus status = DownloadStatus::TransferFailed;
    std::string localPath;  // the stored package (Started, UpdaterFailed)
    std::string detail;
    pid_t updaterPid = -1;
};

// Downloads the offered package into the pool, verifies it and starts the updater with the
// arguments (package path, `programPid` in decimal).
TUpdateDownload DownloadAndStartUpdate(const TUpdateSettings& settings, const TUpdateOffer& offer,
                                       pid_t programPid);

// Whether the updater may replace the program files in `folder`: not a folder of the package
// manager (below /usr other than /usr/local, /bin, /sbin, /lib), and writable by this user.
bool ProgramFolderReplaceable(const std::string& folder);

// Whether the package manager installed the program: it lies below /usr (not /usr/local) and
// dpkg (or rpm) knows the file.
bool InstalledByPackageManager(const std::string& programPath);

}  // namespace quivern
