#pragma once
// The block of the desktop session's shut-down while the program has work running: the reasons,
// newest shown, through the desktop services.

#include <cstdint>
#include <vector>

namespace quivern::ui {

class IDesktopServices;

// The reasons for which shut-down is blocked, newest shown: a reason is added while its work
// runs and removed when it ends; the block is held while any reason is.
class CShutdownBlock {
public:
    explicit CShutdownBlock(IDesktopServices& desktop) : m_desktop(desktop) {}
    void Add(std::uint32_t stringId);
    void Remove(std::uint32_t stringId);
    // The reason shown now, or 0.
    std::uint32_t Current() const { return m_reasons.empty() ? 0 : m_reasons.back(); }

private:
    IDesktopServices& m_desktop;
    std::vector<std::uint32_t> m_reasons;
};

}  // namespace quivern::ui
