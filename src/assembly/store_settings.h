#pragma once
// The settings the segment store copies when it is created. The front end sets them (through the
// engine's settings, which include them) before the first download; a store reads them once and
// keeps its copy.

#include <cstdint>
#include <string>

namespace quivern {

struct TStoreSettings {
    std::string savePathRoot;  // empty: the user's documents folder
    std::string tempPathRoot;  // empty: the system's temporary folder
    bool createSubfolders = true;
    // Decoded segments kept in memory by the segment store, in all; beyond it, segments wait in
    // spill files in the temporary folder.
    std::uint64_t storeMemoryBudget = 512ull << 20;
    // A file that was cut off (cancelled, or the store ended first) keeps its staging file and
    // journal for a later download to go on from. Off, a stopped file gives its disk space back
    // at once; what a crash leaves is removed when the folder is next used.
    bool keepCutOffFiles = false;
};

void SetStoreSettings(const TStoreSettings& settings);
TStoreSettings GetStoreSettings();

}  // namespace quivern
