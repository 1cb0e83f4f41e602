#pragma once
// Verification without reading the files again: when every data file of a PAR2 recovery set is
// still exactly as the segment store wrote it, the CRC-32s of its decoded segments (taken while
// decoding) are combined and split at the set's block boundaries and compared with the block
// checksums the set records, and the par2 engine need not run. Only the pieces of segments that
// straddle a block boundary and whose checksum cannot be derived are read back, and the first
// 16 KiB of each file for its MD5.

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
    // The CRC-32 of each block, the last one padded with zeros to the block size; empty when the
    // file has no (intact) block checksum packet.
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

// True when the file at `path`, written as `written` says, has every block checksum of `entry`
// and its size and first-16-KiB MD5. Reads only what the segment CRCs cannot give.
bool WrittenFileMatchesBlocks(const std::string& path, const TWrittenFile& written,
                              const TPar2FileEntry& entry, std::uint64_t blockSize);

// True when every data file of the set lies in the PAR2 file's folder, was written by the
// segment store, is unchanged since, and matches the set as above. Posts what a verification
// posts (status, each file, progress); posts nothing when it returns false.
bool Par2SetIntactByWrittenDigests(const std::string& parPath, CPostProcContext& ctx);

}  // namespace quivern
