#pragma once
// Joining a file that was posted in numbered parts (name.001, name.002, ...), the first step of
// an automatic job. Runs on the pipeline's worker thread and reports only through `ctx`.

#include <cstdint>
#include <string>
#include <vector>

#include "postproc/progress.h"

namespace quivern {

class CSavedOptions;

// What a join did, so the pipeline can join again when repair later mends one of the parts.
struct TJoinResult {
    bool m_joined = false;             // this call wrote m_target
    std::string m_target;              // the whole file (empty when the folder holds no part set)
    std::vector<std::string> m_parts;  // the parts that went into m_target, in order
    // Parts of the set are missing (a number between the first and the last, the first ones, or
    // a part that cannot be read): nothing was joined and m_target is not this job's.
    bool m_missingParts = false;
};

// True when `path` names a part of `target` ("movie.mkv.002" of "movie.mkv").
bool IsPartOf(const std::string& path, const std::string& target);

// True when `joined.m_target` is a regular file exactly as long as its parts together. With the
// parts verified, this is the proof that the whole file made of them is complete.
bool JoinIsComplete(const TJoinResult& joined);

// The part number of a file name ("movie.avi.001" gives 1), or -1 when the name is not a part.
int SplitPartNumber(const std::string& name);

// Finds a part set in the download folder (see DownloadFolder with the options' subfolder rule,
// or the PAR file's folder) and joins it beside its parts when none is missing (else it says so
// and joins nothing). The join is written under a hidden
// name and renamed when complete, so a run that is killed never leaves a partial whole file. An
// existing whole file is kept (and taken as this job's join) when it holds exactly the parts,
// and joined again when it does not. When the whole file is a RAR archive, `rarPath` is set to it. Returns
// false only when the job was cancelled; every other outcome lets the job go on. `options` may be null (the
// PAR file's folder is used then).
bool JoinSplitFiles(const std::string& nzbPath, const std::string& parPath, std::string& rarPath,
                    CPostProcContext& ctx, const CSavedOptions* options, TJoinResult* result = nullptr);

// The same for the part set in `folder`.
bool JoinSplitFilesIn(const std::string& folder, std::string& rarPath, CPostProcContext& ctx,
                      TJoinResult* result = nullptr);

// Writes `joined.m_target` again from the parts now in its folder (after a repair restored or
// mended some of them), replacing the earlier result; joins a set that had missing parts when
// they are all there now. Same return rule as JoinSplitFiles.
bool RejoinSplitFiles(TJoinResult& joined, std::string& rarPath, CPostProcContext& ctx);

}  // namespace quivern
