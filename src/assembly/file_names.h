#pragma once
// Confinement of names that come from the network (file names in articles) to their folder.

#include <string>
#include <string_view>

namespace quivern {

// Longest file name written, in bytes (the usual limit of Linux file systems).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Turns a name taken from an article into a plain file name that stays inside its folder: only
// the last path component is kept (both '/' and '\' separate), control characters are removed,
// surrounding blanks are trimmed, "." and ".." are refused, and a name that is too long is
// shortened while keeping its extension. Returns an empty string when nothing usable remains.
std::string ConfineFileName(std::string_view name);

// The name of the subfolder the downloads of the NZB file at `nzbPath` go to: the file name
// without its extension and without a password written as "{{password}}" at its end, confined as
// above. Never empty, "." or "..": a name that leaves nothing ("...nzb", " .nzb") is taken whole.
std::string NzbFolderName(std::string_view nzbPath);
// The download folder of an NZB file: `root` (without a trailing separator), joined with
// NzbFolderName when subfolders per NZB file are on. The segment store and post-processing both
// use this one rule.
std::string NzbDownloadFolder(std::string_view root, bool subfolderPerNzb, std::string_view nzbPath);
// The password written at the end of an NZB file's name ("name{{secret}}.nzb"); empty without one.
std::string NzbNamePassword(std::string_view nzbPath);

}  // namespace quivern
