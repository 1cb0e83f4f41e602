// Four MD5 lanes in SSE2 registers (every x86-64 processor has SSE2).

#if defined(__x86_64__)
#include <emmintrin.h>

#include "postproc/md5_lanes_body.h"
#include "postproc/md5_lanes_kernels.h"

namespace quivern::md5_kernels {
namespace {

// Each 32-bit lane of a __m128i holds one message's word, lane l always belonging to data[l].
struct V {
    using T = __m128i;
    static constexpr int kLanes = 4;
    static T Load(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void Store(std::uint32_t* p, T v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static T Set(std::uint32_t k) { return _mm_set1_epi32(static_cast<int>(k)); }
    static T Add(T a, T b) { return _mm_add_epi32(a, b); }
    static T F(T b, T c, T d) { return _mm_xor_si128(d, _mm_and_si128(b, _mm_xor_si128(c, d))); }
    static T G(T b, T c, T d) { return _mm_xor_si128(c, _mm_and_si128(d, _mm_xor_si128(b, c))); }
    static T H(T b, T c, T d) { return _mm_xor_si128(_mm_xor_si128(b, c), d); }
    static T I(T b, T c, T d) {
        // SSE2 has no NOT, so ~d comes from XOR with all ones.
        return _mm_xor_si128(c, _mm_or_si128(b, _mm_xor_si128(d, _mm_set1_epi32(-1))));
    }
    template <int S>
    static T Rotl(T x) {
        // SSE2 has no rotation; two shifts ORed give it, with S from kS never 0 or 32.
        return _mm_or_si128(_mm_slli_epi32(x, S), _mm_srli_epi32(x, 32 - S));
    }
    // Four rows of four words each (one row per lane) turned into four columns.
    static void LoadMessage(const std::uint8_t* const* data, std::size_t offset, T* m) {
        // Each pass loads 16 bytes per lane, words 4q to 4q + 3, and turns them into columns.
        for (int q = 0; q < 4; ++q) {
            const T r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[0] + offset + 16 * q));
            const T r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[1] + offset + 16 * q));
            const T r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[2] + offset + 16 * q));
            const T r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[3] + offset + 16 * q));
            // t0 holds words 0 and 1 of lanes 0 and 1 interleaved, t1 words 2 and 3; t2 and t3 the
            // same for lanes 2 and 3.
            const T t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
            const T t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
            // Joining the low 64 bits of t0 and t2 gives word 4q of lanes 0 to 3; each following
            // line gives the next word.
            m[4 * q] = _mm_unpacklo_epi64(t0, t2);
            m[4 * q + 1] = _mm_unpackhi_epi64(t0, t2);
            m[4 * q + 2] = _mm_unpacklo_epi64(t1, t3);
            m[4 * q + 3] = _mm_unpackhi_epi64(t1, t3);
        }
    }
};

}  // namespace

// Reads four data pointers, each with chunks * 64 readable bytes.
void CompressSse2(std::uint32_t* state, const std::uint8_t* const* data, std::size_t chunks) {
    md5_body::Compress<V>(state, data, chunks);
}

}  // namespace quivern::md5_kernels
#endif
