// Sixteen MD5 lanes in AVX-512 registers, with the MD5 functions as one ternary-logic
// instruction each and rotation in one instruction. Compiled for AVX-512F; called only on
// processors that have it.

#if defined(__x86_64__)
#include <immintrin.h>

#include "postproc/md5_lanes_body.h"
#include "postproc/md5_lanes_kernels.h"

namespace quivern::md5_kernels {
namespace {

struct V {
    using T = __m512i;
    static constexpr int kLanes = 16;
    static T Load(const std::uint32_t* p) { return _mm512_loadu_si512(p); }
    static void Store(std::uint32_t* p, T v) { _mm512_storeu_si512(p, v); }
    static T Set(std::uint32_t k) { return _mm512_set1_epi32(static_cast<int>(k)); }
    static T Add(T a, T b) { return _mm512_add_epi32(a, b); }
    // Truth tables over (x, y, z): 0xCA is x ? y : z, 0x96 is x ^ y ^ z, 0x39 is y ^ (x | ~z).
    static T F(T b, T c, T d) { return _mm512_ternarylogic_epi32(b, c, d, 0xCA); }
    static T G(T b, T c, T d) { return _mm512_ternarylogic_epi32(d, b, c, 0xCA); }
    static T H(T b, T c, T d) { return _mm512_ternarylogic_epi32(b, c, d, 0x96); }
    static T I(T b, T c, T d) { return _mm512_ternarylogic_epi32(b, c, d, 0x39); }
    template <int S>
    static T Rotl(T x) {
        return _mm512_rol_epi32(x, S);
    }
    // Sixteen rows of sixteen words (one row per lane) turned into sixteen columns.
    static void LoadMessage(const std::uint8_t* const* data, std::size_t offset, T* m) {
        T r[16];
        for (int l = 0; l < 16; ++l)
            r[l] = _mm512_loadu_si512(data[l] + offset);
        T t[16];
        for (int p = 0; p < 8; ++p) {
            t[2 * p] = _mm512_unpacklo_epi32(r[2 * p], r[2 * p + 1]);
            t[2 * p + 1] = _mm512_unpackhi_epi32(r[2 * p], r[2 * p + 1]);
        }
        // u[4g + e]: in each 128-bit quarter k, word 4k + e of rows 4g..4g+3.
        T u[16];
        for (int g = 0; g < 4; ++g) {
            u[4 * g] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
            u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
            u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
            u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
        }
        // Column 4k + e gathers quarter k of u[e], u[4 + e], u[8 + e], u[12 + e].
        for (int e = 0; e < 4; ++e) {
            const T v0 = _mm512_shuffle_i32x4(u[e], u[4 + e], 0x44);
            const T v1 = _mm512_shuffle_i32x4(u[e], u[4 + e], 0xEE);
            const T v2 = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], 0x44);
            const T v3 = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], 0xEE);
            m[e] = _mm512_shuffle_i32x4(v0, v2, 0x88);
            m[4 + e] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
            m[8 + e] = _mm512_shuffle_i32x4(v1, v3, 0x88);
            m[12 + e] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
        }
    }
};

}  // namespace

void CompressAvx512(std::uint32_t* state, const std::uint8_t* const* data, std::size_t chunks) {
    md5_body::Compress<V>(state, data, chunks);
}

}  // namespace quivern::md5_kernels
#endif
