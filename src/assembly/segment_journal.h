#pragma once
// What lets a download that was cut off (a crash, kill -9, Ctrl-C, power loss) go on where it
// stopped instead of starting over.
//
// Beside each staging file the segment store keeps a journal: a header naming the multipart (a
// digest of its message-ids and sizes) and the target file name, then one fixed-size record per
// segment whose bytes are in the staging file, with its place and CRC-32. A record is appended
// only after the segment's bytes were written into the staging file, so a process killed at any
// point never leaves a record for bytes it did not write. The journal is not synced: after a
// power loss the page cache is gone, and a record may then describe bytes that never reached the
// disk. That is why a journal is only ever a claim to check: the next download reads each
// recorded range back and keeps it only when its CRC-32 matches (a torn or damaged record ends
// the reading). Syncing every segment would cost the download far more than reading back the
// staged bytes costs the resume.
//
// A file the store wrote complete carries an extended attribute with the multipart's digest,
// its size and its CRC-32 (combined from the segments' CRC-32s), so a later download of the same
// NZB into the same folder can check the file instead of fetching it again.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quivern {

class CNzbPart;

// One segment of a file: where it lies, how long it is and the CRC-32 of its bytes.
struct TSegmentCrc {
    std::uint32_t index = 0;  // position of the article in its multipart's list
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t crc32 = 0;
};

// Names a multipart across processes: SHA-256 over its articles' message-ids and sizes.
using TPartKey = std::array<std::uint8_t, 32>;
TPartKey MultipartKey(const CNzbPart& part);

// The writing side of a journal. Not thread-safe: the store serialises the appends of a block.
class CSegmentJournal {
public:
    CSegmentJournal() = default;
    ~CSegmentJournal();
    CSegmentJournal(const CSegmentJournal&) = delete;
    CSegmentJournal& operator=(const CSegmentJournal&) = delete;

    // A new journal at `path` (never an existing file) with its header. False when it cannot
    // be made; a half-made one is removed.
    bool Create(const std::string& path, const TPartKey& key, std::string_view fileName);
    // Takes over the journal at `path` (already checked with ReadJournal) for appending; its
    // last `validBytes` are what ReadJournal accepted, anything after them is cut off.
    bool Continue(const std::string& path, std::uint64_t validBytes);
    // One record, in one write: a process killed around it leaves the record whole or absent.
    bool Append(const TSegmentCrc& segment);
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    std::size_t Records() const { return m_records; }
    // Closes the journal (once closed it is forgotten); with `remove` it is deleted as well.
    void Close(bool remove);

private:
    int m_fd = -1;
    std::string m_path;
    std::size_t m_records = 0;
};

struct TJournalContent {
    TPartKey key{};
    std::string fileName;
    std::vector<TSegmentCrc> segments;  // in the order written; not yet checked against the data
    std::uint64_t validBytes = 0;       // header and whole, intact records
};
// Reads a journal. Nothing when the header is missing or damaged; the records end at the first
// one that is cut short or does not match its own checksum.
std::optional<TJournalContent> ReadJournal(const std::string& path);

// The mark of a file written complete.
struct TCompleteMark {
    TPartKey key{};
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
};
bool SetCompleteMark(int fd, const TCompleteMark& mark);
std::optional<TCompleteMark> ReadCompleteMark(const std::string& path);
// Takes the mark off a file found damaged after all (its checksums matched bytes a recovery set
// refuses), so that the next download fetches it again.
void ClearCompleteMark(const std::string& path);
// Whether the file at `path` still is what its mark says: its size and CRC-32 (read in full).
bool FileMatchesMark(const std::string& path, const TCompleteMark& mark);

}  // namespace quivern
