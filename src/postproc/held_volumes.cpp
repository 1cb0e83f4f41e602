#include "postproc/held_volumes.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "assembly/disk_space.h"
#include "nzb/nzb_media.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "postproc/file_choice.h"
#include "postproc/file_kinds.h"

namespace quivern {

namespace {

// The set name of the recovery file the pipeline works with ("x" for x.par2 and x.vol0+1.par2).
std::string SetNameOf(const std::string& parPath) {
    const std::string_view name = FileNamePart(parPath);
    if (const auto volume = ParseRecoveryVolumeName(name)) return volume->m_setName;
    return std::string(name.substr(0, name.size() - FileExtension(name).size()));
}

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

// Every regular, visible file of the folder but those named in `leaveOut`.
std::vector<std::string> FolderFiles(const std::string& folder, const std::set<std::string>& leaveOut = {}) {
    std::vector<std::string> paths;
    for (const TStoredFile& f : ListStoredFiles(folder, nullptr)) {
        if (f.m_name.empty() || f.m_name[0] == '.') continue;
        std::string path = JoinPath(folder, f.m_name);
        if (leaveOut.count(path) == 0) paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace

std::vector<THeldVolume> HoldBackRecoveryVolumes(std::vector<CNzbPart*>& parts) {
    std::vector<THeldVolume> held;
    std::vector<CNzbPart*> rest;
    for (CNzbPart* part : parts) {
        auto volume = RecoveryVolumeOfSubject(part->m_subject);
        if (!volume) {
            rest.push_back(part);
            continue;
        }
        held.push_back({part, std::move(*volume), EncodedBytes(*part)});
    }
    parts = std::move(rest);
    return held;
}

std::vector<CNzbPart*> TakeIndexParts(std::vector<CNzbPart*>& parts, const std::vector<THeldVolume>& held) {
    std::vector<CNzbPart*> indexes, rest;
    for (CNzbPart* part : parts) {
        const std::string name = SubjectFileName(part->m_subject);
        const bool index = EqualsIgnoreAsciiCase(FileExtension(name), ".par2") &&
                           !ParseRecoveryVolumeName(name) &&
                           std::any_of(held.begin(), held.end(), [&](const THeldVolume& h) {
                               return EqualsIgnoreAsciiCase(h.name.m_setName, SetNameOf(name));
                           });
        (index ? indexes : rest).push_back(part);
    }
    if (indexes.empty() || rest.empty()) return {};
    parts = std::move(rest);
    return indexes;
}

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

std::vector<CNzbPart*> AddFirstArticleCopies(CNzbMedia& probes, const std::vector<CNzbPart*>& parts) {
    std::vector<CNzbPart*> copies;
    for (CNzbPart* part : parts) {
        const CNzbArticle* first = part->m_articles.front();
        auto* article = new CNzbArticle();
        article->AddRef();
        article->m_number = 1;
        article->m_bytes = first->m_bytes;
        article->m_messageId = first->m_messageId;
        article->SetGroup(first->Group());
        article->m_valid = first->m_valid;
        auto* copy = new CNzbPart();
        copy->AddRef();
        copy->m_poster = part->m_poster;
        copy->m_date = part->m_date;
        copy->m_subject = part->m_subject;
        if (part->m_groups != nullptr) {
            part->m_groups->AddRef();
            copy->SetGroups(part->m_groups);
        }
        copy->AppendArticle(article);
        copy->Validate();
        probes.m_parts.push_back(copy);
        copies.push_back(copy);
    }
    return copies;
}

TProbeSorting SortProbedParts(const std::string& folder, const std::vector<CNzbPart*>& unknown,
                              const std::map<CNzbPart*, std::string>& probed) {
    TProbeSorting sorting;
    // The PAR2 files among them by set, smallest first.
    std::map<Par2Id, std::vector<CNzbPart*>> par2;
    std::set<CNzbPart*> withRecoveryData;  // a volume for sure: its first article holds recovery slices
    for (CNzbPart* part : unknown) {
        const auto name = probed.find(part);
        if (name == probed.end() || name->second.empty()) {
            sorting.whole.push_back(part);  // its first article is not there: the whole file tells more
            continue;
        }
        const std::string path = JoinPath(folder, name->second);
        TPar2FileFacts facts;
        if (SniffFileKind(path) == FileKind::Par2 && ScanPar2File(path, facts)) {
            par2[facts.m_setId].push_back(part);
            if (facts.m_recoveryBlocks != 0) withRecoveryData.insert(part);
        } else {
            sorting.whole.push_back(part);
        }
    }
    // The sets that a whole PAR2 file already in the folder describes.
    std::set<std::string> firstArticles;
    for (const auto& [part, name] : probed)
        if (!name.empty()) firstArticles.insert(JoinPath(folder, name));
    std::set<Par2Id> described;
    for (const TPostingSet& set : SortPostingFiles(FolderFiles(folder, firstArticles)).m_sets)
        if (set.m_blockSize != 0) described.insert(set.m_setId);
    for (auto& [setId, parts] : par2) {
        // The index first (no recovery data), else the smallest volume.
        std::sort(parts.begin(), parts.end(), [&](CNzbPart* a, CNzbPart* b) {
            const bool va = withRecoveryData.count(a) != 0, vb = withRecoveryData.count(b) != 0;
            return va != vb ? !va : EncodedBytes(*a) < EncodedBytes(*b);
        });
        std::size_t first = 0;
        if (described.count(setId) == 0) {
            sorting.whole.push_back(parts.front());  // the index of the set, or the smallest volume for it
            first = 1;
        }
        for (std::size_t i = first; i < parts.size(); ++i) {
            sorting.volumes.emplace_back(setId, parts[i]);
            ::unlink(JoinPath(folder, probed.at(parts[i])).c_str());  // only its first article
        }
    }
    return sorting;
}

void HoldProbedVolumes(const std::string& folder, const std::vector<std::pair<Par2Id, CNzbPart*>>& volumes,
                       double decodedPerEncoded, std::vector<THeldVolume>& held) {
    if (volumes.empty()) return;
    if (decodedPerEncoded <= 0.5 || decodedPerEncoded > 1.0) decodedPerEncoded = kDecodedPerEncoded;
    std::map<Par2Id, std::uint64_t> blockSizes;
    for (const TPostingSet& set : SortPostingFiles(FolderFiles(folder)).m_sets)
        if (set.m_blockSize != 0) blockSizes[set.m_setId] = set.m_blockSize;
    for (const auto& [setId, part] : volumes) {
        THeldVolume h{part, {}, EncodedBytes(*part)};
        // A recovery slice is its block and a 68-byte header; the set's other packets are small.
        const auto size = blockSizes.find(setId);
        const double blockBytes = static_cast<double>(size != blockSizes.end() ? size->second : 0) + 68.0;
        h.name.m_blocks = static_cast<std::uint32_t>(
            std::clamp(static_cast<double>(h.bytes) * decodedPerEncoded / blockBytes, 1.0,
                       static_cast<double>(kMaxVolumeBlocks)));
        held.push_back(std::move(h));
    }
}

TVolumeFetch ChooseHeldVolumes(bool jobOk, const std::vector<TSetNeed>& sets,
                               std::vector<THeldVolume>& held) {
    TVolumeFetch fetch;
    if (held.empty()) return fetch;
    // Volumes held by their names tell of a set whose index did not arrive: whatever the job
    // made of the rest, the set has to be looked at.
    const bool setWithoutIndex =
        sets.empty() &&
        std::any_of(held.begin(), held.end(), [](const THeldVolume& h) { return !h.name.m_setName.empty(); });
    if (jobOk && !setWithoutIndex) return fetch;
    std::set<std::size_t> pick;
    if (sets.empty()) {
        // Every volume describes the set as the index file does: the smallest one stands in for
        // a missing index.
        pick.insert(static_cast<std::size_t>(
            std::min_element(held.begin(), held.end(),
                             [](const THeldVolume& a, const THeldVolume& b) { return a.bytes < b.bytes; }) -
            held.begin()));
    }
    for (const TSetNeed& set : sets) {
        if (set.ok || set.blocksNeeded == 0) continue;
        fetch.needed += set.blocksNeeded;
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
    for (auto it = pick.rbegin(); it != pick.rend(); ++it) {
        fetch.parts.insert(fetch.parts.begin(), held[*it].part);
        fetch.blocks += held[*it].name.m_blocks;
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    return fetch;
}

}  // namespace quivern
