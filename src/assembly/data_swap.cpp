#include "assembly/data_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "assembly/data_swap_blocks.h"
#include "assembly/file_names.h"
#include "assembly/written_files.h"
#include "decode/crc32.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace quivern {

using namespace swap_detail;

namespace {

std::mutex& StoreCreationLock() {
    static std::mutex m;
    return m;
}

RcPtr<CDataSwap>& ProcessStore() {
    static RcPtr<CDataSwap> store;
    return store;
}

// False with errno set when the folder is not there and cannot be made.
bool EnsureDirectory(const std::string& path) {
    if (DirectoryExists(path)) return true;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (!DirectoryExists(part) && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    if (DirectoryExists(path)) return true;
    errno = ENOTDIR;
    return false;
}

bool WriteAll(int fd, const std::uint8_t* p, std::uint64_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n > (1u << 30) ? (1u << 30) : n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::uint64_t>(w);
    }
    return true;
}

bool PWriteAll(int fd, const std::uint8_t* p, std::uint64_t n, std::int64_t offset) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n > (1u << 30) ? (1u << 30) : n, offset);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::uint64_t>(w);
        offset += w;
    }
    return true;
}

// Copies n bytes from `in` at `offset` to the current position of `out`.
bool CopyRange(int in, std::int64_t offset, int out, std::uint64_t n) {
    loff_t off = offset;
    while (n > 0) {
        const ssize_t c = ::copy_file_range(in, &off, out, nullptr, n, 0);
        if (c < 0 && errno == EINTR) continue;
        if (c <= 0) break;
        n -= static_cast<std::uint64_t>(c);
    }
    if (n == 0) return true;
    // Fallback for file systems without copy_file_range.
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[1 << 20]);
    if (!buf) return false;
    while (n > 0) {
        const std::size_t chunk = n > (1u << 20) ? (1u << 20) : static_cast<std::size_t>(n);
        const ssize_t r = ::pread(in, buf.get(), chunk, off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || !WriteAll(out, buf.get(), static_cast<std::uint64_t>(r))) return false;
        off += r;
        n -= static_cast<std::uint64_t>(r);
    }
    return true;
}

// At most `wanted` bytes, and only what leaves kFreeSpaceMargin free on fd's file system.
std::uint64_t ReservableBytes(int fd, std::uint64_t wanted) {
    constexpr std::uint64_t kFreeSpaceMargin = 256ull << 20;
    struct statvfs fs {};
    if (wanted == 0 || ::fstatvfs(fd, &fs) != 0) return 0;
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    return free <= kFreeSpaceMargin ? 0 : std::min(wanted, free - kFreeSpaceMargin);
}

// Whether the document may carry a PAR2 set: a subject names a .par2 file, or a file's name gives
// no hint of what it is (obfuscated postings rename their PAR2 files too, often without any
// extension).
bool HasPar2Set(const CNzbMedia& media) {
    for (const CNzbPart* part : media.m_parts) {
        const std::string subject = AsciiLower(part->m_subject);
        if (subject.find(".par2") != std::string::npos) return true;
        const auto open = subject.find('"');
        const auto close = open == std::string::npos ? open : subject.find('"', open + 1);
        if (close == std::string::npos ||
            subject.substr(open + 1, close - open - 1).find('.') == std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

CDataSwap::CDataSwap(const TStoreSettings& s)
    : m_savePath(StripTrailingSeparator(s.savePathRoot.empty() ? DocumentsFolder() : s.savePathRoot)),
      m_subfolderPerNzb(s.createSubfolders),
      m_tempPath(StripTrailingSeparator(s.tempPathRoot.empty() ? TempFolder() : s.tempPathRoot)),
      m_memoryBudget(s.storeMemoryBudget),
      m_keepCutOff(s.keepCutOffFiles) {
    RemoveStaleSpillFiles(m_tempPath);
}

CDataSwap::~CDataSwap() {
    if (m_writerThread.Running()) {
        m_stopEvent.Set();
        m_writerThread.Join();
    }
    std::lock_guard g(m_lock);
    // Files not made yet: their staging files and journals stay for the next download of them.
    for (auto& block : m_writeQueue)
        block->m_keepStaging = m_keepCutOff;
    for (auto& block : m_blocks)
        block->m_keepStaging = m_keepCutOff;
    m_writeQueue.clear();
    m_blocks.clear();  // spill files go with their blocks
    DropUnusedResumables();
}

void CDataSwap::RemoveStaleSpillFiles(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        for (const char* prefix : {kSpillPrefix, kStagingPrefix}) {
            const std::size_t prefixLen = std::strlen(prefix);
            if (name.compare(0, prefixLen, prefix) != 0) continue;
            const long pid = std::strtol(name.c_str() + prefixLen, nullptr, 10);
            if (pid <= 0) continue;
            if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;  // still running
            // The name alone proves nothing (a user's file may look like ours): only a file that
            // carries the mark of the process its name gives is removed.
            const std::string path = folder + "/" + name;
            char mark[32];
            const ssize_t length = ::lgetxattr(path.c_str(), kOwnerMark, mark, sizeof mark);
            if (length <= 0 ||
                std::string_view(mark, static_cast<std::size_t>(length)) != std::to_string(pid))
                continue;
            // A file another process holds locked is being taken over (see ResumeFromDisk).
            const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                continue;
            }
            ::unlink(path.c_str());
            if (fd >= 0) ::close(fd);
        }
    }
    ::closedir(dir);
}

std::string CDataSwap::DownloadFolderOf(const std::string& nzbPath) const {
    return NzbDownloadFolder(m_savePath, m_subfolderPerNzb, nzbPath);
}

std::string CDataSwap::TargetFolder(const CMultiBlock& block) {
    if (!EnsureDirectory(m_savePath)) return std::string();
    const std::string folder = DownloadFolderOf(block.m_media->m_filePath);
    if (folder != m_savePath && !EnsureDirectory(folder)) return std::string();
    return folder;
}

bool CDataSwap::ClaimLayoutRange(CMultiBlock& block, std::uint64_t offset, std::uint64_t length,
                                 std::uint64_t fileSize, const std::string& name) {
    // A place past what the NZB's sizes allow stays out of the staging file (the segment is
    // kept like one without a place): on a file system without sparse files it would be filled.
    if (block.m_layoutUnusable || length == 0 || offset > kLayoutLimit || length > kLayoutLimit - offset ||
        offset + length > block.m_nzbBytes) {
        return false;
    }
    auto next = block.m_layoutRanges.upper_bound(offset);
    if (next != block.m_layoutRanges.end() && next->first < offset + length) return false;
    if (next != block.m_layoutRanges.begin() && std::prev(next)->second > offset) return false;
    if (block.m_layoutFd < 0) {
        const std::string folder = TargetFolder(block);
        if (folder.empty()) {
            block.m_layoutUnusable = true;
            return false;
        }
        if (std::find(m_cleanedFolders.begin(), m_cleanedFolders.end(), folder) == m_cleanedFolders.end()) {
            m_cleanedFolders.push_back(folder);
            RemoveStaleSpillFiles(folder);
        }
        block.m_layoutPath =
            folder + "/" + kStagingPrefix + std::to_string(::getpid()) + "-" + std::to_string(block.m_id);
        // Never an existing file: the folder may be shared, and a name taken already (a leftover
        // of an earlier process with this id) leaves the block to memory.
        block.m_layoutFd =
            ::open(block.m_layoutPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (block.m_layoutFd < 0) {
            block.m_layoutUnusable = true;
            return false;
        }
        MarkAsOurs(block.m_layoutFd);
        // Held for the file's life: a process that sweeps or takes over staging files leaves a
        // locked one alone.
        (void)::flock(block.m_layoutFd, LOCK_EX | LOCK_NB);
        // Without a journal the block works all the same; only a later download cannot go on
        // from it.
        block.m_key = MultipartKey(*block.m_part);
        if (block.m_journal.Create(block.m_layoutPath + kJournalSuffix, block.m_key,
                                   block.m_fileName.empty() ? name : block.m_fileName))
            MarkAsOurs(block.m_journal.Fd());
        // Allocating the whole file at once keeps it in one piece on disk. The size is the
        // posting's claim: no more is reserved than the NZB's sizes make plausible, nor than the
        // free space less a margin, and a reservation that fails is given back (some file
        // systems keep what a failed one took until the file is truncated).
        const std::uint64_t reserve = ReservableBytes(block.m_layoutFd, std::min(fileSize, block.m_nzbBytes));
        if (reserve != 0 && ::posix_fallocate(block.m_layoutFd, 0, static_cast<off_t>(reserve)) != 0) {
            (void)::ftruncate(block.m_layoutFd, 0);
        }
    }
    block.m_layoutRanges.emplace(offset, offset + length);
    return true;
}

RcPtr<CDataSwap::CMultiBlock> CDataSwap::NewBlock(CNzbMedia* media, CNzbPart* part) {
    if (!part->m_valid) return RcPtr<CMultiBlock>();
    RcPtr<CMultiBlock> block(new CMultiBlock(m_nextBlockId, media, part));
    for (CNzbArticle* a : part->m_articles) {
        if (a == nullptr || !a->m_valid) break;
        block->m_items.emplace_back(
            new CMultiPartItem(block.get(), a, static_cast<std::uint32_t>(block->m_items.size())));
        block->m_nzbBytes += a->m_bytes;
    }
    if (block->m_items.size() != part->m_articles.size()) return RcPtr<CMultiBlock>();
    // The answer is kept for the document last asked about: the blocks of one document are
    // registered one after another, and each scan covers all of its files.
    if (m_par2Media.get() != block->m_media.get()) {
        m_par2Media = block->m_media;
        m_par2Result = HasPar2Set(*block->m_media);
    }
    block->m_segmentsWanted = m_par2Result;
    m_blockById.emplace(block->m_id, block.get());
    for (auto& item : block->m_items)
        m_itemByArticle.emplace(item->m_article, item.get());
    m_blocks.push_back(block);
    ++m_nextBlockId;
    return block;
}

bool CDataSwap::RegisterJob(ISegmentOwner* job) {
    std::lock_guard g(m_lock);
    auto found = m_itemByArticle.find(job->OwnerArticle());
    if (found == m_itemByArticle.end()) {
        if (!NewBlock(job->OwnerMedia(), job->OwnerPart())) return false;
        found = m_itemByArticle.find(job->OwnerArticle());
        if (found == m_itemByArticle.end()) return false;  // the job's article is not of its part
    }
    CMultiPartItem* item = found->second;
    if (item->m_state != ItemIdle) return false;
    item->m_job = RcPtr<ISegmentOwner>(job);
    item->m_state = ItemAssigned;
    m_itemByJob.emplace(job->OwnerId(), item);
    return true;
}

bool CDataSwap::IsArticleRegistered(const CNzbArticle* article) {
    std::lock_guard g(m_lock);
    auto it = m_itemByArticle.find(article);
    return it != m_itemByArticle.end() && it->second->m_state != ItemIdle;
}

std::int32_t CDataSwap::GetArticleJobState(const CNzbArticle* article) {
    std::lock_guard g(m_lock);
    auto it = m_itemByArticle.find(article);
    if (it == m_itemByArticle.end() || it->second->m_state == ItemIdle || !it->second->m_job) return -1;
    return it->second->m_job->Phase();
}

bool CDataSwap::IsComplete(const CMultiBlock* block) const {
    return !block->m_items.empty() && block->m_finalItems == block->m_items.size();
}

void CDataSwap::MakeFinal(CMultiPartItem* item, std::uint32_t state) {
    item->m_state = state;
    ++item->m_block->m_finalItems;
}

bool CDataSwap::StoreSegment(ISegmentOwner* job, const DecodedSegment& segment) {
    CMultiPartItem* item = nullptr;
    bool inMemory = true;
    std::int64_t spillOffset = -1;
    std::int64_t layoutOffset = -1;
    int spillFd = -1;
    {
        std::lock_guard g(m_lock);
        auto it = m_itemByJob.find(job->OwnerId());
        if (it == m_itemByJob.end() || it->second->m_state != ItemAssigned) return false;
        item = it->second;
        if (job->IsAvailabilityCheck()) {
            MakeFinal(item, ItemStored);
            job->SegmentStored();
            return IsComplete(item->m_block) ? QueueBlock(item->m_block) : true;
        }
        // Reserve the segment's place in the staging file, room in memory, or a range of the
        // block's spill file.
        if (segment.hasFileOffset && ClaimLayoutRange(*item->m_block, segment.fileOffset, segment.length,
                                                      segment.fileSize, ConfineFileName(segment.fileName))) {
            inMemory = false;
            layoutOffset = static_cast<std::int64_t>(segment.fileOffset);
            spillFd = item->m_block->m_layoutFd;
        } else if (m_memoryInUse + segment.length <= m_memoryBudget) {
            m_memoryInUse += segment.length;
        } else {
            CMultiBlock* block = item->m_block;
            if (block->m_spillFd < 0 && !OpenSpillFile(*block)) return false;
            inMemory = false;
            spillOffset = static_cast<std::int64_t>(block->m_spillSize);
            block->m_spillSize += segment.length;
            spillFd = block->m_spillFd;
        }
    }
    // The copy runs without the lock: the item stays assigned to this job, so no one else
    // touches it and its block cannot be queued or dropped meanwhile.
    const std::uint32_t crc = segment.hasCrc32 ? segment.crc32 : Crc32(segment.data, segment.length);
    std::unique_ptr<std::uint8_t[]> data;
    bool ok = true;
    if (inMemory) {
        data.reset(new (std::nothrow) std::uint8_t[segment.length == 0 ? 1 : segment.length]);
        ok = static_cast<bool>(data);
        if (ok && segment.length != 0) std::memcpy(data.get(), segment.data, segment.length);
    } else {
        CMultiBlock& target = *item->m_block;
        std::lock_guard w(target.m_fileWriteLock);
        ok = PWriteAll(spillFd, segment.data, segment.length, layoutOffset >= 0 ? layoutOffset : spillOffset);
        // The journal claims the bytes only once they are written. A damaged segment is left
        // out, so that a later download fetches it again.
        if (ok && layoutOffset >= 0 && !job->ArrivedDamaged() &&
            target.m_journal.Append(
                {item->m_crc.index, static_cast<std::uint64_t>(layoutOffset), segment.length, crc})) {
            ++target.m_journaled;
        }
    }
    const int writeError = ok ? 0 : inMemory ? ENOMEM : errno != 0 ? errno : EIO;
    RcPtr<CMultiBlock> block;
    bool result = true;
    {
        std::lock_guard g(m_lock);
        if (!ok) {
            // The segment is lost, and with it the file: the item ends so that the file's other
            // jobs can end too, and the writer makes no file of it.
            CMultiBlock* failed = item->m_block;
            if (inMemory) m_memoryInUse -= segment.length;
            if (layoutOffset >= 0) failed->m_layoutRanges.erase(static_cast<std::uint64_t>(layoutOffset));
            failed->m_writeError = writeError;
            NoteWriteFailure(writeError, layoutOffset >= 0 ? FolderOf(failed->m_layoutPath)
                                                           : PrivateTempFolder(m_tempPath, ::geteuid()));
            MakeFinal(item, ItemEnded);
            job->SetSegmentResult(kResultWriteFailed);
            job->SegmentStored();
            if (IsComplete(failed)) QueueBlock(failed);
            return false;
        }
        item->m_dataSize = segment.length;
        item->m_fileOffset = segment.hasFileOffset && segment.fileOffset <= kLayoutLimit
                                 ? static_cast<std::int64_t>(segment.fileOffset)
                                 : -1;
        item->m_data = std::move(data);
        item->m_spillOffset = spillOffset;
        item->m_layoutOffset = layoutOffset;
        item->m_crc.offset = item->m_fileOffset >= 0 ? static_cast<std::uint64_t>(item->m_fileOffset) : 0;
        item->m_crc.length = segment.length;
        item->m_crc.crc32 = crc;
        item->m_hasCrc = true;
        MakeFinal(item, ItemStored);
        block = RcPtr<CMultiBlock>(item->m_block);
        if (block->m_fileName.empty() && !segment.fileName.empty()) {
            block->m_fileName = ConfineFileName(segment.fileName);
        }
        job->SegmentStored();
        if (IsComplete(block.get())) result = QueueBlock(block.get());
    }
    return result;
}

bool CDataSwap::EndJobWithoutData(ISegmentOwner* job) {
    RcPtr<CMultiBlock> block;
    bool result = true;
    {
        std::lock_guard g(m_lock);
        auto it = m_itemByJob.find(job->OwnerId());
        if (it == m_itemByJob.end() || it->second->m_state != ItemAssigned) return false;
        CMultiPartItem* item = it->second;
        MakeFinal(item, ItemEnded);
        job->SegmentStored();
        block = RcPtr<CMultiBlock>(item->m_block);
        if (IsComplete(block.get())) result = QueueBlock(block.get());
    }
    return result;
}

bool CDataSwap::QueueBlock(CMultiBlock* block) {
    if (!m_writerThread.Running() &&
        !m_writerThread.Start([this] { WriterLoop(); }, ThreadPriority::BelowNormal)) {
        return false;
    }
    m_blockById.erase(block->m_id);
    for (auto& item : block->m_items) {
        m_itemByArticle.erase(item->m_article);
        if (item->m_state != ItemIdle && item->m_job) m_itemByJob.erase(item->m_job->OwnerId());
    }
    auto it = std::find_if(m_blocks.begin(), m_blocks.end(), [&](const auto& b) { return b.get() == block; });
    m_writeQueue.push_back(*it);
    m_blocks.erase(it);
    m_idleEvent.Reset();
    m_workEvent.Set();
    return true;
}

void CDataSwap::WriterLoop() {
    for (;;) {
        if (CEvent::WaitAny(m_stopEvent, m_workEvent, kInfinite) != 1) return;
        RcPtr<CMultiBlock> block;
        {
            std::lock_guard g(m_lock);
            if (m_writeQueue.empty()) {
                m_idleEvent.Set();
                continue;
            }
            block = m_writeQueue.front();
            m_writeQueue.pop_front();
            m_writing = true;
        }
        WriteBlock(*block);
        ReleaseBlockData(*block);
        // Releasing the block releases its jobs, which then announce the written file.
        block = RcPtr<CMultiBlock>();
        {
            std::lock_guard g(m_lock);
            m_writing = false;
        }
        m_workEvent.Set();
    }
}

void CDataSwap::ReleaseBlockData(CMultiBlock& block) {
    std::uint64_t freed = 0;
    for (auto& item : block.m_items) {
        if (item->m_data) {
            freed += item->m_dataSize;
            item->m_data.reset();
        }
    }
    block.CloseFiles();
    std::lock_guard g(m_lock);
    m_memoryInUse -= freed;
}

void CDataSwap::WriteBlock(CMultiBlock& block) {
    auto setAll = [&](std::int32_t code) {
        for (auto& item : block.m_items) {
            if (item->m_job) item->m_job->SetSegmentResult(code);
        }
    };
    // A segment that could not be written leaves nothing worth a file (and an existing file of
    // that name stays).
    if (block.m_writeError != 0) {
        setAll(kResultWriteFailed);
        return;
    }
    // Preparing the target.
    bool checkOnly = false;
    for (auto& item : block.m_items) {
        if (item->m_job && item->m_job->IsAvailabilityCheck()) checkOnly = true;
    }
    std::int32_t status = 0;
    std::string path;
    if (!checkOnly) {
        const std::string folder = TargetFolder(block);
        if (folder.empty()) {
            // The download folder cannot be made (a file in its place, no permission): its
            // cause is kept like that of a failed write.
            const int error = errno != 0 ? errno : EIO;
            std::lock_guard g(m_lock);
            NoteWriteFailure(error, DownloadFolderOf(block.m_media->m_filePath));
            status = -1;
        }
        if (status == 0 && !block.m_fileName.empty()) {
            // An existing file of that name is replaced only once the new one is complete (by
            // renaming over it, so nothing is written through a link); a folder cannot be.
            path = JoinPath(folder, block.m_fileName);
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) status = -4;
        }
    }
    if (status < 0) {
        setAll(status);
        return;
    }

    // Writing. A download without a usable file name writes nothing.
    if (!checkOnly && path.empty()) {
        setAll(-8);
        return;
    }
    std::vector<CMultiPartItem*> collected;
    bool cancelled = false;
    for (auto& item : block.m_items) {
        if (item->m_job && item->m_job->WasCancelled()) {
            cancelled = true;
            // Not made now: what is staged stays for the next download of the file.
            block.m_keepStaging = m_keepCutOff;
            break;
        }
        if (!item->m_job) {
            // A segment taken over from an earlier download has no job, only its data.
            if (item->m_state == ItemStored) collected.push_back(item.get());
            continue;
        }
        if (item->m_state == ItemStored) {
            item->m_job->SetSegmentResult(item->m_job->ArrivedDamaged() ? kResultDamaged : 0);
            collected.push_back(item.get());
        } else {
            item->m_job->SetSegmentResult(1);
        }
    }
    std::uint64_t written = 0;
    if (!cancelled) {
        if (collected.empty()) setAll(-7);
        if (!checkOnly && !collected.empty()) {
            std::stable_sort(collected.begin(), collected.end(),
                             [](const CMultiPartItem* a, const CMultiPartItem* b) {
                                 const std::int32_t na = a->m_article->m_valid ? a->m_article->m_number : -1;
                                 const std::int32_t nb = b->m_article->m_valid ? b->m_article->m_number : -1;
                                 return na < nb;
                             });
            collected = DropDuplicates(block, std::move(collected));
            std::uint64_t total = 0;
            bool laidOut = block.m_layoutFd >= 0;
            for (auto* item : collected) {
                if (item->m_layoutOffset != static_cast<std::int64_t>(total)) laidOut = false;
                total += item->m_dataSize;
            }
            // A file with a segment missing or damaged is made all the same (a repair may make it
            // whole), but its staging file and journal, which vouch only for the good segments,
            // stay beside it when the front end goes on from them: the next download fetches
            // just the others. The target is then a copy.
            if (m_keepCutOff && block.m_journal.IsOpen() && block.m_journaled > 0 &&
                !AllSegmentsGood(block)) {
                block.m_keepStaging = true;
                laidOut = false;
            }
            // The staging file already is the target when the segments fit end to end from the
            // start; it only has to lose what was allocated beyond them.
            if (laidOut) {
                Unmark(block.m_layoutFd);  // the target is no staging file
                MarkIfComplete(block, collected, block.m_layoutFd);
            }
            if (laidOut && ::ftruncate(block.m_layoutFd, static_cast<off_t>(total)) == 0 &&
                ::rename(block.m_layoutPath.c_str(), path.c_str()) == 0) {
                const bool closed = ::close(block.m_layoutFd) == 0;
                const int closeError = errno;
                block.m_layoutFd = -1;
                written = total;
                if (!closed) {
                    // Data the file system could not keep: no final name for it.
                    ::unlink(path.c_str());
                    {
                        std::lock_guard g(m_lock);
                        NoteWriteFailure(closeError, FolderOf(path));
                    }
                    setAll(kResultWriteFailed);
                    written = 0;
                }
                RecordSegments(block, path, collected, closed);
            } else {
                written = WriteCollected(block, collected, total, path, setAll);
            }
        }
    }
    // Recording the outcome on the job of the file's first segment: the lowest number, whether
    // the file's numbers start at 1 or not (the first of equal numbers).
    CMultiPartItem* first = nullptr;
    for (auto& item : block.m_items) {
        if (item->m_job && item->m_article->m_valid &&
            (first == nullptr || item->m_article->m_number < first->m_article->m_number))
            first = item.get();
    }
    if (first != nullptr && !path.empty()) first->m_job->FileWritten(path, written);
}

std::uint64_t CDataSwap::WriteCollected(CMultiBlock& block, const std::vector<CMultiPartItem*>& collected,
                                        std::uint64_t total, const std::string& path,
                                        const std::function<void(std::int32_t)>& setAll) {
    auto fail = [&](int error) {
        {
            std::lock_guard g(m_lock);
            NoteWriteFailure(error, FolderOf(path));
        }
        setAll(kResultWriteFailed);
        return std::uint64_t{0};
    };
    // Written under a staging name beside the target, which it replaces when complete.
    const std::string temporary = FolderOf(path) + "/" + kStagingPrefix + std::to_string(::getpid()) + "-" +
                                  std::to_string(block.m_id) + "-w";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(errno);
    MarkAsOurs(fd);
    // Allocating the whole length at once keeps the file in one piece on disk; a file system
    // that cannot is written to all the same.
    const int allocated = total == 0 ? 0 : ::posix_fallocate(fd, 0, static_cast<off_t>(total));
    if (allocated == ENOSPC || allocated == EFBIG) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(allocated);
    }
    std::uint64_t written = 0;
    int error = 0;
    for (auto* item : collected) {
        bool w;
        if (item->m_data) {
            w = WriteAll(fd, item->m_data.get(), item->m_dataSize);
        } else if (item->m_layoutOffset >= 0) {
            w = CopyRange(block.m_layoutFd, item->m_layoutOffset, fd, item->m_dataSize);
        } else {
            w = CopyRange(block.m_spillFd, item->m_spillOffset, fd, item->m_dataSize);
        }
        if (!w) {
            error = errno != 0 ? errno : EIO;
            break;
        }
        written += item->m_dataSize;
    }
    if (written == total) {
        Unmark(fd);
        MarkIfComplete(block, collected, fd);
    }
    const bool closed = ::close(fd) == 0;
    if (written != total || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // Nothing cut short gets the file's name.
        if (error == 0) error = errno != 0 ? errno : EIO;
        ::unlink(temporary.c_str());
        RecordSegments(block, path, collected, false);
        return fail(error);
    }
    RecordSegments(block, path, collected, true);
    return written;
}

void CDataSwap::NoteWriteFailure(int error, const std::string& folder, bool unsafeFolder) {
    m_writeFailure.error = error;
    m_writeFailure.folder = folder;
    m_writeFailure.unsafeFolder = unsafeFolder;
}

bool CDataSwap::OpenSpillFile(CMultiBlock& block) {
    // The temporary root is shared with other users: spill files go into a folder of this
    // user's own there, checked each time, and are created afresh, never opened by a name
    // someone else may have chosen first.
    const uid_t uid = ::geteuid();
    const std::string folder = PrivateTempFolder(m_tempPath, uid);
    const PrivateFolder state = EnsurePrivateFolder(folder, uid);
    if (state != PrivateFolder::kReady) {
        const int error = errno;
        if (state == PrivateFolder::kCannotCreate)
            NoteWriteFailure(error != 0 ? error : EIO, folder);
        else
            NoteWriteFailure(EPERM, folder, true);
        return false;
    }
    if (!m_spillFolderSwept) {
        m_spillFolderSwept = true;
        RemoveStaleSpillFiles(folder);
    }
    // Without a name where the file system allows: nothing to find, and nothing left after a
    // crash.
    block.m_spillFd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (block.m_spillFd >= 0) return true;
    std::string path = folder + "/" + kSpillPrefix + std::to_string(::getpid()) + "-" +
                       std::to_string(block.m_id) + "-XXXXXX";
    block.m_spillFd = ::mkostemp(path.data(), O_CLOEXEC);
    if (block.m_spillFd < 0) {
        NoteWriteFailure(errno != 0 ? errno : EIO, folder);
        return false;
    }
    block.m_spillPath = std::move(path);
    MarkAsOurs(block.m_spillFd);
    return true;
}

CDataSwap::WriteFailure CDataSwap::LastWriteFailure() {
    std::lock_guard g(m_lock);
    return m_writeFailure;
}

bool CDataSwap::WaitForWriter(std::uint32_t timeoutMs) {
    const std::uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        {
            std::lock_guard g(m_lock);
            if (m_writeQueue.empty() && !m_writing) return true;
        }
        const std::uint64_t now = MonotonicMs();
        if (now >= deadline) return false;
        m_idleEvent.Wait(static_cast<std::uint32_t>(std::min<std::uint64_t>(deadline - now, 50)));
    }
}

std::uint64_t CDataSwap::MemoryInUse() {
    std::lock_guard g(m_lock);
    return m_memoryInUse;
}

bool GetDataSwap(RcPtr<CDataSwap>& out) {
    std::lock_guard g(StoreCreationLock());
    auto& store = ProcessStore();
    if (!store) store = RcPtr<CDataSwap>(new (std::nothrow) CDataSwap(GetStoreSettings()));
    if (!store) return false;
    out = store;
    return true;
}

std::string StoreDownloadFolder(const std::string& nzbPath) {
    RcPtr<CDataSwap> store;
    {
        std::lock_guard g(StoreCreationLock());
        store = ProcessStore();
    }
    if (store) return store->DownloadFolderOf(nzbPath);
    const TStoreSettings settings = GetStoreSettings();
    const std::string root =
        StripTrailingSeparator(settings.savePathRoot.empty() ? DocumentsFolder() : settings.savePathRoot);
    return NzbDownloadFolder(root, settings.createSubfolders, nzbPath);
}

bool WaitForStoredFiles(std::uint32_t timeoutMs) {
    RcPtr<CDataSwap> store;
    {
        std::lock_guard g(StoreCreationLock());
        store = ProcessStore();
    }
    return !store || store->WaitForWriter(timeoutMs);
}

void ReleaseDataSwap() {
    RcPtr<CDataSwap> old;
    {
        std::lock_guard g(StoreCreationLock());
        old = std::move(ProcessStore());
        ProcessStore() = RcPtr<CDataSwap>();
    }
}

}  // namespace quivern
