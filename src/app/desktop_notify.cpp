/*
 * Sends desktop notifications over D-Bus without blocking the caller. Notify raises a shared
 * pending count and hands the send to a detached thread. That thread makes one synchronous Notify
 * call, then lowers the count, counts a delivery when the service answered, and wakes any waiters.
 * Flush waits on that signal until nothing is pending or its time runs out. The shared state is
 * allocated once for the process-wide notifier and never freed, so threads still sending when main
 * returns do not touch freed memory.
 */
#include "app/desktop_notify.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/paths.h"

namespace quivern {

// Both counts are guarded by `lock`; `idle` is signalled after every decrement of `pending`.
struct CDesktopNotifier::State {
    std::mutex lock;
    std::condition_variable idle;
    std::size_t pending = 0;
    std::size_t delivered = 0;
};

namespace {

// One Notify call; true when the service answered with an id.
bool SendNow(const std::string& summary, const std::string& body, bool failure) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Urgency: 1 normal, 2 critical.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(failure ? 2 : 1));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("quivern"));
    // The arguments follow the Notify signature: replaces id 0 asks for a new notification, no
    // actions are given, and the expiry of -1 leaves the timeout to the server.
    GVariant* args = g_variant_new("(susssasa{sv}i)", "Quivern", 0u, "quivern", summary.c_str(), body.c_str(),
                                   nullptr, &hints, -1);
    // A service that the bus starts on demand is started; without one the call fails at once.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(CDesktopNotifier::kCallWait.count()), nullptr, &error);
    // The error's text is not used; only whether a reply came counts.
    g_clear_error(&error);
    const bool delivered = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    g_object_unref(bus);
    return delivered;
}

}  // namespace

CDesktopNotifier::CDesktopNotifier() : m_state(new State) {}

CDesktopNotifier& CDesktopNotifier::System() {
    // Never destroyed: a sending thread may outlive main.
    static CDesktopNotifier* notifier = new CDesktopNotifier;
    return *notifier;
}

void CDesktopNotifier::Notify(const std::string& summary, const std::string& body, bool failure) {
    if (!SessionBusKnown()) return;
    // The thread captures the State pointer, not `this`.
    State* state = m_state;
    {
        std::lock_guard g(state->lock);
        // The count rises before the thread exists, so a Flush called right after Notify already
        // waits for this send.
        ++state->pending;
    }
    try {
        std::thread([state, summary, body, failure] {
            const bool delivered = SendNow(summary, body, failure);
            std::lock_guard g(state->lock);
            --state->pending;
            if (delivered) ++state->delivered;
            state->idle.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard g(state->lock);
        --state->pending;
    }
}

void CDesktopNotifier::Flush(std::chrono::milliseconds wait) {
    std::unique_lock g(m_state->lock);
    // The predicate guards against spurious wake-ups; when `wait` runs out, Flush returns even
    // with sends still pending.
    m_state->idle.wait_for(g, wait, [this] { return m_state->pending == 0; });
}

std::size_t CDesktopNotifier::Delivered() const {
    std::lock_guard g(m_state->lock);
    return m_state->delivered;
}

}  // namespace quivern
