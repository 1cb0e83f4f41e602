#include "postproc/par2_volumes.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "platform/text.h"

namespace quivern {

namespace {

bool ParseNumber(std::string_view digits, std::uint32_t& out) {
    if (digits.empty() || digits.size() > 9) return false;
    std::uint32_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::optional<TRecoveryVolumeName> ParseRecoveryVolumeName(std::string_view fileName) {
    const std::string lower = AsciiLower(fileName);
    constexpr std::string_view kExt = ".par2";
    if (lower.size() <= kExt.size() || lower.compare(lower.size() - kExt.size(), kExt.size(), kExt) != 0)
        return std::nullopt;
    const std::string_view stem = std::string_view(lower).substr(0, lower.size() - kExt.size());
    const auto vol = stem.rfind(".vol");
    if (vol == std::string_view::npos) return std::nullopt;
    const std::string_view numbers = stem.substr(vol + 4);
    const auto plus = numbers.find('+');
    if (plus == std::string_view::npos) return std::nullopt;
    TRecoveryVolumeName out;
    if (!ParseNumber(numbers.substr(0, plus), out.m_firstBlock) ||
        !ParseNumber(numbers.substr(plus + 1), out.m_blocks))
        return std::nullopt;
    out.m_fileName = std::string(fileName);
    out.m_setName = std::string(fileName.substr(0, vol));
    return out;
}

std::optional<TRecoveryVolumeName> RecoveryVolumeOfSubject(std::string_view subject) {
    const std::string lower = AsciiLower(subject);
    // Each ".par2" that ends a name: quoted names may hold spaces, bare ones end at a space.
    for (auto end = lower.find(".par2"); end != std::string::npos; end = lower.find(".par2", end + 1)) {
        const std::size_t after = end + 5;
        if (after < lower.size() && lower[after] != '"' && lower[after] != ' ') continue;
        const char stop = after < lower.size() && lower[after] == '"' ? '"' : ' ';
        const auto before = lower.rfind(stop, end);
        const std::size_t begin = before == std::string::npos ? 0 : before + 1;
        if (stop == '"' && before == std::string::npos) continue;
        if (auto v = ParseRecoveryVolumeName(subject.substr(begin, after - begin))) return v;
    }
    return std::nullopt;
}

std::optional<std::vector<std::size_t>> ChooseRecoveryVolumes(const std::vector<TVolumeOffer>& offers,
                                                              std::uint32_t needed) {
    if (needed == 0) return std::vector<std::size_t>{};
    // The counts come from subjects, which can claim anything; no PAR2 volume holds more than
    // kMaxVolumeBlocks blocks.
    std::vector<TVolumeOffer> bounded = offers;
    for (TVolumeOffer& o : bounded)
        o.m_blocks = std::min(o.m_blocks, kMaxVolumeBlocks);
    std::uint64_t available = 0;
    std::uint32_t largest = 0;
    for (const auto& o : bounded) {
        available += o.m_blocks;
        largest = std::max(largest, o.m_blocks);
    }
    if (available < needed) return std::nullopt;
    const std::uint64_t tableBits = static_cast<std::uint64_t>(bounded.size()) *
                                    (std::min<std::uint64_t>(available, needed + largest) + 1);
    if (tableBits > kMaxChoiceTableBits) {
        // Too many offers for the exact choice within bounded memory: the largest volumes first.
        std::vector<std::size_t> order(bounded.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return bounded[a].m_blocks > bounded[b].m_blocks;
        });
        std::vector<std::size_t> chosen;
        std::uint64_t got = 0;
        for (std::size_t i : order) {
            if (got >= needed) break;
            if (bounded[i].m_blocks == 0) continue;
            chosen.push_back(i);
            got += bounded[i].m_blocks;
        }
        std::sort(chosen.begin(), chosen.end());
        return chosen;
    }
    // A set with the smallest covering total loses its cover when any member is dropped, so that
    // total is below needed + largest: no greater total has to be looked at.
    const std::size_t limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(available, needed + largest - 1));
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    // bytes[t]: the fewest bytes of a set of exactly t blocks among the offers looked at so far.
    std::vector<std::uint64_t> bytes(limit + 1, kNone);
    bytes[0] = 0;
    std::vector<std::vector<bool>> took(bounded.size(), std::vector<bool>(limit + 1, false));
    for (std::size_t i = 0; i < bounded.size(); ++i) {
        const std::size_t w = bounded[i].m_blocks;
        if (w == 0 || w > limit) continue;
        for (std::size_t t = limit; t >= w; --t) {
            if (bytes[t - w] == kNone) continue;
            const std::uint64_t candidate = bytes[t - w] + bounded[i].m_bytes;
            if (candidate < bytes[t]) {
                bytes[t] = candidate;
                took[i][t] = true;
            }
        }
    }
    std::size_t total = needed;
    while (total <= limit && bytes[total] == kNone)
        ++total;
    if (total > limit) return std::nullopt;  // cannot happen: all offers together reach `available`
    std::vector<std::size_t> chosen;
    for (std::size_t i = bounded.size(); i-- > 0;) {
        if (took[i][total]) {
            chosen.push_back(i);
            total -= bounded[i].m_blocks;
        }
    }
    std::reverse(chosen.begin(), chosen.end());
    return chosen;
}

}  // namespace quivern
