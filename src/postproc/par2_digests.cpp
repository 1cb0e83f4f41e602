#include "postproc/par2_digests.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "decode/crc32.h"
#include "platform/paths.h"
#include "postproc/md5_lanes.h"
#include "postproc/messages.h"
#include "postproc/par2_packet.h"

namespace quivern {
namespace {

using namespace par2;

constexpr char kBlockCrcType[16] = {'P', 'A', 'R', ' ', '2',  '.',  '0',  '\0',
                                    'I', 'F', 'S', 'C', '\0', '\0', '\0', '\0'};
// The index file of a set carries no recovery data; a larger file is not read whole.
constexpr std::uint64_t kMaxParFile = 64ull << 20;

using FileId = std::array<std::uint8_t, 16>;

// The CRC-32 of `length` zero bytes, by doubling.
std::uint32_t CrcOfZeros(std::uint64_t length) {
    const std::uint8_t zero = 0;
    const std::uint32_t one = Crc32(&zero, 1);
    std::uint32_t crc = 0;
    std::uint64_t done = 0;
    for (int bit = 63; bit >= 0; --bit) {
        crc = Crc32Combine(crc, crc, done);
        done *= 2;
        if ((length >> bit) & 1) {
            crc = Crc32Combine(crc, one, 1);
            ++done;
        }
    }
    return crc;
}

class CFile {
public:
    explicit CFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~CFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

// Reads exactly `length` bytes at `offset`; false on a read error or a short file.
bool ReadFully(int fd, std::uint8_t* out, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const ssize_t r = ::pread(fd, out, length, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        out += r;
        length -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

// A file mapped for reading that another process cuts short meanwhile raises SIGBUS at the
// first page past its new end. While this thread reads such a mapping, the signal ends the read
// (the check then fails) instead of the process; any other SIGBUS goes where it went before.
thread_local sigjmp_buf* t_busJump = nullptr;
struct sigaction g_previousBus {};

void OnBus(int signal, siginfo_t* info, void* context) {
    if (t_busJump != nullptr) siglongjmp(*t_busJump, 1);
    if ((g_previousBus.sa_flags & SA_SIGINFO) != 0 && g_previousBus.sa_sigaction != nullptr) {
        g_previousBus.sa_sigaction(signal, info, context);
    } else if ((g_previousBus.sa_flags & SA_SIGINFO) == 0 && g_previousBus.sa_handler != SIG_DFL &&
               g_previousBus.sa_handler != SIG_IGN) {
        g_previousBus.sa_handler(signal);
    } else {
        // The faulting access runs again on return and meets the default action.
        ::signal(SIGBUS, SIG_DFL);
    }
}

void GuardAgainstBus() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = OnBus;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &g_previousBus);
    });
}

// Reads the blocks of a set's files and hashes them with the multi-lane MD5, several blocks side
// by side, in stripes. The files are mapped (no copy out of the page cache, where a download
// that was just written still is); a block that runs past the end of its file is copied and
// padded with zeros to the block size, as the set's checksums are. Each file is mapped when its
// first block comes up and let go after its last one.
class CBlockMd5Check {
public:
    struct Block {
        std::size_t file;       // index into the paths
        std::uint64_t offset;   // in the file
        std::uint64_t present;  // bytes of the block in the file; the rest are zeros
        const TMd5* expected;
    };

    CBlockMd5Check(const std::vector<std::string>& paths, std::uint64_t blockSize)
        : m_paths(paths), m_maps(paths.size()), m_blockSize(blockSize) {}
    ~CBlockMd5Check() { ReleaseBefore(m_maps.size()); }
    CBlockMd5Check(const CBlockMd5Check&) = delete;
    CBlockMd5Check& operator=(const CBlockMd5Check&) = delete;

    void AddFile(std::size_t file, const TPar2FileEntry& entry) {
        for (std::size_t i = 0; i < entry.blockMd5s.size(); ++i) {
            const std::uint64_t offset = i * m_blockSize;
            m_blocks.push_back(
                {file, offset, std::min(m_blockSize, entry.length - offset), &entry.blockMd5s[i]});
        }
    }

    // True when every block has its MD5. `progress` is told the blocks done so far and may stop
    // the check by returning false.
    bool Run(const std::function<bool(std::size_t done, std::size_t total)>& progress) {
        const std::uint64_t roundedBlock = (m_blockSize + 63) & ~std::uint64_t{63};
        m_stripe = static_cast<std::size_t>(std::min<std::uint64_t>(kStripe, roundedBlock));
        m_buffer.reset(new (std::nothrow) std::uint8_t[CMd5Lanes::kMaxLanes * m_stripe]);
        if (!m_buffer) return false;
        GuardAgainstBus();
        sigjmp_buf jump;
        if (sigsetjmp(jump, 1) != 0) {
            t_busJump = nullptr;
            return false;  // a file was cut short while it was read
        }
        t_busJump = &jump;
        const bool intact = RunGuarded(progress);
        t_busJump = nullptr;
        return intact;
    }

private:
    static constexpr std::size_t kStripe = 64u << 10;
    struct Map {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        bool failed = false;
    };

    // Everything here that a SIGBUS may jump out of has nothing to destroy: what it holds, the
    // object holds.
    bool RunGuarded(const std::function<bool(std::size_t done, std::size_t total)>& progress) {
        CMd5Lanes lanes;
        const std::size_t width = lanes.Lanes();
        const std::uint8_t* at[CMd5Lanes::kMaxLanes];
        TMd5 digests[CMd5Lanes::kMaxLanes];
        for (std::size_t first = 0; first < m_blocks.size(); first += width) {
            const std::size_t used = std::min(width, m_blocks.size() - first);
            Populate(first, used);
            for (std::uint64_t pos = 0; pos < m_blockSize; pos += m_stripe) {
                const auto length =
                    static_cast<std::size_t>(std::min<std::uint64_t>(m_stripe, m_blockSize - pos));
                for (std::size_t l = 0; l < used; ++l) {
                    at[l] = Piece(m_blocks[first + l], pos, length, m_buffer.get() + l * m_stripe);
                    if (at[l] == nullptr) return false;
                }
                for (std::size_t l = used; l < width; ++l)
                    at[l] = at[0];  // a lane without a block of its own hashes the first lane's bytes
                if (pos + length < m_blockSize)
                    lanes.Update(at, length);
                else
                    lanes.Finish(at, length, digests);
            }
            for (std::size_t l = 0; l < used; ++l) {
                if (digests[l] != *m_blocks[first + l].expected) return false;
            }
            ReleaseBefore(first + used < m_blocks.size() ? m_blocks[first + used].file : m_maps.size());
            if (!progress(first + used, m_blocks.size())) return false;
        }
        return true;
    }

    // Maps the pages of the next blocks in one call each (they are in the page cache right after
    // a download): cheaper than a page fault for every few pages the hashing touches. A kernel
    // without MADV_POPULATE_READ leaves it to the faults.
    void Populate(std::size_t first, std::size_t used) {
        for (std::size_t i = first; i < first + used; ++i) {
            const Block& block = m_blocks[i];
            const Map& map = Mapped(block.file);
            if (map.data == nullptr || block.present == 0 || block.offset >= map.size) continue;
            const std::uint64_t start = block.offset & ~std::uint64_t{4095};
            const std::uint64_t end = std::min<std::uint64_t>(map.size, block.offset + block.present);
            ::madvise(const_cast<std::uint8_t*>(map.data) + start, static_cast<std::size_t>(end - start),
                      MADV_POPULATE_READ);
        }
    }

    // `length` bytes of the block from `pos` on: in the mapping, or copied to `spare` and padded.
    const std::uint8_t* Piece(const Block& block, std::uint64_t pos, std::size_t length,
                              std::uint8_t* spare) {
        const std::size_t present =
            pos >= block.present
                ? 0
                : static_cast<std::size_t>(std::min<std::uint64_t>(length, block.present - pos));
        const std::uint8_t* data = nullptr;
        if (present != 0) {
            const Map& map = Mapped(block.file);
            if (map.data == nullptr || block.offset + pos + present > map.size) return nullptr;
            data = map.data + block.offset + pos;
            if (present == length) return data;
            std::memcpy(spare, data, present);
        }
        std::memset(spare + present, 0, length - present);
        return spare;
    }
    const Map& Mapped(std::size_t file) {
        Map& map = m_maps[file];
        if (map.data != nullptr || map.failed) return map;
        map.failed = true;
        const int fd = ::open(m_paths[file].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return map;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) {
                ::madvise(p, static_cast<std::size_t>(st.st_size), MADV_SEQUENTIAL);
                map.data = static_cast<const std::uint8_t*>(p);
                map.size = static_cast<std::size_t>(st.st_size);
                map.failed = false;
            }
        }
        ::close(fd);
        return map;
    }
    void ReleaseBefore(std::size_t file) {
        for (; m_released < file && m_released < m_maps.size(); ++m_released) {
            Map& map = m_maps[m_released];
            if (map.data != nullptr) ::munmap(const_cast<std::uint8_t*>(map.data), map.size);
            map = Map{};
        }
    }

    const std::vector<std::string>& m_paths;
    std::vector<Map> m_maps;
    std::size_t m_released = 0;  // the files before this one are done with
    const std::uint64_t m_blockSize;
    std::size_t m_stripe = kStripe;
    std::unique_ptr<std::uint8_t[]> m_buffer;  // for the pieces padded with zeros
    std::vector<Block> m_blocks;
};

}  // namespace

bool ReadPar2Set(const std::string& parPath, TPar2Set& set) {
    set = TPar2Set{};
    std::ifstream in(parPath, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    if (size > kMaxParFile) return false;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size))) return false;

    std::vector<FileId> recoverySet;
    bool haveMain = false;
    std::map<FileId, TPar2FileEntry> descriptions;
    std::map<FileId, std::pair<std::vector<std::array<std::uint8_t, 16>>, std::vector<std::uint32_t>>>
        blockSums;
    std::size_t pos = 0;
    while (pos + kHeader <= data.size()) {
        const std::uint8_t* p = data.data() + pos;
        if (std::memcmp(p, kMagic, 8) != 0) {
            pos += 4;  // packets start on 4-byte boundaries; skip damage
            continue;
        }
        const std::uint64_t length = Le64(p + 8);
        if (length < kHeader || length % 4 != 0 || length > data.size() - pos) {
            pos += 4;
            continue;
        }
        std::uint8_t hash[16];
        if (!Md5(p + 32, static_cast<std::size_t>(length - 32), hash) || std::memcmp(hash, p + 16, 16) != 0) {
            pos += 4;
            continue;
        }
        const std::uint8_t* body = p + kHeader;
        const auto bodyLength = static_cast<std::size_t>(length - kHeader);
        if (std::memcmp(p + 48, kMainType, 16) == 0 && bodyLength >= 12 && !haveMain) {
            const std::uint32_t count = Le32(body + 8);
            if (12 + static_cast<std::uint64_t>(count) * 16 <= bodyLength) {
                set.blockSize = Le64(body);
                for (std::uint32_t i = 0; i < count; ++i) {
                    FileId id;
                    std::memcpy(id.data(), body + 12 + 16 * i, 16);
                    recoverySet.push_back(id);
                }
                haveMain = true;
            }
        } else if (std::memcmp(p + 48, kFileDescType, 16) == 0 && bodyLength >= 56) {
            FileId id;
            std::memcpy(id.data(), body, 16);
            TPar2FileEntry e;
            std::memcpy(e.md5.data(), body + 16, 16);
            std::memcpy(e.md5First16k.data(), body + 32, 16);
            e.length = Le64(body + 48);
            std::string name(reinterpret_cast<const char*>(body + 56), bodyLength - 56);
            name.erase(name.find_last_not_of('\0') + 1);
            e.name = std::move(name);
            descriptions.emplace(id, std::move(e));
        } else if (std::memcmp(p + 48, kBlockCrcType, 16) == 0 && bodyLength >= 16 &&
                   (bodyLength - 16) % 20 == 0) {
            FileId id;
            std::memcpy(id.data(), body, 16);
            std::vector<std::array<std::uint8_t, 16>> md5s;
            std::vector<std::uint32_t> crcs;
            for (std::size_t at = 16; at < bodyLength; at += 20) {  // each entry: MD5, then CRC-32
                md5s.emplace_back();
                std::memcpy(md5s.back().data(), body + at, 16);
                crcs.push_back(Le32(body + at + 16));
            }
            blockSums.emplace(id, std::make_pair(std::move(md5s), std::move(crcs)));
        }
        pos += static_cast<std::size_t>(length);
    }
    if (!haveMain || recoverySet.empty() || set.blockSize == 0 || set.blockSize % 4 != 0) return false;
    for (const FileId& id : recoverySet) {
        auto it = descriptions.find(id);
        if (it == descriptions.end()) {
            set.files.clear();
            return false;
        }
        TPar2FileEntry e = it->second;
        if (auto sums = blockSums.find(id); sums != blockSums.end()) {
            e.blockMd5s = sums->second.first;
            e.blockCrcs = sums->second.second;
        }
        set.files.push_back(std::move(e));
    }
    return true;
}

// The cheap part of the check, which reads only the first 16 KiB: the size, the MD5 of those
// 16 KiB, and the CRC-32 of every block that follows from the segment CRC-32s alone (its
// segments lie within it). A CRC-32 proves nothing against bytes chosen to match it; this only
// spares the full read of a file that is bound to fail.
static bool CrcsMatch(const std::string& path, const TWrittenFile& written, const TPar2FileEntry& entry,
                      std::uint64_t blockSize) {
    const std::uint64_t length = entry.length;
    if (written.size != length || blockSize == 0 || blockSize > (1ull << 62)) return false;
    const std::uint64_t blocks = length / blockSize + (length % blockSize != 0 ? 1 : 0);
    if (entry.blockCrcs.size() != blocks || entry.blockMd5s.size() != blocks) return false;
    // The segments must give the file end to end.
    std::uint64_t end = 0;
    for (const TWrittenSegment& s : written.segments) {
        if (s.offset != end || s.length > length - end) return false;
        end += s.length;
    }
    if (end != length) return false;

    CFile file(path);
    if (file.Fd() < 0) return false;
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFirstBytes));
    std::uint8_t start[kFirstBytes];
    std::uint8_t md5[16];
    if (!ReadFully(file.Fd(), start, first, 0) || !Md5(start, first, md5) ||
        std::memcmp(md5, entry.md5First16k.data(), 16) != 0)
        return false;

    // Block by block: the segments that lie within the block, combined. A segment across a
    // boundary leaves the blocks it touches to the MD5s.
    std::uint32_t blockCrc = 0;
    std::uint64_t blockFill = 0;
    bool known = true;
    std::size_t blockIndex = 0;
    auto addPiece = [&](std::optional<std::uint32_t> crc, std::uint64_t n, std::uint64_t pieceEnd) {
        if (crc) blockCrc = Crc32Combine(blockCrc, *crc, n);
        known = known && crc.has_value();
        blockFill += n;
        if (blockFill != blockSize && pieceEnd != length) return true;
        // The last block counts as padded with zeros to the block size.
        const std::uint64_t pad = blockSize - blockFill;
        if (pad != 0) blockCrc = Crc32Combine(blockCrc, CrcOfZeros(pad), pad);
        const bool same = !known || blockCrc == entry.blockCrcs[blockIndex];
        ++blockIndex;
        blockCrc = 0;
        blockFill = 0;
        known = true;
        return same;
    };
    for (const TWrittenSegment& s : written.segments) {
        if (s.length == 0) continue;
        if (s.offset / blockSize == (s.offset + s.length - 1) / blockSize) {
            if (!addPiece(s.crc32, s.length, s.offset + s.length)) return false;
            continue;
        }
        for (std::uint64_t at = s.offset; at < s.offset + s.length;) {
            const std::uint64_t cut = std::min(s.offset + s.length, (at / blockSize + 1) * blockSize);
            if (!addPiece(std::nullopt, cut - at, cut)) return false;
            at = cut;
        }
    }
    return blockIndex == blocks;
}

bool WrittenFileMatchesBlocks(const std::string& path, const TWrittenFile& written,
                              const TPar2FileEntry& entry, std::uint64_t blockSize) {
    if (!CrcsMatch(path, written, entry, blockSize)) return false;
    const std::vector<std::string> paths{path};
    CBlockMd5Check check(paths, blockSize);
    check.AddFile(0, entry);
    return check.Run([](std::size_t, std::size_t) { return true; });
}

bool Par2SetIntactByWrittenDigests(const std::string& parPath, CPostProcContext& ctx) {
    TPar2Set set;
    if (!ReadPar2Set(parPath, set)) return false;
    const std::string folder = FolderOf(parPath);
    std::vector<std::string> paths;
    for (const auto& f : set.files) {
        // Only plain names in the set's own folder are trusted this way.
        if (f.name.empty() || f.name == "." || f.name == ".." ||
            f.name.find_first_of("/\\") != std::string::npos) {
            return false;
        }
        paths.push_back(JoinPath(folder, f.name));
        const auto written = LookupWrittenFile(paths.back());
        if (!written || !CrcsMatch(paths.back(), *written, f, set.blockSize)) return false;
    }
    // Every block's MD5, several blocks at a time: what the set itself vouches for.
    ctx.PostStatus(kStrVerify);
    ctx.ResetPermille();
    CBlockMd5Check check(paths, set.blockSize);
    for (std::size_t i = 0; i < set.files.size(); ++i)
        check.AddFile(i, set.files[i]);
    const bool intact = check.Run([&](std::size_t done, std::size_t total) {
        ctx.PostPermille(static_cast<std::uint32_t>(done * 999 / total));
        return !ctx.Cancelled();
    });
    if (!intact) return false;
    for (const std::string& path : paths) {
        if (!LookupWrittenFile(path)) return false;  // changed while it was checked
    }
    for (const auto& f : set.files)
        ctx.PostFile(f.name);
    ctx.PostPermille(1000);
    return true;
}

}  // namespace quivern
