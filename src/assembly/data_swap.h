#pragma once
// The segment store: turns downloaded article bodies into files.
//
// Every download or check job is registered before it is queued (as the segment's owner, see
// segment_owner.h); the store groups the articles of one multipart into a block, keeps the
// decoded segments until every article of the block is accounted for (stored, or ended without
// data), and then hands the block to its writer thread, which writes the file into the download
// folder in one go and reports the outcome to the owners.
// Segments that say where they belong in the file (yEnc parts) are not kept in memory: they are
// written straight into a staging file of the block, laid out as the target, in the target folder.
// When every segment of the file arrived and they fit end to end, the writer only renames the
// staging file into place; otherwise it assembles the target from it. Other segments stay in
// memory up to the budget of TEngineSettings and beyond it go to a spill file per block in the
// temporary folder. Spill files are removed when the block is written or dropped; so are
// staging files, except that one whose file was not made (cancelled, or the store ended first)
// stays with its journal of the segments it holds, for the next download of the multipart to
// take over (ResumeFromDisk; see segment_journal.h). What a process that no longer runs left and
// no download takes over is removed when its folder is next used, or at the latest when the
// store that found it ends.
//
// Threads and locks: channel threads store and end jobs (writing staging and spill files, one
// write at a time per block), submission registers them, the writer thread alone creates, renames
// and replaces the target files. The engine calls in while holding its queue lock, so the
// order is engine lock, then m_lock; the store never calls back into the engine under m_lock,
// apart from telling an owner that its segment is stored (which never blocks).

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "assembly/segment_journal.h"
#include "assembly/segment_owner.h"
#include "assembly/store_settings.h"
#include "decode/article_decoder.h"
#include "nzb/nzb_media.h"
#include "platform/refcounted.h"
#include "platform/sync.h"

namespace quivern {

class CDataSwap final : public CEasyRCBase {
public:
    enum ItemState : std::uint32_t { ItemIdle = 0, ItemAssigned = 1, ItemStored = 2, ItemEnded = 3 };

    class CMultiBlock;
    class CMultiPartItem;

    explicit CDataSwap(const TStoreSettings& settings);
    // Stops the writer after the block it is writing; queued and unfinished blocks are dropped.
    ~CDataSwap() override;

    bool RegisterJob(ISegmentOwner* job);
    bool IsArticleRegistered(const CNzbArticle* article);
    bool StoreSegment(ISegmentOwner* job, const DecodedSegment& segment);
    bool EndJobWithoutData(ISegmentOwner* job);
    // -1 when the article has no live item or its item has no job; else the job's phase.
    std::int32_t GetArticleJobState(const CNzbArticle* article);

    // The last failed write of segment data or of a file: errno and the folder written to
    // (error 0: none so far).
    struct WriteFailure {
        int error = 0;
        std::string folder;
        // The folder was refused, not failed: another user's, a link, or open to others.
        bool unsafeFolder = false;
    };
    WriteFailure LastWriteFailure();

    // Waits until no block is queued or being written; false on time-out.
    bool WaitForWriter(std::uint32_t timeoutMs);
    std::uint64_t MemoryInUse();
    // The temporary root; spill files go into this user's private folder in it
    // (PrivateTempFolder), made on first use.
    const std::string& SpillFolder() const { return m_tempPath; }
    // The folder the files of the NZB file at `nzbPath` are written to (nothing is created).
    std::string DownloadFolderOf(const std::string& nzbPath) const;

    // Removes spill and staging files of processes that no longer run from `folder`; with
    // `keepJournaled`, staging files that have a journal (and their journals) stay.
    static void RemoveStaleSpillFiles(const std::string& folder, bool keepJournaled = false);

    // What an earlier download of a multipart left in its folder. Called before the multipart's
    // articles are queued for download: a file written complete before (and unchanged since) is
    // reported and nothing is registered; otherwise the segments of a staging file that a
    // process no longer running left (checked against their CRC-32s) are taken over, so that
    // only the others need jobs (IsArticleRegistered is true for those taken over). So are the
    // segments a download of this process that was stopped left staged, once its block is out
    // of the writer (waited for, a few seconds at most). A block whose every segment was taken
    // over is queued for writing at once. The staged bytes are read back and checked.
    struct TResumeOutcome {
        bool completeOnDisk = false;
        std::string path;                 // the complete file
        std::size_t resumedSegments = 0;  // segments taken over
        bool allResumed = false;          // every segment was taken over: the file is being made
    };
    TResumeOutcome ResumeFromDisk(CNzbMedia* media, CNzbPart* part);

    // Removes from `folder` the staging files and journals kept for a later download of the
    // NZB file's multiparts: once its files were proven whole (verified or repaired), what a
    // download would go on from is of no use, and would stay on disk, hidden, for good. Those a
    // block of this store still holds, and those of other processes that run, stay.
    void DiscardStaged(const std::string& folder, const CNzbMedia& media);

private:
    // Staging files (with journals) taken over from processes that no longer run, waiting for
    // their multipart to be downloaded again; and the files written complete, by multipart.
    struct TResumable {
        std::string staging;
        int fd = -1;  // open and locked
        TJournalContent journal;
    };
    struct TFolderLeftovers {
        std::map<TPartKey, TResumable> staged;
        std::map<TPartKey, std::string> complete;
    };

    // A new block for the multipart, entered in the maps (under m_lock); empty when the part
    // or one of its articles is not valid.
    RcPtr<CMultiBlock> NewBlock(CNzbMedia* media, CNzbPart* part);
    // The first look at a folder in this store's life (under m_resumeLock): takes over the
    // journalled staging files of processes no longer running, notes complete files, and
    // removes the other leftovers of such processes.
    void ScanFolder(const std::string& folder);
    // Takes the checked segments of `left` into a new block; false when there is none to take.
    bool AdoptStaged(CNzbMedia* media, CNzbPart* part, TResumable& left, TResumeOutcome& out);
    // Staging files taken over but never used: closed and kept for a later download when cut-off
    // files are kept, else removed as leftovers of a process that ended.
    void DropUnusedResumables();
    // A block the writer did not make a file of (stopped) hands its staging file and journal
    // over to the next download of its multipart in this process.
    void KeepForResume(CMultiBlock& block);
    // Whether a block of the multipart waits for the writer or is being written.
    bool PartInWriter(const CNzbPart* part);
    // Whether every segment of the block arrived, none of them damaged.
    static bool AllSegmentsGood(const CMultiBlock& block);
    // Marks the file open at `fd` as complete when `collected` is every segment of the block, all
    // of them good.
    void MarkIfComplete(const CMultiBlock& block, const std::vector<CMultiPartItem*>& collected, int fd);
    bool QueueBlock(CMultiBlock* block);  // under m_lock
    // The folder a block's file goes to; empty when it cannot be created.
    std::string TargetFolder(const CMultiBlock& block);
    // Claims [offset, offset + length) of the block's staging file, opening it on first use;
    // false when the range overlaps one already claimed or the file cannot be had.
    bool ClaimLayoutRange(CMultiBlock& block, std::uint64_t offset, std::uint64_t length,
                          std::uint64_t fileSize, const std::string& name);  // under m_lock
    bool IsComplete(const CMultiBlock* block) const;                         // under m_lock; constant time
    void MakeFinal(CMultiPartItem* item, std::uint32_t state);               // under m_lock
    void WriterLoop();
    void WriteBlock(CMultiBlock& block);
    // Writes the collected segments one after the other into a new file at `path`; returns the
    // bytes written.
    std::uint64_t WriteCollected(CMultiBlock& block, const std::vector<CMultiPartItem*>& collected,
                                 std::uint64_t total, const std::string& path,
                                 const std::function<void(std::int32_t)>& setAll);
    // The collected segments (in number order) without duplicates, in the order the file takes
    // them: by their places when every one has a place, else by number. A dropped segment's
    // job gets kResultDuplicate.
    std::vector<CMultiPartItem*> DropDuplicates(CMultiBlock& block, std::vector<CMultiPartItem*> collected);
    void NoteWriteFailure(int error, const std::string& folder, bool unsafeFolder = false);  // under m_lock
    // Creates the block's spill file; false (with the failure noted) when it cannot be had.
    bool OpenSpillFile(CMultiBlock& block);  // under m_lock
    void ReleaseBlockData(CMultiBlock& block);
    // Records where each collected segment lies in the written file and its CRC-32 (or forgets
    // the file when it was not completed).
    void RecordSegments(CMultiBlock& block, const std::string& path,
                        const std::vector<CMultiPartItem*>& collected, bool complete);

    CCriticalSection m_lock;
    std::uint64_t m_nextBlockId = 0;
    std::vector<RcPtr<CMultiBlock>> m_blocks;
    std::unordered_map<std::uint64_t, CMultiBlock*> m_blockById;
    std::unordered_map<const CNzbArticle*, CMultiPartItem*> m_itemByArticle;
    std::unordered_map<std::uint64_t, CMultiPartItem*> m_itemByJob;
    const std::string m_savePath;
    const bool m_subfolderPerNzb;
    const std::string m_tempPath;
    const std::uint64_t m_memoryBudget;
    const bool m_keepCutOff;
    std::uint64_t m_memoryInUse = 0;
    CThread m_writerThread;
    std::deque<RcPtr<CMultiBlock>> m_writeQueue;
    bool m_writing = false;
    const CMultiBlock* m_writingBlock = nullptr;  // under m_lock
    CEvent m_stopEvent{false, false};
    CEvent m_workEvent{false, false};
    CEvent m_idleEvent{true, true};
    std::vector<std::string> m_cleanedFolders;  // under m_lock: folders already swept for stale files
    bool m_spillFolderSwept = false;            // under m_lock
    RcPtr<CNzbMedia> m_par2Media;               // under m_lock: whether this document has a PAR2 set
    bool m_par2Result = false;
    WriteFailure m_writeFailure;                          // under m_lock
    std::mutex m_resumeLock;                              // before m_lock when both are held
    std::map<std::string, TFolderLeftovers> m_leftovers;  // under m_resumeLock, by folder
    std::vector<std::string> m_scannedFolders;            // under m_resumeLock
};

// The process-wide store, created on first use with the current engine settings; the caller
// gets a reference of its own.
bool GetDataSwap(RcPtr<CDataSwap>& out);
// Where the files of the NZB file at `nzbPath` were (or will be) written: the live store's folder,
// or without a store the folder a store made from the current engine settings would use. File
// actions and post-processing look there, whatever the settings say since.
std::string StoreDownloadFolder(const std::string& nzbPath);
// Waits until the live store (if there is one) has written every file it holds; false when
// `timeoutMs` passed first. Never creates a store.
bool WaitForStoredFiles(std::uint32_t timeoutMs);
// Drops the process's reference (end of the process, or a test that wants a fresh store).
void ReleaseDataSwap();

}  // namespace quivern
