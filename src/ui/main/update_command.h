#pragma once
// "Check for updates" of the Help menu: the check and the download run on a worker thread of
// their own; the results come back through a message bridge and are shown on the GUI thread.
// While one runs, a second request is ignored. Closing the window cancels the transfer and waits
// for the worker.

#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "app/update_check.h"
#include "platform/window_messages.h"

class QWidget;

namespace quivern::ui {

class CMessageBridge;

// What the worker posts back: the result of the check, or of the download that followed it.
using TUpdateEvent = std::variant<TUpdateCheck, TUpdateDownload>;
// Takes the result out of a message of the update worker (freeing the heap copy it carries).
std::optional<TUpdateEvent> TakeUpdateEvent(const PostedMessage& msg);

class CUpdateCommand final : public QObject {
    Q_OBJECT

public:
    // `settings` is asked at every check (the program's settings, or a test server's).
    CUpdateCommand(QWidget& window, std::function<TUpdateSettings()> settings);
    ~CUpdateCommand() override;

    void Run();
    bool Busy() const { return m_busy; }

signals:
    // The check or the download has ended and its message was answered.
    void finished();

private:
    void Checked(const TUpdateCheck& check);
    void Downloaded(const TUpdateDownload& download);
    void StartWorker(std::function<void()> work);

    QWidget& m_window;
    std::function<TUpdateSettings()> m_settings;
    TUpdateSettings m_active;
    std::unique_ptr<CMessageBridge> m_bridge;
    std::thread m_worker;
    std::atomic<bool> m_cancel{false};
    bool m_busy = false;
};

}  // namespace quivern::ui
