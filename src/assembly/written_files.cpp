/*
 * Keeps a process-wide map from a path to the segment layout recorded when the file was written,
 * together with the file's size, modification time, device and inode as stat reported them then. A
 * lookup stats the file again and returns the record only if all four still match; any mismatch
 * drops the record, so later lookups miss at once. A rename moves the record to the new path, and
 * ForgetWrittenFile drops it. Every access to the map happens under the registry's mutex.
 */
#include "assembly/written_files.h"

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>
#include <utility>

namespace quivern {
namespace {

struct Entry {
    TWrittenFile file;
    timespec mtime{};
    dev_t device = 0;
    ino_t inode = 0;
};

struct Registry {
    std::mutex lock;
    std::unordered_map<std::string, Entry> files;
};

Registry& Files() {
    // Allocated once and never deleted, so the registry stays usable during static destruction.
    static auto* r = new Registry();
    return *r;
}

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void RecordWrittenFile(const std::string& path, std::vector<TWrittenSegment> segments) {
    struct stat st {};
    // A file that cannot be stat'ed is not recorded, and any older record under the path is left
    // as it was.
    if (::stat(path.c_str(), &st) != 0) return;
    Entry e;
    e.file.size = static_cast<std::uint64_t>(st.st_size);
    e.file.segments = std::move(segments);
    e.mtime = st.st_mtim;
    e.device = st.st_dev;
    e.inode = st.st_ino;
    auto& r = Files();
    std::lock_guard g(r.lock);
    r.files[path] = std::move(e);
}

std::optional<TWrittenFile> LookupWrittenFile(const std::string& path) {
    struct stat st {};
    // A failed stat reports no record but keeps it in the map.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto& r = Files();
    std::lock_guard g(r.lock);
    auto it = r.files.find(path);
    if (it == r.files.end()) return std::nullopt;
    const Entry& e = it->second;
    if (static_cast<std::uint64_t>(st.st_size) != e.file.size || !SameTime(st.st_mtim, e.mtime) ||
        st.st_dev != e.device || st.st_ino != e.inode) {
        r.files.erase(it);
        return std::nullopt;
    }
    return e.file;
}

void ForgetWrittenFile(const std::string& path) {
    auto& r = Files();
    std::lock_guard g(r.lock);
    r.files.erase(path);
}

void RenameWrittenFile(const std::string& from, const std::string& to) {
    auto& r = Files();
    std::lock_guard g(r.lock);
    // Any record already at the destination is dropped first, since the renamed file has replaced
    // that file.
    r.files.erase(to);
    auto it = r.files.find(from);
    if (it == r.files.end()) return;
    Entry e = std::move(it->second);
    r.files.erase(it);
    // A rename keeps the inode and the modification time, so the record stays checkable.
    r.files.emplace(to, std::move(e));
}

}  // namespace quivern
