#pragma once
// The reading side of the unpack step: reads one archive with libarchive and writes its entries
// into the destination folder, reporting to the step over a pipe. It runs in a child process of
// the step (or on a thread, for fuzzing), so that a reader that hangs or crashes on a malformed
// archive costs one failed step.
//
// Every file is written under no name (O_TMPFILE) or a hidden temporary name in its folder,
// flushed to disk, checked against the archive's checksum, and only then given its real name.
// A reader that is killed leaves no file under a real name that is not complete and checked.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "postproc/rar/rar_stream.h"

namespace quivern {

enum class ArchiveFormat;

namespace extract {

// Records from the reader to the step: one type byte, a 32-bit length, the payload.
enum : char {
    kEvVolume = 'V',    // a volume was entered: its path
    kEvEntry = 'E',     // an entry is being written: its name
    kEvData = 'D',      // progress: a 64-bit byte count
    kEvTotal = 'T',     // the total of the progress counts: 64-bit
    kEvAlive = 'K',     // still working
    kEvRefused = 'U',   // an entry was refused: its name
    kEvWritten = 'W',   // a file got its real name: '1' checked or '0' not, then its name
    kEvPassword = 'P',  // the reader needs a password: answered on the step's pipe
    kEvResult = 'R',    // the end: a Failure byte, then the detail
};

// Hidden temporary files of an unpack start with this; a later unpack removes leftovers.
inline constexpr char kTempPrefix[] = ".quivern-unpack-";

struct TReaderJob {
    ArchiveFormat format;
    std::vector<std::string> volumes;
    std::string dest;
    // RAR: read through the decrypting rewrite of the volumes.
    bool decrypt = false;
    std::shared_ptr<rar::CRarCryptoState> state;
    // 7z and ZIP: the password known before the read (empty: ask when an entry needs one).
    std::string password;
    // ZIP: a spanned set (".z01" ... ".zip"), read front to back.
    bool spanned = false;
    // RAR 4: read with the program's own decompressor instead of libarchive.
    bool ownRar4 = false;
};

// Runs the reader: records go to `out`; answers to kEvPassword are read from `in` (a 32-bit
// length and the password; length 0 when none was given). In a child process a lost step ends
// the reader (inProcess false).
void RunReader(const TReaderJob& job, int out, int in, bool inProcess);

// Removes the hidden temporary files an earlier, killed unpack left in `folder` and below it.
void RemoveLeftoverTemporaries(const std::string& folder);

}  // namespace extract
}  // namespace quivern
