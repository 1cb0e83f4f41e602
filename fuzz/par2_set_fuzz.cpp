// libFuzzer target for the PAR2 packet reader: every input is written to a file and read as a
// recovery set. A crash, a sanitizer report or a leak is a finding; the set being unreadable is
// not. A set that reads is held to what the reader promises its callers.
//
// Every packet carries the MD5 of its contents, which a mutation almost never keeps right; so
// that the fuzzer reaches the packet bodies, the packets of inputs of even length get their MD5
// set to match before they are read (odd lengths keep theirs, to reach the refusals too).

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "postproc/par2_digests.h"

namespace {

void SetPacketHashes(std::vector<std::uint8_t>& d) {
    static const char kMagic[8] = {'P', 'A', 'R', '2', '\0', 'P', 'K', 'T'};
    for (std::size_t pos = 0; pos + 64 <= d.size(); pos += 4) {
        if (std::memcmp(d.data() + pos, kMagic, 8) != 0) continue;
        std::uint64_t length = 0;
        for (int i = 7; i >= 0; --i)
            length = (length << 8) | d[pos + 8 + static_cast<std::size_t>(i)];
        if (length < 64 || length % 4 != 0 || length > d.size() - pos) continue;
        unsigned int n = 0;
        EVP_Digest(d.data() + pos + 32, length - 32, d.data() + pos + 16, &n, EVP_md5(), nullptr);
        pos += length - 4;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/quivern-par2-fuzz-" + std::to_string(::getpid()) + ".par2";
    std::vector<std::uint8_t> input(data, data + size);
    if (size % 2 == 0) SetPacketHashes(input);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    quivern::TPar2Set set;
    if (!quivern::ReadPar2Set(path, set)) return 0;
    if (set.blockSize == 0 || set.blockSize % 4 != 0 || set.files.empty()) std::abort();
    std::uint64_t sum = 0;
    for (const auto& file : set.files) {
        // Block MD5s and CRC-32s come from one packet: both or neither, one per entry.
        if (file.blockMd5s.size() != file.blockCrcs.size()) std::abort();
        sum += file.name.size() + file.length + file.md5[0] + file.md5First16k[15];
        for (std::size_t i = 0; i < file.blockCrcs.size(); ++i)
            sum += file.blockCrcs[i] + file.blockMd5s[i][7];
    }
    if (sum == 0xFFFFFFFFFFFFFFFFull) std::abort();
    return 0;
}
