#pragma once
// A file being extracted: written under no name (O_TMPFILE) or, where the file system cannot do
// that, under a hidden temporary name in the folder it belongs to, and given its real name only
// by Commit, after its data is on disk. Whatever has the real name until then stays untouched,
// and a file that is discarded, or whose writer is killed, never shows under the real name.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quivern::extract {

class COutputFile {
public:
    COutputFile() = default;
    ~COutputFile() { Discard(); }
    COutputFile(const COutputFile&) = delete;
    COutputFile& operator=(const COutputFile&) = delete;

    // Creates the file in the open folder `folderFd` (which must stay open until Commit or
    // Discard) and reserves `reserve` bytes of disk space for it. 0 or an errno value.
    int Create(int folderFd, std::uint64_t reserve);
    // 0 or an errno value.
    int Write(const void* data, std::size_t length, std::int64_t offset);
    // Reads back what was written, for checksums that could not be computed while writing.
    long ReadAt(void* data, std::size_t length, std::int64_t offset) const;
    int SetSize(std::int64_t size);
    // Flushes the data to disk and gives the file the name `leaf` in its folder, replacing
    // whatever had that name (never writing through it). 0 or an errno value; EISDIR when a
    // folder has that name.
    int Commit(const std::string& leaf);
    // Removes the file (nothing is left of it).
    void Discard();

private:
    int m_fd = -1;
    int m_folderFd = -1;
    std::string m_tempName;  // empty for an unnamed file
};

// True for the errno values that mean the disk (or the user's quota) is full.
inline bool IsDiskFull(int error) {
    return error == 28 /* ENOSPC */ || error == 122 /* EDQUOT */;
}

}  // namespace quivern::extract
