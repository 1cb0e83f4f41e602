#include "ui/common/message_bridge.h"

#include <QCoreApplication>
#include <QPointer>

namespace quivern::ui {

QEvent::Type CMessageBridge::EventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

CMessageBridge::CMessageBridge(Handler handler, PayloadFree freeUnhandled, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)), m_free(freeUnhandled) {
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
    std::lock_guard guard(m_lock);
    m_pending.push_back(msg);
    if (!m_wakeUpPosted) {
        m_wakeUpPosted = true;
        QCoreApplication::postEvent(this, new QEvent(EventType()));
    }
}

bool CMessageBridge::event(QEvent* e) {
    if (e->type() != EventType()) return QObject::event(e);
    // One at a time: a handler that runs a nested event loop (a message box) finds the rest still
    // queued here, in order, and they are handled when it returns.
    const QPointer<CMessageBridge> alive(this);
    for (;;) {
        PostedMessage msg;
        {
            std::lock_guard guard(m_lock);
            if (m_pending.empty()) {
                m_wakeUpPosted = false;
                break;
            }
            msg = m_pending.front();
            m_pending.pop_front();
        }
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
