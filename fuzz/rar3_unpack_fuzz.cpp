// Decodes arbitrary bytes with the RAR 2.9 decompressor, as two files of a solid archive, so that
// damaged tables, PPMd blocks, filters and the state carried from file to file are all tried.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "postproc/rar/rar3_unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    // Two unpacked sizes of up to 1 MiB, then the packed data, cut in two.
    const std::uint32_t first = (data[0] | (data[1] << 8)) * 16u;
    const std::uint32_t second = (data[2] | (data[3] << 8)) * 16u;
    const std::size_t cut = 5 + (size - 5) * data[4] / 256;
    quivern::rar::CRar3Unpacker unpacker;
    std::uint64_t produced = 0;
    const quivern::rar::CRar3Unpacker::Output output = [&](const std::uint8_t*, std::size_t n) {
        produced += n;
        return true;
    };
    auto inputOf = [](const std::uint8_t* p, std::size_t n) {
        return quivern::rar::CRar3Unpacker::Input(
            [p, n, done = std::size_t{0}](std::uint8_t* out, std::size_t want) mutable {
                const std::size_t take = std::min(want, n - done);
                std::memcpy(out, p + done, take);
                done += take;
                return static_cast<long>(take);
            });
    };
    std::string error;
    unpacker.DecodeFile(false, first, inputOf(data + 5, cut - 5), output, error);
    unpacker.DecodeFile(true, second, inputOf(data + cut, size - cut), output, error);
    // Never more than the files' sizes reach the output.
    if (produced > std::uint64_t{first} + second) __builtin_trap();
    return 0;
}
