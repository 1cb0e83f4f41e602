/*
 * Tells a file's kind from its leading signature bytes. The path overload reads at most the first
 * 8 bytes and passes them to the buffer overload, which compares them with fixed magic sequences.
 * IsArchiveKind groups the archive kinds.
 */
#include "postproc/file_kinds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quivern {

FileKind SniffFileKind(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    auto starts = [&](const char* magic, std::size_t n) {
        // A buffer shorter than a signature never matches, so short or empty reads give Other. The
        // explicit length lets memcmp compare the embedded zero bytes.
        return size >= n && std::memcmp(p, magic, n) == 0;
    };
    if (starts("PAR2\0PKT", 8)) return FileKind::Par2;
    if (starts("PAR\0\0\0\0\0", 8)) return FileKind::Par1;
    if (starts("Rar!\x1A\x07\x01\x00", 8)) return FileKind::Rar5;
    if (starts("Rar!\x1A\x07\x00", 7)) return FileKind::Rar4;
    if (starts("7z\xBC\xAF\x27\x1C", 6)) return FileKind::SevenZip;
    // A local file header, or the marker a split ZIP's first piece begins with.
    if (starts("PK\x03\x04", 4) || starts("PK\x07\x08", 4) || starts("PK\x05\x06", 4)) return FileKind::Zip;
    return FileKind::Other;
}

FileKind SniffFileKind(const std::string& path) {
    // Because of O_NOFOLLOW, a symbolic link fails to open and yields Other.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return FileKind::Other;
    unsigned char head[8];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::read(fd, head + got, sizeof head - got);
        // A read interrupted by a signal is retried; an error or end of file stops with the bytes
        // read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return SniffFileKind(head, got);
}

bool IsArchiveKind(FileKind kind) {
    return kind == FileKind::Rar4 || kind == FileKind::Rar5 || kind == FileKind::SevenZip ||
           kind == FileKind::Zip;
}

}  // namespace quivern
