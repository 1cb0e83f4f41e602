#pragma once
// Before a download: what earlier downloads of the same multiparts left on disk (files written
// complete, and the segments staged by a download that was stopped, closed or ended by a crash)
// is taken over by the segment store, so that only the missing articles are fetched.

#include <map>
#include <vector>

#include "assembly/data_swap.h"

namespace quivern::ui {

// The store's ResumeFromDisk for each multipart, run on a thread of its own because the staged
// bytes are read back and checked. When that takes longer than a moment, the window goes on
// painting with a busy pointer meanwhile but takes no input until it is done.
std::map<const CNzbPart*, CDataSwap::TResumeOutcome> TakeOverFromDisk(CNzbMedia* media,
                                                                      const std::vector<CNzbPart*>& parts);

}  // namespace quivern::ui
