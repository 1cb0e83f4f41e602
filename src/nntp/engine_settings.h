#pragma once
// The settings the engine and the segment store copy when they start. The front end (window
// program or quivern-get) sets them from the settings store before the first download; the
// engine and the store read them once, when they are created, and keep their copies.

#include <cstdint>

#include "assembly/store_settings.h"

namespace quivern {

// The most channel threads the engine starts, whatever maxChannels asks for.
inline constexpr std::int32_t kMaxChannelThreads = 200;

// The store's settings (folders, memory budget, cut-off files) and the engine's own.
struct TEngineSettings : TStoreSettings {
    std::int32_t maxChannels = 8;
    bool useChannelLoop = true;
};

// Sets the engine's settings and the store's part of them.
void SetEngineSettings(const TEngineSettings& settings);
TEngineSettings GetEngineSettings();

}  // namespace quivern
