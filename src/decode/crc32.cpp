#include "decode/crc32.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#define QUIVERN_CRC_X86 1
#endif

namespace quivern {
namespace {

constexpr std::uint32_t kReflectedPoly = 0xEDB88320u;  // 0x04C11DB7 bit-reversed

struct SliceTables {
    std::uint32_t t[16][256];
};

SliceTables BuildTables() {
    SliceTables s{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ kReflectedPoly : c >> 1;
        s.t[0][i] = c;
    }
    for (int k = 1; k < 16; ++k) {
        for (int i = 0; i < 256; ++i)
            s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xFF];
    }
    return s;
}

// A function-local static: built once, thread-safe, read-only afterwards.
const SliceTables& Tables() {
    static const SliceTables tables = BuildTables();
    return tables;
}

// The functions below work on the raw register (before the final complement).
std::uint32_t RawBytewise(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    const auto& t0 = Tables().t[0];
    for (std::size_t i = 0; i < n; ++i)
        crc = t0[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

inline std::uint32_t Load32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

std::uint32_t RawSlicing16(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    const auto& t = Tables().t;
    while (n >= 16) {
        const std::uint32_t a = Load32(p) ^ crc;
        const std::uint32_t b = Load32(p + 4);
        const std::uint32_t c = Load32(p + 8);
        const std::uint32_t d = Load32(p + 12);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        p += 16;
        n -= 16;
    }
    return RawBytewise(crc, p, n);
}

#if QUIVERN_CRC_X86
__attribute__((target("pclmul,sse4.1"), always_inline)) inline __m128i Fold128(__m128i k, __m128i acc,
                                                                               __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// Fold constants for a distance of `bits` bits: x^(bits+32) and x^(bits-32) modulo the polynomial,
// bit-reflected and shifted left by one, for the low and the high 64-bit half of a lane.
constexpr std::uint64_t ReflectedPowerMod(unsigned n) {
    std::uint64_t r = 1;  // x^0 in the normal (not reflected) representation
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if ((r >> 32) != 0) r ^= 0x104C11DB7ull;
    }
    std::uint64_t reflected = 0;
    for (int b = 0; b < 32; ++b)
        if ((r >> b) & 1) reflected |= 1ull << (31 - b);
    return reflected << 1;
}
struct FoldPair {
    std::uint64_t lo, hi;
};
constexpr FoldPair FoldConstants(unsigned bits) {
    return {ReflectedPowerMod(bits + 32), ReflectedPowerMod(bits - 32)};
}
static_assert(FoldConstants(512).lo == 0x0154442bd4 && FoldConstants(512).hi == 0x01c6e41596);
static_assert(FoldConstants(128).lo == 0x01751997d0 && FoldConstants(128).hi == 0x00ccaa009e);

alignas(16) constexpr std::uint64_t kFold128[] = {FoldConstants(128).lo, FoldConstants(128).hi};

// Folds the remaining 16-byte blocks into x1, then reduces 128 to 32 bits (Barrett reduction).
// `p`/`n` are the bytes after the ones already in x1; n is a multiple of 16.
__attribute__((target("pclmul,sse4.1"), always_inline)) inline std::uint32_t FinishFolding(
    __m128i x1, const unsigned char* p, std::size_t n) {
    alignas(16) static const std::uint64_t k5k0[] = {ReflectedPowerMod(64), 0x0000000000};
    alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold128));
    __m128i x2;
    __m128i x3;
    while (n >= 16) {
        x1 = Fold128(x0, x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        p += 16;
        n -= 16;
    }
    // 128 -> 64 bits.
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    x3 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_srli_si128(x1, 8);
    x1 = _mm_xor_si128(x1, x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, x3);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);

    // Barrett reduction to 32 bits.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
    x2 = _mm_and_si128(x2, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// Carry-less multiplication folding (Gopal et al., "Fast CRC Computation for Generic Polynomials
// Using PCLMULQDQ"): four 128-bit lanes are folded 64 bytes at a time, then into one lane, then
// reduced to 32 bits with Barrett reduction. Needs n >= 64; handles the largest multiple of 16.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t RawPclmulBlocks(std::uint32_t crc,
                                                                       const unsigned char* p,
                                                                       std::size_t n) {
    alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};

    auto load = [](const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    __m128i x1 = load(p);
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    p += 64;
    n -= 64;

    while (n >= 64) {
        const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        const __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
        const __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
        const __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load(p));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load(p + 16));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load(p + 32));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load(p + 48));
        p += 64;
        n -= 64;
    }

    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold128));
    x1 = Fold128(x0, x1, x2);
    x1 = Fold128(x0, x1, x3);
    x1 = Fold128(x0, x1, x4);
    return FinishFolding(x1, p, n);
}

__attribute__((target("avx512f,vpclmulqdq"), always_inline)) inline __m512i Fold512(__m512i acc, __m512i k,
                                                                                    __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k, 0x00),
                                     _mm512_clmulepi64_epi128(acc, k, 0x11), next, 0x96);
}

// The same folding with 512-bit carry-less multiplication: four registers of 64 bytes are folded
// 256 bytes at a time, then into one register, whose four lanes are folded into one with a
// constant per lane. Needs n >= 256 and a multiple of 16.
__attribute__((target("avx512f,avx512dq,avx512vl,vpclmulqdq,pclmul,sse4.1"))) std::uint32_t RawVpclmulBlocks(
    std::uint32_t crc, const unsigned char* p, std::size_t n) {
    constexpr FoldPair k2048 = FoldConstants(2048);
    constexpr FoldPair k512 = FoldConstants(512);
    constexpr FoldPair k384 = FoldConstants(384);
    constexpr FoldPair k256 = FoldConstants(256);
    constexpr FoldPair k128 = FoldConstants(128);
    const __m512i fold2048 =
        _mm512_set_epi64(k2048.hi, k2048.lo, k2048.hi, k2048.lo, k2048.hi, k2048.lo, k2048.hi, k2048.lo);
    const __m512i fold512 =
        _mm512_set_epi64(k512.hi, k512.lo, k512.hi, k512.lo, k512.hi, k512.lo, k512.hi, k512.lo);
    const __m512i lanes = _mm512_set_epi64(0, 0, k128.hi, k128.lo, k256.hi, k256.lo, k384.hi, k384.lo);
    __m512i x0 = _mm512_loadu_si512(p);
    __m512i x1 = _mm512_loadu_si512(p + 64);
    __m512i x2 = _mm512_loadu_si512(p + 128);
    __m512i x3 = _mm512_loadu_si512(p + 192);
    x0 = _mm512_xor_si512(x0, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    p += 256;
    n -= 256;
    // Data streamed from memory: the prefetch 4 KiB ahead keeps the folds from waiting on it
    // (measured: about 10 % on buffers far larger than the cache).
    while (n >= 256) {
        const char* ahead = reinterpret_cast<const char*>(p) + 4096;
        _mm_prefetch(ahead, _MM_HINT_T0);
        _mm_prefetch(ahead + 64, _MM_HINT_T0);
        _mm_prefetch(ahead + 128, _MM_HINT_T0);
        _mm_prefetch(ahead + 192, _MM_HINT_T0);
        x0 = Fold512(x0, fold2048, _mm512_loadu_si512(p));
        x1 = Fold512(x1, fold2048, _mm512_loadu_si512(p + 64));
        x2 = Fold512(x2, fold2048, _mm512_loadu_si512(p + 128));
        x3 = Fold512(x3, fold2048, _mm512_loadu_si512(p + 192));
        p += 256;
        n -= 256;
    }
    x1 = Fold512(x0, fold512, x1);
    x2 = Fold512(x1, fold512, x2);
    x3 = Fold512(x2, fold512, x3);
    while (n >= 64) {
        x3 = Fold512(x3, fold512, _mm512_loadu_si512(p));
        p += 64;
        n -= 64;
    }
    // Lanes 0..2 folded onto lane 3 (the last 16 bytes).
    const __m512i t = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x3, lanes, 0x00),
                                                _mm512_clmulepi64_epi128(x3, lanes, 0x11),
                                                _mm512_maskz_mov_epi64(0xC0, x3), 0x96);
    // The zero-masking form of the extract: the plain one trips a false uninitialised-use warning in
    // GCC 12's headers.
    const __m256i t2 = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, t, 0),
                                        _mm512_maskz_extracti64x4_epi64(0xF, t, 1));
    const __m128i x = _mm_xor_si128(_mm256_castsi256_si128(t2), _mm256_extracti128_si256(t2, 1));
    return FinishFolding(x, p, n);
}

bool HasVpclmul() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq") &&
                            __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}

std::uint32_t RawVpclmul(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    if (n >= 256) {
        const std::size_t blocks = n & ~static_cast<std::size_t>(15);
        crc = RawVpclmulBlocks(crc, p, blocks);
        p += blocks;
        n -= blocks;
    }
    return RawSlicing16(crc, p, n);
}

std::uint32_t RawPclmul(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    if (n >= 64) {
        const std::size_t blocks = n & ~static_cast<std::size_t>(15);
        crc = RawPclmulBlocks(crc, p, blocks);
        p += blocks;
        n -= blocks;
    }
    return RawSlicing16(crc, p, n);
}

bool HasPclmul() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}
#endif

}  // namespace

const std::array<std::uint32_t, 256>& Crc32Table() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> a{};
        std::memcpy(a.data(), Tables().t[0], sizeof(Tables().t[0]));
        return a;
    }();
    return table;
}

bool Crc32ImplAvailable(Crc32Impl impl) {
    switch (impl) {
        case Crc32Impl::kBytewise:
        case Crc32Impl::kSlicing16:
            return true;
        case Crc32Impl::kPclmul:
#if QUIVERN_CRC_X86
            return HasPclmul();
#else
            return false;
#endif
        case Crc32Impl::kVpclmul:
#if QUIVERN_CRC_X86
            return HasVpclmul();
#else
            return false;
#endif
    }
    return false;
}

Crc32Impl Crc32ActiveImpl() {
    if (Crc32ImplAvailable(Crc32Impl::kVpclmul)) return Crc32Impl::kVpclmul;
    return Crc32ImplAvailable(Crc32Impl::kPclmul) ? Crc32Impl::kPclmul : Crc32Impl::kSlicing16;
}

std::uint32_t Crc32UpdateWith(Crc32Impl impl, std::uint32_t crc, const void* data, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    const std::uint32_t raw = ~crc;
    switch (impl) {
        case Crc32Impl::kBytewise:
            return ~RawBytewise(raw, p, length);
        case Crc32Impl::kSlicing16:
            return ~RawSlicing16(raw, p, length);
        case Crc32Impl::kPclmul:
#if QUIVERN_CRC_X86
            if (HasPclmul()) return ~RawPclmul(raw, p, length);
#endif
            return ~RawSlicing16(raw, p, length);
        case Crc32Impl::kVpclmul:
#if QUIVERN_CRC_X86
            if (HasVpclmul()) return ~RawVpclmul(raw, p, length);
            if (HasPclmul()) return ~RawPclmul(raw, p, length);
#endif
            return ~RawSlicing16(raw, p, length);
    }
    return ~RawBytewise(raw, p, length);
}

std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t length) {
    static const Crc32Impl active = Crc32ActiveImpl();
    return Crc32UpdateWith(active, crc, data, length);
}

std::uint32_t FileCrc32(const std::string& path) {
    constexpr std::uint32_t kFailed = 0xFFFFFFFFu;
    constexpr std::size_t kBlock = 1000000;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kFailed;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return kFailed;
    }
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBlock]);
    if (!buffer) {
        ::close(fd);
        return kFailed;
    }
    auto remaining = static_cast<std::uint64_t>(st.st_size);
    std::uint32_t crc = 0;
    while (remaining > 0) {
        const std::size_t want = remaining < kBlock ? static_cast<std::size_t>(remaining) : kBlock;
        ssize_t got;
        do {
            got = ::read(fd, buffer.get(), want);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) break;  // end of file or read error: the CRC of what was read
        crc = Crc32Update(crc, buffer.get(), static_cast<std::size_t>(got));
        remaining -= static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    return crc;
}

namespace {

// Polynomials modulo the CRC polynomial in the reflected bit order of the CRC itself: bit 31
// holds the coefficient of x^0, bit 0 that of x^31.
std::uint32_t MultiplyModPoly(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ kReflectedPoly : b >> 1;
    }
    return product;
}

// x^(2^k) and x^-(2^k) for k = 0..66, enough for x^(8n) with any 64-bit n.
struct PowerTables {
    std::uint32_t up[67];
    std::uint32_t down[67];
};

const PowerTables& Powers() {
    static const PowerTables tables = [] {
        PowerTables t{};
        t.up[0] = 1u << 30;  // x
        // x^-1: x times (P + 1) / x is P + 1, which is 1 modulo P.
        t.down[0] = (kReflectedPoly << 1) | 1u;
        for (int k = 1; k < 67; ++k) {
            t.up[k] = MultiplyModPoly(t.up[k - 1], t.up[k - 1]);
            t.down[k] = MultiplyModPoly(t.down[k - 1], t.down[k - 1]);
        }
        return t;
    }();
    return tables;
}

// x^(8n) (or x^-(8n)) modulo the CRC polynomial: shifting a CRC over n bytes.
std::uint32_t BytePower(std::uint64_t n, bool inverse) {
    const std::uint32_t* table = inverse ? Powers().down : Powers().up;
    std::uint32_t p = 1u << 31;  // 1
    for (int k = 3; n != 0; n >>= 1, ++k) {
        if (n & 1) p = MultiplyModPoly(table[k], p);
    }
    return p;
}

}  // namespace

// With the initial value and final complement of this CRC, crc(AB) = crc(A) x^(8|B|) + crc(B).
std::uint32_t Crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB) {
    return MultiplyModPoly(BytePower(lengthB, false), crcA) ^ crcB;
}

std::uint32_t Crc32Prefix(std::uint32_t crcAB, std::uint32_t crcB, std::uint64_t lengthB) {
    return MultiplyModPoly(BytePower(lengthB, true), crcAB ^ crcB);
}

std::uint32_t Crc32Suffix(std::uint32_t crcAB, std::uint32_t crcA, std::uint64_t lengthB) {
    return crcAB ^ MultiplyModPoly(BytePower(lengthB, false), crcA);
}

}  // namespace quivern
