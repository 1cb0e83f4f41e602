/*
 * Keeps one extracted file out of sight until it is complete. Create opens it unnamed in the
 * folder, or under a hidden name from TempName where that fails, and reserves its space. Write,
 * ReadAt and SetSize work on m_fd. Commit syncs the data and renames a hidden name over the real
 * one, and Discard removes whatever is left. Create must come first, and a failed Create or Commit
 * leaves the object empty.
 */
#include "postproc/rar/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "postproc/rar/extract_reader.h"

namespace quivern::extract {

namespace {

// The process id and a per-process counter keep names apart between readers and between files of
// one reader; a name left by an earlier process with the same id is caught by O_EXCL.
std::string TempName() {
    static std::atomic<unsigned> counter{0};
    char name[64];
    std::snprintf(name, sizeof name, "%s%d-%u", kTempPrefix, static_cast<int>(::getpid()), ++counter);
    return name;
}

}  // namespace

int COutputFile::Create(int folderFd, std::uint64_t reserve) {
    Discard();
    m_folderFd = folderFd;
    m_fd = ::openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        // File systems without unnamed files get a hidden name, removed by a later unpack if
        // this one is killed.
        for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
            m_tempName = TempName();
            m_fd = ::openat(folderFd, m_tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0644);
            // Only a clash (EEXIST) is retried, with the next counter value, for at most 100
            // tries.
            if (m_fd < 0 && errno != EEXIST) break;
        }
        if (m_fd < 0) {
            const int error = errno;
            m_tempName.clear();
            return error;
        }
    }
    // Reserving the space up front tells a full disk before anything is written. File systems
    // that cannot reserve are written without it.
    if (reserve > 0 && ::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(reserve)) != 0 &&
        IsDiskFull(errno)) {
        // Only a full disk or quota fails here; a file system that rejects fallocate for any other
        // reason is written without the reservation, and FALLOC_FL_KEEP_SIZE leaves the file's
        // size at 0.
        const int error = errno;
        Discard();
        return error;
    }
    return 0;
}

int COutputFile::Write(const void* data, std::size_t length, std::int64_t offset) {
    const auto* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < length) {
        // A short write continues at the advanced offset, EINTR retries, and a zero-byte write is
        // taken as ENOSPC so the loop cannot spin.
        const ssize_t w = ::pwrite(m_fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return ENOSPC;
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

long COutputFile::ReadAt(void* data, std::size_t length, std::int64_t offset) const {
    return static_cast<long>(::pread(m_fd, data, length, static_cast<off_t>(offset)));
}

int COutputFile::SetSize(std::int64_t size) {
    return ::ftruncate(m_fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int COutputFile::Commit(const std::string& leaf) {
    if (::fdatasync(m_fd) != 0) {
        const int error = errno;
        Discard();
        return error;
    }
    if (m_tempName.empty()) {
        // An unnamed file gets a hidden name first: only a rename replaces the real name at once.
        const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
        std::string name = TempName();
        // When the /proc path fails with ENOENT, AT_EMPTY_PATH links the descriptor itself.
        int linked = ::linkat(AT_FDCWD, self.c_str(), m_folderFd, name.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno == ENOENT)
            linked = ::linkat(m_fd, "", m_folderFd, name.c_str(), AT_EMPTY_PATH);
        if (linked != 0) {
            const int error = errno;
            Discard();
            return error;
        }
        m_tempName = std::move(name);
    }
    if (::renameat(m_folderFd, m_tempName.c_str(), m_folderFd, leaf.c_str()) != 0) {
        const int error = errno;
        Discard();
        return error;
    }
    // The name is cleared before the descriptor is closed, so a later Discard or the destructor
    // cannot unlink the file now under its real name.
    m_tempName.clear();
    ::close(m_fd);
    m_fd = -1;
    return 0;
}

void COutputFile::Discard() {
    if (!m_tempName.empty()) ::unlinkat(m_folderFd, m_tempName.c_str(), 0);
    m_tempName.clear();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

}  // namespace quivern::extract
