// The speed limit shared by the channels: held over time, shared evenly by readers that receive
// at the same time, no burst after a pause, a change applies to readers already waiting.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "nntp/rate_limit.h"

namespace quivern {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// `readers` threads receive as fast as the limiter lets them, each in steps of the limiter's
// read size, for `span`; the bytes each one got.
std::vector<std::uint64_t> Receive(CRateLimiter& limiter, int readers, Clock::duration span) {
    std::vector<std::uint64_t> got(static_cast<std::size_t>(readers), 0);
    std::vector<std::thread> threads;
    const auto end = Clock::now() + span;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, i] {
            while (Clock::now() < end) {
                const std::size_t step = limiter.ReadSize();
                got[static_cast<std::size_t>(i)] += step;
                limiter.Charge(step);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    return got;
}

TEST(RateLimitTest, HoldsTheLimitAndSharesItEvenly) {
    CRateLimiter limiter;
    limiter.SetRate(4'000'000);
    const auto start = Clock::now();
    const auto got = Receive(limiter, 4, 1500ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::uint64_t total = 0;
    for (auto g : got)
        total += g;
    const double rate = static_cast<double>(total) / seconds;
    EXPECT_LT(rate, 4'000'000 * 1.1);
    EXPECT_GT(rate, 4'000'000 * 0.9);
    for (auto g : got)
        EXPECT_NEAR(static_cast<double>(g), static_cast<double>(total) / 4, total * 0.1) << "uneven share";
}

TEST(RateLimitTest, APauseIsNotSavedUpForABurst) {
    CRateLimiter limiter;
    limiter.SetRate(2'000'000);
    Receive(limiter, 2, 200ms);
    std::this_thread::sleep_for(500ms);  // idle: nothing received
    const auto got = Receive(limiter, 2, 250ms);
    // A quarter second's worth at most, plus the small allowance: not the half second idled.
    EXPECT_LT(static_cast<double>(got[0] + got[1]), 2'000'000 * 0.25 * 1.3);
}

TEST(RateLimitTest, AChangeReachesReadersAlreadyWaitingAndZeroLifts) {
    CRateLimiter limiter;
    limiter.SetRate(2'000);  // a reader waits about a second for one step
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        limiter.Charge(limiter.ReadSize());
        limiter.Charge(limiter.ReadSize());
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    const auto changed = Clock::now();
    limiter.SetRate(0);
    reader.join();
    EXPECT_TRUE(returned);
    EXPECT_LT(Clock::now() - changed, 500ms);
    EXPECT_EQ(limiter.ReadSize(), SIZE_MAX);
}

TEST(RateLimitTest, ParsesLimitsAsTypedAndStored) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    } cases[] = {{"0", true, 0},    {"2.5", true, 2.5}, {"2,5", true, 2.5}, {"0.25", true, 0.25},
                 {"12", true, 12},  {"-1", false, 0},   {"", false, 0},     {"fast", false, 0},
                 {"1e3", false, 0}, {"2.5x", false, 0}, {"nan", false, 0},  {"99999", false, 0}};
    for (const auto& c : cases) {
        double v = -7;
        EXPECT_EQ(ParseDownloadLimit(c.text, v), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(v, c.value) << c.text;
        // What is stored reads back as the same limit.
        EXPECT_TRUE(ParseDownloadLimit(FormatDownloadLimit(v), v) && v == c.value) << c.text;
    }
}

}  // namespace
}  // namespace quivern
