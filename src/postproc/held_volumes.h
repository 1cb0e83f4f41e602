#pragma once
// A download holds the PAR2 recovery volumes of a posting back: the data files and the index file
// come first, and volumes are fetched only when a verification asks for blocks. Files whose names
// tell nothing (random names, no extension) are told apart by their first article. The steps here
// decide; fetching is the caller's (quivern-get waits for each fetch, the window goes on when the
// page's downloads have ended).

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "postproc/par2_volumes.h"
#include "postproc/posting_sets.h"

namespace quivern {

class CNzbMedia;
class CNzbPart;

struct THeldVolume {
    CNzbPart* part = nullptr;
    // For a file whose name told nothing, the set name is empty and the blocks are estimated
    // from its size and the set's block size.
    TRecoveryVolumeName name;
    std::uint64_t bytes = 0;  // encoded bytes of its articles, as the NZB file gives them
};

// Takes the recovery volumes out of `parts` (the rest keep their order) and returns them.
std::vector<THeldVolume> HoldBackRecoveryVolumes(std::vector<CNzbPart*>& parts);

// Takes the index files of the held volumes' sets out of `parts` (a PAR2 name that is no volume
// name, the set name of a held volume) and returns them; nothing is taken when no data file would
// be left.
std::vector<CNzbPart*> TakeIndexParts(std::vector<CNzbPart*>& parts, const std::vector<THeldVolume>& held);

// Takes out of `parts` the files of more than one article whose subject says nothing of what
// they are (no name with an extension, or a PAR2 name that is no volume name): under random names
// recovery volumes cannot be told from data files before the small files are in.
std::vector<CNzbPart*> HoldBackUnknownParts(std::vector<CNzbPart*>& parts);

// Adds to `probes` (a document of its own, so that their outcome is not the download's) a copy
// of each part that holds only its first article, and returns the copies in the order of `parts`.
std::vector<CNzbPart*> AddFirstArticleCopies(CNzbMedia& probes, const std::vector<CNzbPart*>& parts);

// What the first articles of the unknown parts told.
struct TProbeSorting {
    std::vector<CNzbPart*> whole;                       // to fetch whole now
    std::vector<std::pair<Par2Id, CNzbPart*>> volumes;  // PAR2 files held back, with their set
};

// Sorts the unknown parts by their first articles, written into `folder` under the names of
// `probed` (a part without a name there did not arrive): data files are fetched whole; of the
// PAR2 files of each set the smallest (the index when one is without recovery data) is fetched
// whole unless the folder holds a whole file of that set with its main packet, and the others are
// held. The first-article files of held volumes are removed.
TProbeSorting SortProbedParts(const std::string& folder, const std::vector<CNzbPart*>& unknown,
                              const std::map<CNzbPart*, std::string>& probed);

// Adds the held PAR2 files of SortProbedParts to `held`, once the whole files are in: their
// blocks are estimated from their sizes (decoded bytes per encoded byte: `decodedPerEncoded`, a
// usual yEnc figure when it is not plausible) and the block size of their set.
void HoldProbedVolumes(const std::string& folder, const std::vector<std::pair<Par2Id, CNzbPart*>>& volumes,
                       double decodedPerEncoded, std::vector<THeldVolume>& held);

// What a post-processing job found of one PAR2 set.
struct TSetNeed {
    std::string indexPath;  // the PAR2 file it was verified with
    bool ok = false;
    std::uint32_t blocksNeeded = 0;  // when a repair lacked recovery blocks
};

struct TVolumeFetch {
    std::vector<CNzbPart*> parts;  // empty: nothing more to fetch
    std::uint64_t blocks = 0;      // the recovery blocks they hold (as named or estimated)
    std::uint64_t needed = 0;      // the blocks the failed sets lacked
};

// The held volumes to fetch after a job that ended with `jobOk` and `sets`: for each set that
// needs blocks the volumes of that set (by name, or of unknown set) that cover them at the least
// cost, or all of them when they cannot; when no set was found but volumes are held by name, the
// smallest volume stands in for the missing index. The chosen volumes leave `held`.
TVolumeFetch ChooseHeldVolumes(bool jobOk, const std::vector<TSetNeed>& sets, std::vector<THeldVolume>& held);

}  // namespace quivern
