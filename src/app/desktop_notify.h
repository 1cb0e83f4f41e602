#pragma once
// Desktop notifications: org.freedesktop.Notifications.Notify on the session bus, for the window
// program and quivern-get alike. Sending never holds the caller up: each notification is sent
// from a thread of its own, with a bounded wait for the service's answer. Without a session bus,
// or with no notification service on it, nothing happens and nothing is said.
//
// Threads: any thread.

#include <chrono>
#include <cstddef>
#include <string>

namespace quivern {

class CDesktopNotifier {
public:
    static constexpr std::chrono::milliseconds kCallWait{3000};

    static CDesktopNotifier& System();

    // Sends in the background and returns at once. `failure` marks it critical.
    void Notify(const std::string& summary, const std::string& body, bool failure);
    // Waits until every notification sent so far has been handed over or given up, at most
    // `wait` (a program that ends right after sending calls it, so the message leaves first).
    void Flush(std::chrono::milliseconds wait);
    // Notifications the service took (it answered with an id), for tests and the log.
    std::size_t Delivered() const;

private:
    struct State;
    CDesktopNotifier();
    State* m_state;  // shared with the sending threads; lives as long as the process
};

}  // namespace quivern
