#pragma once
// quivern-get download holds the PAR2 recovery volumes of a posting back: the data files and the
// index file come first, and volumes are fetched only when the verification asks for blocks.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/get/postproc_run.h"
#include "postproc/par2_volumes.h"

namespace quivern {
class CNzbMedia;
class CNzbPart;
}  // namespace quivern

namespace quivern::get {

// Downloads the given parts into the download folder; false when the download was interrupted.
using FetchParts = std::function<bool(const std::vector<CNzbPart*>&)>;

struct HeldVolume {
    CNzbPart* part = nullptr;
    // For a file whose name told nothing, the set name is empty and the blocks are estimated
    // from its size and the set's block size.
    TRecoveryVolumeName name;
    std::uint64_t bytes = 0;  // encoded bytes of its articles, as the NZB file gives them
};

// Takes the recovery volumes out of `parts` (the rest keep their order) and returns them.
std::vector<HeldVolume> HoldBackRecoveryVolumes(std::vector<CNzbPart*>& parts);

// Takes out of `parts` the files of more than one article whose subject says nothing of what
// they are (no name with an extension, or a PAR2 name that is no volume name): under random names
// recovery volumes cannot be told from data files before the small files are in.
std::vector<CNzbPart*> HoldBackUnknownParts(std::vector<CNzbPart*>& parts);

// Fetches the first article of each part as a file of its own and returns the names they were
// written under (a part whose article did not arrive is missing).
using ProbeParts = std::function<std::map<CNzbPart*, std::string>(const std::vector<CNzbPart*>&)>;

// Tells the held unknown parts apart by their first bytes: each part's first article is fetched
// (`probe`) and looked at. Data files are then fetched whole; of the PAR2 files of each set the
// smallest is fetched whole when the folder holds no file of that set with its main packet, and
// the others join `held` as volumes of unknown name, their blocks estimated from their sizes
// (decoded bytes per encoded byte: `decodedPerEncoded`) and the set's block size. The first
// articles of held volumes are removed again. False when a fetch was interrupted.
bool FetchUnknownParts(const std::string& folder, const std::vector<CNzbPart*>& unknown,
                       double decodedPerEncoded, std::vector<HeldVolume>& held, const FetchParts& fetch,
                       const ProbeParts& probe);

// Post-processes the request's folder as `quivern-get postproc` does. While a set's verification needs
// recovery blocks and volumes of that set (by name, or of unknown set) are held, fetches the volumes
// that cover them at the least cost (all that remain when they cannot) and tries again; without any
// PAR2 set in the folder the smallest volume is fetched first. Fetched volumes leave `held`. Returns
// the outcome of the last run.
TPostprocOutcome PostprocFetchingVolumes(const TPostprocRequest& request, std::vector<HeldVolume>& held,
                                         const FetchParts& fetch);

}  // namespace quivern::get
