#pragma once
// The files of a download, known by their content: which are PAR2 files and to which recovery set
// each belongs (by the set id in their packet headers), which downloaded file is which file of a
// set (by its size and the MD5 of its first 16 KiB), and the names the set gives them.
//
// Posters often rename every file to a random string after making the PAR2 set, sometimes the
// PAR2 files too, sometimes without any extension. RestoreSetNames gives the data files back the
// names their set records and the PAR2 files names the par2 program accepts
// ("<base>.par2", "<base>.volNNN+MMM.par2"), inside the download folder only: a name from a set
// that would leave the folder or holds control characters is refused, and an existing file of
// another content is never replaced (a conflict is reported instead).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "postproc/file_kinds.h"

namespace quivern {

using Par2Id = std::array<std::uint8_t, 16>;

// What one PAR2 file says, read packet by packet (recovery data is skipped, not read).
struct TPar2FileFacts {
    bool m_valid = false;  // at least one intact packet
    Par2Id m_setId{};
    std::uint64_t m_blockSize = 0;    // 0 without a main packet
    std::vector<Par2Id> m_mainFiles;  // the recoverable files of the main packet
    struct TDescription {
        Par2Id m_id{};
        std::string m_name;
        std::uint64_t m_length = 0;
        std::array<std::uint8_t, 16> m_md5First16k{};
    };
    std::vector<TDescription> m_descriptions;
    std::uint32_t m_recoveryBlocks = 0;  // recovery slice packets
    std::uint32_t m_firstExponent = 0;   // of the first one
};
bool ScanPar2File(const std::string& path, TPar2FileFacts& facts);

// Size and MD5 of the first 16 KiB (or of the whole shorter file); false when unreadable.
struct TFileFingerprint {
    std::uint64_t m_size = 0;
    std::array<std::uint8_t, 16> m_md5First16k{};
    bool operator==(const TFileFingerprint&) const = default;
};
bool FingerprintFile(const std::string& path, TFileFingerprint& out);

// True when a name taken from a PAR2 set may be used as a file name in the download folder.
bool IsSafeSetName(const std::string& name);

struct TSetMember {
    std::string m_name;  // as the set gives it
    std::uint64_t m_length = 0;
    std::string m_path;  // where it is now; empty when no downloaded file is this member
};

struct TPostingSet {
    Par2Id m_setId{};
    std::uint64_t m_blockSize = 0;
    std::vector<TSetMember> m_members;    // the recoverable files, in the order of the main packet
    std::vector<std::string> m_parFiles;  // every PAR2 file of the set (full paths), index first
    std::string m_indexPath;              // the file handed to par2 (the smallest; empty: none usable)
    std::uint32_t m_recoveryBlocks = 0;   // recovery blocks on disk
    // Downloaded files that are no member by their first 16 KiB (damaged there, or strays) and
    // copies of members: par2 looks for blocks in them.
    std::vector<std::string> m_extraFiles;
    // Those of them that are copies of a member: the same first 16 KiB (a copy cut short or
    // damaged further on, or the same file twice). They are the set's downloads as much as the
    // members are.
    std::vector<std::string> m_copies;
    // Why the set cannot be used as it is (a refused name, a conflict); empty when it can.
    std::vector<std::string> m_problems;
};

struct TPostingFiles {
    std::vector<TPostingSet> m_sets;
    // Downloaded files that belong to no set, with their kinds (PAR 1 files among them).
    struct TLoose {
        std::string m_path;
        FileKind m_kind = FileKind::Other;
    };
    std::vector<TLoose> m_loose;
    std::vector<std::pair<std::string, std::string>> m_renamed;  // full paths, before and after
};

// Sorts the files at `paths` (regular files; links are passed over) into PAR2 sets and the rest.
// Changes nothing on disk.
TPostingFiles SortPostingFiles(const std::vector<std::string>& paths);

// Gives the members and PAR2 files of every set the names described above, in the folder they
// are in, and updates `files`. `fallbackBase` names the PAR2 files of a set whose member names
// share no stem (for example the download's folder name). The segment store's records of renamed
// files move with them.
void RestoreSetNames(TPostingFiles& files, const std::string& fallbackBase);

}  // namespace quivern
