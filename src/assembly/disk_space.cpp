/*
 * Estimates the decoded bytes a set of multiparts will write, and reports a shortfall only when
 * FreeSpaceAt gives a figure smaller than that.
 */
#include "assembly/disk_space.h"

#include <cmath>

#include "nzb/nzb_media.h"
#include "platform/paths.h"

namespace quivern {

std::uint64_t BytesToWrite(const std::vector<CNzbPart*>& parts) {
    std::uint64_t encoded = 0;
    for (const CNzbPart* part : parts)
        for (const CNzbArticle* article : part->m_articles)
            if (article->m_valid) encoded += article->m_bytes;
    // Only valid articles count: 1000 encoded bytes give llround(970.0) = 970.
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(encoded) * kDecodedPerEncoded));
}

std::optional<TDiskShortfall> DiskSpaceShortfall(const std::string& folder, std::uint64_t needed) {
    const std::optional<std::uint64_t> free = FreeSpaceAt(folder);
    if (!free || *free >= needed) return std::nullopt;
    return TDiskShortfall{needed, *free};
}

}  // namespace quivern
