// The speed and time left the windows and quivern-get show: the bytes of the last few seconds,
// not of the whole download, and no figure where there is none to give.

#include "nntp/transfer_rate.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace quivern {
namespace {

using namespace std::chrono_literals;

struct RateCase {
    const char* name;
    // Sampled every `step` from 0 to `until`; the running byte count at each time (ms).
    std::chrono::milliseconds step;
    std::chrono::milliseconds until;
    std::function<std::uint64_t(std::int64_t ms)> received;
    std::optional<double> speed;  // bytes per second, within 1 %
    std::uint64_t bytesLeft;
    std::optional<std::uint64_t> secondsLeft;
};

TEST(TransferRate, SpeedOfTheLastSecondsAndTimeLeft) {
    const RateCase cases[] = {
        {"no data yet", 100ms, 0ms, [](std::int64_t) { return 0; }, std::nullopt, 5'000'000, std::nullopt},
        {"less than a second measured", 100ms, 900ms, [](std::int64_t ms) { return ms * 1000; }, std::nullopt,
         5'000'000, std::nullopt},
        {"steady 1 MB/s", 250ms, 8000ms, [](std::int64_t ms) { return ms * 1000; }, 1e6, 10'000'000, 10},
        // The channels' progress comes every few milliseconds; merging the samples must not
        // change the figure.
        {"steady, sampled very often", 7ms, 8000ms, [](std::int64_t ms) { return ms * 1000; }, 1e6, 2'500'000,
         3},
        // 2 MB/s for 10 s, then 1 MB/s: only the recent speed counts, not the average since the start.
        {"slower after a while", 100ms, 16000ms,
         [](std::int64_t ms) { return ms <= 10000 ? ms * 2000 : 20'000'000 + (ms - 10000) * 1000; }, 1e6,
         60'000'000, 60},
        // Half the window without data: half the speed, and a time left that grows.
        {"stalling", 100ms, 7500ms, [](std::int64_t ms) { return std::min<std::int64_t>(ms, 5000) * 1000; },
         0.5e6, 1'000'000, 2},
        {"stalled", 100ms, 11000ms, [](std::int64_t ms) { return std::min<std::int64_t>(ms, 5000) * 1000; },
         0.0, 1'000'000, std::nullopt},
        {"finished", 100ms, 3000ms, [](std::int64_t ms) { return ms * 1000; }, 1e6, 0, 0},
        {"rounded up", 100ms, 3000ms, [](std::int64_t ms) { return ms * 1000; }, 1e6, 1'000'001, 2},
    };
    const auto start = CTransferRate::Clock::now();
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTransferRate rate;
        for (auto t = 0ms; t <= c.until; t += c.step)
            rate.Sample(start + t, c.received(t.count()));
        const std::optional<double> speed = rate.BytesPerSecond();
        ASSERT_EQ(speed.has_value(), c.speed.has_value());
        if (speed) {
            EXPECT_NEAR(*speed, *c.speed, *c.speed * 0.01 + 1);
        }
        EXPECT_EQ(SecondsLeft(c.bytesLeft, speed), c.secondsLeft);
    }
}

// A count that starts again (a new batch counted from 0) gives no speed until it has run a
// while, rather than a huge or negative one; so does a reset.
TEST(TransferRate, ANewCountStartsTheMeasurementOver) {
    const auto start = CTransferRate::Clock::now();
    CTransferRate rate;
    for (auto t = 0ms; t <= 3000ms; t += 100ms)
        rate.Sample(start + t, 50'000'000 + static_cast<std::uint64_t>(t.count()) * 1000);
    ASSERT_TRUE(rate.BytesPerSecond());
    rate.Sample(start + 3100ms, 1000);
    EXPECT_FALSE(rate.BytesPerSecond());
    for (auto t = 3200ms; t <= 4200ms; t += 100ms)
        rate.Sample(start + t, static_cast<std::uint64_t>(t.count() - 3100) * 2000);
    ASSERT_TRUE(rate.BytesPerSecond());
    EXPECT_NEAR(*rate.BytesPerSecond(), 2e6, 2e4);
    rate.Reset();
    rate.Sample(start + 4300ms, 3'000'000);
    EXPECT_FALSE(rate.BytesPerSecond());
}

TEST(TransferRate, DurationText) {
    const struct {
        std::optional<std::uint64_t> seconds;
        const char* text;
    } cases[] = {
        {std::nullopt, "\u2013"}, {0, "0:00:00"},    {59, "0:00:59"},
        {3599, "0:59:59"},        {3661, "1:01:01"}, {360000, "100:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DurationText(c.seconds), c.text);
    // Years at a crawl are no figure worth showing.
    EXPECT_EQ(SecondsLeft(1'000'000'000'000, 1.0), std::nullopt);
    EXPECT_EQ(SecondsLeft(100, 0.0), std::nullopt);
}

}  // namespace
}  // namespace quivern
