/*
 * Builds a sample posting on disk from PostingOptions. MakePosting writes the source files (the
 * given input files, per-set files with their own PAR2 sets, or seeded random files), can pack
 * them into an archive whose pieces take their place, and adds PAR2 and SFV files. It then
 * yEnc-encodes every file of the source folder into numbered article files. Each article gets a
 * message-id built from the seed, the file name and the part number, and is listed both in
 * articles/index and as a segment in the NZB. The par2 and zip programs run in forked children
 * inside the folder, so their file arguments stay bare names.
 */
#include "posting.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <archive.h>
#include <archive_entry.h>

#include "decode/crc32.h"

namespace quivern::posting {
namespace {

namespace fs = std::filesystem;

// xorshift64*: fast, deterministic pseudo-random bytes.
void FillRandom(std::vector<std::uint8_t>& buf, std::uint64_t& state) {
    // Each whole 8-byte word takes the multiplied state, and the state advances once per word.
    std::size_t i = 0;
    for (; i + 8 <= buf.size(); i += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::uint64_t v = state * 0x2545F4914F6CDD1DULL;
        std::memcpy(&buf[i], &v, 8);
    }
    // The trailing 0 to 7 bytes come from the unmultiplied state that the last word left, one byte
    // per shift. For a 13-byte buffer, bytes 8 to 12 take state bits 0-7 through 32-39.
    for (; i < buf.size(); ++i)
        buf[i] = static_cast<std::uint8_t>(state >> (i % 8 * 8));
}

// Overwrites path. A failed open leaves the stream bad, so the write does nothing and false comes
// back, as it does for a failed write.
bool WriteFile(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

// Sizes out from the end position, then reads the whole file in one call. Any short read makes the
// stream bad and returns false.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    out.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(in);
}

// Eight lowercase hexadecimal digits, zero-padded, as the yEnc crc fields and the SFV lines use
// them: 0x1a2b gives 00001a2b.
std::string Hex8(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Escapes the four characters that would break element text or a double-quoted attribute.
// Apostrophes are kept as they are, since the attributes written here are double-quoted.
std::string XmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool RunPar2(const std::string& folder, const std::string& base, const std::vector<std::string>& files,
             int recoveryFiles, std::string* error) {
    // A failed fork returns false without setting error.
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Changing directory first makes the PAR2 set record bare file names and puts base.par2 in
        // folder. _exit skips the stdio buffers and static destructors that the child copied from
        // the parent.
        if (::chdir(folder.c_str()) != 0) _exit(127);
        // -r10 asks for 10% redundancy spread over recoveryFiles recovery files, and the two -q
        // flags quiet the output.
        std::vector<std::string> args = {
            "par2", "create", "-q", "-q", "-r10", "-n" + std::to_string(recoveryFiles), base + ".par2"};
        args.insert(args.end(), files.begin(), files.end());
        std::vector<char*> argv;
        // execvp takes char* pointers, and data() of the strings in args stays valid until the
        // exec replaces the process.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("par2", argv.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal and any nonzero exit, including 127 from a failed chdir or exec, give the
    // same message.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error) *error = "par2 create failed (is the par2 program installed?)";
        return false;
    }
    return true;
}

// A message-id as posting programs make them: random letters and digits at the poster's domain
// (here derived from the seed, the file and the part, so a posting is made the same every time).
std::string MessageId(std::uint32_t seed, const std::string& file, int part) {
    // The seed and each byte of the file name are hashed, then the part is mixed in, so each seed,
    // file and part triple gets its own starting state. Then 32 xorshift steps each pick one of 62
    // characters, taking the high half of the multiplied state modulo 62.
    std::uint64_t h = 0xCBF29CE484222325ULL ^ seed;
    for (const char c : file) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001B3ULL;
    }
    h ^= static_cast<std::uint64_t>(part) * 0x9E3779B97F4A7C15ULL;
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string id;
    for (int i = 0; i < 32; ++i) {
        h ^= h >> 12;
        h ^= h << 25;
        h ^= h >> 27;
        id += kAlphabet[(h * 0x2545F4914F6CDD1DULL >> 32) % 62];
    }
    return id + "@poster.example";
}

// Write callback for libarchive. data is the std::ofstream passed to archive_write_open, and
// returning -1 reports the write as failed.
la_ssize_t AppendToFile(archive*, void* data, const void* buffer, size_t length) {
    auto* out = static_cast<std::ofstream*>(data);
    out->write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
    return *out ? static_cast<la_ssize_t>(length) : -1;
}

// Writes `files` (in `folder`) into the archive `path` with libarchive.
bool WriteArchive(const PostingOptions::ArchiveOptions& a, const std::string& folder,
                  const std::vector<std::string>& files, const std::string& path, std::string* error) {
    // 7z entries are stored with copy or lzma2. Zip entries are stored unless compress is set.
    // Only the zip branch sets AES-256 and the passphrase, so a 7z archive made here is never
    // encrypted.
    std::ofstream out(path, std::ios::binary);
    archive* w = archive_write_new();
    if (a.kind == PostingOptions::ArchiveOptions::kSevenZip) {
        archive_write_set_format_7zip(w);
        archive_write_set_format_option(w, "7zip", "compression", a.compress ? "lzma2" : "copy");
    } else {
        archive_write_set_format_zip(w);
        if (!a.compress) archive_write_set_format_option(w, "zip", "compression", "store");
        if (!a.password.empty()) {
            archive_write_set_format_option(w, "zip", "encryption", "aes256");
            archive_write_set_passphrase(w, a.password.c_str());
        }
    }
    // A last-block size of 1 turns off padding of the final block, so the file ends right after
    // the archive data.
    archive_write_set_bytes_in_last_block(w, 1);
    bool ok = archive_write_open(w, &out, nullptr, AppendToFile, nullptr) == ARCHIVE_OK;
    std::vector<std::uint8_t> data;
    // The loop stops after the first failure. An entry is still built and freed when ReadFile
    // failed, but its header is written only when the read succeeded.
    for (std::size_t i = 0; ok && i < files.size(); ++i) {
        ok = ReadFile(folder + "/" + files[i], data);
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, files[i].c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        // A fixed mtime keeps the archive bytes the same from one run to the next.
        archive_entry_set_mtime(e, 1765411200, 0);
        // Empty files get only a header. For other files, archive_write_data must accept the whole
        // buffer in one call.
        ok = ok && archive_write_header(w, e) == ARCHIVE_OK &&
             (data.empty() ||
              archive_write_data(w, data.data(), data.size()) == static_cast<la_ssize_t>(data.size()));
        archive_entry_free(e);
    }
    // Close runs even after a failure, and ok stays false if either the writes or the close
    // failed.
    ok = archive_write_close(w) == ARCHIVE_OK && ok;
    if (!ok && error)
        *error = std::string("cannot write the archive: ") +
                 (archive_error_string(w) ? archive_error_string(w) : path);
    archive_write_free(w);
    return ok;
}

// Makes a spanned ZIP with Info-ZIP's zip, run in `folder`.
bool RunZipSpanned(const PostingOptions::ArchiveOptions& a, const std::string& folder,
                   const std::vector<std::string>& files, const std::string& path, std::string* error) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0) _exit(127);
        // -0 stores and -6 deflates. -s sets the split size in kilobytes, rounded down from
        // pieceSize and never below 64k. So a pieceSize of 100000 gives 97k, and 0 gives 64k.
        std::vector<std::string> args = {
            "zip", "-q", a.compress ? "-6" : "-0", "-s",
            std::to_string(std::max<std::uint64_t>(a.pieceSize / 1024, 64)) + "k"};
        if (!a.password.empty()) {
            args.push_back("-P");
            args.push_back(a.password);
        }
        // The caller passes an absolute path, because the child runs in folder while the archive
        // belongs in the source folder.
        args.push_back(path);
        args.insert(args.end(), files.begin(), files.end());
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execvp("zip", argv.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error) *error = "zip -s failed (is Info-ZIP's zip installed?)";
        return false;
    }
    return true;
}

// Writes the files of the sets into `folder` and makes each set's PAR2 files over its own files.
bool WriteSets(const PostingOptions& o, const std::string& folder, std::string* error) {
    // Each set's files are written before its par2 run, and that run names only this set's files
    // and its own base name.
    for (const PostingSet& set : o.sets) {
        std::vector<std::string> names;
        for (const auto& [name, content] : set.files) {
            if (!WriteFile(folder + "/" + name, content.data(), content.size())) {
                if (error) *error = "cannot write " + name;
                return false;
            }
            names.push_back(name);
        }
        if (set.par2 && !RunPar2(folder, set.name, names, set.recoveryFiles, error)) return false;
    }
    return true;
}

// Packs the files named in `names` (in `source`) into an archive that takes their place there:
// the files move to `packed`, and `names` become the archive's pieces.
bool PackIntoArchive(const PostingOptions& o, const std::string& source, const std::string& packed,
                     std::vector<std::string>& names, std::string* error) {
    using A = PostingOptions::ArchiveOptions;
    std::error_code ec;
    fs::create_directories(packed, ec);
    // Moving the files out leaves the source folder holding only what the archive step adds. The
    // later directory scan then posts the pieces, not the packed files.
    for (const auto& n : names)
        fs::rename(source + "/" + n, packed + "/" + n, ec);
    if (ec) {
        if (error) *error = "cannot move the files to pack: " + ec.message();
        return false;
    }
    std::vector<std::string> pieces;
    // The spanned zip writes name.zip and its split pieces straight into source. Every entry left
    // in source then counts as a piece, sorted by name.
    if (o.archive.kind == A::kZipSpanned) {
        if (!RunZipSpanned(o.archive, packed, names, fs::absolute(source + "/" + o.name + ".zip").string(),
                           error))
            return false;
        for (const auto& e : fs::directory_iterator(source))
            pieces.push_back(e.path().filename().string());
        std::sort(pieces.begin(), pieces.end());
        names = pieces;
        return true;
    }
    const std::string base = o.name + (o.archive.kind == A::kSevenZip ? ".7z" : ".zip");
    // The whole archive is written at the top of the output folder, away from both source and
    // packed, and is then moved in or cut into pieces.
    const std::string whole = o.folder + "/" + base;
    if (!WriteArchive(o.archive, packed, names, whole, error)) return false;
    // A pieceSize of 0 means one unsplit archive, posted under base.
    if (o.archive.pieceSize == 0) {
        fs::rename(whole, source + "/" + base, ec);
        pieces.push_back(base);
    } else {
        std::vector<std::uint8_t> data;
        if (!ReadFile(whole, data)) return false;
        // Pieces are numbered from .001 with three digits. For example, a 2500-byte archive with
        // pieceSize 1000 gives .001 and .002 of 1000 bytes each and .003 of 500 bytes.
        for (std::uint64_t at = 0, n = 1; at < data.size(); at += o.archive.pieceSize, ++n) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, ".%03llu", static_cast<unsigned long long>(n));
            const std::size_t len =
                static_cast<std::size_t>(std::min<std::uint64_t>(o.archive.pieceSize, data.size() - at));
            if (!WriteFile(source + "/" + base + suffix, data.data() + at, len)) return false;
            pieces.push_back(base + suffix);
        }
        // The whole archive is removed only after every piece has been written.
        fs::remove(whole, ec);
    }
    names = pieces;
    return !ec;
}

// The name a file is posted under: its own, or 32 hexadecimal digits derived from it.
std::string PostedName(const PostingOptions& o, const std::string& name) {
    // Only an exact .par2 ending counts, and a name that is just .par2 does not.
    const bool par2 = name.size() > 5 && name.compare(name.size() - 5, 5, ".par2") == 0;
    if (o.obfuscation == Obfuscation::None || (o.obfuscation == Obfuscation::DataFiles && par2)) return name;
    // The seed sits in the high 32 bits of the starting value, so the names depend on it. Each of
    // the two rounds hashes the name again from the state the previous round left and adds a
    // round-specific mix, giving two 16-digit halves.
    std::uint64_t h = 0xCBF29CE484222325ULL ^ (static_cast<std::uint64_t>(o.seed) << 32);
    std::string hex;
    for (int round = 0; round < 2; ++round) {
        for (const char c : name) {
            h ^= static_cast<unsigned char>(c);
            h *= 0x100000001B3ULL;
        }
        h ^= static_cast<std::uint64_t>(round + 1) * 0x9E3779B97F4A7C15ULL;
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
        hex += buf;
    }
    // KeepPar2Suffix adds .par2 back only on PAR2 files. Under Everything and DataFiles, the
    // renamed files have no extension.
    return o.obfuscation == Obfuscation::KeepPar2Suffix && par2 ? hex + ".par2" : hex;
}

// The NZB file's head: the title and, when given, the archive password.
std::string NzbHead(const PostingOptions& o) {
    // The title and the password are escaped as element text, and the password meta is left out
    // when the password is empty.
    std::string head = " <head><meta type=\"title\">" + XmlEscape(o.name) + "</meta>";
    if (!o.nzbPassword.empty()) head += "<meta type=\"password\">" + XmlEscape(o.nzbPassword) + "</meta>";
    return head + "</head>\n";
}

}  // namespace

// Builds one yEnc part: ybegin with the whole file's size and the posted name, ypart with the
// 1-based inclusive range, 128-column lines, then yend with this part's size and crc, plus the
// whole file's crc on the last part.
std::string EncodeYEncPart(const std::uint8_t* data, std::size_t length, const std::string& name, int part,
                           int totalParts, std::uint64_t fileSize, std::uint64_t begin, std::uint32_t fileCrc,
                           bool lastPart) {
    std::string out;
    // The reserve is only a capacity hint for escapes and header lines, and the output does not
    // depend on it.
    out.reserve(length + length / 50 + 512);
    out += "=ybegin part=" + std::to_string(part) + " total=" + std::to_string(totalParts) +
           " line=128 size=" + std::to_string(fileSize) + " name=" + name + "\r\n";
    // begin is 0-based in the caller. The second 1000-byte part has begin 1000, written as
    // begin=1001 end=2000.
    out += "=ypart begin=" + std::to_string(begin + 1) + " end=" + std::to_string(begin + length) + "\r\n";
    std::size_t col = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto v = static_cast<std::uint8_t>(data[i] + 42);
        // Edge positions are a line's first and last columns and the part's last byte. A space or
        // tab there is escaped.
        const bool edge = col == 0 || col == 127 || i + 1 == length;
        // NUL, CR, LF and = are always escaped. A dot is escaped at a line start, because in NNTP
        // a line beginning with a dot has a special meaning.
        const bool critical = v == 0 || v == '\n' || v == '\r' || v == '=' ||
                              ((v == ' ' || v == '\t') && edge) || (v == '.' && col == 0);
        if (critical) {
            out += '=';
            // An escape writes = followed by the value plus 64, modulo 256, and takes two columns.
            // Data byte 214 becomes 0 after the shift and is written as =@.
            out += static_cast<char>(v + 64);
            col += 2;
        } else {
            out += static_cast<char>(v);
            col += 1;
        }
        if (col >= 128) {
            out += "\r\n";
            col = 0;
        }
    }
    // The last line gets its CRLF unless the loop has just ended it.
    if (col != 0) out += "\r\n";
    out += "=yend size=" + std::to_string(length) + " part=" + std::to_string(part) +
           " pcrc32=" + Hex8(Crc32(data, length));
    if (lastPart) out += " crc32=" + Hex8(fileCrc);
    out += "\r\n";
    return out;
}

bool MakePosting(const PostingOptions& o, Posting& out, std::string* error) {
    std::error_code ec;
    // Resetting out makes files and articleBytes start empty on every call.
    out = Posting{};
    out.sourceFolder = o.folder + "/source";
    out.articleFolder = o.folder + "/articles";
    // A name password goes into the NZB file name inside double braces, so name demo with password
    // pw gives demo{{pw}}.nzb.
    out.nzbPath =
        o.folder + "/" + o.name + (o.namePassword.empty() ? "" : "{{" + o.namePassword + "}}") + ".nzb";
    fs::create_directories(out.sourceFolder, ec);
    fs::create_directories(out.articleFolder, ec);
    if (ec) {
        if (error) *error = "cannot create " + o.folder;
        return false;
    }
    std::vector<std::string> names;
    // One random state runs across all the generated files, so each file continues the stream
    // instead of repeating it.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ o.seed;
    std::vector<std::uint8_t> buf;
    for (const auto& [name, content] : o.inputFiles) {
        if (!WriteFile(out.sourceFolder + "/" + name, content.data(), content.size())) {
            if (error) *error = "cannot write " + name;
            return false;
        }
        names.push_back(name);
    }
    if (!o.sets.empty() && !WriteSets(o, out.sourceFolder, error)) return false;
    // Random files are made only when there are neither input files nor sets. Input files and sets
    // can be written together.
    for (int i = 0; o.inputFiles.empty() && o.sets.empty() && i < o.files; ++i) {
        char name[128];
        std::snprintf(name, sizeof name, "%s.part%02d.bin", o.name.c_str(), i + 1);
        buf.resize(static_cast<std::size_t>(o.fileSize));
        FillRandom(buf, state);
        if (!WriteFile(out.sourceFolder + "/" + name, buf.data(), buf.size())) {
            if (error) *error = std::string("cannot write ") + name;
            return false;
        }
        names.push_back(name);
    }
    // Packing replaces names with the archive pieces, so the PAR2 and SFV steps below cover the
    // pieces.
    if (o.archive.kind != PostingOptions::ArchiveOptions::kNone) {
        out.packedFolder = o.folder + "/packed";
        if (!PackIntoArchive(o, out.sourceFolder, out.packedFolder, names, error)) return false;
    }
    std::vector<std::string> dataFiles = names;
    // With sets, each set already has its PAR2 files, so no posting-wide PAR2 set is made.
    if (o.par2 && o.sets.empty() && !RunPar2(out.sourceFolder, o.name, dataFiles, o.recoveryFiles, error))
        return false;
    // The SFV lists only the entries in names: input files, random files or archive pieces. Set
    // files and PAR2 files are not listed.
    if (o.sfv) {
        std::string sfv = "; made by quivern-mkposting\r\n";
        for (const auto& n : dataFiles)
            sfv += n + " " + Hex8(FileCrc32(out.sourceFolder + "/" + n)) + "\r\n";
        if (!WriteFile(out.sourceFolder + "/" + o.name + ".sfv", sfv.data(), sfv.size())) return false;
    }
    // Every file of the source folder is posted, in name order.
    std::vector<std::string> all;
    for (const auto& e : fs::directory_iterator(out.sourceFolder))
        all.push_back(e.path().filename().string());
    std::sort(all.begin(), all.end());

    std::string nzb =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\" "
        "\"http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd\">\n"
        "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n" +
        NzbHead(o);
    std::string index = "# message-id file groups\n";
    int fileNo = 0;
    for (const auto& n : all) {
        ++fileNo;
        std::vector<std::uint8_t> data;
        if (!ReadFile(out.sourceFolder + "/" + n, data)) return false;
        PostedFile pf;
        pf.name = n;
        pf.postedName = PostedName(o, n);
        const std::string& posted = pf.postedName;
        pf.size = data.size();
        pf.crc32 = Crc32(data.data(), data.size());
        // parts rounds up and is at least 1, so an empty file still gets one empty article. A
        // 2500-byte file with 1000-byte segments gives parts of 1000, 1000 and 500 bytes.
        const int parts =
            std::max<int>(1, static_cast<int>((data.size() + o.segmentSize - 1) / o.segmentSize));
        // The NZB entry carries the subject of part 1, for example [3/7] - "name" yEnc (1/3).
        const std::string subjectBase =
            "[" + std::to_string(fileNo) + "/" + std::to_string(all.size()) + "] - \"" + posted + "\" yEnc";
        const std::string subject = subjectBase + " (1/" + std::to_string(parts) + ")";
        nzb += " <file poster=\"Quivern &lt;demo@quivern.invalid&gt;\" date=\"1765411200\" subject=\"" +
               XmlEscape(subject) + "\">\n  <groups><group>" + o.group + "</group></groups>\n  <segments>\n";
        for (int p = 1; p <= parts; ++p) {
            const std::uint64_t begin = static_cast<std::uint64_t>(p - 1) * o.segmentSize;
            const std::size_t len =
                static_cast<std::size_t>(std::min<std::uint64_t>(o.segmentSize, data.size() - begin));
            const std::string id = MessageId(o.seed, n, p);
            const std::string body = EncodeYEncPart(data.data() + begin, len, posted, p, parts, data.size(),
                                                    begin, pf.crc32, p == parts);
            const std::string article = "From: Quivern <demo@quivern.invalid>\r\nNewsgroups: " + o.group +
                                        "\r\nSubject: " + subjectBase + " (" + std::to_string(p) + "/" +
                                        std::to_string(parts) + ")\r\nMessage-ID: <" + id + ">\r\n\r\n" +
                                        body;
            // Article files are named a, then the file number, an underscore and the part number,
            // such as a2_3. The index lists each one with its id and group.
            const std::string file = "a" + std::to_string(fileNo) + "_" + std::to_string(p);
            if (!WriteFile(out.articleFolder + "/" + file, article.data(), article.size())) return false;
            index += "<" + id + "> " + file + " " + o.group + "\n";
            // Segment bytes count only the yEnc body, not the article headers, and articleBytes
            // adds up the same sizes.
            nzb += "   <segment bytes=\"" + std::to_string(body.size()) + "\" number=\"" + std::to_string(p) +
                   "\">" + XmlEscape(id) + "</segment>\n";
            out.articleBytes += body.size();
            pf.messageIds.push_back(id);
        }
        nzb += "  </segments>\n </file>\n";
        out.files.push_back(std::move(pf));
    }
    nzb += "</nzb>\n";
    if (!WriteFile(out.articleFolder + "/index", index.data(), index.size()) ||
        !WriteFile(out.nzbPath, nzb.data(), nzb.size())) {
        if (error) *error = "cannot write the index or the NZB file";
        return false;
    }
    return true;
}

}  // namespace quivern::posting
