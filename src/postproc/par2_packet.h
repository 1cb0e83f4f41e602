#pragma once
// The layout shared by every PAR2 packet: the magic, the 64-byte header (magic, length, packet
// MD5, set id, type) and the types the readers here look for; little-endian fields and the MD5
// that checks a packet or a file's first 16 KiB.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace quivern::par2 {

inline constexpr char kMagic[8] = {'P', 'A', 'R', '2', '\0', 'P', 'K', 'T'};
inline constexpr char kMainType[16] = {'P', 'A', 'R', ' ', '2',  '.',  '0',  '\0',
                                       'M', 'a', 'i', 'n', '\0', '\0', '\0', '\0'};
inline constexpr char kFileDescType[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0',
                                           'F', 'i', 'l', 'e', 'D', 'e', 's', 'c'};
inline constexpr std::size_t kHeader = 64;
// What a file description's "16k MD5" covers.
inline constexpr std::size_t kFirstBytes = 16384;

inline std::uint64_t Le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline bool Md5(const std::uint8_t* p, std::size_t n, std::uint8_t out[16]) {
    unsigned int length = 0;
    return EVP_Digest(p, n, out, &length, EVP_md5(), nullptr) == 1 && length == 16;
}

}  // namespace quivern::par2
