#pragma once
// The recent speed of a download and the time it still needs, as the windows and quivern-get
// show them. The speed is the bytes received over the last few seconds (a sliding window of
// samples of a running byte count), so it follows a change of speed within seconds and falls to
// 0 when the data stops; the time left is what is still to fetch at that speed, unknown while
// there is no speed.
//
// Threads: none of its own; one owner samples and reads it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace quivern {

class CTransferRate {
public:
    using Clock = std::chrono::steady_clock;
    // How far back the speed looks.
    static constexpr std::chrono::milliseconds kWindow{5000};
    // The shortest stretch of time a speed is measured over.
    static constexpr std::chrono::milliseconds kMinSpan{1000};

    // Notes the count of every byte received so far at `now`. A count below the last one (a
    // new count began) starts the measurement over.
    void Sample(Clock::time_point now, std::uint64_t received);
    // Forgets every sample: no speed until new ones span kMinSpan.
    void Reset() { m_points.clear(); }
    // Bytes per second over the samples of the last kWindow; none until they span kMinSpan.
    std::optional<double> BytesPerSecond() const;
    // For a display of downloads that may be running: samples `received` while they run and
    // gives the speed; starts over when they do not run (and gives none), so that the next
    // downloads are measured on their own.
    std::optional<double> Follow(Clock::time_point now, std::uint64_t received, bool running);

private:
    struct TPoint {
        Clock::time_point at;
        std::uint64_t bytes;
    };
    std::deque<TPoint> m_points;  // oldest first; the first may lie just before the window
};

// Seconds until `bytesLeft` have arrived at `bytesPerSecond`, rounded up; 0 when nothing is
// left; none while the speed is unknown or 0.
std::optional<std::uint64_t> SecondsLeft(std::uint64_t bytesLeft, std::optional<double> bytesPerSecond);

// "h:mm:ss"; "–" when unknown.
std::string DurationText(std::optional<std::uint64_t> seconds);

}  // namespace quivern
