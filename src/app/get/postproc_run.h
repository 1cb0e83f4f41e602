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
};

struct TPostprocOutcome {
    int exitCode = 1;  // kExitOk when every step succeeded
    bool interrupted = false;
    std::string parPath;  // the set the job verified (empty without one)
    std::string rarPath;
    std::vector<std::string> setFiles;  // the data files of the PAR2 set, as it names them
    std::uint32_t blocksNeeded = 0;     // recovery blocks a repair still lacks (0 unless it said so)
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

// True when post-processing succeeded with a PAR2 set and every incomplete multipart is a data
// file of that set (so the set's verification covered it) or one of its recovery files.
bool RepairedToCompleteness(const TPostprocOutcome& outcome, const std::vector<TIncompletePart>& incomplete);

// Remembers a download whose post-processing was cut off as an unfinished job of `nzb`: the
// multipart of the job's recovery file (or else its archive, or else the first one), so that
// resuming the job fetches that one small file again and post-processes the folder once more.
void RecordInterruptedPostproc(CSavedOptions& options, const CNzbMedia& nzb, const std::string& folder,
                               const TPostprocOutcome& outcome);

}  // namespace quivern::get
