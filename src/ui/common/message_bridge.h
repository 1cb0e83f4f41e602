#pragma once
// The only road from engine threads to a window: a receiver registered in the process-wide
// window-message table whose Deliver (any thread, table lock held) only posts a Qt event to the
// GUI thread. The window handles the message there.
//
// Messages wait in the bridge's own queue; one Qt event wakes the GUI thread for all that came
// meanwhile, so a burst of progress messages costs one wake-up, not one each. They are handled
// one at a time in the order they were posted.
//
// A posted message may carry a payload (a pool record, a heap record, a reference). The bridge
// owns it until the window has handled it; messages never handled (the bridge went away with
// messages still queued) have their payloads freed with the receiver kind's free function.
//
// Windows use MakeEventBridge: every message is turned into a typed event by the adapter beside
// its sender (TakeJobEvent, TakeSfvResult, ...), which owns and frees the payload, so a window
// switches on event types and never reads wParam or lParam.
//
// A bridge may sum: its summer runs on the posting thread for every message and folds the ones
// it knows (progress) into a state of the window's own, kept outside the window. The window is
// then woken to take that state at most once per interval, however many messages came, and
// always before it handles a queued message, so that it sees everything in order.

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/window_messages.h"

namespace quivern::ui {

// Frees whatever a message of this receiver kind carries. Must not touch any window.
using PayloadFree = void (*)(const PostedMessage& msg);

// What a summing bridge does with progress: `sum` (any thread) returns true when it folded the
// message; `onSummed` (GUI thread) takes the folded state.
struct TSummer {
    std::function<bool(const PostedMessage&)> sum;
    std::function<void()> onSummed;
    int intervalMs = 50;
};

class CMessageBridge final : public QObject, public IMessageReceiver {
    Q_OBJECT

public:
    using Handler = std::function<void(const PostedMessage&)>;

    // Registers at once; `handler` runs on the GUI thread for every message that is not summed.
    CMessageBridge(Handler handler, PayloadFree freeUnhandled, QObject* parent = nullptr,
                   TSummer summer = {});
    // Leaves the table first, so no Deliver can run any more; queued events are destroyed with
    // this object and free their payloads.
    ~CMessageBridge() override;
    CMessageBridge(const CMessageBridge&) = delete;
    CMessageBridge& operator=(const CMessageBridge&) = delete;

    WindowHandle Handle() const { return m_handle; }
    // Leaves the table early (the window is closing); later posts fail and the senders free.
    void Unregister();

    void Deliver(const PostedMessage& msg) override;

    static QEvent::Type EventType();

protected:
    bool event(QEvent* e) override;

private:
    // Takes the summed state if some is waiting (GUI thread).
    void TakeSummed();
    void ThrottleEnded();

    Handler m_handler;
    PayloadFree m_free;
    const TSummer m_summer;
    WindowHandle m_handle = 0;
    std::mutex m_lock;
    std::deque<PostedMessage> m_pending;  // guarded by m_lock
    bool m_wakeUpPosted = false;          // guarded by m_lock
    bool m_summedWaiting = false;         // guarded by m_lock
    bool m_throttled = false;             // guarded by m_lock: the summed state was taken lately
    QTimer* m_throttle = nullptr;
    bool m_takingSummed = false;  // GUI thread
};

// The free function of a typed bridge: the message's event is taken and dropped.
template <auto Take>
void DropPayload(const PostedMessage& msg) {
    (void)Take(msg);
}

// A bridge that hands its window the events `Take` makes of the messages (messages it makes
// nothing of are dropped); `handler(Event&&)` runs on the GUI thread.
template <auto Take, class Handler>
std::unique_ptr<CMessageBridge> MakeEventBridge(Handler handler, QObject* parent = nullptr,
                                                TSummer summer = {}) {
    return std::make_unique<CMessageBridge>(
        [handler = std::move(handler)](const PostedMessage& msg) mutable {
            if (auto event = Take(msg)) handler(std::move(*event));
        },
        &DropPayload<Take>, parent, std::move(summer));
}

}  // namespace quivern::ui
