/*
 * Keeps the block reasons as a list without duplicates, newest last, and calls the desktop
 * services only when the shown reason changes; an empty text is sent once the last reason is
 * removed.
 */
#include "ui/common/shutdown_block.h"

#include <algorithm>

#include "ui/common/desktop_services.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {

void CShutdownBlock::Add(std::uint32_t stringId) {
    // Adding the reason already shown changes nothing; an older copy of it is moved to the newest
    // place.
    if (!m_reasons.empty() && m_reasons.back() == stringId) return;
    m_reasons.erase(std::remove(m_reasons.begin(), m_reasons.end(), stringId), m_reasons.end());
    m_reasons.push_back(stringId);
    m_desktop.SetShutdownBlock(Res(stringId));
}

void CShutdownBlock::Remove(std::uint32_t stringId) {
    const bool wasCurrent = Current() == stringId;
    m_reasons.erase(std::remove(m_reasons.begin(), m_reasons.end(), stringId), m_reasons.end());
    if (!wasCurrent) return;
    m_desktop.SetShutdownBlock(m_reasons.empty() ? QString() : Res(m_reasons.back()));
}

}  // namespace quivern::ui
