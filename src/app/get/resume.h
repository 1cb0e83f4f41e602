#pragma once
// What a download of an NZB file takes on: the multiparts that an interrupted run recorded as
// cut off (or all of them), less what earlier runs left complete on disk, with the segments an
// interrupted run left in staging files taken over.

#include <cstddef>
#include <vector>

#include "assembly/data_swap.h"
#include "config/saved_options.h"
#include "nzb/nzb_media.h"

namespace quivern::get {

struct TDownloadPlan {
    std::vector<CNzbPart*> parts;     // to queue, in document order
    bool fromUnfinished = false;      // the parts are those recorded as cut off
    std::size_t completeFiles = 0;    // complete on disk (checked): not fetched again
    std::size_t resumedArticles = 0;  // taken from staging files: not fetched again
    std::size_t filesFromDisk = 0;    // made from staging files alone
    // Of `parts`, those whose staging file was taken over: its room on disk is held already.
    std::vector<CNzbPart*> staged;
};

// Takes the unfinished job of the NZB file out of `options` (so it is cleared when the options
// are saved) and asks the store what is on disk for each multipart. Call before queueing.
TDownloadPlan PlanDownload(CSavedOptions& options, CNzbMedia& media, CDataSwap& store);

}  // namespace quivern::get
