/*
 * Shows the post-processing queue's progress in a dialog and carries the worker's password
 * questions to the interface thread. A CMessageBridge receives the worker's posted messages.
 * HandleMessage either answers a password request with a modal prompt or passes a progress event
 * to the CAutoProgressNotify, then redraws the fields from the notify's texts. The worker asks
 * through AskPassword, which posts a shared TPasswordRequest and polls for an answer or a
 * cancellation. Job starts and ends switch the icon, the blinking error state, the break button's
 * text and the shutdown block that stands while work is queued.
 */
#include "ui/views/postproc_dialog.h"

#include <QCursor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <condition_variable>
#include <mutex>

#include "config/saved_options.h"
#include "platform/text.h"
#include "postproc/messages.h"
#include "resources/resource_ids.h"
#include "ui/common/message_bridge.h"
#include "ui/common/qt_resources.h"
#include "ui/main/overall_progress.h"
#include "ui/views/password_dialog.h"

namespace quivern::ui {

// One question of the worker to the prompt. The worker waits until it is answered or the process
// is broken off; a request nobody will answer is answered with Cancel when its message is freed.
struct TPasswordRequest {
    std::mutex lock;
    std::condition_variable answeredCv;
    bool answered = false;
    bool abandoned = false;  // the worker stopped waiting
    bool ok = false;
    std::string password;

    // Sets the outcome under the lock and wakes the waiter after releasing it. The worker rechecks
    // answered under the lock, so a notify sent before it waits is not lost.
    void Answer(bool accepted, std::string text) {
        {
            std::lock_guard guard(lock);
            answered = true;
            ok = accepted;
            password = std::move(text);
        }
        answeredCv.notify_all();
    }
};

namespace {

// Half a second per phase: the error icon shows and vanishes once each second.
constexpr int kBlinkMs = 500;
constexpr std::size_t kMaxPasswordUnits = 255;

// The prompt's own message: the request it carries, taken over; nothing for any other message.
std::unique_ptr<PasswordRequestPtr> TakePasswordRequest(const PostedMessage& msg) {
    // Only a password-progress message with a non-zero payload carries a request. The holder in
    // lParam is taken into a unique_ptr, so it is freed by the caller, while the request itself
    // stays shared with the worker.
    if (msg.message != WM_POSTPROC_PROGRESS || msg.wParam != ProgPassword || msg.lParam == 0) return nullptr;
    return std::unique_ptr<PasswordRequestPtr>(reinterpret_cast<PasswordRequestPtr*>(msg.lParam));
}

void FreeProgressPayload(const PostedMessage& msg) {
    if (auto request = TakePasswordRequest(msg)) {
        (*request)->Answer(false, std::string());
        return;
    }
    // Any other message's payload is taken and dropped through the post-processing event owner.
    TakePostProcEvent(msg);
}

QLineEdit* ReadOnlyEdit(QWidget* parent, int controlId) {
    auto* edit = new QLineEdit(parent);
    edit->setProperty("controlId", controlId);
    edit->setReadOnly(true);
    return edit;
}

}  // namespace

CAutoProgressDlg::CAutoProgressDlg(CSavedOptions& options, CShutdownBlock& block, QWidget* parent)
    : QDialog(parent), m_block(block) {
    setObjectName("postprocDialog");
    // The bridge calls HandleMessage for each delivered message and FreeProgressPayload for each
    // one that is not delivered.
    m_bridge = std::make_unique<CMessageBridge>([this](const PostedMessage& m) { HandleMessage(m); },
                                                &FreeProgressPayload, this);
    // The notify posts to the bridge's handle, so the bridge must exist first. The password
    // callback below runs on the worker thread.
    m_notify = std::make_unique<CAutoProgressNotify>(m_bridge->Handle(), &options);
    m_notify->Context().m_askPassword = [this](std::string& password) { return AskPassword(password); };
    BuildControls();
}

CAutoProgressDlg::~CAutoProgressDlg() {
    // The worker first (a waiting password request ends with it), then the messages it left.
    m_notify.reset();
    m_bridge.reset();
    // A shutdown block still held when the dialog goes is given back.
    if (m_blockHeld) m_block.Remove(res::kStrPostprocessRunning);
}

void CAutoProgressDlg::BuildControls() {
    setWindowTitle(DialogTitle(res::kDlgPostprocess));
    m_icon = new QLabel(this);
    m_icon->setProperty("controlId", res::kCtlPostprocessIconNormal);
    m_icon->setFixedSize(32, 32);
    ShowIcon(res::kImgStateDone);

    m_status = new QLabel(this);
    m_status->setProperty("controlId", res::kCtlPostprocessStatus);
    QFont bold = m_status->font();
    bold.setWeight(QFont::DemiBold);
    bold.setPointSizeF(bold.pointSizeF() * 1.25);
    m_status->setFont(bold);
    m_file = ReadOnlyEdit(this, res::kCtlPostprocessFile);
    m_progress = new QProgressBar(this);
    m_progress->setProperty("controlId", res::kCtlPostprocessProgress);
    m_progress->setRange(0, 1000);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    m_percent = ReadOnlyEdit(this, res::kCtlPostprocessPercent);
    m_percent->setAlignment(Qt::AlignRight);
    // Fixed to fit the widest percentage text plus a margin.
    m_percent->setFixedWidth(m_percent->fontMetrics().horizontalAdvance(QStringLiteral("100.0%")) + 20);
    m_lastError = ReadOnlyEdit(this, res::kCtlPostprocessLastError);
    m_queue = ReadOnlyEdit(this, res::kCtlPostprocessQueue);
    m_break = new QPushButton(DialogText(res::kDlgPostprocess, res::kCtlCancel), this);
    m_break->setProperty("controlId", res::kCtlCancel);
    // Wide enough for each of its three texts, so that a new text never clips.
    int breakWidth = 0;
    for (const QString& text : {DialogText(res::kDlgPostprocess, res::kCtlCancel), Res(res::kStrBreakProcess),
                                Res(res::kStrCloseButton)})
        breakWidth = std::max(breakWidth, m_break->fontMetrics().horizontalAdvance(text) + 24);
    m_break->setMinimumWidth(breakWidth);
    m_errorsButton = new QPushButton(DialogText(res::kDlgPostprocess, res::kCtlPostprocessErrors), this);
    m_errorsButton->setProperty("controlId", res::kCtlPostprocessErrors);
    m_errorsButton->hide();
    connect(m_break, &QPushButton::clicked, this, [this] { BreakProcess(); });
    connect(m_errorsButton, &QPushButton::clicked, this, &CAutoProgressDlg::ShowErrorsMenu);
    m_blinkTimer = new QTimer(this);
    m_blinkTimer->setInterval(kBlinkMs);
    // The error icon and nothing in turn: a blink never shows the success icon.
    connect(m_blinkTimer, &QTimer::timeout, this,
            [this] { ShowIcon(m_iconShown == 0 ? res::kImgListFailed : 0); });

    auto* icons = new QVBoxLayout;
    icons->addWidget(m_icon);
    icons->addStretch(1);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->addWidget(new QLabel(DialogUnnamedText(res::kDlgPostprocess, "label", 0), this), 0, 0);
    grid->addWidget(m_status, 0, 1, 1, 2);
    grid->addWidget(new QLabel(DialogUnnamedText(res::kDlgPostprocess, "label", 1), this), 1, 0);
    grid->addWidget(m_file, 1, 1, 1, 2);
    grid->addWidget(m_progress, 2, 1);
    grid->addWidget(m_percent, 2, 2);
    grid->addWidget(new QLabel(DialogUnnamedText(res::kDlgPostprocess, "label", 2), this), 3, 0);
    grid->addWidget(m_lastError, 3, 1, 1, 2);
    grid->addWidget(new QLabel(DialogUnnamedText(res::kDlgPostprocess, "label", 3), this), 4, 0);
    grid->addWidget(m_queue, 4, 1, 1, 2);
    grid->setColumnStretch(1, 1);
    auto* top = new QHBoxLayout;
    top->addLayout(icons);
    top->addLayout(grid, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_errorsButton);
    buttons->addStretch(1);
    buttons->addWidget(m_break);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addStretch(1);
    layout->addLayout(buttons);
    const QFontMetrics fm = fontMetrics();
    // The width is 448/4 average character widths (7 px gives 784) but never less than 560 px.
    resize(std::max(448 * fm.averageCharWidth() / 4, 560), sizeHint().height());
}

bool CAutoProgressDlg::AddJob(const std::string& nzbPath, const std::string& parPath,
                              const std::string& rarPath) {
    if (!m_notify->AddJob(nzbPath, parPath, rarPath)) return false;
    // A newly queued job clears the blinking left from the last failure and takes the shutdown
    // block if work is now pending.
    StopBlinking();
    UpdateShutdownBlock();
    Refresh();
    return true;
}

bool CAutoProgressDlg::AddDownloadJob(const std::string& nzbPath, const std::string& folder, CNzbMedia* nzb,
                                      bool folderOwned) {
    if (!m_notify->AddDownloadJob(nzbPath, folder, nzb, folderOwned)) return false;
    StopBlinking();
    UpdateShutdownBlock();
    Refresh();
    return true;
}

void CAutoProgressDlg::JobContinues(std::uint64_t blocks) {
    m_notify->JobContinues(blocks);
    // The blinking stops only when the notify no longer signals an error.
    if (!m_notify->m_signalError) StopBlinking();
    Refresh();
}

void CAutoProgressDlg::UpdateShutdownBlock() {
    // The block is held only while the worker runs and has queued or current work. Add and Remove
    // each happen once per change of m_blockHeld.
    const bool wanted = m_notify->WorkerRunning() && (m_notify->QueueLength() > 0 || m_notify->Busy());
    if (wanted && !m_blockHeld) m_block.Add(res::kStrPostprocessRunning);
    if (!wanted && m_blockHeld) m_block.Remove(res::kStrPostprocessRunning);
    m_blockHeld = wanted;
}

bool CAutoProgressDlg::BreakProcess() {
    // Refused while the password prompt is open, because its modal loop is still answering the
    // worker's request.
    if (m_passwordOpen) return false;
    // Asks for confirmation only when work remains; with nothing to do, the dialog just hides.
    if (m_notify->HasWork()) {
        QMessageBox box(QMessageBox::Question, DialogTitle(res::kDlgMain), Res(res::kStrBreakQuestion),
                        QMessageBox::Yes | QMessageBox::No, this);
        if (box.exec() != QMessageBox::Yes) return false;
        // Disabled during the cancel and enabled again at the end, which covers both paths.
        m_break->setEnabled(false);
    }
    hide();
    m_notify->Cancel();
    StopBlinking();
    if (m_blockHeld) {
        m_block.Remove(res::kStrPostprocessRunning);
        m_blockHeld = false;
    }
    m_break->setEnabled(true);
    return true;
}

// Escape and the window's close button come here, so they break the process the same way the
// button does.
void CAutoProgressDlg::reject() {
    BreakProcess();
}

bool CAutoProgressDlg::AskPassword(std::string& password) {
    // Worker thread: hand the question over and wait for the answer or the end of the process.
    auto request = std::make_shared<TPasswordRequest>();
    auto* holder = new PasswordRequestPtr(request);
    if (!PostMessageTo(m_bridge->Handle(), WM_POSTPROC_PROGRESS, ProgPassword,
                       reinterpret_cast<LParam>(holder))) {
        // The message was not posted, so the holder never left this thread. It is freed here, and
        // the question counts as refused.
        delete holder;
        return false;
    }
    std::unique_lock guard(request->lock);
    // Polls every 100 ms, so a cancellation is noticed within a tenth of a second even if no
    // answer comes. abandoned is set under the lock, so the interface thread skips the prompt for
    // a request it takes later.
    while (!request->answered) {
        if (m_notify->Context().Cancelled()) {
            request->abandoned = true;
            return false;
        }
        request->answeredCv.wait_for(guard, std::chrono::milliseconds(100));
    }
    if (!request->ok) return false;
    password = request->password;
    return true;
}

void CAutoProgressDlg::AnswerPasswordRequest(const PasswordRequestPtr& request) {
    {
        std::lock_guard guard(request->lock);
        // The worker gave up waiting, so no prompt is shown.
        if (request->abandoned) return;
    }
    m_passwordOpen = true;
    bool ok = false;
    QString password;
    {
        CPasswordDlg prompt(this);
        // Hands the prompt to listeners before its modal loop starts.
        emit passwordPromptShown(&prompt);
        ok = prompt.exec() == QDialog::Accepted;
        // Trimmed to 255 UTF-16 units, the same as the edit's own limit.
        if (ok) password = prompt.Password().left(static_cast<int>(kMaxPasswordUnits));
    }
    m_passwordOpen = false;
    // Answered once the prompt is gone: the worker may start the archive reader as a child process
    // at once, and a child forked while this thread frees the prompt can hang in an allocator
    // without fork handlers (the sanitizer build's).
    request->Answer(ok, ok ? FromQt(password) : std::string());
}

void CAutoProgressDlg::HandleMessage(const PostedMessage& msg) {
    if (auto request = TakePasswordRequest(msg)) {
        AnswerPasswordRequest(*request);
        return;
    }
    const auto event = TakePostProcEvent(msg);
    if (!event) return;
    const bool jobStart = event->JobStarted();
    const bool jobEnd = event->JobEnded();
    // A job counts as successful only when its end event's number is 1. Any other number counts as
    // a failure and starts the blinking.
    const bool success = jobEnd && event->number == 1;
    // The notify takes the event first, so the title and the fields drawn below reflect this
    // event.
    m_notify->HandleProgress(*event);
    if (jobStart) {
        setWindowTitle(QStringLiteral("[%1]").arg(PlainText(m_notify->m_currentJobName)));
        m_break->setText(Res(res::kStrBreakProcess));
        StopBlinking();
        ShowIcon(res::kImgStateWorking);
    } else if (jobEnd) {
        if (success) ShowIcon(res::kImgStateDone);
        // On a failure while blinking is already running, the timer is left as it is.
        if (!success && !m_blinking) StartBlinking();
        m_break->setText(Res(res::kStrCloseButton));
        m_break->setEnabled(true);
    }
    Refresh();
    if (jobEnd) {
        // The shutdown block goes with the last job; while jobs are still queued, it stays held.
        if (m_notify->QueueLength() == 0 && m_blockHeld) {
            m_block.Remove(res::kStrPostprocessRunning);
            m_blockHeld = false;
        }
        emit jobEnded(success);
    }
}

void CAutoProgressDlg::Refresh() {
    m_status->setText(PlainText(m_notify->m_statusText));
    m_file->setText(PlainText(m_notify->m_currentFileText));
    m_progress->setValue(static_cast<int>(m_notify->m_progress));
    m_percent->setText(ToQt(m_notify->m_percentText));
    m_lastError->setText(PlainText(m_notify->m_lastErrorText));
    // Shows the start of a long error text rather than its end.
    m_lastError->setCursorPosition(0);
    m_queue->setText(ToQt(m_notify->m_queueText));
    m_errorsButton->setVisible(m_notify->m_showErrorsButton);
}

void CAutoProgressDlg::StartBlinking() {
    m_blinking = true;
    ShowIcon(res::kImgListFailed);
    m_blinkTimer->start();
}

void CAutoProgressDlg::StopBlinking() {
    if (!m_blinking) return;
    m_blinking = false;
    m_blinkTimer->stop();
    // Stopping leaves the success icon, whichever phase the blink was in.
    ShowIcon(res::kImgStateDone);
}

void CAutoProgressDlg::ShowIcon(std::uint32_t image) {
    m_iconShown = image;
    if (image == 0) {
        m_icon->setPixmap(QPixmap());
    } else {
        QPixmap pixmap = ResIcon(image).pixmap(32, 32);
        // The list's error mark is drawn small: brought to the size of the others.
        if (pixmap.deviceIndependentSize().width() < 32)
            pixmap = pixmap.scaled(QSize(32, 32) * pixmap.devicePixelRatio(), Qt::KeepAspectRatio,
                                   Qt::SmoothTransformation);
        m_icon->setPixmap(pixmap);
    }
}

QString CAutoProgressDlg::ErrorMessage(const std::string& jobName) const {
    const auto it = m_notify->m_errors.find(jobName);
    // A job with no recorded error gives the message with an empty error text.
    return ResFormat(res::kStrJobError,
                     {jobName, it == m_notify->m_errors.end() ? std::string() : it->second});
}

void CAutoProgressDlg::ShowErrorsMenu() {
    QMenu menu(this);
    std::vector<std::string> names;
    for (const auto& [name, text] : m_notify->m_errors) {
        // Jobs whose error text is empty get no menu entry.
        if (text.empty()) continue;
        names.push_back(name);
        // Each action stores its one-based position in names, leaving 0 free, so an action with
        // missing data maps to -1 and is rejected below.
        menu.addAction(PlainForMnemonic(name))->setData(static_cast<int>(names.size()));
    }
    const QAction* chosen = menu.exec(QCursor::pos());
    if (chosen == nullptr) return;
    const int index = chosen->data().toInt() - 1;
    if (index < 0 || index >= static_cast<int>(names.size())) return;
    QMessageBox box(QMessageBox::Information, DialogTitle(res::kDlgMain),
                    ErrorMessage(names[static_cast<std::size_t>(index)]), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace quivern::ui
