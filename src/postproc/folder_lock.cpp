#include "postproc/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"
#include "postproc/messages.h"
#include "postproc/progress.h"

namespace quivern {

bool CFolderLock::Lock(const std::string& folder, const CPostProcContext& ctx) {
    Unlock();
    const std::string path = JoinPath(folder, kFileName);
    bool told = false;
    for (;;) {
        if (ctx.Cancelled()) return false;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return true;
        // Polled rather than blocking, so that cancelling is noticed while waiting.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                ::close(fd);
                return true;
            }
            if (!told) ctx.PostStatus(kStrFolderBusy);
            told = true;
            if (ctx.Cancelled()) {
                ::close(fd);
                return false;
            }
            ::usleep(50000);
        }
        // The holder before us removes the file before letting go: what we locked must still be
        // the file under that name.
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            m_fd = fd;
            m_path = path;
            return true;
        }
        ::close(fd);
    }
}

void CFolderLock::Unlock() {
    if (m_fd < 0) return;
    ::unlink(m_path.c_str());
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}

}  // namespace quivern
