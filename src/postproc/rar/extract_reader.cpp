/*
 * Reads one archive and writes its entries under the destination folder, reporting to the unpack
 * step through framed records on `out` and reading password answers from `in`. RunReader builds a
 * CReader whose Run makes two passes for RAR (a measuring pass for the exact byte total, then the
 * extracting pass) and one pass for 7z and ZIP, whose volumes CConcatInput joins into one seekable
 * input. Every entry goes through ExtractEntry, which opens each folder on the way without
 * following links, then WriteFile, which writes to a temporary file, checks RAR entries against
 * the checksums that the shared CRarCryptoState collected, and commits. The last record of a run
 * is kEvResult. RemoveLeftoverTemporaries deletes temporary files that an ended run left behind.
 */
#include "postproc/rar/extract_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "postproc/rar/extract.h"
#include "postproc/rar/output_file.h"
#include "postproc/rar/rar4_reader.h"

namespace quivern::extract {

namespace {

using rar::Failure;

// 1 MiB (1048576 bytes). It is the largest read from a split piece and the buffer size used when a
// written file is read back for checking.
constexpr std::size_t kChunk = 1 << 20;

// The components of an entry name, without empty ones and ".".
std::vector<std::string> Components(const std::string& name) {
    // Example: "a//./b/" gives {"a", "b"}, and an empty name gives an empty vector. ".." is kept,
    // so OpenFolder and IsSafeEntryName can see it.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

// Joins the first `count` parts with '/', and `count` must not exceed parts.size(). For example,
// ({"a","b","c"}, 2) gives "a/b" and a count of 0 gives "".
std::string Joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// Owns one descriptor and closes it when it leaves scope. It cannot be copied, so a descriptor is
// never closed twice, and -1 means it holds none.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The volumes of a 7z or ZIP archive as one file: split pieces are the archive cut in parts.
class CConcatInput {
public:
    // Open must succeed before Read, Seek or Skip is used. Reads go through at most one open piece
    // at a time.
    explicit CConcatInput(const std::vector<std::string>& paths) : m_paths(paths) {}
    ~CConcatInput() { CloseCurrent(); }

    // Records where each piece begins in the joined stream, using the sizes at the time of the
    // call. For example, pieces of 100 and 50 bytes give starts {0, 100} and a total of 150. A
    // piece that cannot be stat'ed fails the open, and `error` names it with the errno text.
    bool Open(std::string& error) {
        m_starts.clear();
        std::int64_t at = 0;
        for (const auto& p : m_paths) {
            struct stat st;
            if (::stat(p.c_str(), &st) != 0) {
                error = p + ": " + std::strerror(errno);
                return false;
            }
            m_starts.push_back(at);
            at += st.st_size;
        }
        m_total = at;
        m_pos = 0;
        m_buffer.resize(kChunk);
        return true;
    }
    std::int64_t Total() const { return m_total; }
    // The piece the last read came from.
    std::size_t Piece() const { return m_piece; }

    // Returns the number of bytes read, 0 at the end and -1 when a piece cannot be opened or read.
    // The piece is the last one starting at or before the position: with starts {0, 100} and
    // position 120, upper_bound points past both starts, and minus one gives piece 1. An empty
    // piece shares its start with the next one, so it is passed over.
    long Read(const void** data) {
        if (m_pos >= m_total) return 0;
        const std::size_t piece =
            static_cast<std::size_t>(std::upper_bound(m_starts.begin(), m_starts.end(), m_pos) -
                                     m_starts.begin()) -
            1;
        // The descriptor is reopened only when the position has moved into another piece, or on
        // the first read.
        if (piece != m_piece || m_fd < 0) {
            CloseCurrent();
            m_fd = ::open(m_paths[piece].c_str(), O_RDONLY | O_CLOEXEC);
            if (m_fd < 0) return -1;
            m_piece = piece;
        }
        // A read never crosses the end of its piece, so one call always comes from one file. For
        // example, at position 90 with the next piece starting at 100, at most 10 bytes are read.
        const std::int64_t end = piece + 1 < m_starts.size() ? m_starts[piece + 1] : m_total;
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(end - m_pos, kChunk));
        ssize_t r;
        do {
            r = ::pread(m_fd, m_buffer.data(), want, static_cast<off_t>(m_pos - m_starts[piece]));
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return -1;  // a piece shorter than it was
        m_pos += r;
        *data = m_buffer.data();
        return static_cast<long>(r);
    }
    // Positions are in the joined stream. A target below zero fails without moving, and one past
    // the end is clamped to the total. The next Read finds the matching piece again.
    std::int64_t Seek(std::int64_t offset, int whence) {
        std::int64_t to = whence == SEEK_SET   ? offset
                          : whence == SEEK_CUR ? m_pos + offset
                                               : m_total + offset;
        if (to < 0) return -1;
        m_pos = std::min(to, m_total);
        return m_pos;
    }
    // A negative count skips nothing. The return value is the number of bytes actually passed,
    // which is less than asked near the end.
    std::int64_t Skip(std::int64_t count) {
        const std::int64_t from = m_pos;
        m_pos = std::min(m_total, m_pos + std::max<std::int64_t>(count, 0));
        return m_pos - from;
    }

private:
    void CloseCurrent() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    std::vector<std::string> m_paths;
    std::vector<std::int64_t> m_starts;
    std::int64_t m_total = 0;
    std::int64_t m_pos = 0;
    std::size_t m_piece = 0;
    int m_fd = -1;
    std::vector<char> m_buffer;
};

// Tests interrupt an unpack half-way; this environment variable makes the reader wait after
// each block it writes (ms).
void PauseAfterBlockForTests() {
    // The variable is read once, on the first call. A value that is not a number gives 0 and
    // therefore no pause.
    static const long pauseMs = [] {
        const char* value = std::getenv("QUIVERN_TEST_UNPACK_PAUSE_MS");
        return value != nullptr ? std::strtol(value, nullptr, 10) : 0L;
    }();
    if (pauseMs > 0) ::usleep(static_cast<useconds_t>(pauseMs) * 1000u);
}

// CRC-32 and BLAKE2sp of the bytes of one file as they are written.
struct THashes {
    bool crc = false;
    bool blake = false;
    std::uint32_t crcValue = 0;
    rar::CBlake2sp blakeState;
    void Add(const void* p, std::size_t n) {
        if (crc) crcValue = rar::Crc32(p, n, crcValue);
        if (blake) blakeState.Update(p, n);
    }
    // Feeds `n` zero bytes in runs of up to 4096. For example, 5000 gives a run of 4096 and then
    // one of 904. Zero or a negative count adds nothing.
    void AddZeros(std::int64_t n) {
        static const std::uint8_t zeros[4096] = {};
        for (; n > 0; n -= 4096)
            Add(zeros, static_cast<std::size_t>(std::min<std::int64_t>(n, 4096)));
    }
};

// An entry as the reader of any format describes it.
struct TEntry {
    std::string name;
    enum Kind { kFile, kFolder, kSymlink, kHardLink, kOther } kind = kFile;
    std::string target;  // of a link
    // -1 means that the archive gives no size.
    std::int64_t size = -1;
    bool encrypted = false;
};
// Takes one block of a file's data at its offset.
using Sink = std::function<Failure(const void* data, std::size_t size, std::int64_t offset)>;
// Hands a file's data to the sink, block by block; the failure of the sink or of the reading.
using Source = std::function<Failure(const Sink& sink)>;
// Passes over an entry's data.
using Skipper = std::function<void()>;

// Holds the state of one reader run: the destination descriptor, the folders to flush, the
// libarchive input of the current pass and the byte count not yet reported. m_job is held by
// reference and must outlive the reader.
class CReader {
public:
    CReader(const TReaderJob& job, int out, int in, bool inProcess)
        : m_job(job), m_out(out), m_in(in), m_inProcess(inProcess), m_state(job.state) {
        // With no crypto state shared by the job, a fresh one is used, so that checks and failures
        // still have a place to go.
        if (!m_state) m_state = std::make_shared<rar::CRarCryptoState>();
        m_rar = job.format == ArchiveFormat::Rar4 || job.format == ArchiveFormat::Rar5;
        m_password = job.password;
    }
    ~CReader() {
        for (auto& [name, fd] : m_folders)
            ::close(fd);
        if (m_destFd >= 0) ::close(m_destFd);
    }

    // Sends one kEvResult at the end whatever happened: one byte holding the Failure value,
    // followed by the detail text. Pending data and folder flushes come first, so the step sees
    // every count before the result, and the names of files written before a failure are flushed
    // too.
    void Run() {
        Failure f = Failure::None;
        m_destFd = ::open(m_job.dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_destFd < 0) {
            m_detail = m_job.dest + ": " + std::strerror(errno);
            f = IsDiskFull(errno) ? Failure::DiskFull : Failure::WriteFailed;
        } else if (m_rar) {
            // Two reads: the first only measures, so that the progress is exact in bytes.
            std::uint64_t total = 0;
            // The measuring pass only adds up sizes. Its total is sent before the extracting pass,
            // so that data counts can be shown against it.
            f = m_job.ownRar4 ? PassOwn(false, total) : Pass(false, total);
            if (f == Failure::None) {
                Send(kEvTotal, &total, sizeof total);
                f = m_job.ownRar4 ? PassOwn(true, total) : Pass(true, total);
            }
        } else {
            // 7z and ZIP are read once; their progress is the part of the volumes read.
            std::uint64_t total = 0;
            // OpenArchive sends the total here, as the sum of the volume sizes, because progress
            // counts archive bytes read.
            f = Pass(true, total);
        }
        FlushData();
        SyncFolders();
        std::string payload(1, static_cast<char>(f));
        payload += m_detail;
        Send(kEvResult, payload.data(), payload.size());
    }

private:
    // The callback data that libarchive gets for one RAR volume. `owner` lets the static callbacks
    // reach the reader, and `index` is the volume's place in m_job.volumes.
    struct Node {
        CReader* owner;
        std::size_t index;
        std::unique_ptr<rar::CVolumeStream> stream;
    };

    // ---- libarchive's input ----

    static int OpenCb(archive* a, void* data) {
        auto* n = static_cast<Node*>(data);
        if (!n->stream->Open()) {
            archive_set_error(a, ENOENT, "cannot open %s", n->stream->Path().c_str());
            return ARCHIVE_FATAL;
        }
        n->owner->Entered(n->index);
        return ARCHIVE_OK;
    }
    // A failed stream read carries the crypto state's failure detail. FromState later turns that
    // state into the step's failure. Only a read that delivered bytes counts as progress.
    static la_ssize_t ReadCb(archive* a, void* data, const void** buffer) {
        auto* n = static_cast<Node*>(data);
        const long r = n->stream->Next(buffer);
        if (r < 0) {
            archive_set_error(a, EIO, "read failed: %s", n->owner->m_state->failureDetail.c_str());
            return -1;
        }
        if (r > 0) n->owner->Alive();
        return r;
    }
    static la_int64_t SkipCb(archive*, void* data, la_int64_t count) {
        return static_cast<Node*>(data)->stream->Skip(count);
    }
    static la_int64_t SeekCb(archive*, void* data, la_int64_t offset, int whence) {
        return static_cast<Node*>(data)->stream->Seek(offset, whence);
    }
    static int CloseCb(archive*, void* data) {
        static_cast<Node*>(data)->stream->Close();
        return ARCHIVE_OK;
    }
    // Called when libarchive moves from one volume to another. Either side may be null when a read
    // starts or ends.
    static int SwitchCb(archive* a, void* from, void* to) {
        if (from) CloseCb(a, from);
        return to ? OpenCb(a, to) : ARCHIVE_OK;
    }

    // For 7z and ZIP, progress is the number of archive bytes read, counted only during the
    // extracting pass. Each read also reports the piece it came from.
    static la_ssize_t ConcatReadCb(archive* a, void* data, const void** buffer) {
        auto* self = static_cast<CReader*>(data);
        const long r = self->m_concat->Read(buffer);
        if (r < 0) {
            archive_set_error(a, EIO, "a volume cannot be read");
            return -1;
        }
        if (r > 0) {
            self->Entered(self->m_concat->Piece());
            if (self->m_extracting) self->AddData(static_cast<std::uint64_t>(r));
        }
        return r;
    }
    static la_int64_t ConcatSeekCb(archive*, void* data, la_int64_t offset, int whence) {
        return static_cast<CReader*>(data)->m_concat->Seek(offset, whence);
    }
    static la_int64_t ConcatSkipCb(archive*, void* data, la_int64_t count) {
        return static_cast<CReader*>(data)->m_concat->Skip(count);
    }

    static const char* PassphraseCb(archive*, void* data) {
        return static_cast<CReader*>(data)->AskPassword();
    }

    // Asked by libarchive when no password it has opens an entry: the step is asked once when
    // none was known; a known password that failed is wrong, and nothing more is offered.
    const char* AskPassword() {
        if (m_asked || !m_password.empty()) return nullptr;
        m_asked = true;
        FlushData();
        Send(kEvPassword, nullptr, 0);
        std::uint32_t length = 0;
        if (!ReadExactly(&length, 4) || length > 4096) return nullptr;
        std::string answer(length, '\0');
        if (length > 0 && !ReadExactly(answer.data(), length)) return nullptr;
        m_password = std::move(answer);
        return m_password.empty() ? nullptr : m_password.c_str();
    }

    // Retries reads interrupted by signals. The end of the channel or an error gives false.
    bool ReadExactly(void* out, std::size_t n) {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            const ssize_t r = ::read(m_in, p, n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    // Each volume is told once per read, when it is first read from.
    void Entered(std::size_t index) {
        // m_entered is reset by each pass, and only the extracting pass reports. An index outside
        // the volume list is ignored.
        if (!m_extracting || index >= m_job.volumes.size() || m_entered[index]) return;
        m_entered[index] = true;
        FlushData();
        Send(kEvVolume, m_job.volumes[index].data(), m_job.volumes[index].size());
    }

    // ---- records to the step ----

    void Send(char type, const void* data, std::size_t length) {
        // A record is one type byte, a 4-byte length in this machine's byte order, and the
        // payload. Partial writes are continued until the whole record is out.
        std::string rec(1, type);
        const std::uint32_t len = static_cast<std::uint32_t>(length);
        rec.append(reinterpret_cast<const char*>(&len), 4);
        if (length) rec.append(static_cast<const char*>(data), length);
        std::size_t done = 0;
        while (done < rec.size()) {
            const ssize_t w = ::write(m_out, rec.data() + done, rec.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // In the child process, a failed write means nobody reads the records any more, so
                // the process ends at once with status 3. In process, the record is dropped.
                if (!m_inProcess) _exit(3);  // the step is gone
                return;
            }
            done += static_cast<std::size_t>(w);
        }
        // Every record sent counts as a sign of life, so Alive only needs to fill the silences.
        m_lastSend = std::chrono::steady_clock::now();
    }
    // Sends at most one keep-alive per 250 ms without other records, however often it is called.
    // This keeps the parent's stall limit from ending a reader that is slow but moving.
    void Alive() {
        if (std::chrono::steady_clock::now() - m_lastSend > std::chrono::milliseconds(250))
            Send(kEvAlive, nullptr, 0);
    }
    // Byte counts are batched into records of at least 64 KiB (65536). For example, two blocks of
    // 40000 send nothing and then 80000.
    void AddData(std::uint64_t n) {
        m_pendingData += n;
        if (m_pendingData >= (64u << 10)) FlushData();
        Alive();
    }
    // Called before every other kind of record, so that data counts stay in order with entries,
    // volumes and the result.
    void FlushData() {
        if (m_pendingData == 0) return;
        Send(kEvData, &m_pendingData, sizeof m_pendingData);
        m_pendingData = 0;
    }

    // ---- reading ----

    archive* OpenArchive() {
        // Returns an open libarchive reader for this pass, or nullptr with m_detail set. On
        // failure the reader is already freed.
        archive* a = archive_read_new();
        switch (m_job.format) {
            case ArchiveFormat::Rar4:
            case ArchiveFormat::Rar5:
                // Both RAR readers are enabled for either RAR format.
                archive_read_support_format_rar(a);
                archive_read_support_format_rar5(a);
                break;
            case ArchiveFormat::SevenZip:
                archive_read_support_format_7zip(a);
                break;
            case ArchiveFormat::Zip:
                // A spanned set (".z01" ... ".zip") has offsets per piece in its central
                // directory; read in order from the front it is an ordinary archive.
                if (m_job.spanned)
                    archive_read_support_format_zip_streamable(a);
                else
                    archive_read_support_format_zip(a);
                break;
        }
        m_nodes.clear();
        m_state->StartRead();
        if (m_rar) {
            // One Node per volume, handed to libarchive in volume order. The streams decrypt when
            // the job says so.
            for (std::size_t i = 0; i < m_job.volumes.size(); ++i)
                m_nodes.push_back(std::make_unique<Node>(
                    Node{this, i,
                         std::make_unique<rar::CVolumeStream>(m_job.volumes[i], m_state, m_job.decrypt)}));
            archive_read_set_open_callback(a, OpenCb);
            archive_read_set_read_callback(a, ReadCb);
            archive_read_set_close_callback(a, CloseCb);
            archive_read_set_switch_callback(a, SwitchCb);
            // Seeking and skipping are offered only for plain volumes. Decrypted streams are
            // therefore read forward only.
            if (!m_job.decrypt) {
                archive_read_set_skip_callback(a, SkipCb);
                archive_read_set_seek_callback(a, SeekCb);
            }
            for (auto& n : m_nodes)
                archive_read_append_callback_data(a, n.get());
        } else {
            m_concat = std::make_unique<CConcatInput>(m_job.volumes);
            std::string error;
            if (!m_concat->Open(error)) {
                m_detail = error;
                archive_read_free(a);
                return nullptr;
            }
            const std::uint64_t total = static_cast<std::uint64_t>(m_concat->Total());
            Send(kEvTotal, &total, sizeof total);
            // A known password is given up front, and the callback is asked only when it is
            // missing or fails.
            if (!m_password.empty()) archive_read_add_passphrase(a, m_password.c_str());
            archive_read_set_passphrase_callback(a, this, PassphraseCb);
            archive_read_set_callback_data(a, this);
            archive_read_set_read_callback(a, ConcatReadCb);
            archive_read_set_seek_callback(a, ConcatSeekCb);
            archive_read_set_skip_callback(a, ConcatSkipCb);
        }
        if (archive_read_open1(a) != ARCHIVE_OK) {
            m_detail = archive_error_string(a) ? archive_error_string(a) : "cannot open";
            archive_read_free(a);
            return nullptr;
        }
        return a;
    }

    // A failure recorded in the crypto state, for example by a volume stream, takes precedence
    // over libarchive's own message. Otherwise `fallback` is returned.
    Failure FromState(Failure fallback) {
        if (m_state->failure != Failure::None) {
            m_detail = m_state->failureDetail;
            return m_state->failure;
        }
        return fallback;
    }

    // With `extract` false, only the sizes of regular entries of known size that are not hard
    // links are added to `total`, and their data is skipped. With it true, each entry is announced
    // and then written. The archive and its inputs are released on every outcome.
    Failure Pass(bool extract, std::uint64_t& total) {
        m_extracting = extract;
        m_entered.assign(m_job.volumes.size(), false);
        archive* a = OpenArchive();
        if (!a) return FromState(Failure::OpenFailed);
        Failure result = Failure::None;
        for (;;) {
            archive_entry* entry = nullptr;
            const int r = archive_read_next_header(a, &entry);
            if (r == ARCHIVE_EOF) break;
            // A header warning is accepted; any worse result ends the pass.
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                result = HeaderFailure(a);
                break;
            }
            Alive();
            const char* raw = archive_entry_pathname_utf8(entry);
            if (!raw) raw = archive_entry_pathname(entry);
            std::string name = raw ? raw : "";
            // "dir/" and "dir//" both become "dir".
            while (!name.empty() && name.back() == '/')
                name.pop_back();
            if (!extract) {
                if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry) &&
                    !archive_entry_hardlink(entry))
                    total += static_cast<std::uint64_t>(archive_entry_size(entry));
                if (archive_read_data_skip(a) == ARCHIVE_FATAL) {
                    result = DataFailure(a, name, false);
                    break;
                }
                continue;
            }
            FlushData();
            Send(kEvEntry, name.data(), name.size());
            result = ExtractLibarchiveEntry(a, entry, name);
            if (result != Failure::None) break;
        }
        archive_read_free(a);
        m_nodes.clear();
        m_concat.reset();
        return result;
    }

    // Maps libarchive's entry onto TEntry and hands ExtractEntry a source that pulls data blocks
    // and a skipper that passes over the rest. The hard-link test comes first, so a hard link is
    // never taken for its file type. The lambdas refer to locals and are used only during this
    // call.
    Failure ExtractLibarchiveEntry(archive* a, archive_entry* entry, const std::string& name) {
        TEntry e;
        e.name = name;
        e.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
        e.encrypted = archive_entry_is_data_encrypted(entry) != 0;
        const auto type = archive_entry_filetype(entry);
        if (const char* hard = archive_entry_hardlink(entry)) {
            e.kind = TEntry::kHardLink;
            e.target = hard;
        } else if (type == AE_IFLNK) {
            const char* link = archive_entry_symlink_utf8(entry);
            if (!link) link = archive_entry_symlink(entry);
            e.kind = TEntry::kSymlink;
            e.target = link ? link : "";
        } else if (type == AE_IFDIR) {
            e.kind = TEntry::kFolder;
        } else if (type != AE_IFREG) {
            e.kind = TEntry::kOther;
        }
        // A RAR entry that is encrypted while the volumes are not being decrypted fails as
        // NoPassword, and the detail is its name.
        if (e.kind == TEntry::kFile && e.encrypted && m_rar && !m_job.decrypt) {
            // libarchive cannot decrypt RAR; its output would be garbage.
            m_detail = name;
            return Failure::NoPassword;
        }
        if (e.kind == TEntry::kFile && e.encrypted && m_job.format == ArchiveFormat::SevenZip) {
            m_detail = "AES-encrypted 7z";
            return Failure::Unsupported;
        }
        const Source source = [&](const Sink& sink) {
            for (;;) {
                const void* block = nullptr;
                size_t size = 0;
                la_int64_t offset = 0;
                const int r = archive_read_data_block(a, &block, &size, &offset);
                if (r == ARCHIVE_EOF) return Failure::None;
                // A warning at the data is a checksum error: the file is not right.
                if (r != ARCHIVE_OK) return DataFailure(a, name, e.encrypted);
                const Failure f = sink(block, size, offset);
                if (f != Failure::None) return f;
            }
        };
        return ExtractEntry(e, source, [a] { archive_read_data_skip(a); });
    }

    // Reads a solid RAR 4 archive with the program's own decompressor.
    Failure PassOwn(bool extract, std::uint64_t& total) {
        m_extracting = extract;
        m_entered.assign(m_job.volumes.size(), false);
        m_state->StartRead();
        rar::CRar4Reader reader(m_job.volumes, m_state, m_job.decrypt, !extract);
        reader.onVolume = [this](std::size_t index) { Entered(index); };
        reader.onAlive = [this] { Alive(); };
        rar::TRar4Entry entry;
        for (;;) {
            const int r = reader.Next(entry);
            if (r == 0) return Failure::None;
            if (r < 0) {
                m_detail = reader.Detail();
                return reader.LastFailure();
            }
            Alive();
            std::string name = entry.name;
            while (!name.empty() && name.back() == '/')
                name.pop_back();
            if (!extract) {
                if (entry.kind == rar::TRar4Entry::kFile) total += entry.size;
                continue;
            }
            FlushData();
            Send(kEvEntry, name.data(), name.size());
            TEntry e;
            e.name = name;
            e.size = static_cast<std::int64_t>(entry.size);
            e.encrypted = entry.encrypted;
            if (entry.kind == rar::TRar4Entry::kFolder) e.kind = TEntry::kFolder;
            if (entry.kind == rar::TRar4Entry::kSymlink) {
                e.kind = TEntry::kSymlink;
                // The link target is decoded before ExtractEntry, because confinement checks it.
                // The decode callback stops once the target passes 4096 bytes.
                const Failure f = reader.Decode([&](const std::uint8_t* p, std::size_t n) {
                    e.target.append(reinterpret_cast<const char*>(p), n);
                    return e.target.size() <= 4096;
                });
                if (f != Failure::None) {
                    m_detail = reader.Detail();
                    return f;
                }
            }
            // Offsets count from 0 by the decoded bytes. A failure from the sink is returned ahead
            // of the decoder's own, because writing stopped the decoding.
            const Source source = [&](const Sink& sink) {
                std::int64_t offset = 0;
                Failure written = Failure::None;
                const Failure f = reader.Decode([&](const std::uint8_t* p, std::size_t n) {
                    written = sink(p, n, offset);
                    offset += static_cast<std::int64_t>(n);
                    return written == Failure::None;
                });
                if (written != Failure::None) return written;
                if (f != Failure::None) m_detail = reader.Detail();
                return f;
            };
            const Failure f = ExtractEntry(e, source, [&reader] { reader.Skip(); });
            if (f != Failure::None) return f;
            // A failure that ExtractEntry did not return, for example while skipping a refused
            // entry, still ends the pass with the reader's detail.
            if (reader.LastFailure() != Failure::None) {
                m_detail = reader.Detail();
                return reader.LastFailure();
            }
        }
    }

    // Checked in this order: a crypto-state failure, then a 7z whose headers are encrypted
    // (Unsupported), then anything else (Damaged).
    Failure HeaderFailure(archive* a) {
        const Failure f = FromState(Failure::None);
        if (f != Failure::None) return f;
        m_detail = archive_error_string(a) ? archive_error_string(a) : "read error";
        if (m_job.format == ArchiveFormat::SevenZip && archive_read_has_encrypted_entries(a) > 0) {
            m_detail = "encrypted 7z headers (" + m_detail + ")";
            return Failure::Unsupported;
        }
        return Failure::Damaged;
    }

    // Why reading the data of `name` failed.
    Failure DataFailure(archive* a, const std::string& name, bool encrypted) {
        const Failure f = FromState(Failure::None);
        if (f != Failure::None) return f;
        const std::string why = archive_error_string(a) ? archive_error_string(a) : "read error";
        m_detail = name + ": " + why;
        if (m_rar && m_state->encryptedNames.count(name) != 0) return Failure::WrongPassword;
        if (encrypted && m_job.format == ArchiveFormat::Zip) {
            if (m_password.empty()) {
                m_detail = name;
                return Failure::NoPassword;
            }
            return Failure::WrongPassword;
        }
        if (why.find("CRC") != std::string::npos) {
            m_detail = name;
            return Failure::ChecksumMismatch;
        }
        return Failure::Damaged;
    }

    // A refused entry is reported by name and its data passed over. It does not fail the step.
    void Refuse(const std::string& name, const Skipper& skip) {
        Send(kEvRefused, name.data(), name.size());
        skip();
    }

    // Opens the folder reached from the destination through the first `count` components, one
    // component at a time and never through a link: a component that is a link, a file or ".."
    // gives -1, as does a missing one unless `create` makes it.
    int OpenFolder(const std::vector<std::string>& parts, std::size_t count, bool create) {
        // Starts from a copy of the destination descriptor, so closing the walk never closes
        // m_destFd. A count of 0 returns that copy. O_NOFOLLOW makes a link fail to open and
        // O_DIRECTORY does the same for a file; neither error is ENOENT, so neither is created
        // over.
        int current = ::fcntl(m_destFd, F_DUPFD_CLOEXEC, 0);
        for (std::size_t i = 0; i < count && current >= 0; ++i) {
            if (parts[i] == "..") {
                ::close(current);
                return -1;
            }
            constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            int next = ::openat(current, parts[i].c_str(), kFlags);
            // EEXIST is accepted when the name appeared between the two calls. The second open
            // still refuses a link or a file.
            if (next < 0 && errno == ENOENT && create &&
                (::mkdirat(current, parts[i].c_str(), 0755) == 0 || errno == EEXIST))
                next = ::openat(current, parts[i].c_str(), kFlags);
            ::close(current);
            current = next;
        }
        return current;
    }

    // Folders that got new names are flushed once at the end, so that the names last.
    void NoteFolder(const std::vector<std::string>& parts, std::size_t count, int fd) {
        // The key is the relative path, and "" is the destination itself. At most 256 folders are
        // kept; further ones go unflushed apart from the destination, which SyncFolders always
        // flushes.
        const std::string key = Joined(parts, count);
        if (m_folders.count(key) != 0 || m_folders.size() >= 256) return;
        const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup >= 0) m_folders.emplace(key, dup);
    }
    void SyncFolders() {
        for (auto& [name, fd] : m_folders)
            ::fsync(fd);
        if (m_destFd >= 0) ::fsync(m_destFd);
    }

    // Makes room for a link `leaf` in `folder`: whatever has that name (a file, a link, a hard
    // link to anything) is removed first, so nothing is ever written through it. A folder there
    // is kept and the entry refused (false).
    static bool ClearLeaf(int folder, const std::string& leaf) {
        // A missing name leaves room, so the result is true. A failed unlink gives false, and the
        // entry is refused.
        struct stat st;
        if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
        if (S_ISDIR(st.st_mode)) return false;
        return ::unlinkat(folder, leaf.c_str(), 0) == 0;
    }
    // Looks at the name itself, not at what a link there points to.
    static bool IsFolder(int folder, const std::string& leaf) {
        struct stat st;
        return ::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }

    // For a full disk the detail is the bare name. Otherwise the detail adds the errno text.
    Failure WriteError(const std::string& name, int error) {
        if (IsDiskFull(error)) {
            m_detail = name;
            return Failure::DiskFull;
        }
        m_detail = name + ": " + std::strerror(error);
        return Failure::WriteFailed;
    }

    // The payload is '1' or '0' for whether the file was checked, followed by its path relative to
    // the destination.
    void Written(const std::string& relative, bool checked) {
        std::string payload(1, checked ? '1' : '0');
        payload += relative;
        Send(kEvWritten, payload.data(), payload.size());
    }

    // Steps, in order: the name must be safe; a folder is made along with its parents; the parent
    // folders of any other entry are opened or made, and then noted for flushing; then the kind
    // decides. Devices, pipes and other kinds are skipped without a refusal record. A link's data
    // is skipped once the link exists.
    Failure ExtractEntry(const TEntry& e, const Source& source, const Skipper& skip) {
        const std::string& name = e.name;
        if (!IsSafeEntryName(name)) {
            Refuse(name, skip);
            return Failure::None;
        }
        const std::vector<std::string> parts = Components(name);
        if (e.kind == TEntry::kFolder) {
            Fd made{OpenFolder(parts, parts.size(), true)};
            if (made.fd < 0) Refuse(name, skip);  // a folder on the way is a link or a file
            return Failure::None;
        }
        // Reached by a non-folder entry whose name has no components, such as "." or "".
        if (parts.empty()) {
            Refuse(name, skip);
            return Failure::None;
        }
        const std::string& leaf = parts.back();
        Fd folder{OpenFolder(parts, parts.size() - 1, true)};
        if (folder.fd < 0) {
            Refuse(name, skip);  // a folder on the way is a link or a file
            return Failure::None;
        }
        NoteFolder(parts, parts.size() - 1, folder.fd);
        switch (e.kind) {
            case TEntry::kHardLink:
                return HardLink(name, e.target, folder.fd, leaf, skip);
            case TEntry::kSymlink:
                if (e.target.empty() || !IsSafeLinkTarget(name, e.target) || !ClearLeaf(folder.fd, leaf)) {
                    Refuse(name, skip);
                    return Failure::None;
                }
                if (::symlinkat(e.target.c_str(), folder.fd, leaf.c_str()) != 0)
                    return WriteError(name, errno);
                skip();
                return Failure::None;
            case TEntry::kFile:
                break;
            default:
                skip();
                return Failure::None;
        }
        // An existing folder under the file's name is kept, and the entry is refused.
        if (IsFolder(folder.fd, leaf)) {
            Refuse(name, skip);
            return Failure::None;
        }
        return WriteFile(e, Joined(parts, parts.size()), folder.fd, leaf, source);
    }

    // The target is resolved from the destination through folders that must already exist. It has
    // to be a regular file, so it was written earlier in the archive. Whatever has the new name is
    // removed first.
    Failure HardLink(const std::string& name, const std::string& hard, int folder, const std::string& leaf,
                     const Skipper& skip) {
        // The target must be a plain file reached without any link, inside the folder.
        const std::vector<std::string> to = Components(hard);
        if (!IsSafeEntryName(hard) || to.empty()) {
            Refuse(name, skip);
            return Failure::None;
        }
        Fd toFolder{OpenFolder(to, to.size() - 1, false)};
        struct stat st;
        if (toFolder.fd < 0 || ::fstatat(toFolder.fd, to.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || !ClearLeaf(folder, leaf)) {
            Refuse(name, skip);
            return Failure::None;
        }
        if (::linkat(toFolder.fd, to.back().c_str(), folder, leaf.c_str(), 0) != 0)
            return WriteError(name, errno);
        skip();
        return Failure::None;
    }

    Failure WriteFile(const TEntry& e, const std::string& relative, int folder, const std::string& leaf,
                      const Source& source) {
        const std::string& name = e.name;
        const std::int64_t declared = e.size;
        COutputFile out;
        // The declared size, when positive, is passed to Create. Zero or an unknown size passes 0.
        if (const int error = out.Create(folder, declared > 0 ? static_cast<std::uint64_t>(declared) : 0))
            return WriteError(name, error);
        // RAR entries are checked here against their headers' checksums; libarchive checks those
        // of 7z and ZIP entries itself. Without the checksums at hand yet (the last part of a
        // split encrypted entry is still to come), the CRC is computed on the way and any other
        // sum from the written file afterwards.
        THashes hashes;
        if (m_rar) {
            // operator[] gives an empty queue when the headers gave no check for this name yet. In
            // that case the CRC is still computed, and a BLAKE2sp is left to Check to compute by
            // reading the file back.
            const auto& queue = m_state->checks[name];
            hashes.crc = queue.empty() || queue.front().hasCrc;
            hashes.blake = !queue.empty() && queue.front().hasBlake;
        }
        std::int64_t end = 0;
        const Failure read = source([&](const void* block, std::size_t size, std::int64_t offset) {
            // Blocks must move forward and stay within the declared size. For example, with 100
            // declared, a block of 8 at offset 96 ends at 104 and fails as Damaged.
            if (offset < end || (declared >= 0 && offset + static_cast<std::int64_t>(size) > declared)) {
                m_detail = name + ": more data than the header declares";
                return Failure::Damaged;
            }
            // For example, a block at offset 200 after data ending at 100 hashes 100 zero bytes
            // first, so the sums match the file as stored.
            hashes.AddZeros(offset - end);  // a hole reads as zeros
            if (const int error = out.Write(block, size, offset)) return WriteError(name, error);
            hashes.Add(block, size);
            end = offset + static_cast<std::int64_t>(size);
            // For 7z and ZIP, progress already counts archive bytes in ConcatReadCb; RAR counts
            // the bytes written here.
            if (!m_concat) AddData(size);
            PauseAfterBlockForTests();
            return Failure::None;
        });
        if (read != Failure::None) return read;
        // A file whose data ends short of its declared size is extended. The tail counts as zeros
        // for the sums, so 100 declared and 60 written hashes 40 zeros.
        if (declared > end) {
            if (const int error = out.SetSize(declared)) return WriteError(name, error);
            hashes.AddZeros(declared - end);
            end = declared;
        }
        // 7z and ZIP entries count as checked, because libarchive reports their checksum errors
        // while reading.
        bool checked = !m_rar;
        if (m_rar) {
            const Failure f = Check(name, out, hashes, end, checked);
            if (f != Failure::None) return f;
        }
        if (const int error = out.Commit(leaf)) {
            // These errors mean a folder or another entry holds the final name. The entry is
            // refused rather than failing the step.
            if (error == EISDIR || error == ENOTEMPTY || error == EEXIST) {
                Refuse(name, [] {});
                return Failure::None;
            }
            return WriteError(name, error);
        }
        // Reported only after the commit, so that every path in the list exists under its real
        // name.
        Written(relative, checked);
        return Failure::None;
    }

    // Compares the written file with the checksums its headers gave.
    Failure Check(const std::string& name, const COutputFile& out, THashes& hashes, std::int64_t size,
                  bool& checked) {
        // No check left for the name gives success, with the file marked unchecked. A sum needed
        // but not computed while writing is recomputed from the start of the file, 1 MiB at a
        // time, with keep-alives, and replaces both sums. For keyed checks, the plain sums are
        // converted with the entry's hash key before they are compared.
        const std::optional<rar::TEntryCheck> check = m_state->TakeCheck(name);
        checked = false;
        if (!check) return Failure::None;
        if ((check->hasCrc && !hashes.crc) || (check->hasBlake && !hashes.blake)) {
            THashes again;
            again.crc = check->hasCrc;
            again.blake = check->hasBlake;
            std::vector<char> buffer(kChunk);
            for (std::int64_t at = 0; at < size;) {
                const long r = out.ReadAt(buffer.data(), buffer.size(), at);
                if (r <= 0) {
                    m_detail = name + ": cannot read back what was written";
                    return Failure::WriteFailed;
                }
                again.Add(buffer.data(), static_cast<std::size_t>(r));
                at += r;
                Alive();
            }
            hashes.crc = again.crc;
            hashes.crcValue = again.crcValue;
            hashes.blake = again.blake;
            hashes.blakeState = again.blakeState;
        }
        bool good = true;
        if (check->hasCrc) {
            const std::uint32_t crc =
                check->keyed ? rar::Rar5KeyedCrc(hashes.crcValue, check->hashKey) : hashes.crcValue;
            good = good && crc == check->crc;
        }
        if (check->hasBlake) {
            rar::Blake2Digest digest = hashes.blakeState.Final();
            if (check->keyed) digest = rar::Rar5KeyedHash(digest, check->hashKey);
            good = good && digest == check->blake;
        }
        if (!good) {
            m_detail = name;
            // For an encrypted entry, a mismatch is reported as a wrong password; for a plain one,
            // as a checksum mismatch.
            return check->encrypted ? Failure::WrongPassword : Failure::ChecksumMismatch;
        }
        checked = true;
        return Failure::None;
    }

    const TReaderJob& m_job;
    int m_out;
    int m_in;
    bool m_inProcess;
    std::shared_ptr<rar::CRarCryptoState> m_state;
    bool m_rar = false;
    std::string m_password;
    bool m_asked = false;
    int m_destFd = -1;
    // Relative folder path to a duplicated descriptor. It is flushed by SyncFolders and closed by
    // the destructor.
    std::map<std::string, int> m_folders;
    std::vector<std::unique_ptr<Node>> m_nodes;
    std::unique_ptr<CConcatInput> m_concat;
    bool m_extracting = false;
    // One flag per volume, set once that volume has been reported in the current pass.
    std::vector<bool> m_entered;
    std::uint64_t m_pendingData = 0;
    std::string m_detail;
    std::chrono::steady_clock::time_point m_lastSend{};
};

// Deletes regular files whose names begin with kTempPrefix, in this folder and in subfolders down
// to `depth` more levels. Links are neither deleted nor followed. The listing uses a duplicate
// because closedir closes the descriptor it was given, while the caller still owns folderFd.
// Subfolders are walked only after the listing is closed, so one directory stream is open at a
// time.
void RemoveLeftovers(int folderFd, int depth) {
    const int dup = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return;
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
        ::close(dup);
        return;
    }
    std::vector<std::string> folders;
    while (dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        if (::fstatat(folderFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && n.compare(0, sizeof kTempPrefix - 1, kTempPrefix) == 0)
            ::unlinkat(folderFd, n.c_str(), 0);
        else if (S_ISDIR(st.st_mode))
            folders.push_back(n);
    }
    ::closedir(dir);
    if (depth <= 0) return;
    for (const auto& n : folders) {
        Fd sub{::openat(folderFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (sub.fd >= 0) RemoveLeftovers(sub.fd, depth - 1);
    }
}

}  // namespace

// `out` carries the records and `in` the password answers. `inProcess` keeps a failed record write
// from ending the whole process.
void RunReader(const TReaderJob& job, int out, int in, bool inProcess) {
    CReader reader(job, out, in, inProcess);
    reader.Run();
}

// A folder that cannot be opened is left alone. The depth of 8 covers the folder and eight levels
// below it.
void RemoveLeftoverTemporaries(const std::string& folder) {
    Fd fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Archives rarely nest deeper; the bound keeps a huge download folder from costing much.
    if (fd.fd >= 0) RemoveLeftovers(fd.fd, 8);
}

}  // namespace quivern::extract
