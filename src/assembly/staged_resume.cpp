// The segment store's side of going on with a download that was cut off: taking over the
// staging files and journals that a process no longer running left in a download folder, and
// recognising the files it wrote complete. See segment_journal.h for the journal.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "assembly/data_swap.h"
#include "assembly/data_swap_blocks.h"
#include "assembly/file_names.h"
#include "decode/crc32.h"
#include "platform/paths.h"

namespace quivern {

using namespace swap_detail;

namespace {

bool EndsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool ProcessRuns(long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool CarriesMarkOf(const std::string& path, const std::string& pid) {
    char mark[32];
    const ssize_t length = ::lgetxattr(path.c_str(), kOwnerMark, mark, sizeof mark);
    return length > 0 && std::string_view(mark, static_cast<std::size_t>(length)) == pid;
}

void Discard(int fd, const std::string& staging) {
    if (fd >= 0) ::close(fd);
    ::unlink((staging + kJournalSuffix).c_str());
    ::unlink(staging.c_str());
}

bool ReadAt(int fd, std::uint8_t* p, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir))
            names.emplace_back(e->d_name);
        ::closedir(dir);
    }
    return names;
}

bool IsStagingName(const std::string& name) {
    return name.compare(0, std::strlen(kStagingPrefix), kStagingPrefix) == 0;
}

// For the journal `name` in `folder`: its staging file, when both were left by a process that
// no longer runs, or by this one, and carry that process's mark. Files of a running process
// are its own; this process's earlier files are free once no block holds them (its lock tells).
std::optional<std::string> LeftoverStaging(const std::string& folder, const std::string& name) {
    if (!IsStagingName(name) || !EndsWith(name, kJournalSuffix)) return std::nullopt;
    const std::string journal = folder + "/" + name;
    const std::string staging = journal.substr(0, journal.size() - std::strlen(kJournalSuffix));
    const long pid = std::strtol(name.c_str() + std::strlen(kStagingPrefix), nullptr, 10);
    if (pid <= 0 || (pid != ::getpid() && ProcessRuns(pid))) return std::nullopt;
    if (!CarriesMarkOf(staging, std::to_string(pid)) || !CarriesMarkOf(journal, std::to_string(pid)))
        return std::nullopt;
    return staging;
}

std::atomic<std::uint64_t> g_takeoverNumber{0};

}  // namespace

void CDataSwap::ScanFolder(const std::string& folder) {
    if (std::find(m_scannedFolders.begin(), m_scannedFolders.end(), folder) != m_scannedFolders.end()) return;
    m_scannedFolders.push_back(folder);
    {
        std::lock_guard g(m_lock);
        if (std::find(m_cleanedFolders.begin(), m_cleanedFolders.end(), folder) == m_cleanedFolders.end())
            m_cleanedFolders.push_back(folder);
    }
    TFolderLeftovers& left = m_leftovers[folder];
    const std::string ours = std::to_string(::getpid());
    for (const std::string& name : NamesIn(folder)) {
        const std::string path = folder + "/" + name;
        if (!IsStagingName(name)) {
            if (auto mark = ReadCompleteMark(path)) left.complete[mark->key] = path;
            continue;
        }
        const std::optional<std::string> found = LeftoverStaging(folder, name);
        if (!found) continue;
        const std::string& staging = *found;
        const int fd = ::open(staging.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // The lock makes the take-over exclusive: a second process looking at the same files
        // at the same time finds them locked, or already gone under their old names.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        auto journal = ReadJournal(path);
        if (!journal) {
            ::close(fd);  // an unreadable journal is a plain leftover, removed below
            continue;
        }
        const std::string renamed =
            folder + "/" + kStagingPrefix + ours + "-r" + std::to_string(++g_takeoverNumber);
        if (::rename(staging.c_str(), renamed.c_str()) != 0) {
            ::close(fd);
            continue;
        }
        if (::rename(path.c_str(), (renamed + kJournalSuffix).c_str()) != 0) {
            Discard(fd, renamed);
            continue;
        }
        MarkAsOurs(fd);
        (void)::lsetxattr((renamed + kJournalSuffix).c_str(), kOwnerMark, ours.data(), ours.size(), 0);
        auto [it, fresh] = left.staged.try_emplace(journal->key);
        if (!fresh) {
            // Two leftovers of one multipart: the one that vouches for more segments is kept.
            if (it->second.journal.segments.size() >= journal->segments.size()) {
                Discard(fd, renamed);
                continue;
            }
            Discard(it->second.fd, it->second.staging);
        }
        it->second = TResumable{renamed, fd, std::move(*journal)};
    }
    RemoveStaleSpillFiles(folder);
}

CDataSwap::TResumeOutcome CDataSwap::ResumeFromDisk(CNzbMedia* media, CNzbPart* part) {
    TResumeOutcome out;
    if (media == nullptr || part == nullptr || !part->m_valid || part->m_articles.empty()) return out;
    const std::string folder = DownloadFolderOf(media->m_filePath);
    if (!DirectoryExists(folder)) return out;
    // A stopped download of the multipart hands its staging file over once the writer is done
    // with its block (see KeepForResume).
    for (int waited = 0; waited < 5000 && PartInWriter(part); waited += 20)
        ::usleep(20000);
    std::lock_guard r(m_resumeLock);
    ScanFolder(folder);
    TFolderLeftovers& left = m_leftovers[folder];
    const TPartKey key = MultipartKey(*part);
    auto staged = left.staged.find(key);
    if (auto complete = left.complete.find(key); complete != left.complete.end()) {
        const auto mark = ReadCompleteMark(complete->second);
        if (mark && mark->key == key && FileMatchesMark(complete->second, *mark)) {
            out.completeOnDisk = true;
            out.path = complete->second;
            if (staged != left.staged.end()) {
                Discard(staged->second.fd, staged->second.staging);
                left.staged.erase(staged);
            }
            return out;
        }
        left.complete.erase(complete);
    }
    if (staged == left.staged.end()) return out;
    TResumable taken = std::move(staged->second);
    left.staged.erase(staged);
    if (!AdoptStaged(media, part, taken, out)) Discard(taken.fd, taken.staging);
    return out;
}

bool CDataSwap::AdoptStaged(CNzbMedia* media, CNzbPart* part, TResumable& left, TResumeOutcome& out) {
    // The journal is a claim: each segment is read back and kept only when its bytes still
    // have the CRC-32 recorded for them (after a power loss they may never have reached the
    // disk). The staging file is this process's alone now, so no lock is needed for reading.
    const std::size_t count = part->m_articles.size();
    std::uint64_t nzbBytes = 0;
    for (const CNzbArticle* a : part->m_articles)
        nzbBytes += a != nullptr ? a->m_bytes : 0;
    std::vector<TSegmentCrc> good;
    std::vector<bool> taken(count, false);
    std::map<std::uint64_t, std::uint64_t> ranges;
    std::vector<std::uint8_t> buffer;
    for (const TSegmentCrc& s : left.journal.segments) {
        if (s.index >= count || taken[s.index] || s.length == 0 || s.offset > kLayoutLimit ||
            s.offset + s.length > nzbBytes)
            continue;
        auto next = ranges.upper_bound(s.offset);
        if ((next != ranges.end() && next->first < s.offset + s.length) ||
            (next != ranges.begin() && std::prev(next)->second > s.offset))
            continue;
        buffer.resize(s.length);
        if (!ReadAt(left.fd, buffer.data(), s.length, s.offset) || Crc32(buffer.data(), s.length) != s.crc32)
            continue;
        good.push_back(s);
        taken[s.index] = true;
        ranges.emplace(s.offset, s.offset + s.length);
    }
    if (good.empty()) return false;

    std::lock_guard g(m_lock);
    // A multipart already under way in this store keeps its own block.
    for (const CNzbArticle* a : part->m_articles) {
        if (m_itemByArticle.count(a) != 0) return false;
    }
    RcPtr<CMultiBlock> block = NewBlock(media, part);
    if (!block) return false;
    for (const TSegmentCrc& s : good) {
        CMultiPartItem* item = block->m_items[s.index].get();
        item->m_dataSize = s.length;
        item->m_layoutOffset = static_cast<std::int64_t>(s.offset);
        item->m_fileOffset = static_cast<std::int64_t>(s.offset);
        item->m_crc = s;
        item->m_hasCrc = true;
        MakeFinal(item, ItemStored);
    }
    block->m_layoutRanges = std::move(ranges);
    block->m_layoutPath = left.staging;
    block->m_layoutFd = left.fd;
    left.fd = -1;
    block->m_key = left.journal.key;
    block->m_fileName = ConfineFileName(left.journal.fileName);
    (void)block->m_journal.Continue(left.staging + kJournalSuffix, left.journal.validBytes);
    block->m_journaled = good.size();
    block->m_resumed = good.size();
    out.resumedSegments = good.size();
    if (IsComplete(block.get())) {
        out.allResumed = true;
        QueueBlock(block.get());
    }
    return true;
}

void CDataSwap::DropUnusedResumables() {
    for (auto& [folder, left] : m_leftovers) {
        for (auto& [key, staged] : left.staged) {
            // Another multipart's (of another NZB file in a shared folder, or one not asked for
            // this time): it waits, marked as this process's, for a later process to go on.
            if (m_keepCutOff)
                ::close(staged.fd);
            else
                Discard(staged.fd, staged.staging);
        }
        left.staged.clear();
    }
}

void CDataSwap::DiscardStaged(const std::string& folder, const CNzbMedia& media) {
    std::set<TPartKey> keys;
    for (const auto& part : media.m_parts)
        keys.insert(MultipartKey(*part));
    std::lock_guard r(m_resumeLock);
    if (const auto left = m_leftovers.find(folder); left != m_leftovers.end()) {
        auto& staged = left->second.staged;
        for (auto it = staged.begin(); it != staged.end();) {
            if (keys.count(it->first) == 0) {
                ++it;
                continue;
            }
            Discard(it->second.fd, it->second.staging);
            it = staged.erase(it);
        }
    }
    for (const std::string& name : NamesIn(folder)) {
        const std::optional<std::string> staging = LeftoverStaging(folder, name);
        if (!staging) continue;
        const int fd = ::open(staging->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A block that still writes into it holds the lock.
        const auto journal =
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? ReadJournal(folder + "/" + name) : std::nullopt;
        if (journal && keys.count(journal->key) != 0)
            Discard(fd, *staging);
        else
            ::close(fd);
    }
}

void CDataSwap::KeepForResume(CMultiBlock& block) {
    if (!block.m_keepStaging || block.m_journaled == 0 || block.m_layoutFd < 0 || !block.m_journal.IsOpen())
        return;
    auto journal = ReadJournal(block.m_journal.Path());
    if (!journal) return;  // closed and kept as it is, for a later process to judge
    std::lock_guard r(m_resumeLock);
    TFolderLeftovers& left = m_leftovers[FolderOf(block.m_layoutPath)];
    auto [it, fresh] = left.staged.try_emplace(journal->key);
    if (!fresh) {
        if (it->second.journal.segments.size() >= journal->segments.size()) return;
        Discard(it->second.fd, it->second.staging);
    }
    // The descriptor keeps the lock that tells other processes the file is in use.
    it->second = TResumable{block.m_layoutPath, block.m_layoutFd, std::move(*journal)};
    block.m_layoutFd = -1;
    block.m_journal.Close(false);
}

bool CDataSwap::PartInWriter(const CNzbPart* part) {
    std::lock_guard g(m_lock);
    if (m_writingBlock != nullptr && m_writingBlock->m_part.get() == part) return true;
    return std::any_of(m_writeQueue.begin(), m_writeQueue.end(),
                       [&](const RcPtr<CMultiBlock>& b) { return b->m_part.get() == part; });
}

bool CDataSwap::AllSegmentsGood(const CMultiBlock& block) {
    return std::all_of(block.m_items.begin(), block.m_items.end(), [](const RcPtr<CMultiPartItem>& item) {
        return item->m_state == ItemStored && !(item->m_job && item->m_job->ArrivedDamaged());
    });
}

void CDataSwap::MarkIfComplete(const CMultiBlock& block, const std::vector<CMultiPartItem*>& collected,
                               int fd) {
    // A file with a segment missing or damaged is never vouched for: the next download fetches
    // those articles again instead of calling the file complete.
    if (collected.size() != block.m_items.size() || !AllSegmentsGood(block)) return;
    TCompleteMark mark;
    mark.key = MultipartKey(*block.m_part);
    for (const CMultiPartItem* item : collected) {
        if (!item->m_hasCrc) return;
        mark.crc32 = Crc32Combine(mark.crc32, item->m_crc.crc32, item->m_dataSize);
        mark.size += item->m_dataSize;
    }
    (void)SetCompleteMark(fd, mark);
}

}  // namespace quivern
