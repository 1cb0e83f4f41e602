#pragma once
// The sum of every running download of every tab: one progress bar, a percent text, the
// launcher's progress and error state, and the shut-down block while downloads run. The list
// pages report each job's start and every progress event; the main window reads the running count
// for its close procedure.

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

class QProgressBar;
class QLineEdit;

namespace quivern {
struct TJobProgress;
}

namespace quivern::ui {

class IDesktopServices;
class CShutdownBlock;

class COverallProgress {
public:
    COverallProgress(QProgressBar* bar, QLineEdit* percent, IDesktopServices& desktop, CShutdownBlock& block);

    void DownloadStarted(std::uint64_t bytes);
    void DownloadEvent(const TJobProgress& progress);
    // Jobs that will never report their end to us (their tab was closed): taken out of the count
    // as if they had ended.
    void ForgetJobs(std::uint32_t count);

    std::uint32_t RunningJobs() const { return m_runningJobs; }
    bool ErrorState() const { return m_taskbarError; }
    int Permille() const { return m_lastPermille; }

    // Called for every job that ends (the wait dialog counts them) and when the last one ended.
    std::function<void()> onJobEnded;
    std::function<void()> onAllEnded;

private:
    void JobEnded();
    void UpdateDisplay();

    QProgressBar* m_bar;
    QLineEdit* m_percent;
    IDesktopServices& m_desktop;
    CShutdownBlock& m_block;
    std::uint32_t m_runningJobs = 0;
    std::uint64_t m_totalBytes = 0;
    std::uint64_t m_doneBytes = 0;
    int m_lastPermille = -1;
    bool m_taskbarError = false;
};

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
