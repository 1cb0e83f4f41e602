#pragma once
// Inside the multi-lane MD5: the compression kernels, one per instruction set, each in a source
// file of its own compiled for that instruction set. Only md5_lanes.cpp calls them, and only
// after checking that the processor has the instructions.
//
// A kernel advances its lanes' states (laid out as all lanes' A words, then all B, C and D) by
// `chunks` 64-byte chunks each; lane i reads data[i], data[i] + 64, ...

#include <cstddef>
#include <cstdint>

namespace quivern::md5_kernels {

using Kernel = void (*)(std::uint32_t* state, const std::uint8_t* const* data, std::size_t chunks);

void CompressScalar(std::uint32_t* state, const std::uint8_t* const* data, std::size_t chunks);
#if defined(__x86_64__)
void CompressSse2(std::uint32_t* state, const std::uint8_t* const* data, std::size_t chunks);
void CompressAvx2(std::uint32_t* state, const std::uint8_t* const* data, std::size_t chunks);
void CompressAvx512(std::uint32_t* state, const std::uint8_t* const* data, std::size_t chunks);
#endif

}  // namespace quivern::md5_kernels
