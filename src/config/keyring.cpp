/*
 * Reads, stores and clears login passwords in the Secret Service through libsecret's synchronous
 * calls, and finds each item by four string attributes built from a TKeyringLogin. CKeyring::Run
 * gives each call a detached thread and a cancellable, then waits up to the configured bound while
 * holding the object's mutex. A timeout, a missing session bus or an Unavailable answer turns into
 * a lasting unavailable state that short-cuts every later call until ResetForTest. Lookup, Store
 * and Clear only wrap the three operations in lambdas that own copies of their arguments.
 */
#include "config/keyring.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/paths.h"

namespace quivern {
namespace {

const SecretSchema* LoginSchema() {
    // The port attribute is a string as well: Attributes writes it as decimal text, so it matches
    // only when formatted the same way.
    static const SecretSchema schema = {"org.quivern.Login",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"host", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"port", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

AttributesPtr Attributes(const TKeyringLogin& login) {
    // The table owns its own copies of keys and values (g_free on both), so the login's strings
    // need not outlive it.
    AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    auto put = [&](const char* key, const std::string& value) {
        g_hash_table_insert(table.get(), g_strdup(key), g_strdup(value.c_str()));
    };
    put("kind", login.kind);
    put("host", login.host);
    put("port", std::to_string(login.port));
    put("user", login.user);
    return table;
}

using Outcome = std::pair<KeyringStatus, std::string>;

// The service with a session opened for transferring secrets, or null (with *status set).
ObjectPtr<SecretService> Service(GCancellable* cancel, KeyringStatus* status) {
    GError* raw = nullptr;
    ObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &raw));
    ErrorPtr error(raw);
    // A service returned together with an error is refused too; ErrorPtr and ObjectPtr free both
    // on every path.
    if (!service || error) {
        *status = KeyringStatus::Unavailable;
        return nullptr;
    }
    return service;
}

Outcome LookupOp(const TKeyringLogin& login, GCancellable* cancel) {
    KeyringStatus status = KeyringStatus::Ok;
    auto service = Service(cancel, &status);
    if (!service) return {status, {}};
    auto attributes = Attributes(login);
    GError* raw = nullptr;
    // No SECRET_SEARCH_UNLOCK: a locked item is reported, never unlocked with a prompt.
    GList* items = secret_service_search_sync(service.get(), LoginSchema(), attributes.get(),
                                              SECRET_SEARCH_LOAD_SECRETS, cancel, &raw);
    ErrorPtr error(raw);
    if (error) return {KeyringStatus::Unavailable, {}};
    // Starts as NotFound. A locked match turns it into Locked but the search goes on, and the
    // first unlocked item with a loaded secret wins with Ok: items [locked, unlocked with secret]
    // give Ok, while [locked] alone gives Locked.
    Outcome out{KeyringStatus::NotFound, {}};
    for (GList* i = items; i != nullptr; i = i->next) {
        auto* item = static_cast<SecretItem*>(i->data);
        if (secret_item_get_locked(item)) {
            out.first = KeyringStatus::Locked;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        // An unlocked item whose secret was not loaded is skipped rather than reported.
        if (value == nullptr) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // The secret is copied by its length, so embedded zero bytes are kept, and only then is
        // the value released.
        out = {KeyringStatus::Ok, std::string(bytes, length)};
        secret_value_unref(value);
        break;
    }
    g_list_free_full(items, g_object_unref);
    return out;
}

Outcome StoreOp(const TKeyringLogin& login, const std::string& password, GCancellable* cancel) {
    KeyringStatus status = KeyringStatus::Ok;
    auto service = Service(cancel, &status);
    if (!service) return {status, {}};
    GError* raw = nullptr;
    // A locked (or missing) default collection would be unlocked (or created) through a prompt
    // that waits for a person: refused instead.
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &raw));
    ErrorPtr error(raw);
    if (error) return {KeyringStatus::Unavailable, {}};
    // Both a missing and a locked default collection report Locked rather than Unavailable, so Run
    // keeps the keyring usable for later calls.
    if (!collection || secret_collection_get_locked(collection.get())) return {KeyringStatus::Locked, {}};
    auto attributes = Attributes(login);
    // The label is only for display; items are found by their attributes. For example, kind
    // server, user u, host h and port 563 give "Quivern server login u@h:563".
    const std::string label = "Quivern " + login.kind + " login " + login.user + "@" + login.host + ":" +
                              std::to_string(login.port);
    SecretValue* value =
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    const gboolean stored =
        secret_service_store_sync(service.get(), LoginSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, cancel, &raw);
    secret_value_unref(value);
    // raw is null again at this point (a non-null earlier error has already returned), so the
    // reset takes only the store's own error.
    error.reset(raw);
    return {stored && !error ? KeyringStatus::Ok : KeyringStatus::Unavailable, {}};
}

Outcome ClearOp(const TKeyringLogin& login, GCancellable* cancel) {
    KeyringStatus status = KeyringStatus::Ok;
    auto service = Service(cancel, &status);
    if (!service) return {status, {}};
    auto attributes = Attributes(login);
    GError* raw = nullptr;
    const gboolean cleared =
        secret_service_clear_sync(service.get(), LoginSchema(), attributes.get(), cancel, &raw);
    ErrorPtr error(raw);
    if (error) return {KeyringStatus::Unavailable, {}};
    // secret_service_clear_sync returns false without an error when nothing matched, which is
    // reported as NotFound.
    return {cleared ? KeyringStatus::Ok : KeyringStatus::NotFound, {}};
}

}  // namespace

bool TKeyringLogin::operator<(const TKeyringLogin& o) const {
    return std::tie(kind, host, port, user) < std::tie(o.kind, o.host, o.port, o.user);
}

CKeyring& CKeyring::System() {
    static CKeyring keyring;
    return keyring;
}

bool CKeyring::Usable() const {
    std::lock_guard g(m_lock);
    return !m_unavailable;
}

void CKeyring::SetWait(std::chrono::milliseconds wait) {
    std::lock_guard g(m_lock);
    m_wait = wait;
}

void CKeyring::ResetForTest() {
    std::lock_guard g(m_lock);
    m_unavailable = false;
}

template <class Op>
std::pair<KeyringStatus, std::string> CKeyring::Run(Op op) {
    // The mutex is held for the whole call, including the wait, and that is what serialises calls.
    std::lock_guard g(m_lock);
    if (m_unavailable) return {KeyringStatus::Unavailable, {}};
    // With no known session bus the keyring is marked unavailable without starting a thread.
    if (!SessionBusKnown()) {
        m_unavailable = true;
        return {KeyringStatus::Unavailable, {}};
    }
    // The call runs on a thread of its own that owns everything it touches, so that a caller
    // who stops waiting leaves it nothing dangling; the cancellation ends it soon after.
    struct Shared {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        Outcome outcome{KeyringStatus::Unavailable, {}};
        GCancellable* cancel = g_cancellable_new();
        ~Shared() { g_object_unref(cancel); }
    };
    auto shared = std::make_shared<Shared>();
    try {
        // The thread holds its own shared_ptr and a copy of op, so Shared and its cancellable live
        // until the thread ends, even after Run has returned.
        std::thread([shared, op]() {
            Outcome outcome = op(shared->cancel);
            std::lock_guard done(shared->lock);
            shared->outcome = std::move(outcome);
            shared->done = true;
            shared->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return {KeyringStatus::Unavailable, {}};
    }
    std::unique_lock wait(shared->lock);
    // The predicate covers spurious wakeups and a result that arrived before the wait began.
    if (!shared->ended.wait_for(wait, m_wait, [&] { return shared->done; })) {
        g_cancellable_cancel(shared->cancel);
        // A timeout is sticky: every later call returns Unavailable at once.
        m_unavailable = true;
        return {KeyringStatus::Unavailable, {}};
    }
    // An Unavailable answer from the operation itself also makes the keyring unusable; NotFound
    // and Locked do not.
    if (shared->outcome.first == KeyringStatus::Unavailable) m_unavailable = true;
    return std::move(shared->outcome);
}

KeyringStatus CKeyring::Lookup(const TKeyringLogin& login, std::string& password) {
    auto [status, text] = Run([login](GCancellable* c) { return LookupOp(login, c); });
    // password is left untouched unless the lookup succeeded.
    if (status == KeyringStatus::Ok) password = std::move(text);
    return status;
}

KeyringStatus CKeyring::Store(const TKeyringLogin& login, std::string_view password) {
    // The password is copied into an owned string because the thread may outlive the caller's
    // string_view.
    return Run([login, secret = std::string(password)](GCancellable* c) { return StoreOp(login, secret, c); })
        .first;
}

KeyringStatus CKeyring::Clear(const TKeyringLogin& login) {
    return Run([login](GCancellable* c) { return ClearOp(login, c); }).first;
}

}  // namespace quivern
