#pragma once
// The unpack step of the post-processing pipeline: extracts an archive (RAR 4, RAR 5, 7z or
// ZIP, single or in volumes) into the folder that holds it, with exact byte progress and the
// archive password (stored per NZB file for one use, or asked for once per step).
//
// libarchive is the extraction engine. It runs in a child process so that a reader that stops
// making progress on a malformed archive costs one failed step, not a hung worker: the parent
// watches the child's progress reports and ends it when they stop. Encrypted RAR 4 and RAR 5
// volumes are decrypted on the fly into plain streams that libarchive reads (rar_stream.h).
//
// Every file is written under a temporary name and renamed only when complete, on disk and
// checked: RAR entries against the CRC-32 or BLAKE2sp of their headers (libarchive checks none of
// a stored entry), 7z and ZIP entries by libarchive against theirs. A failure, a kill or a full
// disk leaves no cut-short file under a real name, and the message names the cause.

#include <chrono>
#include <string>
#include <vector>

#include "postproc/progress.h"
#include "postproc/rar/rar_stream.h"

namespace quivern {

class CSavedOptions;

enum class ArchiveFormat { Rar4, Rar5, SevenZip, Zip };

struct TArchive {
    ArchiveFormat format;
    std::vector<std::string> volumes;  // full paths, in volume order
};

struct ExtractResult {
    bool ok = false;
    rar::Failure failure = rar::Failure::None;
    std::string detail;  // a readable reason, also shown as the current-file text on failure
    std::vector<std::string> refusedNames;
    // Full paths of the files that were written (each flushed to disk, its folder too), in the
    // order they were written; on failure, those written before it.
    std::vector<std::string> extracted;
    // Every file written was checked against a checksum the archive gives for it.
    bool allChecked = false;
};

struct ExtractSettings {
    // The reader is ended when it reports no progress for this long (the password prompt does
    // not count: the reader waits for nothing while it runs).
    std::chrono::milliseconds stallLimit{20000};
    // For fuzzing, where a crash must show in this process and its coverage count: the reader
    // runs on a thread, and only its result or its end ends the step (no stall limit).
    bool readerInProcess = false;
};

// The archives among `paths` (any names): known by their signatures, volumes grouped into
// archives and ordered from the archive headers (RAR: volume numbers, first-volume flags, entries
// split across volumes) or the piece numbers of split 7z/ZIP files ("X.7z.001", "X.zip.001",
// "X.z01" ... "X.zip"; pieces after the first carry no signature and are found by name, among
// `paths` or beside the first piece). Names are hints only where the headers leave a choice.
// Archives are listed in the order of their first volumes in `paths`.
std::vector<TArchive> FindArchives(const std::vector<std::string>& paths);

// Extracts one archive into the folder of its first volume (password per NZB, progress,
// confinement of names and links, checked entries under temporary names); result.extracted lists
// the files written.
ExtractResult ExtractArchiveSet(const TArchive& archive, const std::string& nzbPath, CPostProcContext& ctx,
                                CSavedOptions* options, const ExtractSettings& settings = {});

// The same for the archive whose first volume is `rarPath` (any format; the RAR volumes that
// follow are found by name with RarVolumeList). An empty path succeeds at once and clears the
// job's deletion.
bool ExtractArchive(const std::string& rarPath, const std::string& nzbPath, CPostProcContext& ctx,
                    CSavedOptions* options);
ExtractResult ExtractArchiveEx(const std::string& rarPath, const std::string& nzbPath, CPostProcContext& ctx,
                               CSavedOptions* options, const ExtractSettings& settings = {});

// The volumes of the archive whose first volume is `firstVolume`, in order, as far as they
// exist: "name.partNN.rar" counts up keeping the number's width, "name.rar" goes on with
// "name.r00", "name.r01", ... A file that is not marked as a volume stands alone.
std::vector<std::string> RarVolumeList(const std::string& firstVolume);

// An entry name is written only when it stays inside the destination folder.
bool IsSafeEntryName(const std::string& name);
// A symbolic link `linkName` -> `target` is created only when the target stays inside too,
// whatever the other links in the folder are: ".." may only lead the target.
bool IsSafeLinkTarget(const std::string& linkName, const std::string& target);

}  // namespace quivern
