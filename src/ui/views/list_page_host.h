#pragma once
// What a list page needs from the window that holds it: the overall progress, the settings and
// the desktop. The main window implements it; tests give a page a host of their own.

#include <cstdint>
#include <string>

namespace quivern {
class CSavedOptions;
class CSharedBatchProgress;
}  // namespace quivern

namespace quivern::ui {

class CNzbListDlg;
class IDesktopServices;

class IListPageHost {
public:
    // The sum of every page's jobs: each page adds its jobs and their events to it, on the
    // threads that post them; it outlives the pages.
    virtual CSharedBatchProgress& OverallProgress() = 0;
    // A page took its jobs' progress: the overall display may follow.
    virtual void ProgressChanged() = 0;
    // The page's last job ended and its automatic unpacking is on.
    virtual void AutoPostprocess(CNzbListDlg* page) = 0;
    // The page's downloads ran to their end and no automatic post-processing follows: the
    // desktop may be told (`failed`: a download failed).
    virtual void DownloadsEnded(CNzbListDlg* page, bool failed) = 0;
    // The page's download was stopped because no repair can make it whole: the tab is marked
    // (CNzbListDlg::HopelessTabText) and the desktop told of the failure.
    virtual void DownloadsHopeless(CNzbListDlg* page) = 0;
    // The page's automatic unpacking was switched: the tab shows it.
    virtual void SetTabUnpackIcon(CNzbListDlg* page, bool on) = 0;
    // Checks the files listed in an SFV file in a result window of its own.
    virtual void StartSfvJob(const std::string& sfvPath, const std::string& folder) = 0;
    // Verifies and repairs with the PAR file `parPath`, or unpacks the archive of `rarPath`, in the
    // post-processing window, as a job named after `jobPath`. False when it was not queued.
    virtual bool PostprocessFiles(const std::string& jobPath, const std::string& parPath,
                                  const std::string& rarPath) = 0;
    // No server is set up: the settings open on the servers page. True when one is set up once
    // they are closed.
    virtual bool OfferServerSettings() = 0;
    // All downloads are paused: a page queues no download, it keeps the rows on record instead.
    virtual bool DownloadsPaused() const = 0;
    virtual CSavedOptions& Options() = 0;
    virtual IDesktopServices& Desktop() = 0;

protected:
    ~IListPageHost() = default;
};

}  // namespace quivern::ui
