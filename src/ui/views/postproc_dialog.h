#pragma once
// The post-processing window (template 159): shows what the pipeline's worker reports (step,
// file, progress, last error, queue), blinks its icon after a failed job, lists the jobs' errors,
// and breaks the process on request. It owns the pipeline (CAutoProgressNotify): the job queue
// and the worker live as long as the window.
//
// The archive password prompt is answered here on the interface thread while the worker waits
// for "answer or cancel": the worker never blocks on the window, so breaking the process or
// destroying the window always ends the wait.

#include <QDialog>
#include <cstdint>
#include <memory>
#include <string>

#include "postproc/pipeline.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace quivern {
class CSavedOptions;
}

namespace quivern::ui {

class CMessageBridge;
class CShutdownBlock;
struct TPasswordRequest;
using PasswordRequestPtr = std::shared_ptr<TPasswordRequest>;

class CAutoProgressDlg final : public QDialog {
    Q_OBJECT

public:
    CAutoProgressDlg(CSavedOptions& options, CShutdownBlock& block, QWidget* parent);
    // Stops the worker; a waiting password prompt is answered with Cancel.
    ~CAutoProgressDlg() override;

    // Queues a job (see CAutoProgressNotify::AddJob); the caller shows the window first.
    bool AddJob(const std::string& nzbPath, const std::string& parPath, const std::string& rarPath);
    // Queues the automatic job of a download (see CAutoProgressNotify::AddDownloadJob).
    bool AddDownloadJob(const std::string& nzbPath, const std::string& folder, CNzbMedia* nzb,
                        bool folderOwned);
    // The job that just ended is followed by another once `blocks` more recovery blocks are in:
    // its failure no longer counts, and the window says what it waits for.
    void JobContinues(std::uint64_t blocks);
    // "Break process", Escape and the close button: ignored while the password prompt shows; with
    // work running or waiting asks 143 first. Returns false when the user kept the process.
    bool BreakProcess();
    bool HasWork() { return m_notify->HasWork(); }
    bool PasswordPromptOpen() const { return m_passwordOpen; }
    bool Blinking() const { return m_blinking; }
    // The state icon shown now: kImgStateWorking while a job runs, kImgStateDone after success,
    // after a failure kImgListFailed and nothing in turn (blinking).
    std::uint32_t IconShown() const { return m_iconShown; }

    CAutoProgressNotify& Notify() { return *m_notify; }
    // The dialog's controls, for the owner's tests.
    QLabel* StatusLabel() const { return m_status; }
    QLineEdit* FileEdit() const { return m_file; }
    QLineEdit* PercentEdit() const { return m_percent; }
    QLineEdit* ErrorEdit() const { return m_lastError; }
    QLineEdit* QueueEdit() const { return m_queue; }
    QProgressBar* ProgressBar() const { return m_progress; }
    QPushButton* BreakButton() const { return m_break; }
    QPushButton* ErrorsButton() const { return m_errorsButton; }
    // The text of message 154 for a job of the error list ("View occurred errors >>").
    QString ErrorMessage(const std::string& jobName) const;

signals:
    // A job ended (after the window has shown it).
    void jobEnded(bool success);
    // The password prompt is about to be shown (tests answer it).
    void passwordPromptShown(QDialog* prompt);

protected:
    void reject() override;

private:
    void BuildControls();
    void HandleMessage(const PostedMessage& msg);
    void AnswerPasswordRequest(const PasswordRequestPtr& request);
    void Refresh();
    void StartBlinking();
    void StopBlinking();
    // The state icon (0: none, its place kept).
    void ShowIcon(std::uint32_t image);
    void ShowErrorsMenu();
    void UpdateShutdownBlock();
    bool AskPassword(std::string& password);

    CShutdownBlock& m_block;
    std::unique_ptr<CMessageBridge> m_bridge;
    std::unique_ptr<CAutoProgressNotify> m_notify;
    QLabel* m_icon = nullptr;  // the state: working, done, or failed (blinking)
    std::uint32_t m_iconShown = 0;
    QLabel* m_status = nullptr;
    QLineEdit* m_file = nullptr;
    QProgressBar* m_progress = nullptr;
    QLineEdit* m_percent = nullptr;
    QLineEdit* m_lastError = nullptr;
    QLineEdit* m_queue = nullptr;
    QPushButton* m_break = nullptr;
    QPushButton* m_errorsButton = nullptr;
    QTimer* m_blinkTimer = nullptr;
    bool m_blinking = false;
    bool m_passwordOpen = false;
    bool m_blockHeld = false;
};

}  // namespace quivern::ui
