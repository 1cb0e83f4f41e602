#pragma once
// What a downloaded file is, told by its first bytes rather than its name: posters often give
// every file a random name, with or without an extension.

#include <string>

namespace quivern {

enum class FileKind { Other, Par2, Par1, Rar4, Rar5, SevenZip, Zip };

// The kind of the file at `path` from its signature; Other when it cannot be read or is too short.
FileKind SniffFileKind(const std::string& path);
// The same for the first bytes of a file (at least 8 are needed to tell anything).
FileKind SniffFileKind(const void* data, std::size_t size);

bool IsArchiveKind(FileKind kind);

}  // namespace quivern
