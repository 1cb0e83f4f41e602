#pragma once
// Passwords in the desktop's keyring (the Secret Service on the session bus: GNOME Keyring,
// KWallet), through libsecret. One item per login, found by its attributes: kind ("server" or
// "proxy"), host, port and user, under the schema "org.quivern.Login".
//
// Nothing here may hold its caller up: every call runs on a thread of its own and is waited for
// a bounded time. A call that does not answer in time is cancelled and the keyring is taken for
// unavailable for the rest of the process, as it is when there is no session bus or no service
// on it. A locked keyring is never asked to unlock (that would show a prompt and wait for a
// person): its items count as locked, and storing into it is refused.
//
// Threads: any thread; calls are serialised.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quivern {

struct TKeyringLogin {
    std::string kind;  // "server" or "proxy"
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    bool operator<(const TKeyringLogin& o) const;
    bool operator==(const TKeyringLogin& o) const = default;
};

enum class KeyringStatus {
    Ok,
    NotFound,     // the keyring answered: no such item
    Locked,       // the item or the collection is locked
    Unavailable,  // no session bus, no Secret Service, an error, or no answer in time
};

class CKeyring {
public:
    static constexpr std::chrono::milliseconds kDefaultWait{3000};

    // The process's keyring.
    static CKeyring& System();

    KeyringStatus Lookup(const TKeyringLogin& login, std::string& password);
    KeyringStatus Store(const TKeyringLogin& login, std::string_view password);
    KeyringStatus Clear(const TKeyringLogin& login);

    // False once a call found no keyring or got no answer in time.
    bool Usable() const;
    // The bound of each call; and a fresh start (the keyring asked again), for tests.
    void SetWait(std::chrono::milliseconds wait);
    void ResetForTest();

private:
    // The call's status and, for a lookup, the password.
    template <class Op>
    std::pair<KeyringStatus, std::string> Run(Op op);

    mutable std::mutex m_lock;
    std::chrono::milliseconds m_wait = kDefaultWait;
    bool m_unavailable = false;
};

}  // namespace quivern
