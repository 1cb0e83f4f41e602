#include "nntp/transfer_rate.h"

#include <cmath>
#include <cstdio>

namespace quivern {
namespace {

// Samples closer together than this are merged, which bounds the samples kept per window.
constexpr std::chrono::milliseconds kGrain{200};

}  // namespace

void CTransferRate::Sample(Clock::time_point now, std::uint64_t received) {
    if (!m_points.empty() && (received < m_points.back().bytes || now < m_points.back().at)) m_points.clear();
    if (m_points.size() >= 2 && now - m_points[m_points.size() - 2].at < kGrain)
        m_points.back() = {now, received};
    else
        m_points.push_back({now, received});
    // Keeps one sample at or before the window's start, so that the window is covered whole.
    while (m_points.size() >= 2 && m_points[1].at <= now - kWindow)
        m_points.pop_front();
}

std::optional<double> CTransferRate::BytesPerSecond() const {
    if (m_points.size() < 2) return std::nullopt;
    const TPoint& first = m_points.front();
    const TPoint& last = m_points.back();
    const auto span = last.at - first.at;
    if (span < kMinSpan) return std::nullopt;
    const double seconds = std::chrono::duration<double>(span).count();
    return static_cast<double>(last.bytes - first.bytes) / seconds;
}

std::optional<double> CTransferRate::Follow(Clock::time_point now, std::uint64_t received, bool running) {
    if (!running) {
        Reset();
        return std::nullopt;
    }
    Sample(now, received);
    return BytesPerSecond();
}

std::optional<std::uint64_t> SecondsLeft(std::uint64_t bytesLeft, std::optional<double> bytesPerSecond) {
    if (bytesLeft == 0) return 0;
    if (!bytesPerSecond || !(*bytesPerSecond > 0)) return std::nullopt;
    const double seconds = std::ceil(static_cast<double>(bytesLeft) / *bytesPerSecond);
    // Beyond a year the figure means nothing more than "unknown".
    if (seconds > 365.0 * 24 * 3600) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

std::string DurationText(std::optional<std::uint64_t> seconds) {
    if (!seconds) return "\u2013";
    const std::uint64_t s = *seconds;
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
    return text;
}

}  // namespace quivern
