#pragma once
// Before a download: what earlier downloads of the same multiparts left on disk (files written
// complete, and the segments staged by a download that was stopped, closed or ended by a crash)
// is taken over by the segment store, so that only the missing articles are fetched.

#include <map>
#include <vector>

#include "assembly/data_swap.h"

class QWidget;

namespace quivern::ui {

// The store's ResumeFromDisk for each multipart. The staged segments are read back and checked
// (a second or so per GB), so this runs on a thread of its own: the window stays painted, and
// after half a second a progress window over `parent` says what is going on (input waits until
// it is done, as during any question of the window).
std::map<const CNzbPart*, CDataSwap::TResumeOutcome> TakeOverFromDisk(CNzbMedia* media,
                                                                      const std::vector<CNzbPart*>& parts,
                                                                      QWidget* parent);

}  // namespace quivern::ui
