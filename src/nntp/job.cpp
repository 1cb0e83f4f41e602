/*
 * Carries a job's reports to its window as posted messages, and takes them back apart on the
 * receiving side. Progress goes through records from a block pool guarded by one lock.
 * PostProgress fills a record and clears its free flag; TakeJobEvent copies the record and sets
 * the flag again, so a record is reused only after its receiver is done with it. Connection errors
 * are gathered per window in a second pool and posted as one message once a burst has been quiet
 * longer than its delay. File-written messages carry detached references, which TakeFileWritten
 * adopts either on the receiving side or after a failed post.
 */
#include "nntp/job.h"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include "platform/paths.h"
#include "platform/sync.h"

namespace quivern {
namespace {

// ---- progress record pool -------------------------------------------------------------------
// Blocks of 1000 records; the current block's free records are used first; when it has none,
// the blocks are searched in map order and one other entirely free block is returned to the
// system; when no record is free a new block is added.

constexpr std::size_t kRecordsPerBlock = 1000;

// Every caller of the functions below holds lock. The map is ordered by block address, so the map
// order of the pool's rule is address order; the count stored for each block is kRecordsPerBlock.
struct RecordPool {
    std::mutex lock;
    std::map<TConnectionResponseJobItem*, std::size_t> blocks;  // block -> record count
    TConnectionResponseJobItem* current = nullptr;
};

RecordPool& Pool() {
    static auto* pool = new RecordPool();  // lives until process exit; receivers may run late
    return *pool;
}

TConnectionResponseJobItem* FirstFree(TConnectionResponseJobItem* block) {
    for (std::size_t i = 0; i < kRecordsPerBlock; ++i) {
        if (block[i].free != 0) return &block[i];
    }
    return nullptr;
}

bool AllFree(const TConnectionResponseJobItem* block) {
    for (std::size_t i = 0; i < kRecordsPerBlock; ++i) {
        if (block[i].free == 0) return false;
    }
    return true;
}

// Example with blocks A and B, where A is current and full and B is entirely free: the scan takes
// B's first record and makes B current. The cleanup then skips B because it is current, and keeps
// A because A is not all free, so both blocks stay. At most one block is freed per call.
TConnectionResponseJobItem* AllocateRecord(RecordPool& p) {
    if (p.current != nullptr) {
        if (auto* r = FirstFree(p.current)) return r;
    }
    // Cleared so that a failed scan leaves no full block marked as current.
    p.current = nullptr;
    TConnectionResponseJobItem* found = nullptr;
    for (auto& [block, count] : p.blocks) {
        if (auto* r = FirstFree(block)) {
            found = r;
            p.current = block;
            break;
        }
    }
    if (found != nullptr) {
        // A pool with a single block never gives it back, so once records have been used one block
        // remains.
        if (p.blocks.size() > 1) {
            for (auto it = p.blocks.begin(); it != p.blocks.end(); ++it) {
                if (it->first != p.current && AllFree(it->first)) {
                    delete[] it->first;
                    p.blocks.erase(it);
                    break;
                }
            }
        }
        return found;
    }
    // nothrow: on allocation failure the caller gets null, and PostProgress drops that progress
    // message.
    auto* block = new (std::nothrow) TConnectionResponseJobItem[kRecordsPerBlock];
    if (block == nullptr) return nullptr;
    p.blocks.emplace(block, kRecordsPerBlock);
    // The new block's records start free, and the caller marks the returned one used. current
    // stays null, so the next call reaches this block through the map scan.
    return &block[0];
}

// ---- error pool -----------------------------------------------------------------------------

struct ErrorEntry {
    std::uint64_t lastMs = 0;  // 0 forces delivery
    std::int32_t error = 0;
    // Reports gathered since the entry was created; it is posted as the message's lParam.
    std::int32_t count = 0;
};

struct ErrorPool {
    std::mutex lock;
    std::unordered_map<WindowHandle, ErrorEntry> entries;
    // The aggregation delay for every window; SetDelayForTest changes it.
    std::uint64_t delayMs = 500;
};

ErrorPool& Errors() {
    static auto* pool = new ErrorPool();
    return *pool;
}

// Caller holds lock. Posts one WM_JOB_ERRORS for each entry whose last report is more than delayMs
// old, then erases it whether or not the post succeeded, so that window's next report starts a new
// burst with count 1. Example: delay 500, last report at 1000 ms, now 1600 ms: 600 > 500, so the
// entry is posted.
void FlushLocked(ErrorPool& e) {
    const std::uint64_t now = MonotonicMs();
    for (auto it = e.entries.begin(); it != e.entries.end();) {
        if (now - it->second.lastMs > e.delayMs) {
            // The error is widened through LParam, so a negative code is sign-extended into
            // wParam; TakeJobEvent narrows it back the same way.
            PostMessageTo(it->first, WM_JOB_ERRORS,
                          static_cast<WParam>(static_cast<LParam>(it->second.error)), it->second.count);
            it = e.entries.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

// The named codes are matched first. Only a code none of them takes reaches the range tests below,
// which are tried in order.
std::uint32_t ConnectionErrorMessageId(std::int32_t code) {
    switch (code) {
        case kNntpAuthRequired:
        case kNntpLoginRejected:
            return 30024;
        case kNntpTls:
            return 30025;
        case kNntpStatus502:
            return 30110;
        case kNntpServerClosed:
            return 30111;
        case kNntpNoAnswer:
            return 30112;
        case kNntpProxyUnreachable:
            return 30113;
        case kNntpCertificateRejected:
            return 30115;
        case kNntpOutOfStep:
            return 30451;
        default:
            break;
    }
    // The proxy could not reach the news server (not allowed, unreachable, refused, TTL).
    if (code <= kNntpSocks5NotAllowed && code >= kNntpSocks5TtlExpired) return 30114;
    // Examples, for codes that no named case or proxy range takes: -13 gives 30026; -8 gives
    // 30023; -7, -1, 0 and -50 give 30028; -16 matches none of the tests and gives 30027.
    if ((code <= -12 && code >= -15) || (code <= -36 && code >= -43)) return 30026;
    if ((code <= -2 && code >= -6) || code == -8 || code == -19 || code == -23) return 30023;
    if (code == -24 || code == -18 || code == -7 || code < -43 || code > -2) return 30028;
    return 30027;
}

// Bits 0-31 hold bytes, 32-33 state, 34-35 phase, 36-39 result plus 9, bit 40 mode and bit 41
// absent. Adding 9 maps result codes -9 to 6 onto 0 to 15, so kResultNoConnection is stored as 0
// and a result of 1 as 10. Phase is cut to two bits, so -1 would read back as 3; PostProgress
// never packs PhaseCreated.
std::uint64_t PackEventWord(std::uint32_t bytes, std::int32_t state, std::int32_t phase, std::int32_t result,
                            std::uint8_t mode, bool absent) {
    return static_cast<std::uint64_t>(bytes) | (static_cast<std::uint64_t>(state & 3) << 32) |
           (static_cast<std::uint64_t>(phase & 3) << 34) |
           (static_cast<std::uint64_t>((result + 9) & 15) << 36) |
           (static_cast<std::uint64_t>(mode & 1) << 40) | (static_cast<std::uint64_t>(absent ? 1 : 0) << 41);
}

// Reverses PackEventWord field by field, taking the 9 back off the result.
TEventWord UnpackEventWord(std::uint64_t w) {
    return TEventWord{
        static_cast<std::uint32_t>(w & 0xFFFFFFFFu), static_cast<std::int32_t>((w >> 32) & 3),
        static_cast<std::int32_t>((w >> 34) & 3),    static_cast<std::int32_t>((w >> 36) & 15) - 9,
        static_cast<std::uint8_t>((w >> 40) & 1),    ((w >> 41) & 1) != 0};
}

// Takes the pool lock so the map is not read while a post or a take is changing it.
std::size_t ProgressPoolBlockCount() {
    std::lock_guard g(Pool().lock);
    return Pool().blocks.size();
}

// Both halves are owned before any check, so every return path releases what the message held. A
// missing record still frees the part; a missing part still deletes the record and releases its
// media.
std::optional<TJobFileWritten> TakeFileWritten(const PostedMessage& msg) {
    std::unique_ptr<TFileWrittenRecord> record(reinterpret_cast<TFileWrittenRecord*>(msg.wParam));
    auto part = RcPtr<CNzbPart>::Adopt(reinterpret_cast<CNzbPart*>(msg.lParam));
    if (!record) return std::nullopt;
    auto media = RcPtr<CNzbMedia>::Adopt(record->media);
    if (!part || !media) return std::nullopt;
    return TJobFileWritten{std::move(media), std::move(part), std::move(record->fileName), record->size};
}

std::optional<TJobEvent> TakeJobEvent(const PostedMessage& msg) {
    switch (msg.message) {
        case WM_JOB_PROGRESS: {
            // lParam is the pool record that PostProgress filled.
            auto* r = reinterpret_cast<TConnectionResponseJobItem*>(msg.lParam);
            if (r == nullptr) return std::nullopt;
            TJobProgress p;
            std::uint64_t word;
            {
                // The receiver's side of the free-flag protocol: copy, then give the record back.
                std::lock_guard g(Pool().lock);
                p.listItem = r->listItem;
                p.article = r->article;
                word = r->eventWord;
                r->free = 1;
            }
            // Unpacked after the lock is dropped; only the copied word is used from here on.
            const TEventWord w = UnpackEventWord(word);
            p.bytes = w.bytes;
            p.state = w.state;
            p.phase = w.phase;
            p.result = w.result;
            p.mode = w.mode;
            p.absent = w.absent;
            return p;
        }
        case WM_JOB_ERRORS:
            // wParam is narrowed through LParam, undoing the widening in FlushLocked, so the
            // negative code comes back intact.
            return TJobErrors{static_cast<std::int32_t>(static_cast<LParam>(msg.wParam)), msg.lParam};
        case WM_JOB_FILE_WRITTEN:
            // A message of this number without its payload yields nothing.
            if (auto written = TakeFileWritten(msg)) return std::move(*written);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// Each reference is taken before the post and detached into the message. The receiver's
// TakeFileWritten then owns one media and one part reference, whatever the caller does with its
// own.
bool PostFileWritten(WindowHandle window, std::uint32_t message, CNzbMedia* media, CNzbPart* part,
                     std::string fileName, std::uint64_t size) {
    auto* record = new TFileWrittenRecord{RcPtr<CNzbMedia>(media).Detach(), std::move(fileName), size};
    const PostedMessage msg{window, message, reinterpret_cast<WParam>(record),
                            reinterpret_cast<LParam>(RcPtr<CNzbPart>(part).Detach())};
    if (PostMessageTo(window, message, msg.wParam, msg.lParam)) return true;
    TakeFileWritten(msg);  // the message is ours again: taking it releases what it holds
    return false;
}

// m_valid is set only after the three references are taken; the destructor posts its end messages
// only for a job that got this far.
CNNTPJobDownload::CNNTPJobDownload(CNzbMedia* media, CNzbPart* part, CNzbArticle* article,
                                   std::uint64_t jobId, WindowHandle notifyWindow, void* listItem,
                                   std::uint8_t mode)
    : m_jobId(jobId),
      m_media(media),
      m_part(part),
      m_article(article),
      m_notifyWindow(notifyWindow),
      m_listItem(listItem),
      m_mode(mode) {
    m_media->AddRef();
    m_part->AddRef();
    m_article->AddRef();
    m_valid = true;
}

CNNTPJobDownload::~CNNTPJobDownload() {
    // The end sequence posts in this order: the phase-3 progress, then the window's pending errors
    // forced out, then the written file.
    if (m_valid && m_notifyWindow != 0 && m_listItem != nullptr) {
        m_phase = PhaseEnded;
        PostProgress(0);
        CErrorNotifyPool::ForceDelivery(m_notifyWindow);
        const std::string path = ResultPath();
        const std::uint64_t size = ResultSize();
        // Only a job the store gave a result path and a nonzero size announces a file;
        // FileNamePart keeps the last component of the path.
        if (!path.empty() && size != 0)
            PostFileWritten(m_notifyWindow, WM_JOB_FILE_WRITTEN, m_media, m_part,
                            std::string(FileNamePart(path)), size);
    }
    // Released only after the posts, which take references of their own from m_media and m_part.
    m_article->Release();
    m_part->Release();
    m_media->Release();
}

void CNNTPJobDownload::SegmentStored() {
    // The phase is set before posting, so the message carries phase 2.
    m_phase = PhaseStored;
    PostProgress(0);
}

void CNNTPJobDownload::PostProgress(std::uint32_t bytes) {
    // The phase is read once, so the skip test and the packed word agree.
    const std::int32_t phase = m_phase.load();
    if (phase == PhaseCreated || m_notifyWindow == 0 || m_listItem == nullptr) return;
    const std::uint64_t word =
        PackEventWord(bytes, m_state.load(), phase, m_resultCode.load(), m_mode, m_absent.load());
    RecordPool& p = Pool();
    TConnectionResponseJobItem* r;
    {
        std::lock_guard g(p.lock);
        r = AllocateRecord(p);
        // No record could be had (allocation failed), so this progress is dropped.
        if (r == nullptr) return;
        r->listItem = m_listItem;
        r->article = m_article;
        r->eventWord = word;
        // free is cleared under the same lock that TakeJobEvent sets it under.
        r->free = 0;
    }
    // A failed post hands the record straight back, since no receiver will take it.
    if (!PostMessageTo(m_notifyWindow, WM_JOB_PROGRESS, 0, reinterpret_cast<LParam>(r))) {
        std::lock_guard g(p.lock);
        r->free = 1;
    }
}

void CNNTPJobDownload::OnReceived(std::size_t bytes) {
    m_pendingBytes += bytes;
    const std::uint64_t now = MonotonicMs();
    // The interval counts from the first chunk: an article that arrives within it is reported
    // once, when its receive ends.
    if (m_lastChunkPostMs == 0) m_lastChunkPostMs = now;
    // Example with the 100 ms interval: chunks arrive at 1000, 1050 and 1120 ms. The first sets
    // the start and returns; the second is 50 ms in and returns; the third is 120 ms in and posts
    // all three chunks together.
    if (now - m_lastChunkPostMs < kProgressIntervalMs) return;
    m_lastChunkPostMs = now;
    FlushReceived();
}

void CNNTPJobDownload::FlushReceived() {
    while (m_pendingBytes != 0) {
        // The event word holds 32 bits of byte count, so a larger sum goes out in pieces:
        // 5,000,000,000 pending posts 4,294,967,295 and then 705,032,705.
        const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(m_pendingBytes, UINT32_MAX));
        m_pendingBytes -= chunk;
        PostProgress(chunk);
    }
}

void CNNTPJobDownload::SetResult(std::string path, std::uint64_t size) {
    // The store's writer sets the result and the destructor reads it; the lock keeps path and size
    // a consistent pair.
    std::lock_guard g(m_resultLock);
    m_resultPath = std::move(path);
    m_resultSize = size;
}

std::string CNNTPJobDownload::ResultPath() const {
    std::lock_guard g(m_resultLock);
    return m_resultPath;
}

std::uint64_t CNNTPJobDownload::ResultSize() const {
    std::lock_guard g(m_resultLock);
    return m_resultSize;
}

void CNNTPJobDownload::MarkFailed() {
    // Only Normal becomes Failed, so a cancelled job stays cancelled.
    std::int32_t expected = StateNormal;
    m_state.compare_exchange_strong(expected, StateFailed);
}

void CNNTPJobDownload::MarkCancelled() {
    // Unconditional, so cancelling overrides an earlier failure.
    m_state = StateCancelled;
}

void CErrorNotifyPool::ReportConnectionError(WindowHandle window, std::int32_t error) {
    ErrorPool& e = Errors();
    std::lock_guard g(e.lock);
    // A zero error adds no failure; it only marks the window's burst as due.
    if (error != 0) {
        // A burst that ended longer ago than the delay goes out first: failures that keep
        // coming at long intervals are told one by one instead of piling up until a job ends.
        FlushLocked(e);
        // operator[] creates an entry with count 0 for a window that has none.
        auto& entry = e.entries[window];
        entry.lastMs = MonotonicMs();
        entry.error = error;
        // With delay 500: reports at 1000 and 1200 ms give count 2 and last 1200. A report at 1800
        // first posts that burst (600 > 500), then starts a new entry with count 1.
        entry.count += 1;
    } else if (auto it = e.entries.find(window); it != e.entries.end()) {
        it->second.lastMs = 0;
    }
    // The entry just touched is 0 ms old and stays. This flush posts other windows' due bursts and
    // any entry made due by a zero error.
    FlushLocked(e);
}

void CErrorNotifyPool::FlushErrors() {
    ErrorPool& e = Errors();
    std::lock_guard g(e.lock);
    // Posts bursts that are old enough even when no later report or job end comes to flush them.
    FlushLocked(e);
}

void CErrorNotifyPool::ForceDelivery(WindowHandle window) {
    ErrorPool& e = Errors();
    std::lock_guard g(e.lock);
    if (auto it = e.entries.find(window); it != e.entries.end()) it->second.lastMs = 0;
    FlushLocked(e);
}

void CErrorNotifyPool::SetDelayForTest(std::uint64_t milliseconds) {
    ErrorPool& e = Errors();
    std::lock_guard g(e.lock);
    // Takes effect at the next flush, for every window.
    e.delayMs = milliseconds;
}

}  // namespace quivern
