/*
 * Makes 7z or ZIP archives in memory with libarchive, whose writer sends every output block
 * through Append into one std::string. Entries are regular files, folders or symbolic links,
 * depending on the form of their name. Cut splits the finished bytes into equal pieces.
 */
#include "support/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>

namespace quivern::test {

namespace {

// The libarchive write callback: the client data is the std::string being filled. Returning
// `length` tells libarchive the whole block was taken.
la_ssize_t Append(archive*, void* data, const void* buffer, size_t length) {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

}  // namespace

std::string BuildArchive(const ArchiveSpec& spec,
                         const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out;
    archive* a = archive_write_new();
    // Compression only chooses between lzma2 and copy for 7z. The password and encryption options
    // are set only in the ZIP branch.
    if (spec.format == ArchiveSpec::k7z) {
        archive_write_set_format_7zip(a);
        archive_write_set_format_option(a, "7zip", "compression", spec.compress ? "lzma2" : "copy");
    } else {
        archive_write_set_format_zip(a);
        if (!spec.compress) archive_write_set_format_option(a, "zip", "compression", "store");
        if (!spec.password.empty()) {
            archive_write_set_format_option(a, "zip", "encryption", spec.encryption.c_str());
            archive_write_set_passphrase(a, spec.password.c_str());
        }
    }
    // Keeps libarchive from padding the final block, so the string ends with the archive's last
    // byte.
    archive_write_set_bytes_in_last_block(a, 1);
    // Passes &out as the client data that Append appends to; there are no open or close callbacks.
    archive_write_open(a, &out, nullptr, Append, nullptr);
    for (const auto& [name, data] : entries) {
        archive_entry* e = archive_entry_new();
        // "link->target" becomes a symbolic link named "link" pointing to "target".
        const auto arrow = name.find("->");
        if (arrow != std::string::npos) {
            archive_entry_set_pathname(e, name.substr(0, arrow).c_str());
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, name.substr(arrow + 2).c_str());
            archive_entry_set_perm(e, 0777);
        } else if (!name.empty() && name.back() == '/') {
            archive_entry_set_pathname(e, name.c_str());
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
        } else {
            archive_entry_set_pathname(e, name.c_str());
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            // Only regular files get a size. Link entries never write data, because their `data`
            // is ignored below.
            archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        }
        // A fixed modification time, so entries don't carry the time the test ran.
        archive_entry_set_mtime(e, 1600000000, 0);
        archive_write_header(a, e);
        if (arrow == std::string::npos && !data.empty()) archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    }
    // Closing flushes the remaining output through Append before the writer is freed.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Splits the bytes into pieces of pieceSize. For example, 10 bytes with pieceSize 4 give pieces of
// 4, 4 and 2 bytes; an empty input gives no pieces.
std::vector<std::string> Cut(const std::string& bytes, std::size_t pieceSize) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += pieceSize)
        out.push_back(bytes.substr(at, pieceSize));
    return out;
}

}  // namespace quivern::test
