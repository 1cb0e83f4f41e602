#pragma once
// The standard filters of the RAR 2.9 virtual machine, run natively: x86 E8 and E8E9, Itanium,
// delta, RGB and audio. A filter program is known by the CRC-32 and length of its code.

#include <cstdint>

namespace quivern::rar {

// The filter's block starts here in the virtual machine's memory; it may use up to this many
// bytes (its output follows its input for the delta, RGB and audio filters).
constexpr std::uint32_t kVmWorkSize = 0x3C000;

enum class FilterRun { Done, Invalid, Unknown };

// Runs the standard filter `fingerprint` (CRC-32 | length << 32 of its code) over the block in
// `mem` with the registers `regs` (regs[4]: the block's length); `fileOffset` is where the block
// starts in the file. The result lies at mem + outAddress, outLength bytes long. Invalid: the
// registers do not fit the filter; Unknown: not a standard filter.
FilterRun RunStandardFilter(std::uint64_t fingerprint, const std::uint32_t regs[7], std::uint32_t fileOffset,
                            std::uint8_t* mem, std::uint32_t& outAddress, std::uint32_t& outLength);

}  // namespace quivern::rar
