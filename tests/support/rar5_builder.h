#pragma once
// Writes minimal RAR 4 and RAR 5 archives with stored entries, single or in volumes: for names
// and links no real archiver would write (symbolic links and hard links are RAR 5 file headers
// with a redirection record), and for volume sets and damaged entries made to measure.

#include <cstddef>
#include <string>
#include <vector>

namespace quivern::test {

struct Rar5Entry {
    enum Kind { kFile, kSymlink, kHardLink };
    std::string name;
    std::string data{};  // a file's content
    Kind kind = kFile;
    std::string target{};  // where a link points
};

std::string BuildRar5(const std::vector<Rar5Entry>& entries);

struct RarVolumeOptions {
    // Data bytes per volume: entries are split across volumes as the archiver does (earlier parts
    // carry the CRC of their piece, the last part that of the whole file). 0: one archive.
    std::size_t volumeData = 0;
    // RAR 5: a BLAKE2sp hash record instead of the CRC-32 of the whole file.
    bool blake = false;
    // RAR 4: the first-volume flag and the volume numbers of newer writers.
    bool numbered = true;
};

// Stored regular files only; one string per volume.
std::vector<std::string> BuildRar5Volumes(const std::vector<Rar5Entry>& entries,
                                          const RarVolumeOptions& options);
std::vector<std::string> BuildRar4Volumes(const std::vector<Rar5Entry>& entries,
                                          const RarVolumeOptions& options);

}  // namespace quivern::test
