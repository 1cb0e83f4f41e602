#pragma once
// The download speed limit: one budget shared by every channel. Each receive is charged to it
// after it arrived; a channel whose bytes run ahead of the limit sleeps until the budget caught
// up. Charges are served in the order they come, so connections share the limit evenly, and
// idle time is not saved up: after a pause no more than a short allowance passes at once.
// The limit may change at any time; the next charge uses the new one.
//
// Threads: any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace quivern {

class CRateLimiter {
public:
    // The engine's limiter.
    static CRateLimiter& Global();

    // Bytes per second; 0 removes the limit.
    void SetRate(std::uint64_t bytesPerSecond);
    std::uint64_t Rate() const;
    // The most bytes a channel should read at once under the current limit (so that the
    // channels take turns in small steps); SIZE_MAX without a limit.
    std::size_t ReadSize() const;
    // Charges `bytes` just received and sleeps as long as they ran ahead (a change of the limit
    // ends the sleep). Returns the time slept.
    std::chrono::milliseconds Charge(std::size_t bytes);

private:
    std::atomic<std::uint64_t> m_rate{0};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::uint64_t m_generation = 0;  // counts the changes of the limit
    // The time at which everything charged so far has been paid for at the limit.
    std::chrono::steady_clock::time_point m_paidUntil{};
};

// The limit in MB/s (10^6 bytes) as the settings hold it; 0 or less is no limit.
void SetDownloadLimitMBps(double megabytesPerSecond);
double DownloadLimitMBps();
// "2.5", "2,5" or "0": a limit in MB/s as typed or stored; false for anything else (negative,
// not a number, or beyond any line's speed).
bool ParseDownloadLimit(std::string_view text, double& megabytesPerSecond);
// The stored form: "0", "2.5" (a "." whatever the locale).
std::string FormatDownloadLimit(double megabytesPerSecond);

}  // namespace quivern
