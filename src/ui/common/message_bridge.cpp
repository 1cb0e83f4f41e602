#include "ui/common/message_bridge.h"

#include <QCoreApplication>
#include <QPointer>

namespace quivern::ui {

QEvent::Type CMessageBridge::EventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

CMessageBridge::CMessageBridge(Handler handler, PayloadFree freeUnhandled, QObject* parent, TSummer summer)
    : QObject(parent), m_handler(std::move(handler)), m_free(freeUnhandled), m_summer(std::move(summer)) {
    if (m_summer.sum) {
        m_throttle = new QTimer(this);
        m_throttle->setSingleShot(true);
        m_throttle->setInterval(m_summer.intervalMs);
        connect(m_throttle, &QTimer::timeout, this, [this] { ThrottleEnded(); });
    }
    m_handle = RegisterWindow(this);
}

CMessageBridge::~CMessageBridge() {
    // Out of the table first: no Deliver runs any more, so the queue only shrinks.
    Unregister();
    std::deque<PostedMessage> left;
    {
        std::lock_guard guard(m_lock);
        left.swap(m_pending);
    }
    if (m_free != nullptr) {
        for (const PostedMessage& msg : left)
            m_free(msg);
    }
}

void CMessageBridge::Unregister() {
    if (m_handle != 0) UnregisterWindow(m_handle);
    m_handle = 0;
}

void CMessageBridge::Deliver(const PostedMessage& msg) {
    if (m_summer.sum && m_summer.sum(msg)) {
        std::lock_guard guard(m_lock);
        m_summedWaiting = true;
        // While throttled the timer takes it; otherwise one wake-up serves everything.
        if (!m_throttled && !m_wakeUpPosted) {
            m_wakeUpPosted = true;
            QCoreApplication::postEvent(this, new QEvent(EventType()));
        }
        return;
    }
    std::lock_guard guard(m_lock);
    m_pending.push_back(msg);
    if (!m_wakeUpPosted) {
        m_wakeUpPosted = true;
        QCoreApplication::postEvent(this, new QEvent(EventType()));
    }
}

void CMessageBridge::TakeSummed() {
    // A window that runs a nested event loop while it takes the state (a message box) takes the
    // rest after it returns, not inside.
    if (m_takingSummed) return;
    {
        std::lock_guard guard(m_lock);
        if (!m_summedWaiting) return;
        m_summedWaiting = false;
        m_throttled = true;
    }
    const QPointer<CMessageBridge> alive(this);
    m_takingSummed = true;
    if (m_summer.onSummed) m_summer.onSummed();
    if (alive.isNull()) return;
    m_takingSummed = false;
    m_throttle->start();
}

void CMessageBridge::ThrottleEnded() {
    bool waiting;
    {
        std::lock_guard guard(m_lock);
        m_throttled = false;
        waiting = m_summedWaiting;
    }
    if (waiting) TakeSummed();
}

bool CMessageBridge::event(QEvent* e) {
    if (e->type() != EventType()) return QObject::event(e);
    // One at a time: a handler that runs a nested event loop (a message box) finds the rest still
    // queued here, in order, and they are handled when it returns.
    const QPointer<CMessageBridge> alive(this);
    for (;;) {
        PostedMessage msg;
        bool queued = false;
        bool summed = false;
        {
            std::lock_guard guard(m_lock);
            queued = !m_pending.empty();
            if (queued) {
                msg = m_pending.front();
                m_pending.pop_front();
                // What was summed before this message is taken first, throttled or not.
                summed = m_summedWaiting;
            } else {
                m_wakeUpPosted = false;
                summed = m_summedWaiting && !m_throttled;
            }
        }
        if (summed) {
            TakeSummed();
            if (alive.isNull()) return true;
        }
        if (!queued) break;
        // The handler owns the payload from here on, whatever it does with it.
        if (m_handler) {
            m_handler(msg);
        } else if (m_free != nullptr) {
            m_free(msg);
        }
        // A handler may close its window; what is left was freed with the bridge.
        if (alive.isNull()) return true;
    }
    return true;
}

}  // namespace quivern::ui
