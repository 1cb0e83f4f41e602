/*
 * Writes and reads two fixed little-endian layouts, each with a CRC-32 over its own bytes: the
 * journal beside a staging file, and the extended-attribute mark of a finished file. Create writes
 * the journal header (magic, multipart key, name length, name, CRC), and Append adds 24-byte
 * records. ReadJournal parses both back, stops at the first bad record and reports how many bytes
 * were intact, and Continue cuts the file to that count before appending again. SetCompleteMark,
 * ReadCompleteMark and FileMatchesMark store, parse and check a key, size and CRC-32.
 */
#include "assembly/segment_journal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "decode/crc32.h"
#include "nzb/nzb_media.h"

namespace quivern {
namespace {

constexpr char kMagic[4] = {'Q', 'V', 'J', '1'};
constexpr std::size_t kRecordSize = 24;  // index 4, offset 8, length 4, CRC 4, record check 4
constexpr std::size_t kMaxName = 1024;
constexpr const char* kCompleteMark = "user.quivern.complete";
constexpr std::size_t kMarkSize = 32 + 8 + 4 + 4;  // key, size, CRC, check

// Fixed little-endian fields, whatever the machine.
void Put(std::uint8_t* p, std::uint64_t v, std::size_t bytes) {
    // Stores the low `bytes` bytes of v, least significant first, and drops higher bits: Put(p,
    // 0x100000001, 4) stores 01 00 00 00.
    for (std::size_t i = 0; i < bytes; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t Get(const std::uint8_t* p, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

// Loops until all n bytes are written, retrying on EINTR; a zero or failed write returns false and
// leaves what was already written in place.
bool WriteWhole(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

TPartKey MultipartKey(const CNzbPart& part) {
    TPartKey key{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return key;
    }
    for (const CNzbArticle* a : part.m_articles) {
        if (a == nullptr) continue;
        std::uint8_t fields[8];
        Put(fields, a->m_bytes, 4);
        // A missing message-id is hashed as length 0xFFFFFFFF with no bytes, so it cannot match an
        // empty one of length 0; null articles are skipped.
        Put(fields + 4, a->m_messageId ? a->m_messageId->size() : 0xFFFFFFFFu, 4);
        EVP_DigestUpdate(ctx, fields, sizeof fields);
        if (a->m_messageId) EVP_DigestUpdate(ctx, a->m_messageId->data(), a->m_messageId->size());
    }
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, key.data(), &length);
    EVP_MD_CTX_free(ctx);
    return key;
}

CSegmentJournal::~CSegmentJournal() {
    Close(false);
}

bool CSegmentJournal::Create(const std::string& path, const TPartKey& key, std::string_view fileName) {
    Close(false);
    // A name longer than the header allows is written as empty rather than failing.
    if (fileName.size() > kMaxName) fileName = {};
    // O_EXCL refuses an existing path and O_NOFOLLOW a symbolic link as the last component.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    // Header size is 4 magic + 32 key + 2 length + name + 4 CRC, so a 10-byte name gives 52 bytes;
    // the CRC covers the first 38 + name bytes.
    std::vector<std::uint8_t> header(sizeof kMagic + key.size() + 2 + fileName.size() + 4);
    std::uint8_t* p = header.data();
    std::memcpy(p, kMagic, sizeof kMagic);
    std::memcpy(p + 4, key.data(), key.size());
    Put(p + 36, fileName.size(), 2);
    std::memcpy(p + 38, fileName.data(), fileName.size());
    Put(p + 38 + fileName.size(), Crc32(p, 38 + fileName.size()), 4);
    if (!WriteWhole(fd, header.data(), header.size())) {
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    m_fd = fd;
    m_path = path;
    m_records = 0;
    return true;
}

bool CSegmentJournal::Continue(const std::string& path, std::uint64_t validBytes) {
    Close(false);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // A torn record at the end would hide every record appended after it.
    if (::ftruncate(fd, static_cast<off_t>(validBytes)) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_path = path;
    // The count restarts at zero and counts only this object's appends, not the records already in
    // the file.
    m_records = 0;
    return true;
}

bool CSegmentJournal::Append(const TSegmentCrc& s) {
    if (m_fd < 0) return false;
    std::uint8_t record[kRecordSize];
    Put(record, s.index, 4);
    Put(record + 4, s.offset, 8);
    Put(record + 12, s.length, 4);
    Put(record + 16, s.crc32, 4);
    // The record's own check covers its first 20 bytes, so ReadJournal can tell a torn or damaged
    // tail.
    Put(record + 20, Crc32(record, 20), 4);
    // O_APPEND and a record this small: one write, whole or not at all.
    if (!WriteWhole(m_fd, record, sizeof record)) return false;
    ++m_records;
    return true;
}

void CSegmentJournal::Close(bool remove) {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // The path is forgotten after use, so a second Close cannot unlink it again.
    if (remove && !m_path.empty()) ::unlink(m_path.c_str());
    m_path.clear();
}

std::optional<TJournalContent> ReadJournal(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buf[1 << 16];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // 42 bytes is the smallest header, the one with an empty name.
    if (bytes.size() < 42 || std::memcmp(p, kMagic, sizeof kMagic) != 0) return std::nullopt;
    const std::size_t nameLength = Get(p + 36, 2);
    const std::size_t headerSize = 38 + nameLength + 4;
    if (nameLength > kMaxName || bytes.size() < headerSize ||
        Get(p + 38 + nameLength, 4) != Crc32(p, 38 + nameLength))
        return std::nullopt;
    TJournalContent out;
    std::memcpy(out.key.data(), p + 4, out.key.size());
    out.fileName.assign(bytes, 38, nameLength);
    std::size_t at = headerSize;
    // Stops at a partial trailing record or at the first checksum mismatch; validBytes then marks
    // where intact data ends, which is what Continue cuts to.
    for (; at + kRecordSize <= bytes.size(); at += kRecordSize) {
        const std::uint8_t* r = p + at;
        if (Get(r + 20, 4) != Crc32(r, 20)) break;
        TSegmentCrc s;
        s.index = static_cast<std::uint32_t>(Get(r, 4));
        s.offset = Get(r + 4, 8);
        s.length = static_cast<std::uint32_t>(Get(r + 12, 4));
        s.crc32 = static_cast<std::uint32_t>(Get(r + 16, 4));
        out.segments.push_back(s);
    }
    out.validBytes = at;
    return out;
}

bool SetCompleteMark(int fd, const TCompleteMark& mark) {
    std::uint8_t value[kMarkSize];
    std::memcpy(value, mark.key.data(), 32);
    Put(value + 32, mark.size, 8);
    Put(value + 40, mark.crc32, 4);
    Put(value + 44, Crc32(value, 44), 4);
    return ::fsetxattr(fd, kCompleteMark, value, sizeof value, 0) == 0;
}

std::optional<TCompleteMark> ReadCompleteMark(const std::string& path) {
    std::uint8_t value[kMarkSize];
    const ssize_t length = ::lgetxattr(path.c_str(), kCompleteMark, value, sizeof value);
    // An attribute of any other length, or one failing its own CRC, counts as no mark.
    if (length != static_cast<ssize_t>(kMarkSize) || Get(value + 44, 4) != Crc32(value, 44))
        return std::nullopt;
    TCompleteMark mark;
    std::memcpy(mark.key.data(), value, 32);
    mark.size = Get(value + 32, 8);
    mark.crc32 = static_cast<std::uint32_t>(Get(value + 40, 4));
    return mark;
}

void ClearCompleteMark(const std::string& path) {
    (void)::lremovexattr(path.c_str(), kCompleteMark);
}

bool FileMatchesMark(const std::string& path, const TCompleteMark& mark) {
    struct stat st {};
    // lstat refuses symbolic links and other non-regular files before the size test and the full
    // read.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != mark.size)
        return false;
    // An empty file is not read: it matches only a mark with CRC 0, the CRC-32 of no bytes.
    if (mark.size == 0) return mark.crc32 == 0;
    return FileCrc32(path) == mark.crc32;
}

}  // namespace quivern
