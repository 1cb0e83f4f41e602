/*
 * Turns snapshots of the shared batch sum into the progress bar, the percent text and the
 * launcher's progress. Refresh compares each snapshot with the serial and ended-job count it saw
 * last. A new serial resets the display and adds the shut-down block; the end of the last pending
 * job removes the block and calls onAllEnded. Setting m_lastPermille to -1 makes the next
 * UpdateDisplay redraw even when the permille value has not changed.
 */
#include "ui/main/overall_progress.h"

#include <QLineEdit>
#include <QProgressBar>
#include <algorithm>

#include "resources/resource_ids.h"
#include "ui/common/desktop_services.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {

COverallProgress::COverallProgress(CSharedBatchProgress& sum, QProgressBar* bar, QLineEdit* percent,
                                   IDesktopServices& desktop, CShutdownBlock& block)
    : m_sum(sum), m_bar(bar), m_percent(percent), m_desktop(desktop), m_block(block) {
    // The bar counts in permille, so 1000 is a full bar and a snapshot's permille goes in
    // unscaled.
    m_bar->setRange(0, 1000);
}

void COverallProgress::BatchBegan() {
    m_running = true;
    m_lastPermille = -1;
    m_percent->setText(QStringLiteral("--"));
    m_taskbarError = false;
    m_desktop.SetLauncherProgress(0.0, false);
    m_block.Add(res::kStrDownloadsRunning);
}

void COverallProgress::Refresh() {
    const CSharedBatchProgress::TSnapshot now = m_sum.Snapshot();
    // Only the jobs ended since the last look are told: for example, endedJobs 7 now against 4
    // before gives three onJobEnded calls below.
    const std::uint64_t ended = now.endedJobs - m_endedJobs;
    m_endedJobs = now.endedJobs;
    if (now.serial != m_serial) {
        // A batch that ended unseen before this one began still ends for the window.
        const bool previousRunning = m_running;
        m_serial = now.serial;
        BatchBegan();
        if (previousRunning && onAllEnded) onAllEnded();
    }
    if (now.error && !m_taskbarError) {
        m_taskbarError = true;
        m_lastPermille = -1;  // the launcher gets its state with the display update
    }
    for (std::uint64_t k = 0; k < ended; ++k) {
        if (onJobEnded) onJobEnded();
    }
    // m_running is cleared here, so a batch is reported as ended only once, however often Refresh
    // runs afterwards.
    const bool allEnded = m_running && now.pending == 0;
    if (allEnded) {
        m_running = false;
        m_lastPermille = -1;
        m_block.Remove(res::kStrDownloadsRunning);
    }
    UpdateDisplay(now.permille, now.pending > 0, now.outcome);
    if (allEnded) {
        // This follows UpdateDisplay, which leaves the launcher alone when nothing is pending, so
        // the cleared progress with the error flag is the launcher's last state for the batch.
        m_desktop.SetLauncherProgress(std::nullopt, m_taskbarError);
        if (onAllEnded) onAllEnded();
    }
}

void COverallProgress::ForgetJobs(std::uint32_t count) {
    m_sum.Forget(count);
    Refresh();
}

void COverallProgress::SetPaused(bool on) {
    if (m_paused == on) return;
    m_paused = on;
    m_lastPermille = -1;
    Refresh();
}

void COverallProgress::UpdateDisplay(int p, bool running, BatchOutcome outcome) {
    if (p == m_lastPermille) return;
    m_lastPermille = p;
    m_bar->setValue(p);
    if (running) {
        m_percent->setText(ToQt(PerMilleText(p)));
        m_desktop.SetLauncherProgress(p / 1000.0, m_taskbarError);
    } else if (m_paused) {
        m_percent->setText(Res(res::kStrPaused));
    } else {
        m_percent->setText(BatchEndText(outcome));
    }
}

}  // namespace quivern::ui
