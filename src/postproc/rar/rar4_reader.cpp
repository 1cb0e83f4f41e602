/*
 * Walks the block headers of RAR 4 volumes in order and hands out file entries with their packed
 * and decoded data. Next reads headers through ReadHeader and ReadExact, which draw chunks from
 * the current CVolumeStream, passes over service blocks and continuations, and moves to the next
 * volume at each volume's end. ReadPacked serves the current entry's packed bytes, calling
 * ContinueInNextVolume when a part is split after, and Decode sends them to a copy loop or to the
 * shared CRar3Unpacker. Fail keeps only the first failure.
 */
#include "postproc/rar/rar4_reader.h"

#include <algorithm>
#include <cstring>

namespace quivern::rar {

namespace {

std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint8_t kSignature[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};

}  // namespace

CRar4Reader::CRar4Reader(std::vector<std::string> volumes, std::shared_ptr<CRarCryptoState> state,
                         bool decrypt, bool measureOnly)
    : m_volumes(std::move(volumes)),
      m_state(std::move(state)),
      m_decrypt(decrypt),
      m_measureOnly(measureOnly),
      m_unpacker(std::make_unique<CRar3Unpacker>()) {}

CRar4Reader::~CRar4Reader() = default;

// Records only the first failure and returns whatever is recorded, so callers can return Fail(...)
// while the earliest cause wins.
Failure CRar4Reader::Fail(Failure f, std::string detail) {
    if (m_failure == Failure::None) {
        // What the decrypting stream found first tells more (a wrong password, say).
        if (m_state->failure != Failure::None) {
            m_failure = m_state->failure;
            m_detail = m_state->failureDetail;
        } else {
            m_failure = f;
            m_detail = std::move(detail);
        }
    }
    return m_failure;
}

bool CRar4Reader::OpenVolume(std::size_t index) {
    m_stream.reset();
    m_chunk = nullptr;
    m_chunkLeft = 0;
    if (index >= m_volumes.size()) return false;
    m_volume = index;
    m_stream = std::make_unique<CVolumeStream>(m_volumes[index], m_state, m_decrypt);
    if (!m_stream->Open()) {
        Fail(Failure::MissingVolume, m_volumes[index]);
        return false;
    }
    if (onVolume) onVolume(index);
    std::uint8_t sig[7];
    if (!ReadExact(sig, 7) || std::memcmp(sig, kSignature, 7) != 0) {
        Fail(Failure::Damaged, m_volumes[index] + " is no RAR 4 volume");
        return false;
    }
    return true;
}

// Copies n bytes across chunk boundaries, fetching a new chunk (and signalling onAlive) whenever
// the current one is used up; no stream, or a fetch of 0 or less, fails with the bytes copied so
// far left in out.
bool CRar4Reader::ReadExact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        if (m_chunkLeft == 0) {
            const void* data = nullptr;
            const long r = m_stream ? m_stream->Next(&data) : 0;
            if (r <= 0) return false;
            m_chunk = static_cast<const std::uint8_t*>(data);
            m_chunkLeft = static_cast<std::size_t>(r);
            if (onAlive) onAlive();
        }
        const std::size_t take = std::min(n, m_chunkLeft);
        std::memcpy(out, m_chunk, take);
        m_chunk += take;
        m_chunkLeft -= take;
        out += take;
        n -= take;
    }
    return true;
}

// Uses the buffered chunk first, then seeks when the stream is not decrypting, or else reads and
// drops 4096-byte pieces. Example: n = 10000 with 1000 buffered seeks 9000, or reads 4096, 4096
// and 808.
bool CRar4Reader::SkipBytes(std::uint64_t n) {
    const std::size_t fromChunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, m_chunkLeft));
    m_chunk += fromChunk;
    m_chunkLeft -= fromChunk;
    n -= fromChunk;
    if (n == 0) return true;
    if (!m_stream->Decrypting())
        return m_stream->Skip(static_cast<std::int64_t>(n)) == static_cast<std::int64_t>(n);
    std::uint8_t buffer[4096];
    while (n > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buffer));
        if (!ReadExact(buffer, take)) return false;
        n -= take;
    }
    return true;
}

// The next block header of the current volume: 1, 0 at the volume's end, -1 when damaged.
int CRar4Reader::ReadHeader(std::vector<std::uint8_t>& header) {
    // Bytes 5 and 6 give the header's whole size, its fixed 7 bytes included. Running out within
    // the fixed part is the volume's end (0); running out later is damage.
    header.resize(7);
    if (!ReadExact(header.data(), 7)) return 0;
    const std::uint16_t size = Le16(header.data() + 5);
    if (size < 7) return -1;
    header.resize(size);
    if (!ReadExact(header.data() + 7, size - 7u)) return -1;
    if (!Rar4HeaderChecksumMatches(header.data(), header.size())) return -1;
    return 1;
}

int CRar4Reader::Next(TRar4Entry& entry) {
    if (m_failure != Failure::None) return -1;
    // An entry neither decoded nor skipped is skipped first; for a compressed entry that means
    // decoding it, so a solid archive's decompressor stays in step.
    if (m_inEntry && Skip() != Failure::None) return -1;
    if (!m_stream && !m_ended && !OpenVolume(0)) return -1;
    std::vector<std::uint8_t> h;
    for (;;) {
        if (m_ended) return 0;
        const int r = ReadHeader(h);
        if (r < 0) {
            Fail(Failure::Damaged, "a damaged header in " + m_volumes[m_volume]);
            return -1;
        }
        if (r == 0) {
            // An end of data caused by the decrypting stream's own failure is damage, not the
            // volume's end.
            if (m_state->failure != Failure::None) {
                Fail(Failure::Damaged, "");
                return -1;
            }
            // A volume without an end block: go on with the next one, if there is one.
            if (m_volume + 1 >= m_volumes.size()) {
                m_ended = true;
                return 0;
            }
            if (!OpenVolume(m_volume + 1)) return -1;
            continue;
        }
        const std::uint8_t type = h[2];
        const std::uint16_t flags = Le16(h.data() + 3);
        // A 0x7B header ends the volume: with its flag 0x0001 and another volume given, reading
        // goes on there; otherwise the archive ends.
        if (type == 0x7B) {
            if (!(flags & 0x0001) || m_volume + 1 >= m_volumes.size()) {
                m_ended = true;
                return 0;
            }
            if (!OpenVolume(m_volume + 1)) return -1;
            continue;
        }
        std::uint64_t dataSize = 0;
        // Types 0x74 and 0x7A keep their packed size at offset 7, with the upper 32 bits at 32
        // under flag 0x100; other blocks have a size only under flag 0x8000.
        if (type == 0x74 || type == 0x7A) {
            if (h.size() < 32) {
                Fail(Failure::Damaged, "a damaged file header in " + m_volumes[m_volume]);
                return -1;
            }
            dataSize = Le32(h.data() + 7);
            if ((flags & 0x100) && h.size() >= 40) dataSize |= std::uint64_t{Le32(h.data() + 32)} << 32;
        } else if (flags & 0x8000) {
            if (h.size() < 11) {
                Fail(Failure::Damaged, "a damaged header in " + m_volumes[m_volume]);
                return -1;
            }
            dataSize = Le32(h.data() + 7);
        }
        // Only 0x74 headers without the continued flag 0x01 become entries.
        if (type != 0x74 || (flags & 0x01)) {
            // Service data, and parts of a file whose start lies before the first volume.
            if (!SkipBytes(dataSize)) {
                Fail(Failure::Damaged, "truncated data in " + m_volumes[m_volume]);
                return -1;
            }
            continue;
        }
        const std::uint16_t nameSize = Le16(h.data() + 26);
        // Flag 0x100 puts eight bytes of upper size halves before the name, moving it from 32 to
        // 40.
        const std::size_t namePos = 32 + ((flags & 0x100) ? 8 : 0);
        if (namePos + nameSize > h.size()) {
            Fail(Failure::Damaged, "a damaged file header in " + m_volumes[m_volume]);
            return -1;
        }
        m_entry = TRar4Entry{};
        m_entry.name = Rar4EntryName(h.data() + namePos, nameSize, (flags & 0x200) != 0);
        std::uint64_t unpSize = Le32(h.data() + 11);
        if ((flags & 0x100) && h.size() >= 40) unpSize |= std::uint64_t{Le32(h.data() + 36)} << 32;
        m_entry.size = unpSize;
        m_entry.solid = (flags & 0x10) != 0;
        m_entry.stored = h[25] == 0x30;
        m_entry.version = h[24];
        m_entry.encrypted = m_state->encryptedNames.count(m_entry.name) != 0 || (flags & 0x04);
        const std::uint32_t attributes = Le32(h.data() + 28);
        // Host byte 3 reads the attributes' 0xF000 bits as a Unix file type; other hosts use the
        // 0x10 bit; all of flags 0xE0 mark a folder on any host.
        const bool unixHost = h[15] == 3;
        if ((flags & 0xE0) == 0xE0 || (unixHost && (attributes & 0xF000) == 0x4000) ||
            (!unixHost && (attributes & 0x10)))
            m_entry.kind = TRar4Entry::kFolder;
        else if (unixHost && (attributes & 0xF000) == 0xA000)
            m_entry.kind = TRar4Entry::kSymlink;
        m_entryName = m_entry.name;
        // m_packedLeft counts only this volume's part; m_splitAfter says whether another part
        // follows in the next volume.
        m_packedLeft = dataSize;
        m_splitAfter = (flags & 0x02) != 0;
        m_inEntry = true;
        entry = m_entry;
        return 1;
    }
}

bool CRar4Reader::ContinueInNextVolume() {
    // The rest of this volume up to its end, then the next volume up to the file's next part.
    std::vector<std::uint8_t> h;
    for (;;) {
        const int r = ReadHeader(h);
        if (r < 0) {
            Fail(Failure::Damaged, "a damaged header in " + m_volumes[m_volume]);
            return false;
        }
        // A 0x7B header moves on here whatever its flags, since the split entry needs a next
        // volume; none left is a missing volume.
        if (r == 0 || h[2] == 0x7B) {
            if (m_volume + 1 >= m_volumes.size()) {
                Fail(Failure::MissingVolume, m_volumes[m_volume]);
                return false;
            }
            if (!OpenVolume(m_volume + 1)) return false;
            continue;
        }
        const std::uint16_t flags = Le16(h.data() + 3);
        if (h[2] != 0x74) {
            std::uint64_t skip = 0;
            if (h[2] == 0x7A && h.size() >= 11) skip = Le32(h.data() + 7);
            if (h[2] != 0x7A && (flags & 0x8000) && h.size() >= 11) skip = Le32(h.data() + 7);
            if (!SkipBytes(skip)) {
                Fail(Failure::Damaged, "truncated data in " + m_volumes[m_volume]);
                return false;
            }
            continue;
        }
        if (h.size() < 32) {
            Fail(Failure::Damaged, "a damaged file header in " + m_volumes[m_volume]);
            return false;
        }
        const std::uint16_t nameSize = Le16(h.data() + 26);
        const std::size_t namePos = 32 + ((flags & 0x100) ? 8 : 0);
        const std::string name = namePos + nameSize <= h.size()
                                     ? Rar4EntryName(h.data() + namePos, nameSize, (flags & 0x200) != 0)
                                     : std::string();
        // The first file header of the new volume must continue (flag 0x01) the same name;
        // otherwise the volume before this one is reported missing.
        if (!(flags & 0x01) || name != m_entryName) {
            // The volume that held the rest of the entry is not among those given.
            Fail(Failure::MissingVolume, m_volumes[m_volume > 0 ? m_volume - 1 : 0]);
            return false;
        }
        m_packedLeft = Le32(h.data() + 7);
        if ((flags & 0x100) && h.size() >= 40) m_packedLeft |= std::uint64_t{Le32(h.data() + 32)} << 32;
        m_splitAfter = (flags & 0x02) != 0;
        return true;
    }
}

// Parts with no data are passed over one by one until data is found or a part is not split after.
// A read never crosses a part's end, so it may return fewer bytes than asked.
long CRar4Reader::ReadPacked(std::uint8_t* out, std::size_t size) {
    while (m_packedLeft == 0) {
        if (!m_splitAfter) return 0;
        if (!ContinueInNextVolume()) return -1;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_packedLeft));
    if (!ReadExact(out, take)) {
        Fail(Failure::Damaged, "truncated data of " + m_entryName);
        return -1;
    }
    m_packedLeft -= take;
    return static_cast<long>(take);
}

// With no data left, or for a measuring reader or a stored entry, the bytes are dropped undecoded,
// following every later part.
Failure CRar4Reader::Skip() {
    // Later files of a solid archive go on from the decoder's state after this one.
    if (!m_measureOnly && !m_entry.stored && (m_packedLeft > 0 || m_splitAfter))
        return Decode([](const std::uint8_t*, std::size_t) { return true; });
    for (;;) {
        if (m_packedLeft > 0 && !SkipBytes(m_packedLeft))
            return Fail(Failure::Damaged, "truncated data of " + m_entryName);
        m_packedLeft = 0;
        if (!m_splitAfter) break;
        if (!ContinueInNextVolume()) return m_failure;
    }
    m_inEntry = false;
    return Failure::None;
}

// Clearing m_inEntry first makes a second call, or one after Skip, a no-op that succeeds.
Failure CRar4Reader::Decode(const std::function<bool(const std::uint8_t*, std::size_t)>& sink) {
    if (!m_inEntry) return Failure::None;
    m_inEntry = false;
    auto input = [this](std::uint8_t* out, std::size_t size) { return ReadPacked(out, size); };
    if (m_entry.stored) {
        std::vector<std::uint8_t> buffer(1 << 20);  // large blocks keep stored entries near copy speed
        std::uint64_t done = 0;
        for (;;) {
            const long r = input(buffer.data(), buffer.size());
            if (r < 0) return m_failure;
            if (r == 0) break;
            // Bytes past the entry's size, such as cipher padding, are read but not passed on.
            // Example: size 10 and a 16-byte read give n = min(16, 10 - 0) = 10, while done
            // becomes 16.
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(r, m_entry.size - std::min(done, m_entry.size)));
            if (n > 0 && !sink(buffer.data(), n)) return Fail(Failure::WriteFailed, m_entryName);
            done += static_cast<std::uint64_t>(r);
        }
        if (done < m_entry.size) return Fail(Failure::Damaged, m_entryName + ": truncated data");
        return Failure::None;
    }
    // Only versions 29 and 36 reach the RAR 2.9 decompressor; others are refused before anything
    // is read.
    if (m_entry.version != 29 && m_entry.version != 36)
        return Fail(Failure::Unsupported, "RAR " + std::to_string(m_entry.version / 10) + "." +
                                              std::to_string(m_entry.version % 10) + " compression of " +
                                              m_entryName);
    std::string error;
    const auto result = m_unpacker->DecodeFile(m_entry.solid, m_entry.size, input, sink, error);
    // Data past what the decompressor took (the cipher's padding) is skipped up to the next entry.
    std::uint8_t rest[4096];
    // After a successful decode the rest of the packed data is drained, following later parts, so
    // the next header is read from its place.
    while (result == CRar3Unpacker::Result::Ok) {
        const long r = ReadPacked(rest, sizeof rest);
        if (r < 0) return m_failure;
        if (r == 0) break;
    }
    switch (result) {
        case CRar3Unpacker::Result::Ok:
            return Failure::None;
        case CRar3Unpacker::Result::OutputFailed:
            return Fail(Failure::WriteFailed, m_entryName);
        case CRar3Unpacker::Result::Unsupported:
            return Fail(Failure::Unsupported, m_entryName + ": " + error);
        case CRar3Unpacker::Result::Damaged:
            break;
    }
    // A failure already recorded, such as a missing volume met through ReadPacked, is kept;
    // otherwise damage in an encrypted entry is reported as a wrong password.
    if (m_failure != Failure::None) return m_failure;
    return Fail(m_entry.encrypted ? Failure::WrongPassword : Failure::Damaged, m_entryName + ": " + error);
}

}  // namespace quivern::rar
