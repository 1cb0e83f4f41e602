#pragma once
// Whether a download fits on the filesystem of its folder: the bytes it will still write against
// what the filesystem leaves this user, asked before anything is fetched.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quivern {

class CNzbPart;

// Decoded bytes per encoded byte of a usual yEnc article (the escapes, line ends and headers
// take about 3 %), for what the NZB file's sizes give.
inline constexpr double kDecodedPerEncoded = 0.97;

// The bytes the files of `parts` will take once written (their articles' sizes as the NZB file
// gives them, decoded).
std::uint64_t BytesToWrite(const std::vector<CNzbPart*>& parts);

struct TDiskShortfall {
    std::uint64_t needed = 0;     // bytes still to write
    std::uint64_t available = 0;  // bytes the filesystem leaves this user
};

// The shortfall when `needed` bytes do not fit on the filesystem of `folder` (or the folder it
// would be made in); nothing when they fit or the filesystem cannot be asked.
std::optional<TDiskShortfall> DiskSpaceShortfall(const std::string& folder, std::uint64_t needed);

}  // namespace quivern
