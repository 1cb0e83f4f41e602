// What goes into the file of a block: which of its segments (duplicates left out, in the
// order of their places) and the MD5 taken on the way.

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "assembly/data_swap.h"
#include "assembly/data_swap_blocks.h"
#include "assembly/written_files.h"

namespace quivern {

void CDataSwap::HashItems(CMultiBlock& block, const std::vector<CMultiPartItem*>& items,
                          const CMultiPartItem* fresh, const std::uint8_t* freshData) {
    constexpr std::size_t kChunk = 4u << 20;
    std::unique_ptr<std::uint8_t[]> buf;
    for (CMultiPartItem* item : items) {
        if (item->m_data || (item == fresh && freshData != nullptr)) {
            block.m_digest->Update(item->m_data ? item->m_data.get() : freshData, item->m_dataSize);
            continue;
        }
        if (!buf) buf.reset(new (std::nothrow) std::uint8_t[kChunk]);
        const bool staged = item->m_layoutOffset >= 0;
        const int fd = staged ? block.m_layoutFd : block.m_spillFd;
        std::int64_t offset = staged ? item->m_layoutOffset : item->m_spillOffset;
        std::uint64_t left = item->m_dataSize;
        while (left > 0) {
            const std::size_t chunk = left > kChunk ? kChunk : static_cast<std::size_t>(left);
            const ssize_t r = buf ? ::pread(fd, buf.get(), chunk, offset) : -1;
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                block.m_hashFailed = true;
                return;
            }
            block.m_digest->Update(buf.get(), static_cast<std::uint64_t>(r));
            offset += r;
            left -= static_cast<std::uint64_t>(r);
        }
    }
}

// Takes the next final items in segment-number order (stored ones are to be hashed, ended ones
// are not in the file); stops at the first item still under way.
std::vector<CDataSwap::CMultiPartItem*> CDataSwap::TakeHashable(CMultiBlock& block) {
    std::vector<CMultiPartItem*> batch;
    while (block.m_hashNext < block.m_order.size()) {
        CMultiPartItem* item = block.m_items[block.m_order[block.m_hashNext]].get();
        if (item->m_state == ItemStored) {
            batch.push_back(item);
        } else if (item->m_state != ItemEnded) {
            break;
        }
        ++block.m_hashNext;
    }
    return batch;
}

void CDataSwap::AdvanceDigest(CMultiBlock& block, const CMultiPartItem* fresh,
                              const std::uint8_t* freshData) {
    for (;;) {
        std::vector<CMultiPartItem*> batch;
        {
            std::lock_guard g(m_lock);
            if (!block.m_digestWanted || block.m_hashBusy || block.m_hashFailed) return;
            batch = TakeHashable(block);
            if (batch.empty()) return;
            block.m_hashBusy = true;
        }
        HashItems(block, batch, fresh, freshData);
        {
            std::lock_guard g(m_lock);
            block.m_hashBusy = false;
        }
        m_hashIdle.notify_all();
    }
}

std::vector<CDataSwap::CMultiPartItem*> CDataSwap::DropDuplicates(CMultiBlock& block,
                                                                  std::vector<CMultiPartItem*> collected) {
    std::vector<CMultiPartItem*> kept;
    kept.reserve(collected.size());
    auto drop = [&](CMultiPartItem* item) {
        if (item->m_job) item->m_job->m_resultCode = kResultDuplicate;
        block.m_digestUsable = false;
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
        if (!std::is_sorted(kept.begin(), kept.end(), byPlace)) {
            std::stable_sort(kept.begin(), kept.end(), byPlace);
            block.m_digestUsable = false;
        }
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

void CDataSwap::RecordDigest(CMultiBlock& block, const std::string& path, bool complete) {
    std::array<std::uint8_t, 16> md5{};
    if (complete && block.m_digestUsable && block.m_digestWanted && !block.m_hashFailed &&
        block.m_hashNext == block.m_order.size() && block.m_digest->Final(md5)) {
        RecordWrittenFile(path, md5);
    } else {
        ForgetWrittenFile(path);
    }
}

}  // namespace quivern
