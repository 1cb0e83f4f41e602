#pragma once
// quivern-get download holds the PAR2 recovery volumes of a posting back (held_volumes.h): the
// data files and the index file come first, and volumes are fetched only when the verification
// asks for blocks. Here the steps are run with fetches that wait until the files are written.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/get/postproc_run.h"
#include "postproc/held_volumes.h"

namespace quivern {
class CNzbPart;
}  // namespace quivern

namespace quivern::get {

// Downloads the given parts into the download folder; false when the download was interrupted.
using FetchParts = std::function<bool(const std::vector<CNzbPart*>&)>;

// Fetches the first article of each part as a file of its own and returns the names they were
// written under (a part whose article did not arrive is missing).
using ProbeParts = std::function<std::map<CNzbPart*, std::string>(const std::vector<CNzbPart*>&)>;

// Tells the held unknown parts apart by their first bytes (`probe`, then SortProbedParts), fetches
// the data files and the index of each set whole and adds the other PAR2 files to `held`
// (HoldProbedVolumes). False when a fetch was interrupted.
bool FetchUnknownParts(const std::string& folder, const std::vector<CNzbPart*>& unknown,
                       double decodedPerEncoded, std::vector<THeldVolume>& held, const FetchParts& fetch,
                       const ProbeParts& probe);

// Post-processes the request's folder as `quivern-get postproc` does; while a set's verification
// needs recovery blocks and volumes are held, fetches those ChooseHeldVolumes picks and tries
// again. Fetched volumes leave `held`. Returns the outcome of the last run.
TPostprocOutcome PostprocFetchingVolumes(const TPostprocRequest& request, std::vector<THeldVolume>& held,
                                         const FetchParts& fetch);

}  // namespace quivern::get
