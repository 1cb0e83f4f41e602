#pragma once
// Whether a list page's download can still be made whole (repair_outlook.h), judged on the
// interface thread from what the page's jobs reported (CPageProgress::TChanges): the articles
// that ended and the files written. A download of every row with its recovery volumes held back
// fetches each set's index file first; the outlook loads once those index files are written.
// What ended before that is kept and judged after the load, for the outlook overlooks what it is
// told while it has no set.

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nntp/job_progress.h"
#include "postproc/held_volumes.h"
#include "postproc/repair_outlook.h"

namespace quivern::ui {

class CPageOutlook {
public:
    // A download of every row begins with `indexes` queued first, `held` held back, the files
    // written into `folder`. Without an index or a held volume there is nothing to judge.
    void Begin(const std::vector<CNzbPart*>& indexes, const std::vector<THeldVolume>& held,
               std::string folder);
    // Nothing is judged any more (the download was stopped, or ran without holding volumes).
    void Clear();

    // What the page's jobs reported since the last time; true when it made the download
    // hopeless (once per download).
    bool Take(const CPageProgress::TChanges& changes);
    // The first set that can no longer be repaired; nullptr while every one can.
    const CRepairOutlook* Hopeless() const { return m_outlook.Hopeless(); }
    // Whether the index files are awaited or the sets are judged.
    bool Watching() const { return m_waiting || m_outlook.Active(); }

private:
    struct TIndex {
        CNzbPart* part = nullptr;
        std::string path;         // where its file was written
        std::size_t ended = 0;    // articles ended
        bool incomplete = false;  // an article of it did not arrive intact
    };
    struct TEnd {
        CNzbPart* part = nullptr;
        const CNzbArticle* article = nullptr;
        std::optional<CDownloadOutlook::Ending> ending;  // none: the file was written at `path`
        std::string path;
    };
    void Note(const TEnd& end);
    // Loads the sets once every index file is written, or cannot be.
    void LoadWhenIndexesSettled();

    CDownloadOutlook m_outlook;
    std::vector<TIndex> m_indexes;
    std::vector<TRecoveryVolumeName> m_volumes;
    std::string m_folder;
    bool m_waiting = false;     // for the index files
    bool m_told = false;        // hopeless, and said so
    std::vector<TEnd> m_early;  // what ended while the index files were awaited
};

// What the page (in full) and its tab (in short) say of a set no repair can make whole.
QString HopelessNotice(const CRepairOutlook& set);
QString HopelessTabLine(const CRepairOutlook& set);

}  // namespace quivern::ui
