// Verification of an intact PAR2 set from the segment CRC-32s, the way a download is verified.
//
//   par2_crc_verify FOLDER [SEGMENT_BYTES]
//
// FOLDER holds the data files and the PAR2 set (for instance the source/ folder of a posting made
// by quivern-mkposting --par2). Each data file is recorded as written in segments of
// SEGMENT_BYTES (default 716800) with their CRC-32s (not timed), as the segment store records a
// download; then the set is verified from those records, five times. Prints the data bytes, the
// set's block size, the bytes read back per round, and the best round's CPU seconds per GB
// (verify_cpu_s_per_GB) last.

#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assembly/written_files.h"
#include "nntp/decode/crc32.h"
#include "platform/paths.h"
#include "platform/window_messages.h"
#include "postproc/par2_digests.h"
#include "postproc/progress.h"

using namespace quivern;

namespace {

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::uint64_t ReadBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: par2_crc_verify FOLDER [SEGMENT_BYTES]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::uint64_t segmentBytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 716800;
    std::string parPath;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".vol") == std::string::npos && name.ends_with(".par2"))
            parPath = entry.path().string();
    }
    TPar2Set set;
    if (parPath.empty() || !ReadPar2Set(parPath, set)) {
        std::fprintf(stderr, "no readable PAR2 set in %s\n", folder.c_str());
        return 1;
    }
    std::uint64_t total = 0;
    std::vector<std::uint8_t> buffer(segmentBytes);
    for (const auto& f : set.files) {
        const std::string path = JoinPath(folder, f.name);
        std::ifstream in(path, std::ios::binary);
        std::vector<TWrittenSegment> segments;
        std::uint64_t offset = 0;
        while (in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size())) ||
               in.gcount() > 0) {
            const auto n = static_cast<std::uint64_t>(in.gcount());
            segments.push_back({offset, n, Crc32(buffer.data(), n)});
            offset += n;
        }
        RecordWrittenFile(path, std::move(segments));
        total += offset;
    }
    CTestReceiver window;
    double best = 1e9;
    std::uint64_t readBack = 0;
    for (int round = 0; round < 5; ++round) {
        CPostProcContext ctx(window.Handle());
        const std::uint64_t readBefore = ReadBytes();
        const double start = CpuSeconds();
        if (!Par2SetIntactByWrittenDigests(parPath, ctx)) {
            std::fprintf(stderr, "the set did not verify from the CRCs\n");
            return 1;
        }
        best = std::min(best, CpuSeconds() - start);
        readBack = ReadBytes() - readBefore;
        while (auto m = window.TryTake()) {
            if (m->wParam == ProgFile) delete reinterpret_cast<std::string*>(m->lParam);
        }
    }
    std::printf("data_bytes=%" PRIu64 "\nblock_size=%" PRIu64 "\nread_back_bytes=%" PRIu64 "\n", total,
                set.blockSize, readBack);
    std::printf("verify_cpu_s=%.4f\nverify_cpu_s_per_GB=%.4f\n", best,
                best / (static_cast<double>(total) / 1e9));
    return 0;
}
