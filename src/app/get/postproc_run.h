#pragma once
// Post-processing of a download folder from a terminal, shared by `quivern-get postproc` and by
// `quivern-get download` after its downloads have ended.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quivern {
class CNzbMedia;
class CNzbPart;
class CSavedOptions;
}  // namespace quivern

namespace quivern::get {

struct TPostprocRequest {
    std::string folder;
    std::string nzbPath;             // names the job (and keys its archive password)
    const CNzbMedia* nzb = nullptr;  // when given, only the files its subjects name are considered
    std::optional<std::string> password;
    bool autoDelete = false;  // delete the downloads after a job that verified and unpacked
    bool folderOwned = true;  // the folder holds this download only (else `nzb` names its files)
};

// One PAR2 set of the folder and what became of it.
struct TSetOutcome {
    std::string indexPath;
    bool ok = false;
    std::uint32_t blocksNeeded = 0;
    std::vector<std::string> names;  // its files, as named now and as named before a rename
};

struct TPostprocOutcome {
    int exitCode = 1;  // kExitOk when every step succeeded
    bool interrupted = false;
    std::string parPath;  // the first set's PAR2 file (empty without one)
    std::vector<TSetOutcome> sets;
    std::vector<std::pair<std::string, std::string>> renamed;  // full paths, before and after
};

// Runs one job of the pipeline on the folder and prints its progress as lines. SIGINT, SIGTERM
// and SIGHUP while it runs cancel the running step (the par2 engine's process group is killed)
// and end the job as failed, with `interrupted` set.
TPostprocOutcome RunPostproc(const TPostprocRequest& request);

// A multipart of a download that did not arrive whole, with the name its file was written under
// (empty when nothing of it was written).
struct TIncompletePart {
    const CNzbPart* part = nullptr;
    std::string writtenName;
};

// True when post-processing succeeded with PAR2 sets and every incomplete multipart is a file of
// one of them (so its verification covered it), by the name it was written under.
bool RepairedToCompleteness(const TPostprocOutcome& outcome, const std::vector<TIncompletePart>& incomplete);

// Remembers a download whose post-processing was cut off as an unfinished job of `nzb`: the
// multipart of the job's recovery file (or else the first one), so that
// resuming the job fetches that one small file again and post-processes the folder once more.
void RecordInterruptedPostproc(CSavedOptions& options, const CNzbMedia& nzb, const std::string& folder,
                               const TPostprocOutcome& outcome);

}  // namespace quivern::get
