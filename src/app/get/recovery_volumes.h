#pragma once
// quivern-get download holds the PAR2 recovery volumes of a posting back: the data files and the
// index file come first, and volumes are fetched only when the verification asks for blocks.

#include <cstdint>
#include <functional>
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

struct HeldVolume {
    CNzbPart* part = nullptr;
    TRecoveryVolumeName name;
    std::uint64_t bytes = 0;  // encoded bytes of its articles, as the NZB file gives them
};

// Takes the recovery volumes out of `parts` (the rest keep their order) and returns them.
std::vector<HeldVolume> HoldBackRecoveryVolumes(std::vector<CNzbPart*>& parts);

// Downloads the given parts into the download folder; false when the download was interrupted.
using FetchParts = std::function<bool(const std::vector<CNzbPart*>&)>;

// Post-processes the request's folder as `quivern-get postproc` does. While the verification needs recovery
// blocks and volumes of the set are held, fetches the volumes that cover them at the least cost (all that
// remain when they cannot) and tries again; without any recovery file in the folder the smallest
// volume is fetched first. Fetched volumes leave `held`. Returns the outcome of the last run.
TPostprocOutcome PostprocFetchingVolumes(const TPostprocRequest& request, std::vector<HeldVolume>& held,
                                         const FetchParts& fetch);

}  // namespace quivern::get
