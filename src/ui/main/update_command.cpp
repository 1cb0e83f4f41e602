/*
 * Runs the update check, and the download that may follow it, on one worker thread at a time, and
 * brings each result back to the GUI thread. The worker posts a heap copy of its result to the
 * bridge's handle. TakeUpdateEvent takes that copy over and frees it, and the bridge passes it to
 * Checked or Downloaded. StartWorker sets m_busy and those handlers clear it, so Run does nothing
 * between a request and its answer. finished is emitted once the check, or the download after it,
 * has been answered.
 */
#include "ui/main/update_command.h"

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include "platform/paths.h"
#include "resources/resource_ids.h"
#include "ui/common/message_bridge.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {
namespace {

constexpr std::uint32_t WM_UPDATE_CHECKED = WM_APP + 40;     // lParam: heap TUpdateCheck
constexpr std::uint32_t WM_UPDATE_DOWNLOADED = WM_APP + 41;  // lParam: heap TUpdateDownload

template <class Result>
void PostResult(WindowHandle window, std::uint32_t message, Result result) {
    auto* copy = new Result(std::move(result));
    // When the post fails, no handler will ever take the copy, so it is freed here; otherwise the
    // receiving Take owns it.
    if (!PostMessageTo(window, message, 0, reinterpret_cast<LParam>(copy))) delete copy;
}

template <class Result>
std::optional<TUpdateEvent> Take(const PostedMessage& msg) {
    // The unique_ptr frees the heap copy whether or not an event is made of it; a null lParam
    // gives no event.
    std::unique_ptr<Result> result(reinterpret_cast<Result*>(msg.lParam));
    if (!result) return std::nullopt;
    return TUpdateEvent(std::move(*result));
}

}  // namespace

std::optional<TUpdateEvent> TakeUpdateEvent(const PostedMessage& msg) {
    if (msg.message == WM_UPDATE_CHECKED) return Take<TUpdateCheck>(msg);
    if (msg.message == WM_UPDATE_DOWNLOADED) return Take<TUpdateDownload>(msg);
    return std::nullopt;
}

CUpdateCommand::CUpdateCommand(QWidget& window, std::function<TUpdateSettings()> settings)
    : QObject(&window), m_window(window), m_settings(std::move(settings)) {
    m_bridge = MakeEventBridge<&TakeUpdateEvent>([this](TUpdateEvent&& event) {
        if (const auto* check = std::get_if<TUpdateCheck>(&event))
            Checked(*check);
        else
            Downloaded(std::get<TUpdateDownload>(event));
    });
}

CUpdateCommand::~CUpdateCommand() {
    // The flag whose address the active settings carry is set before the join. The bridge is reset
    // last, when no worker is left to post to it.
    m_cancel = true;
    if (m_worker.joinable()) m_worker.join();
    m_bridge.reset();
}

void CUpdateCommand::StartWorker(std::function<void()> work) {
    // A worker whose result was handled may still be returning from its post, so the join waits
    // for its thread before the object is reused.
    if (m_worker.joinable()) m_worker.join();
    m_busy = true;
    m_worker = std::thread(std::move(work));
}

void CUpdateCommand::Run() {
    if (m_busy) return;
    // The settings are asked anew at each check. m_active keeps them, with the pointer to this
    // object's cancel flag, for a download that may follow.
    m_active = m_settings();
    m_active.cancel = &m_cancel;
    const WindowHandle target = m_bridge->Handle();
    // The lambda captures copies of the settings and the handle, so the worker touches this object
    // only through the cancel pointer.
    StartWorker([settings = m_active, target] {
        PostResult(target, WM_UPDATE_CHECKED, CheckForUpdate(settings, CurrentProgramVersion()));
    });
}

void CUpdateCommand::Checked(const TUpdateCheck& check) {
    const QString title = DialogTitle(res::kDlgMain);
    // Clearing m_busy lets a new check start after this message; the download branch sets it again
    // through StartWorker.
    m_busy = false;
    switch (check.status) {
        case UpdateStatus::UpToDate:
            QMessageBox::information(&m_window, title, Res(res::kStrUpToDate));
            break;
        case UpdateStatus::Unreachable:
        case UpdateStatus::BadVersionFile:
            QMessageBox::warning(&m_window, title, ResFormat(res::kStrUpdateUnreachable, {check.detail}));
            break;
        case UpdateStatus::Unsigned:
            QMessageBox::warning(
                &m_window, title,
                ResFormat(res::kStrUpdateUnsigned, {VersionText(check.offer.version), check.detail}));
            break;
        case UpdateStatus::Available: {
            // The four version parts fill the message's four placeholders.
            const auto& v = check.offer.version.parts;
            // A program the package manager installed, or one in a folder this user cannot
            // change, is not offered a download: the first message says how it is updated.
            if (check.packageManaged || !check.replaceable) {
                QMessageBox::information(&m_window, title,
                                         ResFormat(check.packageManaged ? res::kStrUpdateByPackageManager
                                                                        : res::kStrUpdateFolderLockedOffer,
                                                   {v[0], v[1], v[2], v[3]}));
                break;
            }
            if (QMessageBox::question(&m_window, title,
                                      ResFormat(res::kStrUpdateAvailable, {v[0], v[1], v[2], v[3]}),
                                      QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
                break;
            const WindowHandle target = m_bridge->Handle();
            // The busy cursor stays on during the download and is restored in Downloaded.
            QApplication::setOverrideCursor(Qt::BusyCursor);
            StartWorker([settings = m_active, offer = check.offer, target] {
                PostResult(target, WM_UPDATE_DOWNLOADED, DownloadAndStartUpdate(settings, offer, ::getpid()));
            });
            // finished is not emitted here, because the chain goes on with the download.
            return;  // finished comes with the download's message
        }
    }
    emit finished();
}

void CUpdateCommand::Downloaded(const TUpdateDownload& download) {
    const QString title = DialogTitle(res::kDlgMain);
    m_busy = false;
    // This pairs with the override cursor set in Checked, the only place a download worker is
    // started.
    QApplication::restoreOverrideCursor();
    switch (download.status) {
        case DownloadStatus::Started:
            QMessageBox::information(&m_window, title, Res(res::kStrUpdateStarted));
            break;
        case DownloadStatus::BadName:
            QMessageBox::warning(&m_window, title, ResFormat(res::kStrUpdateBadName, {download.detail}));
            break;
        case DownloadStatus::TransferFailed:
        case DownloadStatus::CannotStore:
            QMessageBox::warning(&m_window, title,
                                 ResFormat(res::kStrUpdateTransferFailed, {download.detail}));
            break;
        case DownloadStatus::BadChecksum:
        case DownloadStatus::BadSignature:
            QMessageBox::warning(&m_window, title, ResFormat(res::kStrUpdateBadChecksum, {download.detail}));
            break;
        case DownloadStatus::UpdaterFailed:
            QMessageBox::warning(&m_window, title, ResFormat(res::kStrUpdaterFailed, {download.detail}));
            break;
    }
    // Each download outcome, failed or started, ends the command's chain.
    emit finished();
}

}  // namespace quivern::ui
