/*
 * Undoes the preprocessing of RAR 2.9's standard filters natively, on a block that has been copied
 * to the start of the virtual machine's memory. RunStandardFilter picks the filter by the
 * fingerprint the caller computed from the program's code. It checks the block length in regs[4]
 * against the work area, then decodes. E8, E8E9 and Itanium rewrite the block in place and report
 * address 0. Delta, RGB and audio write the decoded block right after their input and report
 * address `length`. Read32, Write32 and the Itanium helpers move little-endian words and bit
 * fields that straddle bytes; any other fingerprint gives Unknown.
 */
#include "postproc/rar/rar3_filters.h"

#include <cstdlib>
#include <cstring>

namespace quivern::rar {

namespace {

// The standard filters, known by the CRC-32 and length of their virtual-machine code.
constexpr std::uint64_t kFilterE8 = 0x35AD576887;
constexpr std::uint64_t kFilterE8E9 = 0x393CD7E57E;
constexpr std::uint64_t kFilterItanium = 0x783769893F;
constexpr std::uint64_t kFilterDelta = 0x1D0E06077D;
constexpr std::uint64_t kFilterRgb = 0x951C2C5DC8;
constexpr std::uint64_t kFilterAudio = 0xD8BC85E701;

// Little-endian; p[3] is widened before the shift by 24 so the top byte never lands in the sign
// bit of a promoted int.
std::uint32_t Read32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void Write32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Reads four bytes from the byte holding bitPos, drops the bits below bitPos within that byte, and
// keeps the low bitCount bits. bitCount must be 1..32, and the field must end within those four
// bytes: shift plus bitCount at most 32.
std::uint32_t ItaniumBits(const std::uint8_t* data, unsigned bitPos, unsigned bitCount) {
    const std::uint8_t* p = data + bitPos / 8;
    const std::uint32_t field = Read32(p) >> (bitPos & 7);
    return field & (0xFFFFFFFFu >> (32 - bitCount));
}
// Each of the four bytes takes the low byte of the mask and of the shifted field. The mask moves
// right by 8 with ones filled in at the top, so bits outside the field keep their value.
void SetItaniumBits(std::uint8_t* data, std::uint32_t field, unsigned bitPos, unsigned bitCount) {
    std::uint8_t* p = data + bitPos / 8;
    const unsigned shift = bitPos & 7;
    std::uint32_t andMask = 0xFFFFFFFFu >> (32 - bitCount);
    andMask = ~(andMask << shift);
    field <<= shift;
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>((p[i] & andMask) | field);
        andMask = (andMask >> 8) | 0xFF000000u;
        field >>= 8;
    }
}

}  // namespace

FilterRun RunStandardFilter(std::uint64_t fingerprint, const std::uint32_t regs[7], std::uint32_t fileOffset,
                            std::uint8_t* mem, std::uint32_t& outAddress, std::uint32_t& outLength) {
    // Every branch checks this length against the work area before it touches mem.
    const std::uint32_t length = regs[4];
    if (fingerprint == kFilterE8 || fingerprint == kFilterE8E9) {
        if (length > kVmWorkSize || length < 4) return FilterRun::Invalid;
        constexpr std::uint32_t kFileSize = 0x1000000;
        const bool e9 = fingerprint == kFilterE8E9;
        // The operand is the four bytes after the opcode; `at` is that operand's position in the
        // file. Stopping at i + 5 <= length keeps every operand inside the block.
        for (std::uint32_t i = 0; i + 5 <= length; ++i) {
            if (mem[i] == 0xE8 || (e9 && mem[i] == 0xE9)) {
                const std::uint32_t at = fileOffset + i + 1;
                const auto address = static_cast<std::int32_t>(Read32(mem + i + 1));
                // A negative value becomes value + kFileSize only when its magnitude is at most
                // `at`. A non-negative value below kFileSize becomes value - at, e.g. at 0x100 and
                // 0x150 give 0x50. All other values stay as they are.
                if (address < 0) {
                    if (at >= static_cast<std::uint32_t>(-static_cast<std::int64_t>(address)))
                        Write32(mem + i + 1, static_cast<std::uint32_t>(address) + kFileSize);
                } else if (static_cast<std::uint32_t>(address) < kFileSize) {
                    Write32(mem + i + 1, static_cast<std::uint32_t>(address) - at);
                }
                // Skips the operand so its bytes are not taken for opcodes; the loop's ++i passes
                // the fifth byte.
                i += 4;
            }
        }
        outAddress = 0;
        outLength = length;
        return FilterRun::Done;
    }
    if (fingerprint == kFilterItanium) {
        if (length > kVmWorkSize || length < 21) return FilterRun::Invalid;
        static const std::uint8_t kMasks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
        // Blocks are handled in 16-byte bundles; `offset` counts bundles from the file's start and
        // goes up with each bundle.
        std::uint32_t offset = fileOffset >> 4;
        for (std::uint32_t at = 0; at + 21 < length; at += 16, ++offset) {
            std::uint8_t* data = mem + at;
            // The low five bits of the first byte are reduced by 16 to index kMasks; smaller
            // values, and entries of 0, leave the bundle unchanged.
            const int b = (data[0] & 0x1F) - 0x10;
            if (b < 0) continue;
            const std::uint8_t cmdMask = kMasks[b];
            if (cmdMask == 0) continue;
            for (unsigned i = 0; i <= 2; ++i) {
                if (!(cmdMask & (1u << i))) continue;
                // Bits of cmdMask select slots; slot i starts at bit i * 41 + 5. When its 4-bit
                // field at +37 is 5, the 20-bit field at +13 gets the bundle number subtracted,
                // modulo 2^20.
                const unsigned startPos = i * 41 + 5;
                if (ItaniumBits(data, startPos + 37, 4) == 5) {
                    const std::uint32_t v = ItaniumBits(data, startPos + 13, 20);
                    SetItaniumBits(data, (v - offset) & 0xFFFFF, startPos + 13, 20);
                }
            }
        }
        outAddress = 0;
        outLength = length;
        return FilterRun::Done;
    }
    if (fingerprint == kFilterDelta) {
        // The input holds each channel's bytes in turn and the output interleaves them; each byte
        // is the channel's previous byte minus the input byte. With channels 2 and length 4:
        // src[0], src[1] go to dst[0], dst[2], and src[2], src[3] go to dst[1], dst[3].
        const std::uint32_t channels = regs[0];
        // Input and output each take `length` bytes, so both must fit in the work area.
        if (length > kVmWorkSize / 2) return FilterRun::Invalid;
        const std::uint8_t* src = mem;
        std::uint8_t* dst = mem + length;
        // The c < length bound stops a huge channel count from running that many empty passes.
        for (std::uint32_t c = 0; c < channels && c < length; ++c) {
            std::uint8_t last = 0;
            for (std::uint32_t i = c; i < length; i += channels)
                last = dst[i] = static_cast<std::uint8_t>(last - *src++);
        }
        outAddress = length;
        outLength = length;
        return FilterRun::Done;
    }
    if (fingerprint == kFilterRgb) {
        const std::uint32_t stride = regs[0];
        const std::uint32_t byteOffset = regs[1];
        if (length > kVmWorkSize / 2 || stride > length || length < 3 || byteOffset > 2)
            return FilterRun::Invalid;
        const std::uint8_t* src = mem;
        std::uint8_t* dst = mem + length;
        // Each of the three planes (positions i, i+3, i+6, …) is stored in turn. Its bytes are
        // predicted from the plane's previous byte and, once a row of `stride` bytes lies behind,
        // from the bytes stride and stride-3 back. Of these, the one with the smallest distance
        // wins, and the input byte is subtracted from it.
        for (std::uint32_t i = 0; i < 3; ++i) {
            std::uint8_t byte = 0;
            for (std::uint32_t j = i; j < length; j += 3) {
                if (j >= stride) {
                    const std::uint8_t* prev = dst + j - stride;
                    const int d1 = std::abs(prev[3] - prev[0]);
                    const int d2 = std::abs(byte - prev[0]);
                    const int d3 = std::abs(prev[3] - prev[0] + byte - prev[0]);
                    if (d1 > d2 || d1 > d3) byte = d2 <= d3 ? prev[3] : prev[0];
                }
                byte = static_cast<std::uint8_t>(byte - *src++);
                dst[j] = byte;
            }
        }
        // Starting at byteOffset, the middle byte of each triple is added to its two neighbours;
        // byteOffset 1 gives the triples (1,2,3), (4,5,6), ….
        for (std::uint32_t i = byteOffset; i + 2 < length; i += 3) {
            dst[i] = static_cast<std::uint8_t>(dst[i] + dst[i + 1]);
            dst[i + 2] = static_cast<std::uint8_t>(dst[i + 2] + dst[i + 1]);
        }
        outAddress = length;
        outLength = length;
        return FilterRun::Done;
    }
    // Channels are laid out as in delta. Each byte is predicted from the last byte and three past
    // deltas under per-channel weights, then the signed input byte is subtracted from the
    // prediction.
    if (fingerprint == kFilterAudio) {
        const std::uint32_t channels = regs[0];
        if (length > kVmWorkSize / 2) return FilterRun::Invalid;
        const std::uint8_t* src = mem;
        std::uint8_t* dst = mem + length;
        for (std::uint32_t c = 0; c < channels && c < length; ++c) {
            int weight[3] = {};
            int delta[3] = {};
            int lastDelta = 0;
            int error[7] = {};
            unsigned count = 0;
            std::uint8_t lastByte = 0;
            for (std::uint32_t j = c; j < length; j += channels) {
                const auto d = static_cast<std::int8_t>(*src++);
                delta[2] = delta[1];
                delta[1] = static_cast<std::int16_t>(lastDelta - delta[0]);
                delta[0] = lastDelta;
                const auto predicted = static_cast<std::uint8_t>(
                    ((8 * lastByte + weight[0] * delta[0] + weight[1] * delta[1] + weight[2] * delta[2]) >>
                     3) &
                    0xFF);
                const auto byte = static_cast<std::uint8_t>(predicted - d);
                const int predError = d * 8;
                // Sums the error each of six ±1 weight changes would have given, beside the
                // unchanged prediction in error[0].
                error[0] += std::abs(predError);
                error[1] += std::abs(predError - delta[0]);
                error[2] += std::abs(predError + delta[0]);
                error[3] += std::abs(predError - delta[1]);
                error[4] += std::abs(predError + delta[1]);
                error[5] += std::abs(predError - delta[2]);
                error[6] += std::abs(predError + delta[2]);
                lastDelta = static_cast<std::int8_t>(byte - lastByte);
                dst[j] = lastByte = byte;
                // On the first byte and every 32nd after it, the weight with the lowest summed
                // error moves by one, within -17..16. Odd `best` lowers weight[(best-1)/2] and
                // even `best` raises it; e.g. best 4 raises weight[1]. The sums then restart.
                if (!(count++ & 0x1F)) {
                    int best = 0;
                    for (int k = 1; k < 7; ++k)
                        if (error[k] < error[best]) best = k;
                    std::memset(error, 0, sizeof error);
                    const int w = (best - 1) / 2;
                    if (best > 0) {
                        if (best % 2 == 1 && weight[w] >= -16) --weight[w];
                        if (best % 2 == 0 && weight[w] < 16) ++weight[w];
                    }
                }
            }
        }
        outAddress = length;
        outLength = length;
        return FilterRun::Done;
    }
    // Lets the caller tell a program it does not know from registers that do not fit.
    return FilterRun::Unknown;
}

}  // namespace quivern::rar
