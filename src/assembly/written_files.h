#pragma once
// What the segment store knows of the files it wrote: where each decoded segment lies in the file
// and the CRC-32 of its bytes (taken while decoding), so that verification can check an intact
// download against the block checksums of a recovery set without reading it again. A record holds
// only while the file is unchanged (same size and modification time as right after writing).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quivern {

struct TWrittenSegment {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t crc32 = 0;  // of the segment's bytes as written
};

struct TWrittenFile {
    std::uint64_t size = 0;
    std::vector<TWrittenSegment> segments;  // in file order, end to end from offset 0
};

// Records the file as just written (its size and time are read from the file itself).
void RecordWrittenFile(const std::string& path, std::vector<TWrittenSegment> segments);
// The record of `path` if the file is still exactly as it was written.
std::optional<TWrittenFile> LookupWrittenFile(const std::string& path);
void ForgetWrittenFile(const std::string& path);
// After the file at `from` was renamed to `to`: its record (if still valid) now belongs to `to`.
void RenameWrittenFile(const std::string& from, const std::string& to);

}  // namespace quivern
