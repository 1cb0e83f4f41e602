#pragma once
// What a list page holds back when it downloads every row with automatic unpacking on, as
// quivern-get does (held_volumes.h): the PAR2 recovery volumes, and the files whose names tell
// nothing until their first articles have told what they are. The first articles are fetched as
// files of their own (a document of their own, whose jobs the page never sees); the main window
// then has the data files and each set's index fetched whole, and after a verification that lacked
// blocks only the volumes that cover them.
//
// Everything runs on the interface thread but ArticleQueued (under the engine's queue lock).

#include <QObject>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nntp/job.h"
#include "nntp/manager.h"
#include "postproc/held_volumes.h"

class QTimer;

namespace quivern::ui {

class CMessageBridge;
class CNzbListModel;

class CHeldDownloads final : public QObject, public INNTPManagerCB {
    Q_OBJECT

public:
    explicit CHeldDownloads(QObject* parent = nullptr);
    ~CHeldDownloads() override;

    // A new run over every row: what was held before is forgotten, and the volumes and (when
    // `unknownToo`) the files without a telling name are taken out of `parts`. The index files
    // of the held volumes' sets move to the front of `parts`: they are fetched first.
    void HoldBack(std::vector<CNzbPart*>& parts, bool unknownToo);
    void Clear();
    bool Empty() const { return m_held.empty() && m_unknown.empty() && m_probed.empty() && !Probing(); }
    std::size_t HeldVolumes() const { return m_held.size(); }
    const std::vector<THeldVolume>& Volumes() const { return m_held; }
    // The index files HoldBack put first.
    const std::vector<CNzbPart*>& Indexes() const { return m_indexes; }

    // Files without a telling name wait for their first articles.
    bool ProbesDue() const { return !m_unknown.empty() && !Probing(); }
    bool Probing() const { return m_probes != nullptr; }
    // Fetches the first article of each such file into `folder` (the folder of `media`'s files);
    // probesEnded follows once they have ended and are on disk. False when the engine took none.
    bool StartProbes(CNzbMedia* media, const std::string& folder);
    // After probesEnded: the files to fetch whole now (data files, the index of each set); the
    // other PAR2 files wait for HoldProbedVolumes.
    std::vector<CNzbPart*> SortProbes();
    // The files without a telling name, no longer held (their first articles could not be fetched).
    std::vector<CNzbPart*> TakeUnknown();
    // Once the whole files are in: the PAR2 files left join the held volumes, their blocks
    // estimated from their sizes (`decodedPerEncoded` as the stored rows show it).
    void HoldProbedVolumes(double decodedPerEncoded);
    // The held volumes a job's outcome asks for (ChooseHeldVolumes); they are no longer held.
    TVolumeFetch Choose(bool jobOk, const std::vector<TSetNeed>& sets);

    void ArticleQueued(void* listItem, CNzbArticle* article) override;

signals:
    void probesEnded();

private:
    void HandleEvent(const TJobEvent& event);
    void FinishProbes();

    std::vector<THeldVolume> m_held;
    std::vector<CNzbPart*> m_indexes;
    std::vector<CNzbPart*> m_unknown;                    // waiting for their first articles
    std::vector<std::pair<Par2Id, CNzbPart*>> m_probed;  // PAR2 files told apart, not yet estimated
    std::string m_folder;
    CNzbMedia* m_probes = nullptr;                    // holds a reference while probing
    std::map<const CNzbPart*, CNzbPart*> m_original;  // first-article copy -> file
    std::map<CNzbPart*, std::string> m_names;         // file -> name of its first article
    std::unique_ptr<CMessageBridge> m_bridge;
    QTimer* m_writerPoll = nullptr;
    int m_queued = 0;  // under the engine's queue lock while queueing, then on this thread
    int m_ended = 0;
};

// Decoded bytes per encoded byte over the stored rows of a page (0 without any).
double DecodedPerEncoded(const CNzbListModel& model);

}  // namespace quivern::ui
