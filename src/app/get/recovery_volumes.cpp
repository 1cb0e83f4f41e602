/*
 * Runs the held-volume steps of a download with fetch and probe callbacks supplied by the caller.
 * FetchUnknownParts probes unclassified parts, fetches whole data and index files and holds the
 * remaining PAR2 volumes. PostprocFetchingVolumes reruns post-processing, fetching chosen held
 * volumes between runs until no more are picked or a run is interrupted.
 */
#include "app/get/recovery_volumes.h"

#include <cstdio>

#include "app/get/commands.h"

namespace quivern::get {

bool FetchUnknownParts(const std::string& folder, const std::vector<CNzbPart*>& unknown,
                       double decodedPerEncoded, std::vector<THeldVolume>& held, const FetchParts& fetch,
                       const ProbeParts& probe) {
    if (unknown.empty()) return true;
    const TProbeSorting sorting = SortProbedParts(folder, unknown, probe(unknown));
    // A failed fetch returns before any volume is held. With nothing to fetch whole, the callback
    // is not called.
    if (!sorting.whole.empty() && !fetch(sorting.whole)) return false;
    HoldProbedVolumes(folder, sorting.volumes, decodedPerEncoded, held);
    return true;
}

TPostprocOutcome PostprocFetchingVolumes(const TPostprocRequest& request, std::vector<THeldVolume>& held,
                                         const FetchParts& fetch) {
    for (;;) {
        TPostprocOutcome outcome = RunPostproc(request);
        // An interrupted run is returned as it is, and with nothing held there is nothing more to
        // try.
        if (outcome.interrupted || held.empty()) return outcome;
        std::vector<TSetNeed> sets;
        for (const TSetOutcome& set : outcome.sets)
            sets.push_back({set.indexPath, set.ok, set.blocksNeeded});
        // No parts chosen means more volumes would not help, so the last outcome stands.
        const TVolumeFetch more = ChooseHeldVolumes(outcome.exitCode == kExitOk, sets, held);
        if (more.parts.empty()) return outcome;
        std::printf("recovery: needed=%llu fetching volumes=%zu blocks=%llu\n",
                    static_cast<unsigned long long>(more.needed), more.parts.size(),
                    static_cast<unsigned long long>(more.blocks));
        std::fflush(stdout);
        if (!fetch(more.parts)) {
            // A cut-off fetch marks the last run's outcome as failed, even if that run had ended
            // ok.
            outcome.exitCode = kExitFailed;
            return outcome;
        }
    }
}

}  // namespace quivern::get
