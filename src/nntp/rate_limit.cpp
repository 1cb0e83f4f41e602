#include "nntp/rate_limit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace quivern {
namespace {

using Clock = std::chrono::steady_clock;

// What passes at once after the channels were idle: a few milliseconds' worth at the limit, so
// that no second after a pause holds noticeably more than the limit.
constexpr double kAllowanceSeconds = 0.02;
// One read of a channel under a limit: about 5 ms at the limit, within these bounds.
constexpr std::size_t kMinReadSize = 2048;
constexpr std::size_t kMaxReadSize = 65536;
// 10 GB/s: beyond that a limit is a typing error.
constexpr double kMaxMBps = 10000.0;

}  // namespace

CRateLimiter& CRateLimiter::Global() {
    static CRateLimiter limiter;
    return limiter;
}

void CRateLimiter::SetRate(std::uint64_t bytesPerSecond) {
    {
        std::lock_guard g(m_lock);
        if (m_rate.load() == bytesPerSecond) return;
        m_rate.store(bytesPerSecond);
        // What was charged at the old limit is settled: the new one starts from now.
        m_paidUntil = Clock::now();
        ++m_generation;
    }
    m_changed.notify_all();
}

std::uint64_t CRateLimiter::Rate() const {
    return m_rate.load(std::memory_order_relaxed);
}

std::size_t CRateLimiter::ReadSize() const {
    const std::uint64_t rate = Rate();
    if (rate == 0) return std::numeric_limits<std::size_t>::max();
    return std::clamp<std::size_t>(static_cast<std::size_t>(rate / 200), kMinReadSize, kMaxReadSize);
}

std::chrono::milliseconds CRateLimiter::Charge(std::size_t bytes) {
    const std::uint64_t rate = Rate();
    if (rate == 0 || bytes == 0) return std::chrono::milliseconds(0);
    const auto cost = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
    const auto allowance =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kAllowanceSeconds));
    std::unique_lock g(m_lock);
    const auto now = Clock::now();
    // Idle time is not saved up: after a pause the budget starts from now.
    m_paidUntil = std::max(m_paidUntil, now) + cost;
    const auto wake = m_paidUntil - allowance;
    if (wake <= now) return std::chrono::milliseconds(0);
    const std::uint64_t generation = m_generation;
    m_changed.wait_until(g, wake, [&] { return m_generation != generation; });
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - now);
}

void SetDownloadLimitMBps(double megabytesPerSecond) {
    const double bytes = megabytesPerSecond > 0 ? std::min(megabytesPerSecond, kMaxMBps) * 1e6 : 0.0;
    CRateLimiter::Global().SetRate(static_cast<std::uint64_t>(std::llround(bytes)));
}

double DownloadLimitMBps() {
    return static_cast<double>(CRateLimiter::Global().Rate()) / 1e6;
}

bool ParseDownloadLimit(std::string_view text, double& megabytesPerSecond) {
    std::string number(text);
    std::replace(number.begin(), number.end(), ',', '.');
    double value = 0;
    const char* end = number.data() + number.size();
    const auto [at, ec] = std::from_chars(number.data(), end, value, std::chars_format::fixed);
    if (number.empty() || ec != std::errc() || at != end || !(value >= 0) || value > kMaxMBps) return false;
    megabytesPerSecond = value;
    return true;
}

std::string FormatDownloadLimit(double megabytesPerSecond) {
    char buf[64];
    const auto [at, ec] =
        std::to_chars(buf, buf + sizeof buf, megabytesPerSecond, std::chars_format::general);
    return ec == std::errc() ? std::string(buf, at) : std::string("0");
}

}  // namespace quivern
