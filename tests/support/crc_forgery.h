#pragma once
// Forged data for the tests: bytes changed so that their CRC-32 stays what it was, as anyone who
// serves an article can do with four bytes of their choice.

#include <cstddef>
#include <string>

namespace quivern::test {

// Changes the byte at `tamperAt`, then the four bytes at `fixAt` so that the CRC-32 of the whole
// of `data` is the same as before. The two places must not overlap.
void ForgeKeepingCrc32(std::string& data, std::size_t tamperAt, std::size_t fixAt);

}  // namespace quivern::test
