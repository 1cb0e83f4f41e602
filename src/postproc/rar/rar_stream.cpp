/*
 * Turns one RAR 4 or RAR 5 volume into a byte stream for a downstream archive reader. With
 * decryption on, it decrypts encrypted headers, rewrites file headers to describe plain data, and
 * hands out entry data decrypted and without cipher padding; without decryption, the file passes
 * through unchanged in kChunk reads. Next drives the flow: queued header bytes go out first, then
 * the current entry's data through NextData, and only then NextBlock parses the next header, using
 * the RAR 5 or RAR 4 path chosen by the signature. Scan walks the same headers but skips all data,
 * and a stream built scan-only emits no headers; when given an ArchiveFacts, either kind of stream
 * notes volume, solid and encryption facts as headers pass. All streams of one archive share a
 * CRarCryptoState that caches keys, holds the failure, counts stored bytes already delivered per
 * entry, keeps each compressed entry's block walker and collects the checksums to verify after
 * extraction.
 */
#include "postproc/rar/rar_stream.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace quivern::rar {

namespace {

// m_buffer holds kChunk plus 64 bytes, and headers are capped at kChunk - 64 bytes, so a whole
// header always fits when it is queued for output.
constexpr std::size_t kChunk = 1 << 20;  // large blocks keep stored extraction near copy speed
// The two signatures share their first six bytes and differ at byte 6 (0x00 for RAR 4, 0x01 for
// RAR 5). NextBlock therefore reads seven bytes first and reads the eighth only for RAR 5.
const std::uint8_t kSig4[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
const std::uint8_t kSig5[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};

// The top byte is widened to 32 bits before the shift by 24, so the result does not pass through a
// signed int. The lower bytes fit in an int after promotion.
std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// RAR 5 variable-length integers: 7 bits per byte, low groups first.
struct VintReader {
    // The reader keeps no record of which call failed. Callers make several Get or Bytes calls and
    // test ok once afterwards, and after a failure each further Get returns 0.
    const std::uint8_t* p;
    std::size_t size;
    std::size_t pos = 0;
    bool ok = true;
    // Collects at most ten bytes (shifts 0 to 63). For example, 0x85 0x01 gives 5 | (1 << 7) =
    // 133. Running out of input, or an eleventh continuation byte, clears ok and returns 0.
    std::uint64_t Get() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos >= size) {
                ok = false;
                return 0;
            }
            const std::uint8_t b = p[pos++];
            v |= std::uint64_t{b & 0x7Fu} << shift;
            if (!(b & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    // Returns a pointer to the next n bytes without copying them, and advances past them. When
    // fewer than n bytes remain, it clears ok and returns nullptr.
    const std::uint8_t* Bytes(std::size_t n) {
        if (size - pos < n || pos > size) {
            ok = false;
            return nullptr;
        }
        const std::uint8_t* r = p + pos;
        pos += n;
        return r;
    }
};

// The inverse of VintReader::Get. For example, 133 becomes 0x85 0x01, and 0 still writes one zero
// byte because the loop body runs at least once.
void PutVint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(b);
    } while (v);
}

// Builds the cache key for the key maps: the salt bytes plus one byte for `extra`. For RAR 5 that
// byte is the round count, so one salt used with two counts derives two separate keys.
std::string KeyOf(const std::uint8_t* salt, std::size_t n, unsigned extra) {
    std::string k(reinterpret_cast<const char*>(salt), n);
    k.push_back(static_cast<char>(extra));
    return k;
}

// Rounds up to a whole cipher block: 0 stays 0, 16 stays 16, 17 becomes 32.
std::size_t Align16(std::size_t n) {
    return (n + 15) & ~std::size_t{15};
}

}  // namespace

const char* FailureText(Failure f) {
    switch (f) {
        case Failure::None:
            return "no error";
        case Failure::OpenFailed:
            return "the archive cannot be opened";
        case Failure::Damaged:
            return "the archive is damaged or incomplete";
        case Failure::WrongPassword:
            return "wrong password";
        case Failure::NoPassword:
            return "the archive is encrypted and no password was given";
        case Failure::Unsupported:
            return "unsupported archive feature";
        case Failure::UnsafeName:
            return "an entry name leaves the destination folder and was refused";
        case Failure::Stalled:
            return "the archive reader stopped making progress";
        case Failure::WriteFailed:
            return "an extracted file cannot be written";
        case Failure::Cancelled:
            return "cancelled";
        case Failure::DiskFull:
            return "disk full";
        case Failure::ChecksumMismatch:
            return "an extracted file does not match its checksum";
        case Failure::MissingVolume:
            return "a volume is missing";
    }
    // Reached only by a value outside the listed enumerators.
    return "";
}

// Follows the compressed blocks of one entry through its decrypted data, keeping its state across
// calls and volumes. It returns how many of the n bytes belong to blocks; anything after the last
// block is cipher padding. Each block header is a flag byte, a check byte and 1 to 3 size bytes.
// For example, flags 0x48 give ((0x48 >> 3) & 7) + 1 = 2 size bytes and mark the last block
// (0x40). With size bytes 0x10 0x00, the block spans 4 + 16 = 20 bytes, so a 32-byte feed returns
// 20.
std::size_t CRarCryptoState::BlockWalker::Feed(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && !ended) {
        if (blockLeft > 0) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(blockLeft, n - i));
            blockLeft -= take;
            i += take;
            if (blockLeft == 0 && last) ended = true;
            continue;
        }
        // The header bytes themselves count as used, because i advances past them as they are
        // collected.
        header[have++] = p[i++];
        if (have < 2) continue;
        const int sizeBytes = ((header[0] >> 3) & 7) + 1;
        if (sizeBytes > 3) {  // not a block header: leave the data as it is
            ended = true;
            return n;
        }
        if (have < 2 + sizeBytes) continue;
        std::uint64_t size = 0;
        for (int k = 0; k < sizeBytes; ++k)
            size |= std::uint64_t{header[2 + k]} << (8 * k);
        last = (header[0] & 0x40) != 0;
        blockLeft = size;
        have = 0;
        if (blockLeft == 0 && last) ended = true;
    }
    return i;
}

// Derives the key only on the first use of each 8-byte salt, so repeated encrypted headers or
// parts with one salt pay the 2^18 SHA-1 cost once.
const Rar4Key* CRarCryptoState::Rar4(const std::uint8_t salt[8]) {
    const std::string k = KeyOf(salt, 8, 0);
    auto it = rar4Keys.find(k);
    if (it == rar4Keys.end()) it = rar4Keys.emplace(k, DeriveRar4Key(password, salt)).first;
    return &it->second;
}

// A failed derivation returns nullptr and is not cached, so a later call with the same salt and
// count derives again.
const Rar5Key* CRarCryptoState::Rar5(const std::uint8_t salt[16], unsigned lg2Count) {
    const std::string k = KeyOf(salt, 16, lg2Count);
    auto it = rar5Keys.find(k);
    if (it == rar5Keys.end()) {
        Rar5Key key;
        if (!DeriveRar5Key(password, salt, lg2Count, key)) return nullptr;
        it = rar5Keys.emplace(k, key).first;
    }
    return &it->second;
}

// Checks recorded under one name are handed out in the order they were recorded, one per call. The
// result is empty when the name has none left.
std::optional<TEntryCheck> CRarCryptoState::TakeCheck(const std::string& name) {
    const auto it = checks.find(name);
    if (it == checks.end() || it->second.empty()) return std::nullopt;
    TEntryCheck c = it->second.front();
    it->second.pop_front();
    return c;
}

// Returns the name as UTF-8 with '/' separators. When the Unicode flag is set and the field holds
// a zero byte, the bytes before the zero are the OEM name and the bytes after it are the compact
// encoding, which can refer back to the OEM name by position.
std::string Rar4EntryName(const std::uint8_t* field, std::size_t size, bool unicode) {
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(field, 0, size));
    std::string out;
    if (!unicode || zero == nullptr) {
        // Without the flag the name is in the writer's code page; with it and no zero, UTF-8.
        out.assign(reinterpret_cast<const char*>(field),
                   zero ? static_cast<std::size_t>(zero - field) : size);
    } else {
        // The compact Unicode form: a high byte shared by many characters, then two-bit
        // opcodes (four to a flag byte) that give one character each, or copy a run of the
        // OEM name with an optional correction.
        const std::size_t nameSize = static_cast<std::size_t>(zero - field);
        // encSize is at least 0 here, because zero points inside the field.
        const std::uint8_t* enc = zero + 1;
        const std::size_t encSize = size - nameSize - 1;
        std::u16string wide;
        std::size_t pos = 0;
        const std::uint8_t high = encSize > 0 ? enc[pos++] : 0;
        unsigned flags = 0;
        int flagBits = 0;
        // A name never decodes to more characters than the field has bytes.
        while (pos < encSize && wide.size() < size) {
            if (flagBits == 0) {
                flags = enc[pos++];
                flagBits = 8;
            }
            switch (flags >> 6) {
                case 0:
                    // This break leaves only the switch. With pos at encSize, the loop condition
                    // then ends decoding.
                    if (pos >= encSize) break;
                    wide.push_back(enc[pos++]);
                    break;
                case 1:
                    if (pos >= encSize) break;
                    // The shared high byte read at the start supplies the upper 8 bits. For
                    // example, high 0x04 with byte 0x3B gives U+043B.
                    wide.push_back(static_cast<char16_t>(enc[pos++] | (high << 8)));
                    break;
                case 2:
                    // Without two bytes left, pos jumps to the end, so the loop stops instead of
                    // reading one byte past the encoding.
                    if (pos + 1 >= encSize) {
                        pos = encSize;
                        break;
                    }
                    wide.push_back(static_cast<char16_t>(enc[pos] | (enc[pos + 1] << 8)));
                    pos += 2;
                    break;
                default: {
                    if (pos >= encSize) break;
                    unsigned length = enc[pos++];
                    if (length & 0x80) {
                        if (pos >= encSize) break;
                        const std::uint8_t correction = enc[pos++];
                        // Copies the OEM name at the current position with a correction added. For
                        // example, length byte 0x81 with correction 0x20 copies (0x01 + 2) = 3
                        // characters, each field byte plus 0x20, placed under the high byte.
                        // Copies stop at the OEM name's length.
                        for (length = (length & 0x7F) + 2; length > 0 && wide.size() < nameSize; --length)
                            wide.push_back(static_cast<char16_t>(
                                static_cast<std::uint8_t>(field[wide.size()] + correction) | (high << 8)));
                    } else {
                        // A plain copy takes length + 2 OEM bytes unchanged as characters, again
                        // stopping at the OEM name's length.
                        for (length += 2; length > 0 && wide.size() < nameSize; --length)
                            wide.push_back(field[wide.size()]);
                    }
                    break;
                }
            }
            // Moves the next 2-bit opcode into the top bits; the mask keeps flags to 8 bits so
            // flags >> 6 reads only it.
            flags = (flags << 2) & 0xFF;
            flagBits -= 2;
        }
        // Joins UTF-16 surrogate pairs into one code point. For example, D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate passes through as it is.
        for (std::size_t i = 0; i < wide.size(); ++i) {
            char32_t c = wide[i];
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
                wide[i + 1] < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
                ++i;
            }
            if (c == 0) break;
            AppendUtf8(c, out);
        }
    }
    // Applies to both branches, so names from either encoding use '/' as the separator.
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Keeps the first file piece ever noted and overwrites the last on every call. This lets the facts
// show whether the volume starts or ends in the middle of an entry.
void CVolumeStream::NotePiece(const std::string& name, std::uint64_t size, std::uint64_t mtime, bool before,
                              bool after) {
    if (!m_facts) return;
    ArchiveFacts::Piece piece{name, size, mtime, before, after};
    if (!m_facts->hasPieces) m_facts->firstPiece = piece;
    m_facts->lastPiece = piece;
    m_facts->hasPieces = true;
}

CVolumeStream::CVolumeStream(std::string path, std::shared_ptr<CRarCryptoState> state, bool decrypt,
                             bool scanOnly, ArchiveFacts* facts)
    : m_path(std::move(path)),
      m_state(std::move(state)),
      m_decrypt(decrypt),
      m_scanOnly(scanOnly),
      m_facts(facts) {}

CVolumeStream::~CVolumeStream() {
    Close();
}

// Resets only the reading state, so a stream can be reopened and read again from the signature.
// The buffer is sized here, before the first read.
bool CVolumeStream::Open() {
    Close();
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) return false;
    m_buffer.resize(kChunk + 64);
    m_started = false;
    m_done = false;
    m_headersEncrypted = false;
    m_pendingPos = m_pendingEnd = 0;
    m_dataIn = m_dataOut = 0;
    return true;
}

// Can be called repeatedly; the descriptor is marked closed with -1.
void CVolumeStream::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// Fills exactly n bytes, retrying reads interrupted by EINTR. End of file before n bytes, or any
// other error, returns false.
bool CVolumeStream::ReadExact(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(m_fd, out + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// Moves forward relative to the current position without reading.
bool CVolumeStream::SkipInput(std::uint64_t n) {
    return ::lseek(m_fd, static_cast<off_t>(n), SEEK_CUR) >= 0;
}

// Returns lseek's result: the new file offset, or -1.
std::int64_t CVolumeStream::Seek(std::int64_t offset, int whence) {
    return ::lseek(m_fd, offset, whence);
}

// Moves at most to the end of the file and returns the distance actually moved. For example, at
// offset 100 of a 150-byte file, a count of 80 moves 50 and returns 50.
std::int64_t CVolumeStream::Skip(std::int64_t count) {
    const off_t here = ::lseek(m_fd, 0, SEEK_CUR);
    const off_t end = ::lseek(m_fd, 0, SEEK_END);
    if (here < 0 || end < 0) return 0;
    const off_t to = std::min<off_t>(end, here + count);
    ::lseek(m_fd, to, SEEK_SET);
    return to - here;
}

// Sets *data and returns its length: 0 means the end of the stream and -1 an error. With
// decryption, queued header bytes always go out before the data of that header, and the data
// before the next header is parsed. The failure test comes first, so a failure recorded through
// the shared state by any stream stops this one too.
long CVolumeStream::Next(const void** data) {
    if (!m_decrypt) {
        const ssize_t r = ::read(m_fd, m_buffer.data(), kChunk);
        *data = m_buffer.data();
        return r < 0 ? -1 : static_cast<long>(r);
    }
    for (;;) {
        if (m_state->failure != Failure::None) return -1;
        if (m_pendingPos < m_pendingEnd) {
            *data = m_buffer.data() + m_pendingPos;
            const long n = static_cast<long>(m_pendingEnd - m_pendingPos);
            m_pendingPos = m_pendingEnd;
            return n;
        }
        if (m_dataIn > 0) {
            const long n = NextData(data);
            // A chunk that is all cipher padding gives 0 bytes, so the loop keeps reading until
            // the part's data is used up rather than reporting the end.
            if (n != 0) return n;
            continue;
        }
        if (m_done) return 0;
        // A false result with no recorded failure, such as an unknown signature, ends the stream
        // as a normal end would.
        if (!NextBlock()) return m_state->failure != Failure::None ? -1 : 0;
    }
}

// Returns whether a RAR signature was found, even when the walk stopped early on a failure.
bool CVolumeStream::Scan() {
    while (!m_done && m_state->failure == Failure::None) {
        if (!NextBlock()) break;
        // Scan-only streams leave a service block's data unskipped, so it is skipped here. The
        // data fields are then cleared so the next header is read straight after it.
        if (m_dataIn > 0 && !SkipInput(m_dataIn)) break;
        m_dataIn = m_dataOut = 0;
        m_pendingPos = m_pendingEnd = 0;
        if (m_headersEncrypted) break;  // nothing more can be read without the password
    }
    return m_format != 0;
}

// Reads at most kChunk bytes of the current part's data and decrypts them in place. It hands out
// only what remains of m_dataOut, so bytes past the plain size are dropped. Because kChunk is a
// multiple of 16, only a final piece that is not aligned fails the alignment test.
long CVolumeStream::NextData(const void** data) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(m_dataIn, kChunk));
    if (!ReadExact(m_buffer.data(), take)) {
        m_state->Fail(Failure::Damaged, "truncated data in " + m_path);
        return -1;
    }
    m_dataIn -= take;
    if (m_dataEncrypted) {
        if (take % 16 != 0 || !m_cipher.Decrypt(m_buffer.data(), m_buffer.data(), take)) {
            m_state->Fail(Failure::Damaged, "encrypted data of " + m_dataName + " is not block aligned");
            return -1;
        }
    }
    const std::size_t give = static_cast<std::size_t>(std::min<std::uint64_t>(m_dataOut, take));
    m_dataOut -= give;
    // Counts the plain bytes of a stored entry across all its parts. For example, with 100
    // unpacked bytes of which 64 came from earlier parts, a last part of 48 encrypted bytes gives
    // min(48, 100 - 64) = 36, and 12 bytes of padding are dropped.
    if (m_dataStoredTrack) m_state->storedDone[m_dataName] += give;
    *data = m_buffer.data();
    return static_cast<long>(give);
}

// The signature is queued as pending output, so the downstream reader sees a normal archive start.
// Only the first volume's format is stored in the facts.
bool CVolumeStream::NextBlock() {
    if (!m_started) {
        m_started = true;
        std::uint8_t sig[8];
        if (!ReadExact(sig, 7)) return false;
        if (std::memcmp(sig, kSig4, 7) == 0) {
            m_format = 4;
            std::memcpy(m_buffer.data(), sig, 7);
            m_pendingPos = 0;
            m_pendingEnd = 7;
        } else if (std::memcmp(sig, kSig5, 6) == 0 && sig[6] == 0x01) {
            if (!ReadExact(sig + 7, 1) || sig[7] != 0) return false;
            m_format = 5;
            std::memcpy(m_buffer.data(), sig, 8);
            m_pendingPos = 0;
            m_pendingEnd = 8;
        } else {
            return false;
        }
        if (m_facts && m_facts->format == 0) m_facts->format = m_format;
        return true;
    }
    return m_format == 5 ? NextBlock5() : NextBlock4();
}

// ---- RAR 5 ----

// An encrypted header: its first 16 bytes (`first`, decrypted already) told its size; the rest
// is read up to the next cipher block and decrypted, and the header cut to `size`.
bool CVolumeStream::ReadEncryptedHeaderRest(const std::uint8_t first[16], std::size_t size,
                                            CCbcDecryptor& dec, std::vector<std::uint8_t>& header) {
    // The size counts from the CRC field. For example, a size of 45 reads 32 more bytes after the
    // first 16, decrypts them and cuts the result back to 45. The decryptor carries the CBC chain
    // on from the first block.
    header.assign(Align16(size), 0);
    std::memcpy(header.data(), first, 16);
    if (header.size() > 16) {
        if (!ReadExact(header.data() + 16, header.size() - 16)) return false;
        if (!dec.Decrypt(header.data() + 16, header.data() + 16, header.size() - 16)) return false;
    }
    header.resize(size);
    return true;
}

// Returns nullptr after recording NoPassword, Damaged or WrongPassword. The 12-byte check holds an
// 8-byte value followed by the first 4 bytes of its SHA-256. When those 4 bytes do not match, the
// key is returned without the password being tested.
const Rar5Key* CVolumeStream::CheckedRar5Key(const std::uint8_t* salt, std::uint8_t lg2Count,
                                             const std::uint8_t* check, const std::string& name,
                                             const char* preposition) {
    if (!m_state->havePassword) {
        m_state->Fail(Failure::NoPassword, name);
        return nullptr;
    }
    const Rar5Key* key = m_state->Rar5(salt, lg2Count);
    if (!key) {
        m_state->Fail(Failure::Damaged, std::string("bad key derivation count ") + preposition + " " + name);
        return nullptr;
    }
    // The check value carries its own checksum; only a sound one can tell a wrong password.
    if (check) {
        std::uint8_t sum[32];
        SHA256(check, 8, sum);
        if (std::memcmp(sum, check + 8, 4) == 0 && std::memcmp(key->check.data(), check, 8) != 0) {
            m_state->Fail(Failure::WrongPassword, "wrong password for " + name);
            return nullptr;
        }
    }
    return key;
}

// Returns the whole header including its CRC and size fields, because the CRC check and any
// re-emission need the exact bytes.
bool CVolumeStream::ReadHeader5(std::vector<std::uint8_t>& header) {
    if (!m_headersEncrypted) {
        std::uint8_t crc[4];
        if (!ReadExact(crc, 4)) return false;
        header.assign(crc, crc + 4);
        std::uint64_t size = 0;
        for (int i = 0; i < 3; ++i) {
            std::uint8_t b;
            if (!ReadExact(&b, 1)) return false;
            header.push_back(b);
            size |= std::uint64_t{b & 0x7Fu} << (7 * i);
            if (!(b & 0x80)) break;
            // A size vint may use at most three bytes, so a third byte with its continuation bit
            // set is rejected.
            if (i == 2) return false;
        }
        if (size == 0 || size > kChunk - 64) return false;
        const std::size_t at = header.size();
        header.resize(at + size);
        return ReadExact(header.data() + at, size);
    }
    std::uint8_t iv[16], first[16];
    // Each encrypted header has its own 16-byte IV before it. The header key comes from the
    // encryption header read earlier.
    if (!ReadExact(iv, 16) || !ReadExact(first, 16)) return false;
    CCbcDecryptor dec;
    if (!dec.Init(m_headerKey5.key.data(), 32, iv) || !dec.Decrypt(first, first, 16)) return false;
    // After decryption, the first block holds the CRC, then the size vint, which can use up to the
    // 12 bytes that follow it.
    VintReader vr{first + 4, 12};
    const std::uint64_t size = vr.Get();
    if (!vr.ok || size == 0 || size > kChunk - 64) return false;
    // For example, a size of 40 in a one-byte vint makes total = 4 + 1 + 40 = 45.
    const std::size_t total = 4 + vr.pos + size;
    return ReadEncryptedHeaderRest(first, total, dec, header);
}

// Overwrites the buffer from its start. This is sound only because Next gives out all pending
// bytes before it parses another header.
void CVolumeStream::EmitHeader(const std::vector<std::uint8_t>& h) {
    if (m_scanOnly) return;
    std::memcpy(m_buffer.data(), h.data(), h.size());
    m_pendingPos = 0;
    m_pendingEnd = h.size();
}

// The CRC covers everything after its own 4 bytes. While no encrypted header has been read
// successfully, a failure means a wrong key produced garbage and is reported as a wrong password;
// after one success it is damage. A scan-only stream records no failure here.
bool CVolumeStream::ReadCheckedHeader5(std::vector<std::uint8_t>& h) {
    const bool encryptedHeader = m_headersEncrypted;
    const bool read = ReadHeader5(h);
    if (!read || Crc32(h.data() + 4, h.size() - 4) != Le32(h.data())) {
        if (encryptedHeader && !m_state->firstEncryptedHeaderSeen)
            m_state->Fail(Failure::WrongPassword, "wrong password for " + m_path);
        else if (!m_scanOnly)
            m_state->Fail(Failure::Damaged,
                          (read ? "header checksum error in " : "damaged header in ") + m_path);
        return false;
    }
    if (encryptedHeader) m_state->firstEncryptedHeaderSeen = true;
    return true;
}

bool CVolumeStream::NextBlock5() {
    std::vector<std::uint8_t> h;
    if (!ReadCheckedHeader5(h)) return false;

    // The header after its CRC holds the size, type, flags, an optional extra size (flag 0x1), an
    // optional data size (flag 0x2), the body, and the extra records, which fill the end of the
    // header.
    VintReader r{h.data() + 4, h.size() - 4};
    r.Get();  // header size
    const std::uint64_t type = r.Get();
    const std::uint64_t flags = r.Get();
    const std::uint64_t extraSize = (flags & 0x1) ? r.Get() : 0;
    const std::uint64_t dataSize = (flags & 0x2) ? r.Get() : 0;
    if (!r.ok || extraSize > r.size - r.pos) {
        m_state->Fail(Failure::Damaged, "damaged header in " + m_path);
        return false;
    }
    const std::size_t bodyPos = r.pos;
    const std::size_t extraPos = r.size - extraSize;
    m_dataIn = dataSize;
    m_dataOut = dataSize;
    m_dataEncrypted = false;
    m_dataStoredTrack = false;

    // The encryption header is never emitted, because every header after it reaches the downstream
    // reader already decrypted.
    if (type == 4) return EncryptionHeader5(h, bodyPos);
    if (type == 1 && m_facts) {  // main header: a volume carries its number unless it is the first
        VintReader mr{h.data() + 4 + bodyPos, h.size() - 4 - bodyPos};
        const std::uint64_t mainFlags = mr.Get();
        if (mainFlags & 0x1) {
            m_facts->volume = true;
            // Without flag 0x2, the volume number is 0, which marks the first volume. A number of
            // 2^20 or more is ignored, and firstVolume is then taken from the previous value.
            const std::uint64_t number = (mainFlags & 0x2) ? mr.Get() : 0;
            if (mr.ok && number < (1u << 20)) m_facts->volumeNumber = static_cast<int>(number);
            m_facts->firstVolume = m_facts->volumeNumber == 0;
        }
    }
    if (type == 5) {  // end of archive
        if (m_facts) {
            m_facts->moreVolumes =
                (VintReader{h.data() + 4 + bodyPos, h.size() - 4 - bodyPos}.Get() & 0x1) != 0;
            m_facts->endSeen = true;
            m_facts->endSaysMore = m_facts->moreVolumes;
        }
        EmitHeader(h);
        m_done = true;
        return true;
    }
    if (type == 3) {  // service blocks (comment, quick open, recovery) are not needed to extract
        // In scan mode the header is not emitted either, and Scan skips the data.
        if (m_scanOnly) return true;
        m_dataOut = 0;
        // m_dataIn is cleared after skipping, so Next goes straight on to the next header.
        return SkipInput(m_dataIn) ? (m_dataIn = 0, true) : false;
    }
    if (type != 2) {
        // Other header types are passed through unchanged. Their data, if any, goes out by
        // NextData without decryption.
        EmitHeader(h);
        return true;
    }
    return FileHeader5(h, flags, dataSize, bodyPos, extraPos);
}

bool CVolumeStream::EncryptionHeader5(const std::vector<std::uint8_t>& h, std::size_t bodyPos) {
    // Every later header is encrypted.
    VintReader e{h.data() + 4 + bodyPos, h.size() - 4 - bodyPos};
    e.Get();  // version
    const std::uint64_t eflags = e.Get();
    const std::uint8_t* count = e.Bytes(1);
    const std::uint8_t* salt = e.Bytes(16);
    // The layout is version, flags, one round-count byte, a 16-byte salt, and a 12-byte check when
    // flag bit 1 is set.
    const std::uint8_t* check = (eflags & 1) ? e.Bytes(12) : nullptr;
    if (!e.ok) {
        m_state->Fail(Failure::Damaged, "damaged encryption header in " + m_path);
        return false;
    }
    // This is set even in scan mode, so Scan stops here: the following headers cannot be parsed
    // without the key.
    m_headersEncrypted = true;
    if (m_facts) m_facts->headersEncrypted = true;
    if (m_scanOnly) return true;
    const Rar5Key* key = CheckedRar5Key(salt, count[0], check, m_path, "in");
    if (!key) return false;
    // The key is copied, so later headers do not depend on the cache entry.
    m_headerKey5 = *key;
    return true;
}

namespace {

// The extra records of a RAR 5 file header: all but the encryption record are kept to be
// passed on; the encryption record and an unkeyed BLAKE2sp hash are pointed at.
struct TExtraRecords5 {
    std::vector<std::uint8_t> kept;
    const std::uint8_t* encRecord = nullptr;
    std::size_t encRecordSize = 0;
    const std::uint8_t* blake = nullptr;
    bool link = false;  // a redirection: a link, no data of its own
};

// Each record is a size vint, then the record type and body, with the size counting from after the
// size field. A record whose size runs past the area ends the parse, and the records after it are
// dropped.
TExtraRecords5 ReadExtraRecords5(const std::uint8_t* p, std::size_t size) {
    TExtraRecords5 out;
    VintReader x{p, size};
    while (x.ok && x.pos < x.size) {
        const std::size_t recStart = x.pos;
        const std::uint64_t recSize = x.Get();
        const std::size_t recBody = x.pos;
        if (!x.ok || recSize > x.size - recBody) break;
        VintReader rt{x.p + recBody, recSize};
        const std::uint64_t recType = rt.Get();
        // Type 1 (encryption) is only pointed at. It never reaches the kept records, so the
        // rewritten header describes unencrypted data.
        if (recType == 1) {
            out.encRecord = x.p + recBody + rt.pos;
            out.encRecordSize = recSize - rt.pos;
        } else {
            if (recType == 5) out.link = true;
            // Hash record: kept unless the encryption record says it is keyed.
            if (recType == 2 && rt.Get() == 0 && rt.ok && recSize - rt.pos >= 32)
                out.blake = x.p + recBody + rt.pos;
            out.kept.insert(out.kept.end(), x.p + recStart, x.p + recBody + recSize);
        }
        x.pos = recBody + recSize;
    }
    return out;
}

// Drops the hash records: keyed hashes would be compared with plain BLAKE2 values downstream.
void DropHashRecords5(std::vector<std::uint8_t>& extra) {
    std::vector<std::uint8_t> kept;
    VintReader k{extra.data(), extra.size()};
    while (k.ok && k.pos < k.size) {
        const std::size_t s = k.pos;
        const std::uint64_t sz = k.Get();
        const std::size_t b = k.pos;
        VintReader t{extra.data() + b, sz};
        if (t.Get() != 2) kept.insert(kept.end(), extra.data() + s, extra.data() + b + sz);
        k.pos = b + sz;
    }
    extra.swap(kept);
}

// Where the fields of a RAR 5 file header are, relative to the byte after its CRC.
struct TFileFields5 {
    // The offsets count from the byte after the CRC. The span crcPos to afterCrc is the data CRC
    // field, and it is empty when the file has none.
    std::uint64_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t fileFlags = 0;
    std::size_t bodyPos = 0;
    std::size_t extraPos = 0;
    std::size_t crcPos = 0;
    std::size_t afterCrc = 0;
};

// The file header as the reader after decryption sees it: plain data of `plainData` bytes, the
// given extra records, and no CRC field when `dropCrc` (a keyed CRC is checked by the extractor).
std::vector<std::uint8_t> PlainFileHeader5(const std::vector<std::uint8_t>& h, const TFileFields5& f,
                                           const std::vector<std::uint8_t>& extra, std::uint64_t plainData,
                                           bool dropCrc) {
    std::vector<std::uint8_t> body;
    PutVint(body, f.type);
    std::uint64_t newFlags = f.flags & ~std::uint64_t{0x3};
    if (!extra.empty()) newFlags |= 0x1;
    newFlags |= 0x2;
    PutVint(body, newFlags);
    if (!extra.empty()) PutVint(body, extra.size());
    PutVint(body, plainData);
    const std::uint8_t* base = h.data() + 4;
    const std::uint8_t* fields = base + f.bodyPos;
    if (dropCrc) {
        VintReader r{fields, f.extraPos - f.bodyPos};
        r.Get();
        // File flag 0x4 is cleared along with the CRC field it announces.
        PutVint(body, f.fileFlags & ~std::uint64_t{0x4});
        body.insert(body.end(), fields + r.pos, base + f.crcPos);
        body.insert(body.end(), base + f.afterCrc, base + f.extraPos);
    } else {
        body.insert(body.end(), fields, base + f.extraPos);
    }
    body.insert(body.end(), extra.begin(), extra.end());

    std::vector<std::uint8_t> out(4);
    PutVint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    Put32(out.data(), Crc32(out.data() + 4, out.size() - 4));
    return out;
}

}  // namespace

bool CVolumeStream::FileHeader5(const std::vector<std::uint8_t>& h, std::uint64_t flags,
                                std::uint64_t dataSize, std::size_t bodyPos, std::size_t extraPos) {
    // All offsets in f point into h after its 4-byte CRC, which is the form PlainFileHeader5
    // expects.
    TFileFields5 f;
    f.type = 2;
    f.flags = flags;
    f.bodyPos = bodyPos;
    f.extraPos = extraPos;
    VintReader r{h.data() + 4, h.size() - 4};
    r.pos = bodyPos;
    // The field order is file flags, unpacked size, attributes, mtime (file flag 0x2), data CRC
    // (file flag 0x4), compression info, host OS, then the name length and name.
    f.fileFlags = r.Get();
    const std::uint64_t unpSize = r.Get();
    r.Get();  // attributes
    const std::uint8_t* mtime = (f.fileFlags & 0x2) ? r.Bytes(4) : nullptr;
    f.crcPos = r.pos;
    const std::uint8_t* crc = (f.fileFlags & 0x4) ? r.Bytes(4) : nullptr;
    f.afterCrc = r.pos;
    const std::uint64_t comp = r.Get();
    r.Get();  // host OS
    const std::uint64_t nameLength = r.Get();
    const std::uint8_t* name = r.Bytes(nameLength);
    if (!r.ok || r.pos > extraPos) {
        m_state->Fail(Failure::Damaged, "damaged file header in " + m_path);
        return false;
    }
    const std::string entryName(reinterpret_cast<const char*>(name), nameLength);
    // Only the stream's first file header can carry a name continued from the previous volume
    // (header flag 0x8).
    if (m_facts && !m_sawFileHeader && (flags & 0x8)) m_facts->continuedNames.push_back(entryName);
    m_sawFileHeader = true;
    if (m_facts && (comp & 0x40)) m_facts->solid = true;
    if (m_facts && (flags & 0x10)) m_facts->moreVolumes = true;
    NotePiece(entryName, unpSize, mtime ? Le32(mtime) : 0, (flags & 0x8) != 0, (flags & 0x10) != 0);

    TExtraRecords5 extra = ReadExtraRecords5(h.data() + 4 + extraPos, h.size() - 4 - extraPos);
    // The checksums of a regular file come with its last part.
    const bool regular = !(f.fileFlags & 0x1) && !extra.link && !(flags & 0x10);
    // A check is recorded only when the state asks for checks and there is a CRC or a BLAKE2sp
    // value. hashKey is non-null for keyed checksums, which the extractor must transform with
    // Rar5KeyedCrc or Rar5KeyedHash before comparing.
    auto recordCheck = [&](const std::array<std::uint8_t, 32>* hashKey) {
        if (!m_state->recordChecks || !regular || (!crc && !extra.blake)) return;
        TEntryCheck c;
        c.hasCrc = crc != nullptr;
        if (crc) c.crc = Le32(crc);
        c.hasBlake = extra.blake != nullptr;
        if (extra.blake) std::memcpy(c.blake.data(), extra.blake, 32);
        c.keyed = hashKey != nullptr;
        if (hashKey) c.hashKey = *hashKey;
        c.encrypted = extra.encRecord != nullptr;
        m_state->checks[entryName].push_back(c);
    };
    if (!extra.encRecord) {
        recordCheck(nullptr);
        EmitHeader(h);
        return true;
    }
    if (m_facts) m_facts->dataEncrypted = true;
    // Without decryption, or in scan mode, the encrypted header goes out unchanged and no key is
    // derived.
    if (m_scanOnly || !m_decrypt) {
        EmitHeader(h);
        return true;
    }
    VintReader e{extra.encRecord, extra.encRecordSize};
    e.Get();  // version
    const std::uint64_t eflags = e.Get();
    const std::uint8_t* count = e.Bytes(1);
    const std::uint8_t* salt = e.Bytes(16);
    const std::uint8_t* iv = e.Bytes(16);
    // The encryption record holds version, flags, round count, salt, IV and an optional check.
    // Flag bit 2 means the checksums are keyed with the hash key.
    const std::uint8_t* check = (eflags & 1) ? e.Bytes(12) : nullptr;
    const bool tweaked = (eflags & 2) != 0;
    if (!e.ok) {
        m_state->Fail(Failure::Damaged, "damaged encryption record of " + entryName);
        return false;
    }
    const Rar5Key* key = CheckedRar5Key(salt, count[0], check, entryName, "for");
    if (!key) return false;
    // Keyed hash records are dropped from the emitted header; the keyed value survives in the
    // recorded check.
    if (tweaked) DropHashRecords5(extra.kept);
    m_state->encryptedNames[entryName] = true;
    const bool continues = (flags & 0x10) != 0;
    recordCheck(tweaked ? &key->hashKey : nullptr);

    // Plain size of this part: stored data loses its cipher padding in the last part.
    const bool stored = ((comp >> 7) & 7) == 0;
    std::uint64_t plainData = dataSize;
    if (stored && !continues) {
        const std::uint64_t before = m_state->storedDone[entryName];
        plainData = unpSize >= before ? std::min<std::uint64_t>(dataSize, unpSize - before) : 0;
    } else if (!stored && dataSize > 0) {
        std::uint64_t used = 0;
        if (!CompressedEnd5(entryName, *key, iv, dataSize, used)) return false;
        // A part that continues keeps its full size, because its blocks run on into the next
        // volume; only the last part ends in padding.
        plainData = continues ? dataSize : used;
    }
    // A keyed CRC is removed from the emitted header because it would not match the plain data.
    // The recorded check carries it instead.
    EmitHeader(PlainFileHeader5(h, f, extra.kept, plainData, crc && tweaked));

    m_dataOut = plainData;
    // m_dataEncrypted is set only when the part has data, so an empty part needs no cipher.
    m_dataEncrypted = dataSize > 0;
    m_dataName = entryName;
    m_dataStoredTrack = stored;
    if (m_dataEncrypted && !m_cipher.Init(key->key.data(), 32, iv)) {
        m_state->Fail(Failure::Damaged, "cipher set-up failed");
        return false;
    }
    return true;
}

// Reads and decrypts the whole part once with its own decryptor, passing the bytes to the entry's
// shared walker, and adds up the bytes that belong to blocks. It then seeks back to the start so
// NextData reads the part again with m_cipher. For example, 48 encrypted bytes of which the walker
// takes 20 give used = 20. The data is read twice.
bool CVolumeStream::CompressedEnd5(const std::string& entryName, const Rar5Key& key, const std::uint8_t* iv,
                                   std::uint64_t dataSize, std::uint64_t& used) {
    // A first read of the part finds the end of the compressed blocks before the padding.
    const off_t start = ::lseek(m_fd, 0, SEEK_CUR);
    CCbcDecryptor walk;
    // The walker is kept per entry name in the shared state, so a block that crosses a volume
    // boundary is followed into the next part.
    auto& walker = m_state->walkers[entryName];
    if (dataSize % 16 != 0 || start < 0 || !walk.Init(key.key.data(), 32, iv)) {
        m_state->Fail(Failure::Damaged, "encrypted data of " + entryName + " is not block aligned");
        return false;
    }
    std::uint64_t left = dataSize;
    used = 0;
    while (left > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        if (!ReadExact(m_buffer.data(), take) || !walk.Decrypt(m_buffer.data(), m_buffer.data(), take)) {
            m_state->Fail(Failure::Damaged, "truncated data in " + m_path);
            return false;
        }
        const bool wasEnded = walker.ended;
        const std::size_t part = wasEnded ? 0 : walker.Feed(m_buffer.data(), take);
        used += part;
        left -= take;
    }
    return ::lseek(m_fd, start, SEEK_SET) == start;
}

// ---- RAR 4 ----

bool CVolumeStream::ReadHeader4(std::vector<std::uint8_t>& header) {
    // The layout is a 2-byte CRC, a type byte, 2 flag bytes and a 2-byte header size at offset 5.
    // The size includes these 7 bytes, so a smaller value is rejected.
    if (!m_headersEncrypted) {
        header.resize(7);
        if (!ReadExact(header.data(), 7)) return false;
        const std::uint16_t size = Le16(header.data() + 5);
        if (size < 7) return false;
        header.resize(size);
        return ReadExact(header.data() + 7, size - 7);
    }
    // Each encrypted RAR 4 header has its own 8-byte salt before it. The key and IV both come from
    // that salt and are cached per salt.
    std::uint8_t salt[8], first[16];
    if (!ReadExact(salt, 8) || !ReadExact(first, 16)) return false;
    const Rar4Key* key = m_state->Rar4(salt);
    CCbcDecryptor dec;
    if (!dec.Init(key->key.data(), 16, key->iv.data()) || !dec.Decrypt(first, first, 16)) return false;
    const std::uint16_t size = Le16(first + 5);
    if (size < 7) return false;
    return ReadEncryptedHeaderRest(first, size, dec, header);
}

namespace {

// Only the low 16 bits of a CRC-32 over everything after the CRC field are stored.
std::uint16_t HeaderCrc4(const std::vector<std::uint8_t>& h) {
    return static_cast<std::uint16_t>(Crc32(h.data() + 2, h.size() - 2) & 0xFFFF);
}

// The version a file header says its data needs; below 29 the archive is of a writer before
// RAR 2.9.
constexpr std::uint8_t kRar29 = 29;

// The unpacked size of a RAR 4 file header, with its high half when the header has one.
std::uint64_t UnpackedSize4(const std::vector<std::uint8_t>& h, std::uint16_t flags) {
    std::uint64_t size = Le32(h.data() + 11);
    if ((flags & 0x100) && h.size() >= 40) size |= std::uint64_t{Le32(h.data() + 36)} << 32;
    return size;
}

}  // namespace

// Accepts a CRC over the full header first. Otherwise it tries the shorter spans some writers
// checksum: a main header with flag 0x0002 checked over its first 13 bytes, and a file header
// whose version byte is below 29 checked up to the end of its name.
bool Rar4HeaderChecksumMatches(const std::uint8_t* h, std::size_t size) {
    if (size < 7) return false;
    const std::uint8_t type = h[2];
    // Old-style comment and sub-blocks (owner, extended attributes) checksum their data along:
    // they are passed over, and what follows them is checked on its own.
    if (type == 0x75 || type == 0x77) return true;
    const std::uint16_t stored = Le16(h);
    auto crcOver = [h](std::size_t end) {
        return static_cast<std::uint16_t>(Crc32(h + 2, end - 2) & 0xFFFF);
    };
    if (crcOver(size) == stored) return true;
    const std::uint16_t flags = Le16(h + 3);
    constexpr std::size_t kMainFixed = 13;  // up to the main header's reserved fields
    if (type == 0x73 && (flags & 0x0002) != 0 && size > kMainFixed) return crcOver(kMainFixed) == stored;
    if (type == 0x74 && size >= 32 && h[24] < kRar29) {
        // For example, a 10-byte name without flag 0x100 gives nameEnd = 32 + 10 = 42. The shorter
        // span is tried only when bytes follow the name.
        const std::size_t nameEnd = 32u + ((flags & 0x100) != 0 ? 8u : 0u) + Le16(h + 26);
        if (nameEnd < size) return crcOver(nameEnd) == stored;
    }
    return false;
}

bool CVolumeStream::NextBlock4() {
    std::vector<std::uint8_t> h;
    const bool encryptedHeader = m_headersEncrypted;
    if (!ReadHeader4(h)) {
        if (encryptedHeader && !m_state->firstEncryptedHeaderSeen)
            m_state->Fail(Failure::WrongPassword, "wrong password for " + m_path);
        else if (!m_scanOnly && !m_done)
            m_state->Fail(Failure::Damaged, "damaged header in " + m_path);
        return false;
    }
    const std::uint8_t type = h[2];
    const std::uint16_t flags = Le16(h.data() + 3);
    // Old-style comment headers carry no checksum over their full size; only check the rest.
    if (encryptedHeader ? type != 0x75 && HeaderCrc4(h) != Le16(h.data())
                        : !Rar4HeaderChecksumMatches(h.data(), h.size())) {
        if (encryptedHeader && !m_state->firstEncryptedHeaderSeen)
            m_state->Fail(Failure::WrongPassword, "wrong password for " + m_path);
        else if (!m_scanOnly)
            m_state->Fail(Failure::Damaged, "header checksum error in " + m_path);
        return false;
    }
    if (encryptedHeader) m_state->firstEncryptedHeaderSeen = true;

    // The packed size sits at offset 7 with its high half at 32 for file and service headers.
    // Other headers carry a 4-byte data size only with flag 0x8000.
    std::uint64_t dataSize = 0;
    const bool fileLike = (type == 0x74 || type == 0x7A);
    if (fileLike) {
        if (h.size() < 32) {
            m_state->Fail(Failure::Damaged, "short file header in " + m_path);
            return false;
        }
        dataSize = Le32(h.data() + 7);
        if ((flags & 0x100) && h.size() >= 40) dataSize |= std::uint64_t{Le32(h.data() + 32)} << 32;
    } else if (flags & 0x8000) {
        if (h.size() < 11) return false;
        dataSize = Le32(h.data() + 7);
    }
    m_dataIn = dataSize;
    m_dataOut = dataSize;
    m_dataEncrypted = false;
    m_dataStoredTrack = false;

    if (type == 0x73) {  // main header
        if (m_facts && (flags & 0x0008)) m_facts->solid = true;
        if (m_facts && (flags & 0x0001)) m_facts->volume = true;
        if (m_facts && (flags & 0x0100)) m_facts->firstVolume = true;
        // Flag 0x0080 marks encrypted headers. Every later header is read as salt plus ciphertext.
        if (flags & 0x0080) {
            m_headersEncrypted = true;
            if (m_facts) m_facts->headersEncrypted = true;
            if (!m_scanOnly && !m_state->havePassword) {
                m_state->Fail(Failure::NoPassword, m_path);
                return false;
            }
            // The emitted main header has the encryption flag cleared and its CRC recomputed,
            // because the later headers reach the downstream reader already decrypted.
            Put16(h.data() + 3, static_cast<std::uint16_t>(flags & ~0x0080));
            Put16(h.data(), HeaderCrc4(h));
        }
        EmitHeader(h);
        return true;
    }
    if (type == 0x7B) {  // end of archive: the volume number follows the optional data CRC
        if (m_facts) {
            m_facts->moreVolumes = (flags & 0x0001) != 0;
            m_facts->endSeen = true;
            m_facts->endSaysMore = m_facts->moreVolumes;
            // Flag 0x0002 puts a 4-byte data CRC first, and flag 0x0008 a 2-byte volume number
            // after it. For example, flags 0x000A read the number at offset 11.
            const std::size_t at = 7 + ((flags & 0x0002) ? 4 : 0);
            if ((flags & 0x0008) && h.size() >= at + 2) m_facts->volumeNumber = Le16(h.data() + at);
        }
        EmitHeader(h);
        m_done = true;
        return true;
    }
    if (!fileLike) {
        EmitHeader(h);
        return true;
    }
    return FileHeader4(h, flags, dataSize);
}

bool CVolumeStream::FileHeader4(std::vector<std::uint8_t>& h, std::uint16_t flags, std::uint64_t dataSize) {
    const std::uint8_t type = h[2];
    const std::uint16_t nameSize = Le16(h.data() + 26);
    // Flag 0x100 adds 8 bytes of high size halves before the name, and flag 0x200 selects the
    // Unicode name form.
    const std::size_t namePos = 32 + ((flags & 0x100) ? 8 : 0);
    if (namePos + nameSize > h.size()) {
        m_state->Fail(Failure::Damaged, "damaged file header in " + m_path);
        return false;
    }
    const std::string entryName = Rar4EntryName(h.data() + namePos, nameSize, (flags & 0x200) != 0);
    // Solid files, or solid service blocks (which libarchive refuses as well).
    if (m_facts && (flags & 0x10)) m_facts->solid = true;
    if (type == 0x74) {
        if (m_facts && !m_sawFileHeader && (flags & 0x01)) m_facts->continuedNames.push_back(entryName);
        if (m_facts && (flags & 0x02)) m_facts->moreVolumes = true;
        m_sawFileHeader = true;
        NotePiece(entryName, UnpackedSize4(h, flags), Le32(h.data() + 20), (flags & 0x01) != 0,
                  (flags & 0x02) != 0);
        // The CRC of a regular file's whole content is in the header of its last part (earlier
        // parts carry the CRC of their packed piece).
        const bool directory = (flags & 0xE0) == 0xE0;
        const bool unixLink = h[15] == 3 && (Le32(h.data() + 28) & 0xF000) == 0xA000;
        if (m_state->recordChecks && !(flags & 0x02) && !directory && !unixLink) {
            TEntryCheck c;
            c.hasCrc = true;
            c.crc = Le32(h.data() + 16);
            c.encrypted = (flags & 0x04) != 0;
            m_state->checks[entryName].push_back(c);
        }
    }
    if (!(flags & 0x04)) {
        EmitHeader(h);
        return true;
    }
    // Neither the header nor the data of this block goes out, so the downstream reader never sees
    // it.
    if (type == 0x7A) {  // encrypted service data (comments): not needed, dropped
        if (m_scanOnly) return true;
        m_dataOut = 0;
        if (!SkipInput(m_dataIn)) return false;
        m_dataIn = 0;
        return true;
    }
    if (m_facts) m_facts->dataEncrypted = true;
    if (m_scanOnly || !m_decrypt) {
        EmitHeader(h);
        return true;
    }
    return EncryptedFileHeader4(h, flags, dataSize, namePos + nameSize, entryName);
}

bool CVolumeStream::EncryptedFileHeader4(std::vector<std::uint8_t>& h, std::uint16_t flags,
                                         std::uint64_t dataSize, std::size_t saltPos,
                                         const std::string& entryName) {
    const std::uint8_t unpVer = h[24];
    // Only version 29 and later with a salt (flag 0x400) can be decrypted here. The salt takes the
    // 8 bytes right after the name.
    if (unpVer < 29 || !(flags & 0x400) || saltPos + 8 > h.size()) {
        m_state->Fail(Failure::Unsupported, "RAR 2 encryption of " + entryName + " is not supported");
        return false;
    }
    if (!m_state->havePassword) {
        m_state->Fail(Failure::NoPassword, entryName);
        return false;
    }
    std::uint8_t salt[8];
    std::memcpy(salt, h.data() + saltPos, 8);
    const Rar4Key* key = m_state->Rar4(salt);
    m_state->encryptedNames[entryName] = true;

    const std::uint64_t unpSize = UnpackedSize4(h, flags);
    // Method byte 0x30 means stored. Compressed data keeps its full encrypted size as the plain
    // size.
    const bool stored = h[25] == 0x30;
    const bool continues = (flags & 0x02) != 0;
    std::uint64_t plainData = dataSize;
    if (stored && !continues) {
        const std::uint64_t before = m_state->storedDone[entryName];
        plainData = unpSize >= before ? std::min<std::uint64_t>(dataSize, unpSize - before) : 0;
    }
    // The header as the reader after decryption sees it: no salt, not encrypted, the plain size.
    h.erase(h.begin() + static_cast<std::ptrdiff_t>(saltPos),
            h.begin() + static_cast<std::ptrdiff_t>(saltPos) + 8);
    flags = static_cast<std::uint16_t>(flags & ~(0x04 | 0x400));
    Put16(h.data() + 3, flags);
    Put16(h.data() + 5, static_cast<std::uint16_t>(h.size()));
    Put32(h.data() + 7, static_cast<std::uint32_t>(plainData));
    if (flags & 0x100) Put32(h.data() + 32, static_cast<std::uint32_t>(plainData >> 32));
    // The CRC is recomputed last, after every field change.
    Put16(h.data(), HeaderCrc4(h));
    EmitHeader(h);

    m_dataOut = plainData;
    m_dataEncrypted = dataSize > 0;
    m_dataName = entryName;
    m_dataStoredTrack = stored;
    // One key and IV per salt start the cipher for this part's data, which NextData then decrypts.
    if (m_dataEncrypted && !m_cipher.Init(key->key.data(), 16, key->iv.data())) {
        m_state->Fail(Failure::Damaged, "cipher set-up failed");
        return false;
    }
    return true;
}

}  // namespace quivern::rar
