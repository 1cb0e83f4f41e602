#pragma once
// The sum of every running download of every tab: one progress bar, a percent text, the
// launcher's progress and error state, and the shut-down block (shutdown_block.h) while
// downloads run. The list
// pages add their jobs and fold their events into the shared sum (job_progress.h) on the threads
// that post them; the display follows the sum when a page took its progress (Refresh), so it
// changes at most as often as the pages repaint. The main window reads the running count for
// its close procedure.

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "nntp/job_progress.h"
#include "ui/common/shutdown_block.h"

class QProgressBar;
class QLineEdit;

namespace quivern::ui {

class IDesktopServices;

class COverallProgress {
public:
    COverallProgress(CSharedBatchProgress& sum, QProgressBar* bar, QLineEdit* percent,
                     IDesktopServices& desktop, CShutdownBlock& block);

    // Shows the sum as it is now: a batch begun since the last look blocks shut-down, every job
    // ended since then is told (onJobEnded), and so is the end of the last one (onAllEnded).
    void Refresh();
    // Jobs that will never report their end to us (their tab was closed): taken out of the count
    // as if they had ended.
    void ForgetJobs(std::uint32_t count);
    // All downloads are paused: with nothing running the text says so.
    void SetPaused(bool on);

    std::uint32_t RunningJobs() const { return m_sum.Snapshot().pending; }
    bool ErrorState() const { return m_taskbarError; }
    int Permille() const { return m_lastPermille; }

    // Called for every job that ends (the wait dialog counts them) and when the last one ended.
    std::function<void()> onJobEnded;
    std::function<void()> onAllEnded;

private:
    void BatchBegan();
    void UpdateDisplay(int permille, bool running, BatchOutcome outcome);

    CSharedBatchProgress& m_sum;
    QProgressBar* m_bar;
    QLineEdit* m_percent;
    IDesktopServices& m_desktop;
    CShutdownBlock& m_block;
    std::uint64_t m_serial = 0;  // of the batch shown
    std::uint64_t m_endedJobs = 0;
    bool m_running = false;
    int m_lastPermille = -1;
    bool m_taskbarError = false;
    bool m_paused = false;
};

}  // namespace quivern::ui
