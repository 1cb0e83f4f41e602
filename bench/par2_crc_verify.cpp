// Verification of an intact PAR2 set the way a download is verified: the block CRC-32s from the
// segment CRC-32s as a first check, then every block's MD5, read back from the page cache and
// hashed several blocks at a time.
//
//   par2_crc_verify FOLDER [SEGMENT_BYTES]
//
// FOLDER holds the data files and the PAR2 set (for instance the source/ folder of a posting made
// by quivern-mkposting --par2). First the throughput of each MD5 path on this processor
// (md5_<path>_MBps, 64 blocks of 1 MiB; md5_active names the one used). Then each data file is
// recorded as written in segments of SEGMENT_BYTES (default 716800) with their CRC-32s (not
// timed), as the segment store records a download, and the set is verified from those records,
// five times (the files are read once before, so that they are in the page cache as after a
// download). Prints the data bytes, the set's block size, the bytes read back per round, and the
// best round's CPU seconds per GB (verify_cpu_s_per_GB) last.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assembly/written_files.h"
#include "decode/crc32.h"
#include "platform/paths.h"
#include "platform/window_messages.h"
#include "postproc/md5_lanes.h"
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

double WallSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Md5Throughput() {
    constexpr std::size_t kBlocks = 64, kBlockBytes = 1u << 20;
    std::vector<std::uint8_t> data(kBlocks * kBlockBytes);
    std::uint32_t x = 1;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    std::vector<const std::uint8_t*> blocks;
    std::vector<std::size_t> lengths(kBlocks, kBlockBytes);
    for (std::size_t i = 0; i < kBlocks; ++i)
        blocks.push_back(data.data() + i * kBlockBytes);
    std::vector<TMd5> digests(kBlocks);
    for (const Md5Impl impl : {Md5Impl::kScalar, Md5Impl::kSse2, Md5Impl::kAvx2, Md5Impl::kAvx512}) {
        if (!Md5ImplAvailable(impl)) continue;
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            const double start = WallSeconds();
            Md5Many(impl, blocks.data(), lengths.data(), kBlocks, digests.data());
            best = std::min(best, WallSeconds() - start);
        }
        std::printf("md5_%s_MBps=%.0f\n", Md5ImplName(impl), static_cast<double>(data.size()) / 1e6 / best);
    }
    std::printf("md5_active=%s\n", Md5ImplName(Md5ActiveImpl()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: par2_crc_verify FOLDER [SEGMENT_BYTES]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::uint64_t segmentBytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 716800;
    Md5Throughput();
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
        while (auto m = window.TryTake())
            TakePostProcEvent(*m);
    }
    std::printf("data_bytes=%" PRIu64 "\nblock_size=%" PRIu64 "\nread_back_bytes=%" PRIu64 "\n", total,
                set.blockSize, readBack);
    std::printf("verify_cpu_s=%.4f\nverify_cpu_s_per_GB=%.4f\n", best,
                best / (static_cast<double>(total) / 1e9));
    return 0;
}
