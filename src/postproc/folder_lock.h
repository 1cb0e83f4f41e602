#pragma once
// One post-processing at a time per download folder, across processes: the window program and
// any number of terminal commands may work on the same folder, and two joins or repairs of one
// set at once would write over each other's files.
//
// The lock is an flock on a hidden file in the folder. Its holder removes the file before it
// lets go, so the folder is left as it was; a waiter that finds it locked a file that has since
// been removed starts over.

#include <string>

namespace quivern {

class CPostProcContext;

class CFolderLock {
public:
    CFolderLock() = default;
    ~CFolderLock() { Unlock(); }
    CFolderLock(const CFolderLock&) = delete;
    CFolderLock& operator=(const CFolderLock&) = delete;

    // Takes the lock of `folder`, waiting while another process or thread holds it (posting
    // ProgStatus kStrFolderBusy once when the wait begins). False when `ctx` was cancelled
    // meanwhile. A folder in which no lock file can be made (read-only, absent) is worked on
    // without a lock: true.
    bool Lock(const std::string& folder, const CPostProcContext& ctx);
    void Unlock();
    bool Held() const { return m_fd >= 0; }

    static constexpr const char* kFileName = ".quivern-postproc.lock";

private:
    int m_fd = -1;
    std::string m_path;
};

}  // namespace quivern
