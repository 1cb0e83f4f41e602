#pragma once
// Registration of the NZB file type with the desktop: a desktop entry "quivern.desktop" that
// opens NZB files (MIME type application/x-nzb) with this program, the program's icon in the
// hicolor theme, and a MIME package for the type when no installed MIME database knows it.
//
// A user's registration lives under $XDG_DATA_HOME (else ~/.local/share); run as root it is
// for everyone, under /usr/local/share. Every file is written beside its target under a
// temporary name and renamed into place; when one cannot be written, nothing is changed, and
// when a rename fails the files already renamed get their previous contents back. Removal
// touches only an entry whose Exec starts the given program.
//
// The entry's name (its desktop-file id) is "quivern.desktop" for an installed program; a copy
// elsewhere (a build folder, a home folder) registers under an id of its own, with an icon of
// its own, so that it never shadows the installed package's entry: a user's entry of the same
// id would take precedence over the package's. Which program opens NZB files changes only when
// the user asks for it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quivern {

inline constexpr const char* kNzbMimeType = "application/x-nzb";
inline constexpr const char* kDesktopEntryName = "quivern.desktop";
inline constexpr const char* kIconName = "quivern";
inline constexpr const char* kMimePackageName = "quivern-nzb.xml";

// The Exec value for the program: its path as one quoted argument, escaped by the Desktop
// Entry rules (quoting, then "%%" for "%", then the string escapes), followed by " %f". Nothing
// for a path the format cannot carry (empty, relative, or with control characters).
std::optional<std::string> ExecValueFor(std::string_view programPath);
// The arguments an Exec value stands for, with field codes kept as written ("%f"); nothing
// when the value breaks the quoting rules.
std::optional<std::vector<std::string>> SplitExecValue(std::string_view value);

// The desktop-file id the program registers under: "quivern.desktop" when an installed entry of
// that name starts it, or when it lies below /usr; otherwise "quivern-<8 hex digits of its
// path>.desktop".
std::string DesktopEntryIdFor(const std::string& programPath);

// The whole desktop entry for the program; a copy with an id of its own names its folder.
std::optional<std::string> DesktopEntryText(std::string_view programPath);

// Where registration writes: the data folder (with "applications", "icons", "mime" below it).
// As root /usr/local/share; otherwise $XDG_DATA_HOME when set and absolute, else
// $HOME/.local/share. Nothing when neither is known.
std::optional<std::string> RegistrationDataFolder();

struct TRegistrationResult {
    bool ok = false;
    int error = 0;       // errno of the failing step (EACCES, EROFS...) when not ok
    std::string detail;  // the file or step that failed
    // Refused as root: `detail` (the program or a folder above it) can be changed by a user
    // other than root, who could then put anything in place of the program for everyone.
    bool unsafeForRoot = false;
};

// For a registration by root: the program's real path and each folder above it must be root's
// and writable by nobody else (a folder with the sticky bit, such as /tmp, may be writable by
// all). Gives the first path that breaks this, or nothing when all is safe.
std::optional<std::string> UnsafeForRootRegistration(const std::string& programPath);

// Writes the entry, the icon (`iconSvg`, skipped when empty) and, when `writeMimePackage`, the
// MIME package into `dataFolder`, then refreshes the desktop and MIME databases of that folder
// when their tools (update-desktop-database, update-mime-database) are on PATH.
TRegistrationResult RegisterShellEntries(const std::string& programPath, const std::string& dataFolder,
                                         std::string_view iconSvg, bool writeMimePackage);
// The running program registered in RegistrationDataFolder() with the resource set's icon, the
// MIME package only where no database knows the type. As root, a program that
// UnsafeForRootRegistration refuses is not registered.
TRegistrationResult RegisterCurrentProgram();
TRegistrationResult RegisterProgram(const std::string& programPath);
// Removes the entry of `dataFolder` when its Exec starts `programPath`, and with it the icon
// and the MIME package; anything else stays. Never fails visibly.
void UnregisterShellEntries(const std::string& programPath, const std::string& dataFolder);
// Whether `dataFolder` holds an entry whose Exec starts `programPath`.
bool IsRegisteredIn(const std::string& programPath, const std::string& dataFolder);
// The program registered for everyone or for this user: the user's folder, then the
// system-wide folders of $XDG_DATA_DIRS (else /usr/local/share:/usr/share).
bool IsRegistered(const std::string& programPath);

// Whether a MIME database of $XDG_DATA_HOME or $XDG_DATA_DIRS already defines the NZB type.
bool MimeTypeKnown();

// The desktop's default handler of the NZB type (a desktop file name, empty when none), or
// nothing when xdg-mime is missing or fails.
std::optional<std::string> QueryDefaultNzbHandler();
// Makes the program's entry the default handler of the NZB type with xdg-mime.
bool MakeDefaultNzbHandler(const std::string& programPath);

// What "make Quivern the default program for NZB files" did.
struct TDefaultProgramResult {
    enum class Outcome {
        AlreadyDefault,  // nothing to do
        MadeDefault,     // the default now; `registeredIn` names the data folder when it was
                         // registered first
        RegisterFailed,  // the desktop entry could not be written: `error`, `detail`
        NoXdgMime,       // xdg-mime is missing (package xdg-utils)
        XdgMimeFailed,   // xdg-mime ran and failed: `detail` holds what it wrote, if anything
    };
    Outcome outcome = Outcome::AlreadyDefault;
    std::string registeredIn;
    int error = 0;
    std::string detail;
};
// Registers the program for this user when it is not registered, then makes it the default
// program of the NZB type.
TDefaultProgramResult MakeProgramTheDefault(const std::string& programPath);

}  // namespace quivern
