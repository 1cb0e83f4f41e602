/*
 * Keeps one process-wide copy of the store settings behind a mutex; setting replaces the whole
 * copy and getting returns a copy made under that lock.
 */
#include "assembly/store_settings.h"

#include <mutex>

namespace quivern {
namespace {

std::mutex& Lock() {
    static std::mutex m;
    return m;
}

TStoreSettings& Current() {
    static TStoreSettings s;
    return s;
}

}  // namespace

void SetStoreSettings(const TStoreSettings& settings) {
    std::lock_guard g(Lock());
    Current() = settings;
}

TStoreSettings GetStoreSettings() {
    std::lock_guard g(Lock());
    return Current();
}

}  // namespace quivern
