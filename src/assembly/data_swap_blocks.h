#pragma once
// Inside the segment store: its blocks and items, and the names and marks of its files. Only
// the store's own sources include this.

#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assembly/data_swap.h"
#include "assembly/segment_journal.h"

namespace quivern {
namespace swap_detail {

inline constexpr const char* kSpillPrefix = "quivern-spill-";
inline constexpr const char* kStagingPrefix = ".quivern-part-";
inline constexpr const char* kJournalSuffix = ".journal";
// The extended attribute that marks a staging or spill file (or a journal) as made by the
// process whose id it holds. It is taken off before a staging file becomes the target.
inline constexpr const char* kOwnerMark = "user.quivern.staging";

inline void MarkAsOurs(int fd) {
    const std::string pid = std::to_string(::getpid());
    (void)::fsetxattr(fd, kOwnerMark, pid.data(), pid.size(), 0);
}
inline void Unmark(int fd) {
    (void)::fremovexattr(fd, kOwnerMark);
}
// Staging files are sparse until filled; an offset beyond this is not believed.
inline constexpr std::uint64_t kLayoutLimit = 1ull << 42;

}  // namespace swap_detail

class CDataSwap::CMultiPartItem final : public CEasyRCBase {
public:
    CMultiPartItem(CMultiBlock* block, CNzbArticle* article, std::uint32_t index)
        : m_block(block), m_article(article) {
        m_article->AddRef();
        m_crc.index = index;
    }
    ~CMultiPartItem() override { m_article->Release(); }

    CMultiBlock* const m_block;  // owner; no reference
    CNzbArticle* const m_article;
    std::uint64_t m_dataSize = 0;
    std::unique_ptr<std::uint8_t[]> m_data;  // in memory, or
    std::int64_t m_spillOffset = -1;         // at this offset of the block's spill file, or
    std::int64_t m_layoutOffset = -1;        // at this offset of the block's staging file
    std::int64_t m_fileOffset = -1;          // where its yEnc header places it in the file (-1: nowhere)
    // The segment's place, length and CRC-32 (valid once stored with data; the index always).
    TSegmentCrc m_crc;
    bool m_hasCrc = false;
    RcPtr<ISegmentOwner> m_job;  // absent for a segment taken over from an earlier download
    std::uint32_t m_state = ItemIdle;
};

class CDataSwap::CMultiBlock final : public CEasyRCBase {
public:
    CMultiBlock(std::uint64_t id, CNzbMedia* media, CNzbPart* part)
        : m_id(id), m_media(media), m_part(part) {}
    ~CMultiBlock() override { CloseFiles(); }
    // Closes the spill file and the staging file with its journal and removes them, unless the
    // staging file is to be kept for a later download to go on from.
    void CloseFiles() {
        if (m_spillFd >= 0) {
            ::close(m_spillFd);
            if (!m_spillPath.empty()) ::unlink(m_spillPath.c_str());  // none when it had no name
            m_spillFd = -1;
        }
        const bool keep = m_keepStaging && m_journaled > 0 && m_layoutFd >= 0 && m_journal.IsOpen();
        if (m_layoutFd >= 0) {
            ::close(m_layoutFd);
            if (!keep) ::unlink(m_layoutPath.c_str());
            m_layoutFd = -1;
        }
        m_journal.Close(!keep);
    }
    // The segments of the file as they are now (stored ones with data), in item order.
    std::vector<TSegmentCrc> SegmentCrcs() const {
        std::vector<TSegmentCrc> out;
        for (const auto& item : m_items) {
            if (item->m_hasCrc && item->m_state == ItemStored) out.push_back(item->m_crc);
        }
        return out;
    }

    const std::uint64_t m_id;
    RcPtr<CNzbMedia> m_media;
    RcPtr<CNzbPart> m_part;
    std::string m_fileName;  // confined; empty until a segment supplies a usable name
    std::vector<RcPtr<CMultiPartItem>> m_items;
    std::string m_spillPath;  // empty for a spill file without a name (O_TMPFILE)
    int m_spillFd = -1;
    std::uint64_t m_spillSize = 0;
    // The staging file: segments at their place in the file. m_layoutRanges (start → end) keeps
    // two segments from claiming the same bytes. Its journal records the segments written there.
    std::string m_layoutPath;
    int m_layoutFd = -1;
    bool m_layoutUnusable = false;
    std::map<std::uint64_t, std::uint64_t> m_layoutRanges;
    TPartKey m_key{};
    CSegmentJournal m_journal;    // appended under m_fileWriteLock
    std::size_t m_journaled = 0;  // segments the journal vouches for (taken over and appended)
    std::size_t m_resumed = 0;    // segments taken over from an earlier download
    // The file was not made (cancelled, or the store ended first): the staging file and its
    // journal stay for the next download of the multipart.
    bool m_keepStaging = false;
    // The sum of the NZB's segment sizes: encoded sizes, so more than the file can hold. A
    // place or file size a segment claims beyond it is not believed.
    std::uint64_t m_nzbBytes = 0;
    // Items stored or ended: the block is complete when all are.
    std::size_t m_finalItems = 0;
    // errno of a segment that could not be written (0: none): the file is not made.
    int m_writeError = 0;
    // Whether the written file's segment list (places and CRC-32s) is recorded for verification:
    // only for postings with a PAR2 set.
    bool m_segmentsWanted = false;
    // Writes to one file are serialised by the kernel anyway (the inode lock), and many channels
    // waiting there spin; waiting here sleeps instead.
    std::mutex m_fileWriteLock;
};

}  // namespace quivern
