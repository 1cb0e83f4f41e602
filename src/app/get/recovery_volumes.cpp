#include "app/get/recovery_volumes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

#include "app/get/commands.h"
#include "nzb/nzb_media.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "postproc/file_choice.h"
#include "postproc/file_kinds.h"
#include "postproc/posting_sets.h"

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

namespace {

// The file name a subject shows: the text between its first pair of quotes.
std::string SubjectFileName(const std::string& subject) {
    const auto open = subject.find('"');
    if (open == std::string::npos) return {};
    const auto close = subject.find('"', open + 1);
    return close == std::string::npos ? std::string() : subject.substr(open + 1, close - open - 1);
}

bool NameGivesNoHint(const std::string& subject) {
    const std::string name = SubjectFileName(subject);
    const std::string_view ext = FileExtension(name);
    if (name.empty() || ext.size() < 2 || ext.size() > 6) return true;
    for (const char c : ext.substr(1))
        if (!std::isalnum(static_cast<unsigned char>(c))) return true;
    return EqualsIgnoreAsciiCase(ext, ".par2");
}

std::uint64_t EncodedBytes(const CNzbPart& part) {
    std::uint64_t bytes = 0;
    for (const CNzbArticle* a : part.m_articles)
        bytes += a->m_bytes;
    return bytes;
}

// Every regular, visible file of the folder.
std::vector<std::string> FolderFiles(const std::string& folder) {
    std::vector<std::string> paths;
    for (const TStoredFile& f : ListStoredFiles(folder, nullptr))
        if (!f.m_name.empty() && f.m_name[0] != '.') paths.push_back(JoinPath(folder, f.m_name));
    return paths;
}

}  // namespace

std::vector<CNzbPart*> HoldBackUnknownParts(std::vector<CNzbPart*>& parts) {
    std::vector<CNzbPart*> unknown, rest;
    for (CNzbPart* part : parts) {
        if (part->m_articles.size() > 1 && NameGivesNoHint(part->m_subject))
            unknown.push_back(part);
        else
            rest.push_back(part);
    }
    parts = std::move(rest);
    return unknown;
}

bool FetchUnknownParts(const std::string& folder, const std::vector<CNzbPart*>& unknown,
                       double decodedPerEncoded, std::vector<HeldVolume>& held, const FetchParts& fetch,
                       const ProbeParts& probe) {
    if (unknown.empty()) return true;
    if (decodedPerEncoded <= 0.5 || decodedPerEncoded > 1.0) decodedPerEncoded = 0.97;
    const std::map<CNzbPart*, std::string> probed = probe(unknown);
    std::vector<CNzbPart*> whole;
    // The PAR2 files among them by set, smallest first.
    std::map<Par2Id, std::vector<CNzbPart*>> par2;
    std::set<CNzbPart*> withRecoveryData;  // a volume for sure: its first article holds recovery slices
    for (CNzbPart* part : unknown) {
        const auto name = probed.find(part);
        if (name == probed.end() || name->second.empty()) {
            whole.push_back(part);  // its first article is not there: the whole file tells more
            continue;
        }
        const std::string path = JoinPath(folder, name->second);
        TPar2FileFacts facts;
        if (SniffFileKind(path) == FileKind::Par2 && ScanPar2File(path, facts)) {
            par2[facts.m_setId].push_back(part);
            if (facts.m_recoveryBlocks != 0) withRecoveryData.insert(part);
        } else
            whole.push_back(part);
    }
    // The block size of each set, from a whole PAR2 file already in the folder with the main packet.
    std::set<std::string> firstArticles;
    for (const auto& [part, name] : probed)
        firstArticles.insert(JoinPath(folder, name));
    std::vector<std::string> wholeFiles;
    for (const std::string& path : FolderFiles(folder))
        if (firstArticles.count(path) == 0) wholeFiles.push_back(path);
    std::map<Par2Id, std::uint64_t> blockSizes;
    for (const TPostingSet& set : SortPostingFiles(wholeFiles).m_sets)
        if (set.m_blockSize != 0) blockSizes[set.m_setId] = set.m_blockSize;
    std::vector<std::pair<Par2Id, CNzbPart*>> volumes;
    for (auto& [setId, parts] : par2) {
        // The index first (no recovery data), else the smallest volume.
        std::sort(parts.begin(), parts.end(), [&](CNzbPart* a, CNzbPart* b) {
            const bool va = withRecoveryData.count(a) != 0, vb = withRecoveryData.count(b) != 0;
            return va != vb ? !va : EncodedBytes(*a) < EncodedBytes(*b);
        });
        std::size_t first = 0;
        if (blockSizes.count(setId) == 0) {
            whole.push_back(parts.front());  // the index of the set, or the smallest volume for it
            first = 1;
        }
        for (std::size_t i = first; i < parts.size(); ++i) {
            volumes.emplace_back(setId, parts[i]);
            ::unlink(JoinPath(folder, probed.at(parts[i])).c_str());  // only its first article
        }
    }
    if (!whole.empty() && !fetch(whole)) return false;
    if (!volumes.empty()) {
        for (const TPostingSet& set : SortPostingFiles(FolderFiles(folder)).m_sets)
            if (set.m_blockSize != 0) blockSizes[set.m_setId] = set.m_blockSize;
    }
    for (const auto& [setId, part] : volumes) {
        HeldVolume h{part, {}, EncodedBytes(*part)};
        // A recovery slice is its block and a 68-byte header; the set's other packets are small.
        const double blockBytes = static_cast<double>(blockSizes.count(setId) ? blockSizes[setId] : 0) + 68.0;
        h.name.m_blocks = static_cast<std::uint32_t>(
            std::clamp(static_cast<double>(h.bytes) * decodedPerEncoded / blockBytes, 1.0,
                       static_cast<double>(kMaxVolumeBlocks)));
        held.push_back(std::move(h));
    }
    return true;
}

TPostprocOutcome PostprocFetchingVolumes(const TPostprocRequest& request, std::vector<HeldVolume>& held,
                                         const FetchParts& fetch) {
    for (;;) {
        TPostprocOutcome outcome = RunPostproc(request);
        if (outcome.interrupted || held.empty()) return outcome;

        std::set<std::size_t> pick;
        // Volumes held by their names tell of a set whose index did not arrive: whatever the job
        // made of the rest, the set has to be looked at.
        const bool setWithoutIndex =
            outcome.sets.empty() && std::any_of(held.begin(), held.end(), [](const HeldVolume& h) {
                return !h.name.m_setName.empty();
            });
        if (outcome.exitCode == kExitOk && !setWithoutIndex) return outcome;
        if (outcome.sets.empty()) {
            // Every volume describes the set as the index file does: the smallest one stands in
            // for a missing index.
            pick.insert(static_cast<std::size_t>(
                std::min_element(held.begin(), held.end(),
                                 [](const HeldVolume& a, const HeldVolume& b) { return a.bytes < b.bytes; }) -
                held.begin()));
        }
        for (const TSetOutcome& set : outcome.sets) {
            if (set.ok || set.blocksNeeded == 0) continue;
            const std::string name = SetNameOf(set.indexPath);
            std::vector<std::size_t> ofSet;
            std::vector<TVolumeOffer> offers;
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (pick.count(i) != 0) continue;
                // A volume of unknown name may belong to any set.
                if (!held[i].name.m_setName.empty() && !EqualsIgnoreAsciiCase(held[i].name.m_setName, name))
                    continue;
                ofSet.push_back(i);
                offers.push_back({held[i].name.m_blocks, held[i].bytes});
            }
            if (const auto choice = ChooseRecoveryVolumes(offers, set.blocksNeeded)) {
                for (std::size_t c : *choice)
                    pick.insert(ofSet[c]);
            } else {
                // Not enough: all of them, so that the repair is told what is still lacking.
                pick.insert(ofSet.begin(), ofSet.end());
            }
        }
        if (pick.empty()) return outcome;

        std::vector<CNzbPart*> parts;
        std::uint64_t blocks = 0;
        std::uint64_t needed = 0;
        for (const TSetOutcome& set : outcome.sets)
            needed += set.ok ? 0 : set.blocksNeeded;
        for (auto it = pick.rbegin(); it != pick.rend(); ++it) {
            parts.insert(parts.begin(), held[*it].part);
            blocks += held[*it].name.m_blocks;
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        std::printf("recovery: needed=%llu fetching volumes=%zu blocks=%llu\n",
                    static_cast<unsigned long long>(needed), parts.size(),
                    static_cast<unsigned long long>(blocks));
        std::fflush(stdout);
        if (!fetch(parts)) {
            outcome.exitCode = kExitFailed;
            return outcome;
        }
    }
}

}  // namespace quivern::get
