#include "assembly/file_names.h"

#include "platform/paths.h"

namespace quivern {
namespace {

// Cuts UTF-8 text to at most `bytes` bytes without splitting a character.
std::string_view CutUtf8(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return s;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        --end;
    return s.substr(0, end);
}

// The file name of `nzbPath` without its extension (a leading dot is no extension).
std::string_view NzbStemOf(std::string_view nzbPath) {
    std::string_view name = FileNamePart(nzbPath);
    const auto dot = name.find_last_of('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return name;
}

// The "{{...}}" at the end of `stem`, as [open, end) positions; npos when there is none.
std::size_t PasswordOpen(std::string_view stem) {
    if (stem.size() < 4 || stem.substr(stem.size() - 2) != "}}") return std::string_view::npos;
    const auto open = stem.rfind("{{");
    return open == std::string_view::npos || open + 4 > stem.size() ? std::string_view::npos : open;
}

}  // namespace

std::string NzbFolderName(std::string_view nzbPath) {
    std::string_view stem = NzbStemOf(nzbPath);
    if (const auto open = PasswordOpen(stem); open != std::string_view::npos) stem = stem.substr(0, open);
    std::string name = ConfineFileName(stem);
    if (name.empty()) name = ConfineFileName(FileNamePart(nzbPath));
    return name.empty() ? std::string("download") : name;
}

std::string NzbDownloadFolder(std::string_view root, bool subfolderPerNzb, std::string_view nzbPath) {
    std::string folder = StripTrailingSeparator(root);
    return subfolderPerNzb ? JoinPath(folder, NzbFolderName(nzbPath)) : folder;
}

std::string NzbNamePassword(std::string_view nzbPath) {
    const std::string_view stem = NzbStemOf(nzbPath);
    const auto open = PasswordOpen(stem);
    if (open == std::string_view::npos) return {};
    return std::string(stem.substr(open + 2, stem.size() - open - 4));
}

std::string ConfineFileName(std::string_view name) {
    const auto sep = name.find_last_of("/\\");
    if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) continue;
        out += c;
    }
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    out = out.substr(first, out.find_last_not_of(' ') - first + 1);
    if (out == "." || out == "..") return {};
    if (out.size() > kMaxFileNameBytes) {
        const auto dot = out.find_last_of('.');
        std::string ext;
        // An extension is kept when it is short enough to leave room for a stem.
        if (dot != std::string::npos && dot > 0 && out.size() - dot <= 32) ext = out.substr(dot);
        const std::string_view stem =
            CutUtf8(std::string_view(out).substr(0, out.size() - ext.size()), kMaxFileNameBytes - ext.size());
        out = std::string(stem) + ext;
    }
    return out;
}

}  // namespace quivern
