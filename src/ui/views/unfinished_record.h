#pragma once
// The record of a page's downloads that have not run to their end, kept in Config.ini as the
// unfinished jobs while they run: a multipart is recorded when its articles are queued for
// download and dropped when the last of them has ended, unless the close procedure cut it off.
// A process that is killed or crashes thus leaves its downloads offered at the next start, where
// the segments they staged are taken over.

#include <QObject>
#include <QTimer>
#include <set>
#include <string>

namespace quivern {
class CSavedOptions;
class CNzbPart;
}  // namespace quivern

namespace quivern::ui {

class CUnfinishedRecord final : public QObject {
public:
    CUnfinishedRecord(CSavedOptions& options, std::string nzbPath, QObject* parent);
    // Writes what is still to be written.
    ~CUnfinishedRecord() override;

    // Articles of the multipart were queued for download.
    void Queued(const CNzbPart* part);
    // Whether the multipart's download is recorded as running.
    bool Running(const CNzbPart* part) const { return m_running.count(part) != 0; }
    // The multipart's last article ended (not cut off by closing): it leaves the record.
    void Ended(const CNzbPart* part);
    // The record was changed elsewhere (a job taken to be resumed): written soon.
    void SaveSoon();

private:
    void Save();

    CSavedOptions& m_options;
    const std::string m_nzbPath;
    std::set<const CNzbPart*> m_running;
    // Writes are gathered: a batch of many small files ends in one write.
    QTimer m_saveTimer;
};

}  // namespace quivern::ui
