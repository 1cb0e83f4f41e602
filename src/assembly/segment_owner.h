#pragma once
// What the segment store needs of the one who fetched a segment: the article it is for, and where
// to report what became of it. The engine's article jobs are the owners; the store keeps a
// reference to each until the segment's block is written or dropped, and reports through these
// calls only, so it knows nothing of the engine.

#include <cstdint>
#include <string>

namespace quivern {

class CNzbArticle;
class CNzbMedia;
class CNzbPart;

// Result code of the articles of a file whose data could not be written (a full disk, for one):
// the file gets no final name, and CDataSwap::LastWriteFailure tells why and where.
inline constexpr std::int32_t kResultWriteFailed = -5;
// Result code of an article whose data was written although it did not match the size or CRC
// its yEnc trailer gives: no server had an intact copy (a damaged block costs a repair no more
// than a missing one).
inline constexpr std::int32_t kResultDamaged = 2;
// Result code of an article whose data duplicated another's (the same place in the file, or the
// same segment number when the data has no place): it was left out of the file.
inline constexpr std::int32_t kResultDuplicate = 3;

class ISegmentOwner {
public:
    virtual std::int32_t AddRef() = 0;
    virtual std::int32_t Release() = 0;

    // Unique for the process's life; the store finds an owner's segment by it.
    virtual std::uint64_t OwnerId() const = 0;
    virtual CNzbMedia* OwnerMedia() const = 0;
    virtual CNzbPart* OwnerPart() const = 0;
    virtual CNzbArticle* OwnerArticle() const = 0;
    // Only asks whether the article is there: its data is never written.
    virtual bool IsAvailabilityCheck() const = 0;
    // The data arrived damaged on every attempt and was stored as it was.
    virtual bool ArrivedDamaged() const = 0;
    virtual bool WasCancelled() const = 0;
    // Where the owner stands (its own numbering; the store only passes it on).
    virtual std::int32_t Phase() const = 0;

    // The segment is in the store's hands (or ended without data).
    virtual void SegmentStored() = 0;
    // What became of the segment when its file was written: 0 in the file, 1 left out of a file
    // that could not be made whole, or one of the kResult codes above.
    virtual void SetSegmentResult(std::int32_t code) = 0;
    // Told to the owner of a file's first segment: the file's path and size on disk.
    virtual void FileWritten(std::string path, std::uint64_t size) = 0;

protected:
    ~ISegmentOwner() = default;
};

}  // namespace quivern
