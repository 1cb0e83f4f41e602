#include "postproc/join.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "config/saved_options.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "postproc/file_choice.h"
#include "postproc/file_kinds.h"
#include "postproc/messages.h"

namespace quivern {

namespace fs = std::filesystem;

namespace {

// Copy unit: large enough that a multi-gigabyte part costs few system calls, small enough that
// cancelling is noticed quickly.
constexpr std::size_t kChunk = 64u << 20;
constexpr std::size_t kBufferChunk = 8u << 20;

class CFd {
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd() { Close(); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    bool Close() {
        if (m_fd < 0) return true;
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc == 0;
    }

private:
    int m_fd;
};

std::string WithoutLastExtension(const std::string& path) {
    const std::string_view ext = FileExtension(path);
    return path.substr(0, path.size() - ext.size());
}

// Copies `length` bytes of `in` from `inOffset` on to `out` at `offset`; the kernel copy first,
// plain reads and writes where the file systems do not allow it.
bool CopyPart(int in, std::uint64_t inOffset, int out, std::uint64_t offset, std::uint64_t length,
              CPostProcContext& ctx, std::unique_ptr<char[]>& buffer) {
    bool kernelCopy = true;
    std::uint64_t done = 0;
    loff_t inOff = static_cast<loff_t>(inOffset);
    loff_t outOff = static_cast<loff_t>(offset);
    while (done < length) {
        if (ctx.Cancelled()) return false;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kChunk));
        if (kernelCopy) {
            const ssize_t n = ::copy_file_range(in, &inOff, out, &outOff, want, 0);
            if (n > 0) {
                done += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) return false;  // the part shrank under us
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
            kernelCopy = false;
        }
        if (!buffer) buffer.reset(new (std::nothrow) char[kBufferChunk]);
        if (!buffer) return false;
        const std::size_t step = std::min(want, kBufferChunk);
        const ssize_t got = ::pread(in, buffer.get(), step, inOff);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(got)) {
            const ssize_t w = ::pwrite(out, buffer.get() + written, static_cast<std::size_t>(got) - written,
                                       outOff + static_cast<loff_t>(written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            written += static_cast<std::size_t>(w);
        }
        inOff += got;
        outOff += got;
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Writes the whole file front to back from its parts. Right after a download the parts are in
// the page cache; copying them into new page-cache pages of the whole file (which is what
// copy_file_range does on most file systems) costs several times the CPU of a plain memory copy
// where fresh pages are dear (virtual machines), and all of it must later be written back as
// well. With direct I/O the parts are read into one reused buffer and written from it to the
// disk: the whole file takes no page cache and leaves nothing to write back. Where the file
// system refuses direct I/O, the kernel copy is used.
class CWholeFileWriter {
public:
    explicit CWholeFileWriter(int fd) : m_fd(fd) {
        const int flags = ::fcntl(fd, F_GETFL);
        void* buffer = nullptr;
        if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
            if (::posix_memalign(&buffer, kDirectAlign, kDirectChunk) == 0) {
                m_buffer.reset(static_cast<std::uint8_t*>(buffer));
            } else {
                ::fcntl(fd, F_SETFL, flags);
            }
        }
    }

    // Appends all `length` bytes of `in`.
    bool Append(int in, std::uint64_t length, CPostProcContext& ctx) {
        std::uint64_t done = 0;
        while (done < length) {
            if (ctx.Cancelled()) return false;
            if (!m_buffer) {
                if (!CopyPart(in, done, m_fd, m_end, length - done, ctx, m_copyBuffer)) return false;
                m_end += length - done;
                return true;
            }
            const std::size_t room = kDirectChunk - m_fill;
            const ssize_t got =
                ::pread(in, m_buffer.get() + m_fill,
                        static_cast<std::size_t>(std::min<std::uint64_t>(room, length - done)),
                        static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;  // a read error, or the part shrank under us
            m_fill += static_cast<std::size_t>(got);
            done += static_cast<std::uint64_t>(got);
            if (m_fill == kDirectChunk && !Flush()) return false;
        }
        return true;
    }

    // Writes what is still buffered and gives the file its exact length.
    bool Finish() {
        if (m_fill != 0 && !Flush()) return false;
        return ::ftruncate(m_fd, static_cast<off_t>(m_end)) == 0;
    }

    std::uint64_t Written() const { return m_end + m_fill; }

private:
    // Direct writes go in whole blocks: the tail is padded with zeros, which Finish cuts off.
    bool Flush() {
        std::size_t length = m_fill;
        if (m_direct) {
            length = (m_fill + kDirectAlign - 1) & ~(kDirectAlign - 1);
            std::memset(m_buffer.get() + m_fill, 0, length - m_fill);
        }
        std::size_t written = 0;
        while (written < length) {
            const ssize_t w = ::pwrite(m_fd, m_buffer.get() + written, length - written,
                                       static_cast<off_t>(m_end + written));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EINVAL && m_direct) {
                // The device wants larger blocks than these: the rest goes through the page cache.
                const int flags = ::fcntl(m_fd, F_GETFL);
                if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags & ~O_DIRECT) != 0) return false;
                m_direct = false;
                length = std::max(m_fill, written);
                continue;
            }
            if (w <= 0) return false;
            written += static_cast<std::size_t>(w);
        }
        m_end += m_fill;
        m_fill = 0;
        return true;
    }

    static constexpr std::size_t kDirectAlign = 4096;
    static constexpr std::size_t kDirectChunk = 8u << 20;
    struct FreeBuffer {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };

    int m_fd;
    std::unique_ptr<std::uint8_t[], FreeBuffer> m_buffer;  // aligned; null: the kernel copy
    bool m_direct = true;
    std::size_t m_fill = 0;   // bytes in the buffer
    std::uint64_t m_end = 0;  // bytes in the file before them
    std::unique_ptr<char[]> m_copyBuffer;
};

// Tests kill a join half-way; this environment variable makes it wait after each part (ms).
void PauseAfterPartForTests() {
    static const long pauseMs = [] {
        const char* value = std::getenv("QUIVERN_TEST_JOIN_PAUSE_MS");
        return value != nullptr ? std::strtol(value, nullptr, 10) : 0L;
    }();
    if (pauseMs > 0) ::usleep(static_cast<useconds_t>(pauseMs) * 1000u);
}

void AddToDeleteList(CPostProcContext& ctx, const std::string& path) {
    if (!ctx.m_autoDeleteCurrent) return;
    if (std::find(ctx.m_deleteList.begin(), ctx.m_deleteList.end(), path) == ctx.m_deleteList.end())
        ctx.m_deleteList.push_back(path);
}

// True when `target` holds exactly the parts, in order: a whole file found beside its parts is
// taken as their join only when it is one (an earlier run may have been killed while writing it,
// or the file may come from elsewhere). Stops early, false, when `ctx` is cancelled.
bool TargetMatchesParts(const std::string& target, const std::vector<std::string>& parts, std::uint64_t total,
                        CPostProcContext& ctx) {
    CFd whole(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!whole.Valid() || ::fstat(whole.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != total)
        return false;
    std::unique_ptr<char[]> a(new (std::nothrow) char[kBufferChunk]);
    std::unique_ptr<char[]> b(new (std::nothrow) char[kBufferChunk]);
    if (!a || !b) return false;
    std::uint64_t offset = 0;
    for (const std::string& part : parts) {
        CFd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.Valid()) return false;
        std::uint64_t partOffset = 0;
        for (;;) {
            if (ctx.Cancelled()) return false;
            const ssize_t got = ::pread(in.Get(), a.get(), kBufferChunk, static_cast<off_t>(partOffset));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) break;
            std::size_t have = 0;
            while (have < static_cast<std::size_t>(got)) {
                const ssize_t n = ::pread(whole.Get(), b.get() + have, static_cast<std::size_t>(got) - have,
                                          static_cast<off_t>(offset + have));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                have += static_cast<std::size_t>(n);
            }
            if (std::memcmp(a.get(), b.get(), have) != 0) return false;
            partOffset += have;
            offset += have;
            if (total != 0) ctx.PostPermille(static_cast<std::uint32_t>(offset * 1000 / total));
        }
    }
    return offset == total;
}

// Where a join is written before it gets the target's name: hidden, beside the target (so the
// rename stays in one file system), and the same for every run, so a run that was killed leaves
// at most this one file, which the next join of the set takes over.
std::string TemporaryTarget(const std::string& target) {
    return JoinPath(std::string(FolderOf(target)), "." + std::string(FileNamePart(target)) + ".joining");
}

// The join proper over one folder. `replace` writes over an existing target (only for a target
// this job joined itself); otherwise an existing target is kept when it holds the parts and
// joined again when it does not. The whole file appears under its name only once complete.
bool JoinFolder(const std::string& folder, bool replace, std::string& rarPath, CPostProcContext& ctx,
                TJoinResult* result) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return true;
    ctx.PostStatus(kStrCheckForJoin);

    std::map<std::uint16_t, std::string> parts;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code statEc;
        if (!it->is_regular_file(statEc)) continue;
        const std::string name = it->path().filename().string();
        const int number = SplitPartNumber(name);
        if (number < 0) continue;
        parts.emplace(static_cast<std::uint16_t>(number), JoinPath(folder, name));  // first one wins
    }
    if (parts.empty()) return true;

    const std::string target = WithoutLastExtension(parts.begin()->second);
    const bool isRar = EqualsIgnoreAsciiCase(FileExtension(target), ".rar");
    for (const auto& [number, path] : parts) {
        if (!EqualsIgnoreCase(WithoutLastExtension(path), target)) {
            // Not one set: a whole file already there is all there is to go on.
            if (FileExists(target)) {
                if (result != nullptr) result->m_target = target;
                if (isRar) rarPath = target;
            }
            return true;
        }
    }

    // The pieces of a 7z or ZIP archive ("name.7z.001", ...) are read in place by the unpacking:
    // joining them would copy every byte for nothing, and the whole file would be unpacked a
    // second time. A whole file this job made before a piece was repaired goes.
    if (parts.begin()->first == 1) {
        const FileKind kind = SniffFileKind(parts.begin()->second);
        if (kind == FileKind::SevenZip || kind == FileKind::Zip) {
            if (replace) ::unlink(target.c_str());
            if (result != nullptr) *result = TJoinResult{};
            return true;
        }
    }

    const unsigned smallest = parts.begin()->first;
    const unsigned largest = parts.rbegin()->first;
    std::uint64_t total = 0;
    bool gap = false;
    std::vector<std::string> present;  // the parts that can be read, in order
    for (unsigned n = smallest; n <= largest; ++n) {
        const auto found = parts.find(static_cast<std::uint16_t>(n));
        if (found == parts.end()) {
            gap = true;
            continue;
        }
        CFd fd(::open(found->second.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.Valid()) continue;
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0) return true;
        total += static_cast<std::uint64_t>(st.st_size);
        present.push_back(found->second);
    }
    // Numbering starts at 0 or 1: a set whose smallest number is larger has lost its first parts.
    if (gap || smallest > 1 || present.size() != parts.size()) {
        // A whole file without a part is a wrong file under the right name: the parts stay as
        // they are, and a repair that restores the missing ones joins them (RejoinSplitFiles).
        // A whole file found beside them is not this job's to judge or remove; one this job
        // joined before from parts that are now missing is.
        ctx.PostMessage(kStrMissingParts);
        if (replace) ::unlink(target.c_str());
        if (result != nullptr) {
            *result = TJoinResult{};
            result->m_target = target;
            result->m_missingParts = true;
        }
        return true;
    }

    const std::string temporary = TemporaryTarget(target);
    ::unlink(temporary.c_str());  // left by a run that was killed while joining
    if (result != nullptr) {
        result->m_target = target;
        result->m_parts.clear();
        result->m_joined = false;
        result->m_missingParts = false;
    }
    if (!replace && FileExists(target)) {
        ctx.ResetPermille();
        if (TargetMatchesParts(target, present, total, ctx)) {
            // Joined before (by a run that ended before the rest of its job): this job's join.
            for (const std::string& part : present)
                AddToDeleteList(ctx, part);
            if (result != nullptr) {
                result->m_parts = present;
                result->m_joined = true;
            }
            if (isRar) rarPath = target;
            return true;
        }
        if (ctx.Cancelled()) return false;
    }

    ctx.PostStatus(kStrJoining);
    ctx.ResetPermille();
    bool ok = false;
    {
        CFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        // Allocating the whole length first spares the file system block-by-block allocation.
        ok = out.Valid() && (::posix_fallocate(out.Get(), 0, static_cast<off_t>(total)) == 0 ||
                             ::ftruncate(out.Get(), static_cast<off_t>(total)) == 0);
        CWholeFileWriter writer(out.Get());
        for (unsigned n = smallest; ok && n <= largest; ++n) {
            const auto found = parts.find(static_cast<std::uint16_t>(n));
            if (found == parts.end()) continue;
            CFd in(::open(found->second.c_str(), O_RDONLY | O_CLOEXEC));
            struct stat st {};
            if (!in.Valid() || ::fstat(in.Get(), &st) != 0 || st.st_size == 0) {
                ok = false;
                break;
            }
            const auto size = static_cast<std::uint64_t>(st.st_size);
            ctx.PostFile(FileNamePart(found->second));
            ctx.PostPermille((n - smallest) * 1000u / (largest - smallest + 1));
            // A part that grew since the sizes were taken would overrun the target's length.
            if (writer.Written() + size > total || !writer.Append(in.Get(), size, ctx)) {
                ok = false;
                break;
            }
            if (result != nullptr) result->m_parts.push_back(found->second);
            AddToDeleteList(ctx, found->second);
            PauseAfterPartForTests();
        }
        if (ok) ok = writer.Finish();
        if (!out.Close()) ok = false;
    }
    if (ok) ok = ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        // Nothing of this job is deleted. A target this job joined before from parts that have
        // changed since must not pass for the real one either.
        ctx.m_deleteList.clear();
        ::unlink(temporary.c_str());
        if (replace) ::unlink(target.c_str());
        if (result != nullptr) result->m_parts.clear();
        return !ctx.Cancelled();
    }
    if (result != nullptr) result->m_joined = true;
    if (isRar) rarPath = target;
    return true;
}

}  // namespace

int SplitPartNumber(const std::string& name) {
    const std::string_view ext = FileExtension(name);
    if (ext.size() < 2) return -1;
    unsigned value = 0;
    for (char c : ext.substr(1)) {
        if (c < '0' || c > '9') return -1;
        if (value < 65536) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value < 65536 ? static_cast<int>(value) : -1;
}

bool JoinIsComplete(const TJoinResult& joined) {
    if (!joined.m_joined || joined.m_target.empty() || joined.m_parts.empty()) return false;
    std::uint64_t total = 0;
    struct stat st {};
    for (const std::string& part : joined.m_parts) {
        if (::stat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        total += static_cast<std::uint64_t>(st.st_size);
    }
    return ::lstat(joined.m_target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) == total;
}

bool JoinSplitFiles(const std::string& nzbPath, const std::string& parPath, std::string& rarPath,
                    CPostProcContext& ctx, const CSavedOptions* options, TJoinResult* result) {
    std::string folder;
    if (options != nullptr && options->m_createSubfolders) {
        // The job's files were found where the download went; settings changed since do not
        // move that folder.
        if (!parPath.empty())
            folder = FolderOf(parPath);
        else if (!rarPath.empty())
            folder = FolderOf(rarPath);
        else
            folder = DownloadFolder(*options, nzbPath);
    } else {
        if (parPath.empty()) return true;
        folder = FolderOf(parPath);
    }
    return JoinFolder(folder, false, rarPath, ctx, result);
}

bool JoinSplitFilesIn(const std::string& folder, std::string& rarPath, CPostProcContext& ctx,
                      TJoinResult* result) {
    return JoinFolder(folder, false, rarPath, ctx, result);
}

bool RejoinSplitFiles(TJoinResult& joined, std::string& rarPath, CPostProcContext& ctx) {
    if ((!joined.m_joined && !joined.m_missingParts) || joined.m_target.empty()) return true;
    return JoinFolder(FolderOf(joined.m_target), joined.m_joined, rarPath, ctx, &joined);
}

bool IsPartOf(const std::string& path, const std::string& target) {
    if (target.empty() || SplitPartNumber(std::string(FileNamePart(path))) < 0) return false;
    return EqualsIgnoreCase(WithoutLastExtension(path), target);
}

}  // namespace quivern
