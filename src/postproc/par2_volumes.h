#pragma once
// PAR2 recovery volumes seen from the download side: which posted files are recovery volumes
// and how many blocks each holds (from the name alone), the cheapest set of volumes that gives
// a repair the blocks it still needs, and the names of the files a set protects (read from its
// index file), so that a download can hold the volumes back until a verification asks for them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quivern {

struct TRecoveryVolumeName {
    std::string m_fileName;  // as written, e.g. "movie.vol07+08.PAR2"
    std::string m_setName;   // the name before ".volNN+MM", e.g. "movie"
    std::uint32_t m_firstBlock = 0;
    std::uint32_t m_blocks = 0;  // MM
};

// "name.volNN+MM.par2" in any case, NN and MM decimal; nothing for any other name (the index
// file "name.par2" among them).
std::optional<TRecoveryVolumeName> ParseRecoveryVolumeName(std::string_view fileName);

// The recovery volume a posting's subject names, quoted or standing between spaces; nothing
// when the subject names none.
std::optional<TRecoveryVolumeName> RecoveryVolumeOfSubject(std::string_view subject);

struct TVolumeOffer {
    std::uint32_t m_blocks = 0;
    std::uint64_t m_bytes = 0;
};

// No PAR2 set has more recovery blocks than its 16-bit exponents allow.
inline constexpr std::uint32_t kMaxVolumeBlocks = 65535;
// The exact choice below needs a table of offers x blocks bits; beyond this it takes the largest
// volumes first instead.
inline constexpr std::uint64_t kMaxChoiceTableBits = 64ull << 20;

// The volumes to fetch for `needed` more blocks: of the sets whose blocks cover `needed`, one
// with the smallest total of blocks and, among those, the fewest bytes. Indices into `offers`,
// ascending. Nothing when all of them together hold fewer than `needed` blocks; empty for 0.
// A count above kMaxVolumeBlocks counts as that many; memory stays bounded whatever is claimed.
std::optional<std::vector<std::size_t>> ChooseRecoveryVolumes(const std::vector<TVolumeOffer>& offers,
                                                              std::uint32_t needed);

}  // namespace quivern
