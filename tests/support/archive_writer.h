#pragma once
// 7z and ZIP archives made with libarchive's writer, and archives cut into pieces as splitters
// and archivers do it.

#include <string>
#include <utility>
#include <vector>

namespace quivern::test {

struct ArchiveSpec {
    enum Format { k7z, kZip } format = kZip;
    bool compress = true;  // deflate / LZMA2; else stored (ZIP) or copy (7z)
    // ZIP only: encrypted with this password, "zipcrypt" (traditional) or "aes256" (WinZip AES).
    std::string password{};
    std::string encryption{"zipcrypt"};
};

// Regular files (name, content); a name ending in '/' is a folder, one starting with "->" after a
// name ("link->target") a symbolic link.
std::string BuildArchive(const ArchiveSpec& spec,
                         const std::vector<std::pair<std::string, std::string>>& entries);

// `bytes` cut into pieces of `pieceSize` bytes (the last one shorter).
std::vector<std::string> Cut(const std::string& bytes, std::size_t pieceSize);

}  // namespace quivern::test
