#pragma once
// BLAKE2s and BLAKE2sp (the 8-way tree mode of BLAKE2s that RAR 5 uses for file hashes), 256-bit
// digests without a key. OpenSSL offers BLAKE2s but not the tree parameters BLAKE2sp needs.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quivern::rar {

using Blake2Digest = std::array<std::uint8_t, 32>;

class CBlake2s {
public:
    struct Params {
        std::uint8_t fanout = 1;
        std::uint8_t depth = 1;
        std::uint64_t nodeOffset = 0;
        std::uint8_t nodeDepth = 0;
        std::uint8_t innerLength = 0;
        bool lastNode = false;  // the last node of its level in a tree
    };
    CBlake2s() : CBlake2s(Params{}) {}
    explicit CBlake2s(const Params& params);
    void Update(const void* data, std::size_t length);
    Blake2Digest Final();

private:
    void Compress(const std::uint8_t block[64], bool last);

    std::uint32_t m_h[8];
    std::uint64_t m_counter = 0;
    std::uint8_t m_buffer[64];
    std::size_t m_buffered = 0;
    bool m_lastNode;
};

class CBlake2sp {
public:
    CBlake2sp();
    void Update(const void* data, std::size_t length);
    Blake2Digest Final();

private:
    static constexpr std::size_t kLeaves = 8;
    static constexpr std::size_t kStripe = kLeaves * 64;
    CBlake2s m_leaves[kLeaves];
    CBlake2s m_root;
    std::uint8_t m_buffer[kStripe];
    std::size_t m_buffered = 0;
};

}  // namespace quivern::rar
