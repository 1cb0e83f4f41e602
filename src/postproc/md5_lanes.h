#pragma once
// MD5 of many independent messages at once. MD5 is sequential within a message, but separate
// messages (the blocks of a recovery set) can be hashed side by side, one per 32-bit lane of a
// vector register: 4 lanes with SSE2, 8 with AVX2, 16 with AVX-512, and a plain one-lane path
// for any other processor. The widest path the processor offers is chosen at run time; every
// path gives the same digests.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quivern {

using TMd5 = std::array<std::uint8_t, 16>;

enum class Md5Impl { kScalar, kSse2, kAvx2, kAvx512 };
bool Md5ImplAvailable(Md5Impl impl);
// The widest path this processor (and build) offers.
Md5Impl Md5ActiveImpl();
std::size_t Md5LaneCount(Md5Impl impl);
const char* Md5ImplName(Md5Impl impl);

// The MD5 of each of `count` messages of any lengths, hashed as many at a time as `impl` has
// lanes.
void Md5Many(Md5Impl impl, const std::uint8_t* const* messages, const std::size_t* lengths, std::size_t count,
             TMd5* digests);

// As many MD5 contexts as the path has lanes, fed in lockstep: every call gives each lane the
// same number of bytes, each from a pointer of its own. Suits messages of equal length, such as
// the blocks of a recovery set.
class CMd5Lanes {
public:
    static constexpr std::size_t kMaxLanes = 16;

    explicit CMd5Lanes(Md5Impl impl = Md5ActiveImpl());
    std::size_t Lanes() const { return m_lanes; }
    // Every lane back to an empty message.
    void Reset();
    // Adds `length` bytes to every lane (a multiple of 64), lane i's from data[i].
    void Update(const std::uint8_t* const* data, std::size_t length);
    // Adds each lane's last `length` bytes (any length) and writes every lane's digest; the
    // lanes start over afterwards.
    void Finish(const std::uint8_t* const* data, std::size_t length, TMd5* digests);

private:
    Md5Impl m_impl;
    std::size_t m_lanes;
    std::uint64_t m_bytes = 0;
    alignas(64) std::uint32_t m_state[4 * kMaxLanes];
};

}  // namespace quivern
