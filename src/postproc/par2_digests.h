#pragma once
// Verification of a download without the par2 engine: when every data file of a PAR2 recovery
// set is still exactly as the segment store wrote it, the files are read back once (from the
// page cache, right after the download) and every block's MD5 is compared with the one the set
// records, several blocks hashed side by side (md5_lanes.h). The CRC-32s of the decoded segments
// (taken while decoding) first rule out, without reading, a file whose blocks cannot match; they
// prove nothing by themselves, since anyone who serves an article can choose bytes with the same
// CRC-32. A file verified here is one the engine would accept.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "assembly/written_files.h"
#include "postproc/progress.h"

namespace quivern {

struct TPar2FileEntry {
    std::string name;
    std::uint64_t length = 0;
    std::array<std::uint8_t, 16> md5{};
    std::array<std::uint8_t, 16> md5First16k{};  // of the first 16 KiB (or the whole shorter file)
    // The MD5 and CRC-32 of each block, the last one padded with zeros to the block size; empty
    // when the file has no (intact) block checksum packet.
    std::vector<std::array<std::uint8_t, 16>> blockMd5s;
    std::vector<std::uint32_t> blockCrcs;
};

struct TPar2Set {
    std::uint64_t blockSize = 0;
    std::vector<TPar2FileEntry> files;  // the recovery set, in the order of the main packet
};

// The recovery set described in a PAR2 file (its main packet, file description and block
// checksum packets, each checked against its own MD5). False when the file holds no intact main
// packet or lacks a description of a file of the set.
bool ReadPar2Set(const std::string& parPath, TPar2Set& set);

// True when the file at `path`, written as `written` says, has the size, the first-16-KiB MD5 and
// every block MD5 of `entry` (and the block CRC-32s that follow from the segment CRC-32s).
bool WrittenFileMatchesBlocks(const std::string& path, const TWrittenFile& written,
                              const TPar2FileEntry& entry, std::uint64_t blockSize);

// True when every data file of the set lies in the PAR2 file's folder, was written by the
// segment store, is unchanged since, and matches the set as above. Posts what a verification
// posts (status, progress, each file); posts nothing when the checks before the read-back fail.
bool Par2SetIntactByWrittenDigests(const std::string& parPath, CPostProcContext& ctx);

}  // namespace quivern
