#pragma once
// Before a download: what earlier downloads of the same multiparts left on disk (files written
// complete, and the segments staged by a download that was stopped, closed or ended by a crash)
// is taken over by the segment store, so that only the missing articles are fetched.

#include <map>
#include <vector>

#include "assembly/data_swap.h"

namespace quivern::ui {

// The store's ResumeFromDisk for each multipart, with a busy pointer: the staged segments are
// read back and checked, which takes a moment per file under way (a second or so per GB).
std::map<const CNzbPart*, CDataSwap::TResumeOutcome> TakeOverFromDisk(CNzbMedia* media,
                                                                      const std::vector<CNzbPart*>& parts);

}  // namespace quivern::ui
