#pragma once
// One article job: created for every article a window asks the engine to download or to check.
// It carries what the engine needs to fetch the article and what the submitting window needs to
// follow it, and it reports to that window through three posted messages:
//
//   WM_APP+1  progress      wParam 0, lParam TConnectionResponseJobItem* from the record pool.
//   WM_APP+2  errors        wParam last connection error (negative), lParam number aggregated.
//   WM_APP+3  file written  wParam TFileWrittenRecord* (holding a document reference), lParam
//                           the CNzbPart* (holding a reference).
//
// Receivers never unpack these themselves: TakeJobEvent turns a message into a typed event
// (TJobProgress, TJobErrors, TJobFileWritten) and gives the payload back (the pool record freed,
// the references owned by the event), so a message taken and dropped costs nothing.
//
// Lifetime: reference counted; the channel and the segment store hold references. When the last
// one goes the job ends (phase 3) and announces a written file.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "assembly/segment_owner.h"
#include "nntp/nntp_socket.h"
#include "nzb/nzb_media.h"
#include "platform/refcounted.h"
#include "platform/window_messages.h"

namespace quivern {

inline constexpr std::uint32_t WM_JOB_PROGRESS = WM_APP + 1;
inline constexpr std::uint32_t WM_JOB_ERRORS = WM_APP + 2;
inline constexpr std::uint32_t WM_JOB_FILE_WRITTEN = WM_APP + 3;

enum JobPhase : std::int32_t { PhaseCreated = -1, PhaseTaken = 1, PhaseStored = 2, PhaseEnded = 3 };
enum JobState : std::int32_t { StateNormal = 0, StateFailed = 1, StateCancelled = 2 };
enum JobMode : std::uint8_t { ModeDownload = 0, ModeCheck = 1 };

// Result code of a job given up without a usable connection, or not ended properly in the store.
inline constexpr std::int32_t kResultNoConnection = -9;
// The event word of a progress message: byte count, state, phase, result code + 9, mode, and
// whether every server answered that it does not have the article.
std::uint64_t PackEventWord(std::uint32_t bytes, std::int32_t state, std::int32_t phase, std::int32_t result,
                            std::uint8_t mode, bool absent = false);
struct TEventWord {
    std::uint32_t bytes;
    std::int32_t state;
    std::int32_t phase;
    std::int32_t result;
    std::uint8_t mode;
    bool absent;
};
TEventWord UnpackEventWord(std::uint64_t word);

struct TConnectionResponseJobItem {
    void* listItem = nullptr;
    CNzbArticle* article = nullptr;  // no reference held
    std::uint64_t eventWord = 0;
    std::uint8_t free = 1;  // guarded by the pool lock
};
// Number of record blocks the pool holds (for tests of its reuse rule).
std::size_t ProgressPoolBlockCount();

struct TFileWrittenRecord {
    CNzbMedia* media = nullptr;  // holds a reference
    std::string fileName;        // last component of the written path
    std::uint64_t size = 0;
};

// One progress message of a job: its article, the bytes received since the last one (phase 1)
// and the job's state, phase, result code and mode when it was posted.
struct TJobProgress {
    void* listItem = nullptr;        // what the submitting window gave the engine for the row
    CNzbArticle* article = nullptr;  // no reference held: the window holds the document
    std::uint32_t bytes = 0;
    std::int32_t state = StateNormal;
    std::int32_t phase = PhaseCreated;
    std::int32_t result = 0;
    std::uint8_t mode = ModeDownload;
    // Every configured server answered that it does not have the article (not a connection
    // that failed, nor a server left unasked).
    bool absent = false;

    bool Ended() const { return phase == PhaseEnded; }
    bool Check() const { return mode == ModeCheck; }
};
// A burst of connection failures of the channels serving a window: the last code and how many.
struct TJobErrors {
    std::int32_t lastError = 0;
    std::int64_t count = 0;
};
// A multipart's file is on disk (written by the store, or found there by the on-disk check).
struct TJobFileWritten {
    RcPtr<CNzbMedia> media;
    RcPtr<CNzbPart> part;
    std::string fileName;  // last component of the path
    std::uint64_t size = 0;
};
using TJobEvent = std::variant<TJobProgress, TJobErrors, TJobFileWritten>;

// The event of a job message, its payload taken over (the pool record given back, the references
// owned by the event); nothing for any other message or a message without its payload.
std::optional<TJobEvent> TakeJobEvent(const PostedMessage& msg);
// The file-written payload of a message of that layout, whatever its number (the main window's
// on-disk check posts the same record); nothing when either half is missing (what there is is
// released).
std::optional<TJobFileWritten> TakeFileWritten(const PostedMessage& msg);
// Posts a file-written record for `part` of `media` (each gets a reference of the message's own);
// false when the window is gone (nothing is left held).
bool PostFileWritten(WindowHandle window, std::uint32_t message, CNzbMedia* media, CNzbPart* part,
                     std::string fileName, std::uint64_t size);

// The string-table number of the text that explains a connection error code (shown after 30022),
// for the window's pop-up and the terminal alike.
std::uint32_t ConnectionErrorMessageId(std::int32_t code);

class CNNTPJobBase : public CEasyRCBase {};

// The article's owner towards the segment store as well (kResultWriteFailed, kResultDamaged and
// kResultDuplicate are the store's result codes).
class CNNTPJobDownload final : public CNNTPJobBase, public INntpReceiveObserver, public ISegmentOwner {
public:
    CNNTPJobDownload(CNzbMedia* media, CNzbPart* part, CNzbArticle* article, std::uint64_t jobId,
                     WindowHandle notifyWindow, void* listItem, std::uint8_t mode);
    // The job-end sequence: phase 3 and its progress, pending connection errors delivered, and
    // the written file announced.
    ~CNNTPJobDownload() override;

    // Posts the progress message with the current phase, state, result and mode, when the phase
    // is not -1 and both window and list item are set.
    void PostProgress(std::uint32_t bytes);

    // INntpReceiveObserver. Received chunks are gathered and posted at most every
    // kProgressIntervalMs per job, so the window gets progress at a bounded rate whatever the
    // speed; FlushReceived posts what is left (the channel calls it when the reply is complete).
    static constexpr std::uint64_t kProgressIntervalMs = 100;
    void OnReceived(std::size_t bytes) override;
    void FlushReceived();
    bool IsAvailabilityCheck() const override { return m_mode == ModeCheck; }
    std::uint32_t ArticleBytes() const override { return m_article->m_valid ? m_article->m_bytes : 0; }

    // ISegmentOwner.
    std::int32_t AddRef() override { return CNNTPJobBase::AddRef(); }
    std::int32_t Release() override { return CNNTPJobBase::Release(); }
    std::uint64_t OwnerId() const override { return m_jobId; }
    CNzbMedia* OwnerMedia() const override { return m_media; }
    CNzbPart* OwnerPart() const override { return m_part; }
    CNzbArticle* OwnerArticle() const override { return m_article; }
    bool ArrivedDamaged() const override { return m_damaged.load(); }
    bool WasCancelled() const override { return m_state.load() == StateCancelled; }
    std::int32_t Phase() const override { return m_phase.load(); }
    // Phase 2 and its progress message.
    void SegmentStored() override;
    void SetSegmentResult(std::int32_t code) override { m_resultCode = code; }
    void FileWritten(std::string path, std::uint64_t size) override { SetResult(std::move(path), size); }

    bool m_valid = false;
    const std::uint64_t m_jobId;
    CNzbMedia* const m_media;      // holds a reference
    CNzbPart* const m_part;        // holds a reference
    CNzbArticle* const m_article;  // holds a reference
    const WindowHandle m_notifyWindow;
    void* const m_listItem;
    const std::uint8_t m_mode;
    std::atomic<std::int32_t> m_phase{PhaseCreated};
    std::atomic<std::int32_t> m_state{StateNormal};
    std::atomic<std::int32_t> m_resultCode{0};
    std::int32_t m_retryCount = 0;  // under the manager's queue lock
    // The article arrived damaged on every attempt and was stored as it was.
    std::atomic<bool> m_damaged{false};
    // After a damaged copy the next attempt asks the next server of the list, after a missing
    // one (430) a server not yet asked (-1: as usual).
    std::atomic<std::int64_t> m_preferredServer{-1};
    // The servers (by index) that answered 430 for this article or could not be reached when
    // asked for it; written by the channel that holds the job.
    std::vector<bool> m_serversWithout;
    // The servers that answered that they do not have the article (channel that holds the job),
    // and whether that was every server when the job ended.
    std::size_t m_absentAnswers = 0;
    std::atomic<bool> m_absent{false};

    // Set by the segment store's writer on the job of a file's first segment.
    void SetResult(std::string path, std::uint64_t size);
    std::string ResultPath() const;
    std::uint64_t ResultSize() const;

    // A state once failed or cancelled is never reset.
    void MarkFailed();
    void MarkCancelled();

private:
    std::uint64_t m_pendingBytes = 0;  // channel thread only
    std::uint64_t m_lastChunkPostMs = 0;
    mutable std::mutex m_resultLock;
    std::string m_resultPath;
    std::uint64_t m_resultSize = 0;
};

// Connection failures gathered per window: a burst of failures of all channels serving one
// window becomes one WM_APP+2, delivered at the first report or job end more than 500 ms after
// the burst's last report.
class CErrorNotifyPool {
public:
    static void ReportConnectionError(WindowHandle window, std::int32_t error);
    static void FlushErrors();
    // Marks the window's entry as due (job end) and flushes.
    static void ForceDelivery(WindowHandle window);
    // The aggregation window; tests shorten it.
    static void SetDelayForTest(std::uint64_t milliseconds);
};

}  // namespace quivern
