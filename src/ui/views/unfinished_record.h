#pragma once
// The record of a page's downloads that have not run to their end, kept in Config.ini as the
// unfinished jobs while they run: a multipart is recorded when its articles are queued for
// download and dropped when the last of them has ended, unless the close procedure cut it off.
// A process that is killed or crashes thus leaves its downloads offered at the next start, where
// the segments they staged are taken over.

#include <set>
#include <string>

namespace quivern {
class CSavedOptions;
class CNzbPart;
}  // namespace quivern

namespace quivern::ui {

class CUnfinishedRecord final {
public:
    CUnfinishedRecord(CSavedOptions& options, std::string nzbPath);
    // Writes what is still to be written.
    ~CUnfinishedRecord();
    CUnfinishedRecord(const CUnfinishedRecord&) = delete;
    CUnfinishedRecord& operator=(const CUnfinishedRecord&) = delete;

    // Articles of the multipart were queued for download.
    void Queued(const CNzbPart* part);
    // Whether the multipart's download is recorded as running.
    bool Running(const CNzbPart* part) const { return m_running.count(part) != 0; }
    // The multipart's last article ended (not cut off by closing): it leaves the record.
    void Ended(const CNzbPart* part);
    // The close procedure cut the multipart's download off, or it was paused: it stays on record.
    void CutOff(const CNzbPart* part);
    // The user gave up the multipart's paused download: it leaves the record.
    void Drop(const CNzbPart* part);
    // The record was changed elsewhere (a job taken to be resumed).
    void Changed() { m_changed = true; }
    // Writes the record into Config.ini when it changed since the last time. The page calls it
    // after each run of queueing and each refresh, so a batch of many small files ends in few
    // writes.
    void SaveIfChanged();

private:
    CSavedOptions& m_options;
    const std::string m_nzbPath;
    std::set<const CNzbPart*> m_running;
    bool m_changed = false;
};

}  // namespace quivern::ui
