#include "app/get/recovery_volumes.h"

#include <algorithm>
#include <cstdio>

#include "app/get/commands.h"
#include "nzb/nzb_media.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "postproc/file_choice.h"

namespace quivern::get {

namespace {

// The set name of the recovery file the pipeline works with ("x" for x.par2 and x.vol0+1.par2).
std::string SetNameOf(const std::string& parPath) {
    const std::string_view name = FileNamePart(parPath);
    if (const auto volume = ParseRecoveryVolumeName(name)) return volume->m_setName;
    return std::string(name.substr(0, name.size() - FileExtension(name).size()));
}

}  // namespace

std::vector<HeldVolume> HoldBackRecoveryVolumes(std::vector<CNzbPart*>& parts) {
    std::vector<HeldVolume> held;
    std::vector<CNzbPart*> rest;
    for (CNzbPart* part : parts) {
        auto volume = RecoveryVolumeOfSubject(part->m_subject);
        if (!volume) {
            rest.push_back(part);
            continue;
        }
        HeldVolume h{part, std::move(*volume), 0};
        for (const CNzbArticle* a : part->m_articles)
            h.bytes += a->m_bytes;
        held.push_back(std::move(h));
    }
    parts = std::move(rest);
    return held;
}

TPostprocOutcome PostprocFetchingVolumes(const TPostprocRequest& request, std::vector<HeldVolume>& held,
                                         const FetchParts& fetch) {
    const std::string& folder = request.folder;
    for (;;) {
        TPostprocOutcome outcome = RunPostproc(request);
        if (outcome.exitCode == kExitOk || outcome.interrupted || held.empty()) return outcome;
        const std::uint32_t needed = outcome.blocksNeeded;

        const TFileChoice par = FindMainParFile(folder, ListStoredFiles(folder, request.nzb));
        std::vector<std::size_t> pick;
        if (par.m_path.empty()) {
            // Every volume describes the set as the index file does: the smallest one stands in
            // for a missing index.
            pick.push_back(static_cast<std::size_t>(
                std::min_element(held.begin(), held.end(),
                                 [](const HeldVolume& a, const HeldVolume& b) { return a.bytes < b.bytes; }) -
                held.begin()));
        } else if (needed != 0) {
            const std::string set = SetNameOf(par.m_path);
            std::vector<std::size_t> ofSet;
            std::vector<TVolumeOffer> offers;
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (!EqualsIgnoreAsciiCase(held[i].name.m_setName, set)) continue;
                ofSet.push_back(i);
                offers.push_back({held[i].name.m_blocks, held[i].bytes});
            }
            if (const auto choice = ChooseRecoveryVolumes(offers, needed)) {
                for (std::size_t c : *choice)
                    pick.push_back(ofSet[c]);
            } else {
                // Not enough: all of them, so that the repair is told what is still lacking.
                pick = ofSet;
            }
        }
        if (pick.empty()) return outcome;

        std::vector<CNzbPart*> parts;
        std::uint64_t blocks = 0;
        for (auto it = pick.rbegin(); it != pick.rend(); ++it) {
            parts.insert(parts.begin(), held[*it].part);
            blocks += held[*it].name.m_blocks;
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        std::printf("recovery: needed=%u fetching volumes=%zu blocks=%llu\n", needed, parts.size(),
                    static_cast<unsigned long long>(blocks));
        std::fflush(stdout);
        if (!fetch(parts)) {
            outcome.exitCode = kExitFailed;
            return outcome;
        }
    }
}

}  // namespace quivern::get
