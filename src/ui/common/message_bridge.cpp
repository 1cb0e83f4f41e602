#include "ui/common/message_bridge.h"

#include <QCoreApplication>

namespace quivern::ui {
namespace {

class CPostedEvent final : public QEvent {
public:
    CPostedEvent(const PostedMessage& msg, PayloadFree freeFn)
        : QEvent(CMessageBridge::EventType()), m_msg(msg), m_free(freeFn) {}
    ~CPostedEvent() override {
        if (!m_handled && m_free != nullptr) m_free(m_msg);
    }
    CPostedEvent(const CPostedEvent&) = delete;
    CPostedEvent& operator=(const CPostedEvent&) = delete;

    const PostedMessage& Message() const { return m_msg; }
    void MarkHandled() { m_handled = true; }

private:
    PostedMessage m_msg;
    PayloadFree m_free;
    bool m_handled = false;
};

}  // namespace

QEvent::Type CMessageBridge::EventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

CMessageBridge::CMessageBridge(Handler handler, PayloadFree freeUnhandled, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)), m_free(freeUnhandled) {
    m_handle = RegisterWindow(this);
}

CMessageBridge::~CMessageBridge() {
    Unregister();
    // Events still queued for this object are deleted by Qt right after this destructor and
    // free their payloads; doing it here keeps the order obvious.
    QCoreApplication::removePostedEvents(this, EventType());
}

void CMessageBridge::Unregister() {
    if (m_handle != 0) UnregisterWindow(m_handle);
    m_handle = 0;
}

void CMessageBridge::Deliver(const PostedMessage& msg) {
    QCoreApplication::postEvent(this, new CPostedEvent(msg, m_free));
}

bool CMessageBridge::event(QEvent* e) {
    if (e->type() != EventType()) return QObject::event(e);
    auto* posted = static_cast<CPostedEvent*>(e);
    // The handler owns the payload from here on, whatever it does with it.
    posted->MarkHandled();
    if (m_handler) {
        m_handler(posted->Message());
    } else if (m_free != nullptr) {
        m_free(posted->Message());
    }
    return true;
}

}  // namespace quivern::ui
