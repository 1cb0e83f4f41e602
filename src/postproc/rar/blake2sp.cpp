/*
 * Computes BLAKE2s and BLAKE2sp digests of a byte stream. CBlake2s builds its state from a
 * parameter block, compresses 64-byte blocks with a running byte count, and keeps the last block
 * back so that Final can compress it with the last-block flag. CBlake2sp deals the input out in
 * 512-byte stripes, one 64-byte block to each of eight leaf CBlake2s. Its Final finishes the
 * leaves in order and hashes their digests with a root CBlake2s. Both take any number of Update
 * calls followed by one Final.
 */
#include "postproc/rar/blake2sp.h"

#include <cstring>

namespace quivern::rar {

namespace {

// The initial chaining values. Compress also puts them into the second half of its working vector.
constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// One row per round of Compress: the order in which the 16 message words feed the G steps.
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// The only shifts used are 7, 8, 12 and 16, so 32 - n stays a valid shift.
inline std::uint32_t Rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// A little-endian word. The top byte is widened to 32 bits before the shift so that it never lands
// in an int's sign bit.
inline std::uint32_t Load32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

CBlake2s::CBlake2s(const Params& params) : m_lastNode(params.lastNode) {
    // The parameter block: digest length 32, no key, then the tree parameters.
    std::uint32_t p[8] = {};
    // Byte 0 is the digest length and byte 1 the key length (0). For a leaf of BLAKE2sp, 32 | 8 <<
    // 16 | 2 << 24 gives 0x02080020.
    p[0] = 32u | (std::uint32_t{params.fanout} << 16) | (std::uint32_t{params.depth} << 24);
    p[2] = static_cast<std::uint32_t>(params.nodeOffset);
    // The upper 16 bits of the 48-bit node offset share a word with node depth and inner length.
    // For the root this word is 1 << 16 | 32 << 24 = 0x20010000.
    p[3] = static_cast<std::uint32_t>((params.nodeOffset >> 32) & 0xFFFF) |
           (std::uint32_t{params.nodeDepth} << 16) | (std::uint32_t{params.innerLength} << 24);
    for (int i = 0; i < 8; ++i)
        m_h[i] = kIv[i] ^ p[i];
}

void CBlake2s::Compress(const std::uint8_t block[64], bool last) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = Load32(block + 4 * i);
    std::uint32_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = m_h[i];
        v[i + 8] = kIv[i];
    }
    // The counter already includes this block's bytes, which is why callers add to it before
    // Compress.
    v[12] ^= static_cast<std::uint32_t>(m_counter);
    v[13] ^= static_cast<std::uint32_t>(m_counter >> 32);
    if (last) {
        v[14] = ~v[14];
        // Only the last node of a tree level inverts the last word as well.
        if (m_lastNode) v[15] = ~v[15];
    }
    auto g = [&](int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
        v[a] = v[a] + v[b] + x;
        v[d] = Rotr(v[d] ^ v[a], 16);
        v[c] = v[c] + v[d];
        v[b] = Rotr(v[b] ^ v[c], 12);
        v[a] = v[a] + v[b] + y;
        v[d] = Rotr(v[d] ^ v[a], 8);
        v[c] = v[c] + v[d];
        v[b] = Rotr(v[b] ^ v[c], 7);
    };
    // Ten rounds, each mixing the four columns and then the four diagonals of the 4x4 state.
    for (const auto& s : kSigma) {
        g(0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i)
        m_h[i] ^= v[i] ^ v[i + 8];
}

void CBlake2s::Update(const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // The last block is kept back: it is compressed by Final with the last-block flag.
    while (length > 0) {
        // A full buffer is compressed only once more input arrives, so it can never be the final
        // block.
        if (m_buffered == 64) {
            m_counter += 64;
            Compress(m_buffer, false);
            m_buffered = 0;
        }
        if (m_buffered == 0) {
            // Whole blocks go straight from the input, but only while more bytes follow them. A
            // 128-byte call compresses 64 bytes and buffers the other 64 for Final.
            while (length > 64) {
                m_counter += 64;
                Compress(p, false);
                p += 64;
                length -= 64;
            }
        }
        const std::size_t take = std::min(length, 64 - m_buffered);
        std::memcpy(m_buffer + m_buffered, p, take);
        m_buffered += take;
        p += take;
        length -= take;
    }
}

Blake2Digest CBlake2s::Final() {
    // The counter grows only by the real bytes, not the zero padding. Empty input gives one zero
    // block with counter 0.
    m_counter += m_buffered;
    std::memset(m_buffer + m_buffered, 0, 64 - m_buffered);
    Compress(m_buffer, true);
    Blake2Digest out;
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = static_cast<std::uint8_t>(m_h[i] >> (8 * k));
    return out;
}

namespace {

// Leaf i of `count`, at depth 2 with 32-byte inner digests. Only the last leaf has the last-node
// flag.
CBlake2s::Params LeafParams(std::size_t index, std::size_t count) {
    CBlake2s::Params p;
    p.fanout = static_cast<std::uint8_t>(count);
    p.depth = 2;
    p.nodeOffset = index;
    p.innerLength = 32;
    p.lastNode = index + 1 == count;
    return p;
}

// The root sits one level above the leaves, at node depth 1, and is the only node of its level.
CBlake2s::Params RootParams(std::size_t count) {
    CBlake2s::Params p;
    p.fanout = static_cast<std::uint8_t>(count);
    p.depth = 2;
    p.nodeDepth = 1;
    p.innerLength = 32;
    p.lastNode = true;
    return p;
}

}  // namespace

CBlake2sp::CBlake2sp()
    : m_leaves{CBlake2s(LeafParams(0, kLeaves)), CBlake2s(LeafParams(1, kLeaves)),
               CBlake2s(LeafParams(2, kLeaves)), CBlake2s(LeafParams(3, kLeaves)),
               CBlake2s(LeafParams(4, kLeaves)), CBlake2s(LeafParams(5, kLeaves)),
               CBlake2s(LeafParams(6, kLeaves)), CBlake2s(LeafParams(7, kLeaves))},
      m_root(RootParams(kLeaves)) {}

void CBlake2sp::Update(const void* data, std::size_t length) {
    // Leaf i takes the i-th 64-byte block of every 512-byte stripe. A whole stripe is handed out
    // only when more input follows it, so that each leaf's last block stays in its own buffer.
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        // A full stripe is handed to the leaves only when more input follows it.
        if (m_buffered == kStripe) {
            for (std::size_t i = 0; i < kLeaves; ++i)
                m_leaves[i].Update(m_buffer + 64 * i, 64);
            m_buffered = 0;
        }
        if (m_buffered == 0) {
            // Example: 1000 bytes into an empty buffer give one stripe to the leaves and leave 488
            // bytes buffered.
            while (length > kStripe) {
                for (std::size_t i = 0; i < kLeaves; ++i)
                    m_leaves[i].Update(p + 64 * i, 64);
                p += kStripe;
                length -= kStripe;
            }
        }
        const std::size_t take = std::min(length, kStripe - m_buffered);
        std::memcpy(m_buffer + m_buffered, p, take);
        m_buffered += take;
        p += take;
        length -= take;
    }
}

Blake2Digest CBlake2sp::Final() {
    for (std::size_t i = 0; i < kLeaves; ++i) {
        // The leaves take the bytes held in the buffer in 64-byte steps. With 200 bytes, leaves 0
        // to 2 get 64 each, leaf 3 gets 8, and leaves 4 to 7 get nothing more.
        if (m_buffered > 64 * i) {
            const std::size_t left = std::min<std::size_t>(m_buffered - 64 * i, 64);
            m_leaves[i].Update(m_buffer + 64 * i, left);
        }
        const Blake2Digest leaf = m_leaves[i].Final();
        // The root hashes the eight 32-byte leaf digests in leaf order, 256 bytes in all.
        m_root.Update(leaf.data(), leaf.size());
    }
    return m_root.Final();
}

}  // namespace quivern::rar
