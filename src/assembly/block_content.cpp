// What goes into the file of a block: which of its segments (duplicates left out, in the
// order of their places), and the record of where each lies with its CRC-32.

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "assembly/data_swap.h"
#include "assembly/data_swap_blocks.h"
#include "assembly/written_files.h"

namespace quivern {

std::vector<CDataSwap::CMultiPartItem*> CDataSwap::DropDuplicates(CMultiBlock& /*block*/,
                                                                  std::vector<CMultiPartItem*> collected) {
    std::vector<CMultiPartItem*> kept;
    kept.reserve(collected.size());
    auto drop = [](CMultiPartItem* item) {
        if (item->m_job) item->m_job->SetSegmentResult(kResultDuplicate);
    };
    const bool placed = std::all_of(collected.begin(), collected.end(),
                                    [](const CMultiPartItem* item) { return item->m_fileOffset >= 0; });
    if (placed) {
        // The places decide: a segment over bytes an earlier one (by number) already gave is a
        // duplicate, and the file is the rest in the order of their places.
        std::map<std::uint64_t, std::uint64_t> ranges;  // start -> end
        for (CMultiPartItem* item : collected) {
            const auto start = static_cast<std::uint64_t>(item->m_fileOffset);
            const std::uint64_t end = start + item->m_dataSize;
            auto next = ranges.lower_bound(start);
            const bool overlaps =
                item->m_dataSize != 0 && ((next != ranges.end() && next->first < end) ||
                                          (next != ranges.begin() && std::prev(next)->second > start));
            if (overlaps) {
                drop(item);
                continue;
            }
            if (item->m_dataSize != 0) ranges.emplace(start, end);
            kept.push_back(item);
        }
        const auto byPlace = [](const CMultiPartItem* a, const CMultiPartItem* b) {
            return a->m_fileOffset < b->m_fileOffset;
        };
        if (!std::is_sorted(kept.begin(), kept.end(), byPlace))
            std::stable_sort(kept.begin(), kept.end(), byPlace);
        return kept;
    }
    // Without places a number listed twice is a duplicate.
    for (CMultiPartItem* item : collected) {
        if (!kept.empty() && item->m_article->m_valid && kept.back()->m_article->m_valid &&
            item->m_article->m_number == kept.back()->m_article->m_number) {
            drop(item);
            continue;
        }
        kept.push_back(item);
    }
    return kept;
}

void CDataSwap::RecordSegments(CMultiBlock& block, const std::string& path,
                               const std::vector<CMultiPartItem*>& collected, bool complete) {
    const bool known = std::all_of(collected.begin(), collected.end(),
                                   [](const CMultiPartItem* item) { return item->m_hasCrc; });
    if (!complete || !block.m_segmentsWanted || !known) {
        ForgetWrittenFile(path);
        return;
    }
    // The file is the collected segments end to end, in this order.
    std::vector<TWrittenSegment> segments;
    segments.reserve(collected.size());
    std::uint64_t offset = 0;
    for (const CMultiPartItem* item : collected) {
        segments.push_back({offset, item->m_dataSize, item->m_crc.crc32});
        offset += item->m_dataSize;
    }
    RecordWrittenFile(path, std::move(segments));
}

}  // namespace quivern
