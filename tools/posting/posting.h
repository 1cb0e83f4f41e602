#pragma once
// Makes a sample Usenet posting for the tests, the benchmarks and the demo: source files of
// pseudo-random data, optionally a PAR2 recovery set (made with the real par2 program) and an
// SFV list, all yEnc-encoded into articles of a given size, an article folder that the local news
// server loads (files plus an "index"), and the NZB file that describes the posting.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quivern::posting {

// How the poster hid the names: every posted name (subject and yEnc name) replaced by 32 random
// hexadecimal digits after the PAR2 set was made on the real names.
enum class Obfuscation {
    None,
    DataFiles,       // the data files only; the PAR2 files keep their names
    KeepPar2Suffix,  // every file, the PAR2 files keeping ".par2"
    Everything,      // every file, without any extension
};

// One file set of a posting: its files and, when wanted, a PAR2 set made over them alone.
struct PostingSet {
    std::string name;                                        // the PAR2 set's base name
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    bool par2 = true;
    int recoveryFiles = 2;
};

struct PostingOptions {
    std::string folder;  // receives source/, articles/ and posting.nzb
    std::string name = "sample";
    int files = 3;
    std::uint64_t fileSize = 1 << 20;
    std::uint32_t segmentSize = 716800;  // decoded bytes per article
    bool par2 = false;                   // a PAR2 set over the files (10 % redundancy)
    int recoveryFiles = 2;               // recovery volumes of the PAR2 set (sizes doubling)
    bool sfv = false;
    std::string group = "alt.binaries.quivern.demo";
    std::uint32_t seed = 1;
    // When given, these files (name, content) are posted instead of `files` random ones.
    std::vector<std::pair<std::string, std::string>> inputFiles;

    // The files packed into a 7z or ZIP archive, which is posted in their place (the PAR2 set and
    // the SFV list then cover the archive's pieces).
    struct ArchiveOptions {
        enum Kind { kNone, kSevenZip, kZip, kZipSpanned } kind = kNone;
        // Pieces of this many bytes: "NAME.7z.001", "NAME.zip.001" ...; a spanned ZIP is made by
        // Info-ZIP's zip as "NAME.z01" ... "NAME.zip". 0: one file.
        std::uint64_t pieceSize = 0;
        bool compress = false;  // stored by default, as postings mostly are
        std::string password;   // ZIP only: WinZip AES-256 (traditional encryption when spanned)
    } archive;
    // When given, these sets are posted instead (several PAR2 sets in one NZB, or a stray file).
    std::vector<PostingSet> sets;
    Obfuscation obfuscation = Obfuscation::None;
    std::string nzbPassword;   // given in the NZB head as <meta type="password">
    std::string namePassword;  // given at the end of the NZB file's name as {{password}}
};

struct PostedFile {
    std::string name;        // the real name
    std::string postedName;  // the name in the subject and the articles
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    std::vector<std::string> messageIds;  // without angle brackets, in segment order
};

struct Posting {
    std::string nzbPath;
    std::string articleFolder;
    std::string sourceFolder;
    std::vector<PostedFile> files;
    std::uint64_t articleBytes = 0;  // encoded bytes of all articles
    // With an archive: the files that were packed into it (they are not posted themselves).
    std::string packedFolder;
};

// Returns false with a reason in *error when something cannot be written or par2 fails.
bool MakePosting(const PostingOptions& options, Posting& out, std::string* error);

// yEnc-encodes one part of a file into an article body (=ybegin ... =yend), 128-character lines.
std::string EncodeYEncPart(const std::uint8_t* data, std::size_t length, const std::string& name, int part,
                           int totalParts, std::uint64_t fileSize, std::uint64_t begin, std::uint32_t fileCrc,
                           bool lastPart);

}  // namespace quivern::posting
