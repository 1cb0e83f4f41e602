#include "ui/main/overall_progress.h"

#include <QLineEdit>
#include <QProgressBar>
#include <algorithm>

#include "nntp/job.h"
#include "resources/resource_ids.h"
#include "ui/common/desktop_services.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {

COverallProgress::COverallProgress(QProgressBar* bar, QLineEdit* percent, IDesktopServices& desktop,
                                   CShutdownBlock& block)
    : m_bar(bar), m_percent(percent), m_desktop(desktop), m_block(block) {
    m_bar->setRange(0, 1000);
}

void COverallProgress::DownloadStarted(std::uint64_t bytes) {
    if (m_runningJobs == 0) {
        m_lastPermille = -1;
        m_totalBytes = 0;
        m_doneBytes = 0;
        m_percent->setText(QStringLiteral("--"));
        m_taskbarError = false;
        m_desktop.SetLauncherProgress(0.0, false);
        m_block.Add(res::kStrDownloadsRunning);
    }
    ++m_runningJobs;
    m_totalBytes += bytes;
    UpdateDisplay();
}

void COverallProgress::DownloadEvent(const TJobProgress& w) {
    if (!m_taskbarError && (w.state == StateFailed || w.result != 0)) {
        m_taskbarError = true;
        m_lastPermille = -1;  // the launcher gets its state with the next display update
    }
    if (w.phase == PhaseTaken) m_doneBytes += w.bytes;
    if (w.phase == PhaseEnded && m_runningJobs > 0) {
        --m_runningJobs;
        JobEnded();
        return;
    }
    UpdateDisplay();
}

void COverallProgress::ForgetJobs(std::uint32_t count) {
    count = std::min(count, m_runningJobs);
    for (std::uint32_t k = 0; k < count; ++k) {
        --m_runningJobs;
        JobEnded();
    }
}

void COverallProgress::JobEnded() {
    if (onJobEnded) onJobEnded();
    const bool last = m_runningJobs == 0;
    if (last) {
        m_lastPermille = -1;
        m_doneBytes = m_totalBytes;
        m_block.Remove(res::kStrDownloadsRunning);
    }
    UpdateDisplay();
    if (last) {
        m_desktop.SetLauncherProgress(std::nullopt, m_taskbarError);
        if (onAllEnded) onAllEnded();
    }
}

void COverallProgress::UpdateDisplay() {
    const int p =
        m_totalBytes == 0 ? 0 : static_cast<int>(std::min(m_doneBytes, m_totalBytes) * 1000 / m_totalBytes);
    if (p == m_lastPermille) return;
    m_lastPermille = p;
    m_bar->setValue(p);
    if (m_runningJobs > 0) {
        m_percent->setText(ToQt(PerMilleText(p)));
        m_desktop.SetLauncherProgress(p / 1000.0, m_taskbarError);
    } else {
        m_percent->setText(Res(res::kStrReady));
    }
}

void CShutdownBlock::Add(std::uint32_t stringId) {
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
