#include "postproc/par2_digests.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>

#include "nntp/decode/crc32.h"
#include "platform/paths.h"
#include "postproc/messages.h"

namespace quivern {
namespace {

constexpr char kMagic[8] = {'P', 'A', 'R', '2', '\0', 'P', 'K', 'T'};
constexpr char kMainType[16] = {'P', 'A', 'R', ' ', '2',  '.',  '0',  '\0',
                                'M', 'a', 'i', 'n', '\0', '\0', '\0', '\0'};
constexpr char kFileDescType[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0',
                                    'F', 'i', 'l', 'e', 'D', 'e', 's', 'c'};
constexpr char kBlockCrcType[16] = {'P', 'A', 'R', ' ', '2',  '.',  '0',  '\0',
                                    'I', 'F', 'S', 'C', '\0', '\0', '\0', '\0'};
constexpr std::size_t kHeader = 64;
constexpr std::size_t kFirstBytes = 16384;
// The index file of a set carries no recovery data; a larger file is not read whole.
constexpr std::uint64_t kMaxParFile = 64ull << 20;

std::uint64_t Le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

bool Md5(const std::uint8_t* p, std::size_t n, std::uint8_t out[16]) {
    unsigned int length = 0;
    return EVP_Digest(p, n, out, &length, EVP_md5(), nullptr) == 1 && length == 16;
}

std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

using FileId = std::array<std::uint8_t, 16>;

// Reads `length` bytes at `offset` of `fd` through `buffer` (kChunk bytes) and returns their
// CRC-32; false on a read error or a short file.
constexpr std::size_t kChunk = 256u << 10;
bool CrcOfRange(int fd, std::uint64_t offset, std::uint64_t length, std::uint8_t* buffer,
                std::uint32_t& crc) {
    crc = 0;
    while (length > 0) {
        const std::size_t want = length < kChunk ? static_cast<std::size_t>(length) : kChunk;
        const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        crc = Crc32Update(crc, buffer, static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
    }
    return true;
}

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
    std::map<FileId, std::vector<std::uint32_t>> blockCrcs;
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
            std::vector<std::uint32_t> crcs;
            for (std::size_t at = 16; at < bodyLength; at += 20)
                crcs.push_back(Le32(body + at + 16));  // each entry: MD5, then CRC-32
            blockCrcs.emplace(id, std::move(crcs));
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
        if (auto crcs = blockCrcs.find(id); crcs != blockCrcs.end()) e.blockCrcs = crcs->second;
        set.files.push_back(std::move(e));
    }
    return true;
}

bool WrittenFileMatchesBlocks(const std::string& path, const TWrittenFile& written,
                              const TPar2FileEntry& entry, std::uint64_t blockSize) {
    const std::uint64_t length = entry.length;
    if (written.size != length || blockSize == 0 || blockSize > (1ull << 62)) return false;
    const std::uint64_t blocks = length / blockSize + (length % blockSize != 0 ? 1 : 0);
    if (entry.blockCrcs.size() != blocks) return false;
    // The segments must give the file end to end.
    std::uint64_t end = 0;
    for (const TWrittenSegment& s : written.segments) {
        if (s.offset != end || s.length > length - end) return false;
        end += s.length;
    }
    if (end != length) return false;

    CFile file(path);
    if (file.Fd() < 0) return false;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kChunk]);
    if (!buffer) return false;

    // The first 16 KiB are compared by their MD5 as well: cheap, and a digest no CRC can fake.
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFirstBytes));
    std::size_t got = 0;
    while (got < first) {
        const ssize_t r = ::pread(file.Fd(), buffer.get() + got, first - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    std::uint8_t md5[16];
    if (!Md5(buffer.get(), first, md5) || std::memcmp(md5, entry.md5First16k.data(), 16) != 0) return false;

    // Block by block: the pieces of segments that fall into the block, combined.
    std::uint32_t blockCrc = 0;
    std::uint64_t blockFill = 0;
    std::size_t blockIndex = 0;
    auto addPiece = [&](std::uint32_t crc, std::uint64_t n, std::uint64_t pieceEnd) {
        blockCrc = Crc32Combine(blockCrc, crc, n);
        blockFill += n;
        if (blockFill != blockSize && pieceEnd != length) return true;
        // The last block counts as padded with zeros to the block size.
        const std::uint64_t pad = blockSize - blockFill;
        if (pad != 0) blockCrc = Crc32Combine(blockCrc, CrcOfZeros(pad), pad);
        const bool same = blockCrc == entry.blockCrcs[blockIndex];
        ++blockIndex;
        blockCrc = 0;
        blockFill = 0;
        return same;
    };
    struct Piece {
        std::uint64_t offset, length;
        std::uint32_t crc;
    };
    std::vector<Piece> pieces;
    for (const TWrittenSegment& s : written.segments) {
        if (s.length == 0) continue;
        // The segment cut at every block boundary inside it.
        pieces.clear();
        for (std::uint64_t at = s.offset; at < s.offset + s.length;) {
            const std::uint64_t cut = std::min(s.offset + s.length, (at / blockSize + 1) * blockSize);
            pieces.push_back({at, cut - at, 0});
            at = cut;
        }
        if (pieces.size() == 1) {
            if (!addPiece(s.crc32, s.length, s.offset + s.length)) return false;
            continue;
        }
        // The longest piece follows from the segment's CRC and the others, which are read.
        const auto longest = static_cast<std::size_t>(
            std::max_element(pieces.begin(), pieces.end(),
                             [](const Piece& a, const Piece& b) { return a.length < b.length; }) -
            pieces.begin());
        std::uint32_t before = 0, after = 0;
        std::uint64_t afterLength = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i == longest) continue;
            if (!CrcOfRange(file.Fd(), pieces[i].offset, pieces[i].length, buffer.get(), pieces[i].crc))
                return false;
            if (i < longest) {
                before = Crc32Combine(before, pieces[i].crc, pieces[i].length);
            } else {
                after = Crc32Combine(after, pieces[i].crc, pieces[i].length);
                afterLength += pieces[i].length;
            }
        }
        const std::uint32_t upToLongest = Crc32Prefix(s.crc32, after, afterLength);
        pieces[longest].crc = Crc32Suffix(upToLongest, before, pieces[longest].length);
        for (const Piece& p : pieces) {
            if (!addPiece(p.crc, p.length, p.offset + p.length)) return false;
        }
    }
    return blockIndex == blocks;
}

bool Par2SetIntactByWrittenDigests(const std::string& parPath, CPostProcContext& ctx) {
    TPar2Set set;
    if (!ReadPar2Set(parPath, set)) return false;
    const std::string folder = FolderOf(parPath);
    for (const auto& f : set.files) {
        // Only plain names in the set's own folder are trusted this way.
        if (f.name.empty() || f.name == "." || f.name == ".." ||
            f.name.find_first_of("/\\") != std::string::npos) {
            return false;
        }
        const std::string path = JoinPath(folder, f.name);
        const auto written = LookupWrittenFile(path);
        if (!written || !WrittenFileMatchesBlocks(path, *written, f, set.blockSize)) return false;
        if (!LookupWrittenFile(path)) return false;  // changed while it was checked
    }
    ctx.PostStatus(kStrVerify);
    ctx.ResetPermille();
    for (std::size_t i = 0; i < set.files.size(); ++i) {
        ctx.PostFile(set.files[i].name);
        ctx.PostPermille(static_cast<std::uint32_t>((i + 1) * 1000 / set.files.size()));
    }
    return true;
}

}  // namespace quivern
