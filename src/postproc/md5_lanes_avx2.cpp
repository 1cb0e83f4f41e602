// Eight MD5 lanes in AVX2 registers. Compiled for AVX2; called only on processors that have it.

#if defined(__x86_64__)
#include <immintrin.h>

#include "postproc/md5_lanes_body.h"
#include "postproc/md5_lanes_kernels.h"

namespace quivern::md5_kernels {
namespace {

// Each 32-bit lane of a __m256i holds one message's word, and lane l of every vector always
// belongs to data[l].
struct V {
    using T = __m256i;
    static constexpr int kLanes = 8;
    static T Load(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void Store(std::uint32_t* p, T v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static T Set(std::uint32_t k) { return _mm256_set1_epi32(static_cast<int>(k)); }
    static T Add(T a, T b) { return _mm256_add_epi32(a, b); }
    // d ^ (b & (c ^ d)) takes c's bit where b's is set and d's elsewhere, the same as (b & c) |
    // (~b & d) but in one operation fewer.
    static T F(T b, T c, T d) { return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))); }
    static T G(T b, T c, T d) { return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c))); }
    static T H(T b, T c, T d) { return _mm256_xor_si256(_mm256_xor_si256(b, c), d); }
    static T I(T b, T c, T d) {
        // AVX2 has no lane-wise NOT, so XOR with all ones gives ~d.
        return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
    }
    template <int S>
    static T Rotl(T x) {
        // AVX2 has no lane-wise rotation, so two shifts are ORed; S comes from kS (4 to 23), so
        // neither shift count is 0 or 32.
        return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
    }
    // Per half of the chunk: eight rows of eight words (one row per lane) turned into columns.
    static void LoadMessage(const std::uint8_t* const* data, std::size_t offset, T* m) {
        // A load takes 32 bytes, eight words, of a lane, so the 16-word chunk is done in two
        // halves, h giving words 8h to 8h + 7.
        for (int h = 0; h < 2; ++h) {
            T r[8];
            for (int l = 0; l < 8; ++l)
                r[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[l] + offset + 32 * h));
            T t[8];
            for (int p = 0; p < 4; ++p) {
                t[2 * p] = _mm256_unpacklo_epi32(r[2 * p], r[2 * p + 1]);
                t[2 * p + 1] = _mm256_unpackhi_epi32(r[2 * p], r[2 * p + 1]);
            }
            // u[4g + e]: in each 128-bit half k, word 4k + e of rows 4g..4g+3.
            T u[8];
            for (int g = 0; g < 2; ++g) {
                u[4 * g] = _mm256_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
                u[4 * g + 1] = _mm256_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
                u[4 * g + 2] = _mm256_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
                u[4 * g + 3] = _mm256_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
            }
            for (int e = 0; e < 4; ++e) {
                // 0x20 joins the low 128-bit halves of u[e] and u[4 + e] (word 8h + e of lanes 0
                // to 7); 0x31 joins the high halves, giving word 8h + 4 + e.
                m[8 * h + e] = _mm256_permute2x128_si256(u[e], u[4 + e], 0x20);
                m[8 * h + 4 + e] = _mm256_permute2x128_si256(u[e], u[4 + e], 0x31);
            }
        }
    }
};

}  // namespace

// Reads eight data pointers, each with chunks * 64 readable bytes.
void CompressAvx2(std::uint32_t* state, const std::uint8_t* const* data, std::size_t chunks) {
    md5_body::Compress<V>(state, data, chunks);
}

}  // namespace quivern::md5_kernels
#endif
