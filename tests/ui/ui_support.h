#pragma once
// What the window tests share: a settings folder of their own, NZB files, a host for list pages,
// a desktop that records what it is asked, and answering message boxes.

#include <QMessageBox>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/saved_options.h"
#include "nntp/job.h"
#include "nntp/job_progress.h"
#include "nntp/manager.h"
#include "support/temp_dir.h"
#include "ui/common/desktop_services.h"
#include "ui/views/list_page_host.h"

namespace quivern::test {

class CRecordingDesktop final : public ui::IDesktopServices {
public:
    void SetLauncherProgress(std::optional<double> progress, bool urgent) override {
        launcher.push_back({progress, urgent});
    }
    bool SetShutdownBlock(const QString& reason) override {
        blocks.push_back(reason);
        return !reason.isEmpty();
    }
    bool OpenPath(const QString& path) override {
        opened.push_back(path);
        return launchWorks;
    }
    bool ShowInFileManager(const QString& path) override {
        shown.push_back(path);
        return launchWorks;
    }
    bool StartProgram(const QString& program, const QStringList& arguments) override {
        started.push_back(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
        return launchWorks;
    }
    void Notify(const QString& summary, const QString& body, bool failure) override {
        notices.push_back({summary, body, failure});
    }
    struct Launcher {
        std::optional<double> progress;
        bool urgent;
    };
    std::vector<Launcher> launcher;
    std::vector<QString> blocks;
    std::vector<QString> opened;
    std::vector<QString> shown;
    std::vector<QString> started;
    struct Notice {
        QString summary, body;
        bool failure;
    };
    std::vector<Notice> notices;
    // Whether launching works.
    bool launchWorks = true;
};

// A settings store loaded from a folder of the test's own (XDG_CONFIG_HOME points there).
class CTestSettings {
public:
    explicit CTestSettings(const std::string& configHome);
    CSavedOptions options;
};

class CFakeHost final : public ui::IListPageHost {
public:
    explicit CFakeHost(CSavedOptions& options) : m_options(options) {}
    CSharedBatchProgress& OverallProgress() override { return overall; }
    void ProgressChanged() override { ++progressChanges; }
    void AutoPostprocess(ui::CNzbListDlg*) override { ++autoJobs; }
    void DownloadsEnded(ui::CNzbListDlg*, bool failed) override { downloadEnds.push_back(failed); }
    void DownloadsHopeless(ui::CNzbListDlg*) override { ++hopeless; }
    void SetTabUnpackIcon(ui::CNzbListDlg*, bool on) override { unpackIcon = on; }
    void StartSfvJob(const std::string& sfvPath, const std::string& folder) override {
        sfvJobs.push_back(sfvPath + "|" + folder);
    }
    bool PostprocessFiles(const std::string& jobPath, const std::string& parPath,
                          const std::string& rarPath) override {
        postprocessJobs.push_back(jobPath + "|" + parPath + "|" + rarPath);
        return true;
    }
    bool OfferServerSettings() override {
        ++serverOffers;
        return false;
    }
    bool DownloadsPaused() const override { return m_options.m_downloadsPaused; }
    CSavedOptions& Options() override { return m_options; }
    ui::IDesktopServices& Desktop() override { return desktop; }

    // What the page's jobs add up to, as the main window's sum would.
    CSharedBatchProgress overall;
    // The jobs the page has added to that sum so far.
    std::uint64_t Started() const {
        const auto sum = overall.Snapshot();
        return sum.endedJobs + sum.pending;
    }
    int progressChanges = 0;
    int autoJobs = 0;
    std::vector<bool> downloadEnds;  // each end told, whether it failed
    bool unpackIcon = false;
    int hopeless = 0;
    std::vector<std::string> sfvJobs;
    std::vector<std::string> postprocessJobs;
    int serverOffers = 0;
    CRecordingDesktop desktop;

private:
    CSavedOptions& m_options;
};

// A progress event of a job for `article`, as the engine reports it; `listItem` is what the
// submitting window gave the engine (a list row's progress record).
inline TJobProgress JobEvent(void* listItem, CNzbArticle* article, std::uint32_t bytes, std::int32_t state,
                             std::int32_t phase, std::int32_t result, std::uint8_t mode = ModeDownload) {
    return TJobProgress{listItem, article, bytes, state, phase, result, mode};
}

// An NZB file with `files` multiparts of `articles` segments of `bytes` each; message-ids
// "<f{file}s{segment}@test>".
std::string WriteNzb(const std::string& path, int files, int articles, std::uint32_t bytes,
                     const std::string& subjectPrefix = "file");

// The engine fetching from the local news server at `port` over `channels` connections,
// downloading into `downloads` (made, and given to the settings) with temporary files in `temp`.
bool UseLocalServer(CSavedOptions& options, int port, int channels, const std::string& downloads,
                    const std::string& temp, RcPtr<CNNTPManager>& engine);

// Answers the next message box (polling until one is shown, up to `timeoutMs`) with `button`;
// its text is stored in *text when given, and its picture saved as `picture` when one is named.
// `then` runs once it is answered (and may answer the next).
void AnswerNextMessageBox(QMessageBox::StandardButton button, QString* text = nullptr, int timeoutMs = 10000,
                          QString picture = QString(), std::function<void()> then = {});
// Drops the answers not yet given: after a step that was to ask nothing, no later box gets them.
void ForgetMessageBoxAnswers();

// Saves a picture of `w` as `name` in the folder QUIVERN_SCREENSHOTS names, when it is set.
void Shot(QWidget& w, const std::string& name);

// Makes the resource set of `languageId` (1031 built in, 1033 the English library beside the
// test programs) current.
void UseLanguage(std::uint16_t languageId);

}  // namespace quivern::test
