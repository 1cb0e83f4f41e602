#include "app/get/resume.h"

#include <algorithm>
#include <string>

namespace quivern::get {

TDownloadPlan PlanDownload(CSavedOptions& options, CNzbMedia& media, CDataSwap& store) {
    TDownloadPlan plan;
    // A run that was cut off recorded the multiparts it had not finished; the others were
    // written then. Subjects that no longer match a multipart (the NZB file changed) are dropped.
    const auto unfinished = options.TakeUnfinishedJob(media.m_filePath);
    plan.fromUnfinished = unfinished.has_value();
    for (CNzbPart* part : media.m_parts) {
        if (unfinished &&
            std::find(unfinished->begin(), unfinished->end(), part->m_subject) == unfinished->end())
            continue;
        const CDataSwap::TResumeOutcome found = store.ResumeFromDisk(&media, part);
        if (found.completeOnDisk) {
            ++plan.completeFiles;
            continue;
        }
        plan.resumedArticles += found.resumedSegments;
        if (found.allResumed) {
            ++plan.filesFromDisk;
            continue;
        }
        plan.parts.push_back(part);
        if (found.resumedSegments != 0) plan.staged.push_back(part);
    }
    return plan;
}

}  // namespace quivern::get
