#include "support/crc_forgery.h"

#include <cstdint>
#include <stdexcept>

#include "decode/crc32.h"

namespace quivern::test {

void ForgeKeepingCrc32(std::string& data, std::size_t tamperAt, std::size_t fixAt) {
    const std::uint32_t wanted = Crc32(data.data(), data.size());
    data[tamperAt] = static_cast<char>(data[tamperAt] ^ 0x5A);
    // Over a fixed length the CRC is affine in the bits: flipping bit i of the four bytes at
    // fixAt always flips the same CRC bits, effect[i]. Solving sum(x_i effect[i]) = the change
    // (over GF(2)) gives the bits to flip.
    const std::uint32_t tampered = Crc32(data.data(), data.size());
    std::uint32_t basis[32] = {}, combination[32] = {};
    for (int i = 0; i < 32; ++i) {
        char& byte = data[fixAt + static_cast<std::size_t>(i / 8)];
        byte = static_cast<char>(byte ^ (1 << (i % 8)));
        std::uint32_t v = Crc32(data.data(), data.size()) ^ tampered;
        byte = static_cast<char>(byte ^ (1 << (i % 8)));
        std::uint32_t c = 1u << i;
        for (int b = 31; b >= 0 && v != 0; --b) {
            if (((v >> b) & 1) == 0) continue;
            if (basis[b] == 0) {
                basis[b] = v;
                combination[b] = c;
                break;
            }
            v ^= basis[b];
            c ^= combination[b];
        }
    }
    std::uint32_t target = tampered ^ wanted, flips = 0;
    for (int b = 31; b >= 0; --b) {
        if (((target >> b) & 1) == 0) continue;
        if (basis[b] == 0) throw std::logic_error("no four-byte fix");  // cannot happen for CRC-32
        target ^= basis[b];
        flips ^= combination[b];
    }
    for (int i = 0; i < 32; ++i) {
        if ((flips >> i) & 1) {
            char& byte = data[fixAt + static_cast<std::size_t>(i / 8)];
            byte = static_cast<char>(byte ^ (1 << (i % 8)));
        }
    }
}

}  // namespace quivern::test
