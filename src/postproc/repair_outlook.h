#pragma once
// Whether a PAR2 set can still make a download whole, judged while the download runs: the
// blocks of the set's files that the articles no server has took out, against the recovery
// blocks the posting holds for the set. Only what is proven counts as missing: a file's blocks
// are compared with the MD5s the set records once every article of the file has ended, and a file
// of which no article arrived misses all of its blocks. Once more blocks are missing than the
// posting can supply, the rest of the download and its recovery volumes are of no use.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nntp/job.h"
#include "postproc/par2_digests.h"
#include "postproc/par2_volumes.h"

namespace quivern {

class CRepairOutlook {
public:
    // Reads the set from its index file; the recovery blocks of the posting are those in the
    // index and those `volumes` name for this set (a volume of unknown set counts for it too).
    // False when the file holds no set with block checksums.
    bool Load(const std::string& indexPath, const std::vector<TRecoveryVolumeName>& volumes);

    // A file whose articles have all ended, some of them not there or damaged: `path` as it
    // was written (empty: nothing of it arrived). The file is known by the name its subject gives,
    // else by its first 16 KiB. False when it is no file of the set.
    bool FileEnded(const std::string& subject, const std::string& path);
    // Whether the subject names a file of the set.
    bool Names(const std::string& subject) const;

    std::uint64_t MissingBlocks() const;
    std::uint64_t AvailableBlocks() const { return m_available; }
    bool Hopeless() const { return MissingBlocks() > m_available; }
    const std::string& IndexPath() const { return m_indexPath; }

private:
    const TPar2FileEntry* Find(const std::string& subject, const std::string& path) const;
    // The blocks of `entry` that the file at `path` does not hold intact.
    std::uint64_t BadBlocks(const std::string& path, const TPar2FileEntry& entry) const;

    std::string m_indexPath;
    TPar2Set m_set;
    std::uint64_t m_available = 0;
    std::map<std::string, std::uint64_t> m_missing;  // by file name in the set
};

class CNzbArticle;
class CNzbPart;

// The outlooks of a download's sets, fed with what its jobs report: which articles of each file
// ended and how, and which files were written. Used by whoever runs the download's jobs (the
// terminal's download, a list page), on the thread that receives their messages.
class CDownloadOutlook {
public:
    // The sets of the index files at `indexPaths`, with the volumes the posting names.
    void Load(const std::vector<std::string>& indexPaths, const std::vector<TRecoveryVolumeName>& volumes);
    bool Active() const { return !m_sets.empty(); }

    // An article of `part` ended: intact, damaged (as every server had it), or absent from every
    // server; anything else (a connection that failed, a cancel) proves nothing about the file.
    // An article fetched again (after a pause) counts as it ended last.
    enum class Ending { Intact, Damaged, Absent, Unknown };
    // How the ended job of a download's article bears on it.
    static Ending EndingOf(const TJobProgress& p);
    void ArticleEnded(CNzbPart* part, const CNzbArticle* article, Ending ending);
    // The file of `part` was written at `path`.
    void FileWritten(CNzbPart* part, const std::string& path);

    // The first set that can no longer be repaired; nullptr while every one can.
    const CRepairOutlook* Hopeless() const;
    // Whether `part` is a file of `set`.
    static bool PartOf(const CRepairOutlook& set, const CNzbPart& part);

private:
    struct TPartEnds {
        std::map<const CNzbArticle*, Ending> ends;  // by article, the last
        std::array<std::size_t, 4> counts{};        // of the endings in `ends`, by Ending
        std::string path;  // where its file was written (the message may come before the last ending)
    };
    // Judges the file of `part` when every article of it has ended and all are accounted for.
    void Judge(CNzbPart* part);

    std::vector<CRepairOutlook> m_sets;
    std::map<CNzbPart*, TPartEnds> m_parts;
};

}  // namespace quivern
