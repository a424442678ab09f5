#include "app/platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/log.hpp"

namespace brelin {
namespace {

// Whether the keychain still counts: it stops counting for the run when a call ran out of time or the program
// is ending. The watchers of calls in flight wait on `changed`.
struct Silence {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool silent = false;
};

Silence& silence() {
    static Silence value;
    return value;
}

// One call's cancellable: a watcher thread cancels it when the limit passes or the keychain falls silent, and
// the call, which passes it to every libsecret function, then returns with an error.
class LimitedCall {
  public:
    LimitedCall()
        : cancellable_(g_cancellable_new()),
          watcher_([this, started = std::chrono::steady_clock::now()](std::stop_token done) {
              Silence& s = silence();
              std::unique_lock lock(s.mutex);
              const bool silent =
                  s.changed.wait_until(lock, done, started + kKeychainLimit, [&s] { return s.silent; });
              if (done.stop_requested()) return;
              if (!silent) {
                  // Out of time: the keychain does not count any more. Said once, with the wait as this
                  // process measured it, so a slow start can be told from a keychain that held it.
                  s.silent = true;
                  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started);
                  log_background(
                      "the keychain did not answer for " + std::to_string(waited.count()) +
                      " ms (its limit: " + std::to_string(std::chrono::milliseconds(kKeychainLimit).count()) +
                      " ms); it counts as absent for this run");
              }
              lock.unlock();
              s.changed.notify_all();
              g_cancellable_cancel(cancellable_);
          }) {}
    ~LimitedCall() {
        watcher_.request_stop();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    LimitedCall(const LimitedCall&) = delete;
    LimitedCall& operator=(const LimitedCall&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool cut_off() const { return g_cancellable_is_cancelled(cancellable_); }

  private:
    GCancellable* cancellable_;
    std::jthread watcher_;
};

bool keychain_silent() {
    std::lock_guard lock(silence().mutex);
    return silence().silent;
}

// Entries carry the service and the user as attributes; the schema name keeps them apart from other programs.
const SecretSchema* schema() {
    static const SecretSchema value = {
        "com.kolvane.brelin.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
        nullptr,
    };
    return &value;
}

// The error's text names the failing service call, never the secret.
std::string take_error(GError* error, std::string_view what, const LimitedCall& call) {
    if (call.cut_off()) {
        if (error) g_error_free(error);
        return std::string(kKeychainSilentText);
    }
    std::string text =
        std::string(what) + ": " + (error && error->message ? error->message : "unknown error");
    if (error) g_error_free(error);
    return text;
}

class SecretServiceStore final : public CredentialStore {
  public:
    // A search that sees locked items too: libsecret's plain lookup answers "nothing" when the keyring is
    // locked and its unlock prompt was dismissed or could not be shown, which must not read as a missing
    // entry (the vault would make a new key over the old one).
    std::expected<std::optional<std::string>, std::string> read(const CredentialEntry& entry) override {
        if (keychain_silent()) return std::unexpected(std::string(kKeychainSilentText));
        LimitedCall call;
        GError* error = nullptr;
        SecretService* service =
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), &error);
        if (!service) return std::unexpected(take_error(error, "Could not reach the Secret Service", call));
        GHashTable* attributes = secret_attributes_build(schema(), "service", entry.service.c_str(), "user",
                                                         entry.user.c_str(), nullptr);
        GList* items = secret_service_search_sync(
            service, schema(), attributes,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                           SECRET_SEARCH_LOAD_SECRETS),
            call.cancellable(), &error);
        g_hash_table_unref(attributes);
        g_object_unref(service);
        if (error) {
            g_list_free_full(items, g_object_unref);
            return std::unexpected(take_error(error, "Could not read from the Secret Service", call));
        }
        std::expected<std::optional<std::string>, std::string> found = std::optional<std::string>();
        bool locked = false;
        for (GList* it = items; it != nullptr; it = it->next) {
            auto* item = static_cast<SecretItem*>(it->data);
            if (secret_item_get_locked(item)) {
                locked = true;
                continue;
            }
            SecretValue* value = secret_item_get_secret(item);
            if (!value) continue;
            const gchar* text = secret_value_get_text(value);
            if (text)
                found = std::optional<std::string>(text);
            else
                found = std::unexpected(std::string("The Secret Service entry does not hold text."));
            secret_value_unref(value);
            break;
        }
        g_list_free_full(items, g_object_unref);
        if (found && !*found && locked)
            return std::unexpected(std::string("The keyring that holds this entry is locked."));
        return found;
    }

    std::expected<void, std::string> write(const CredentialEntry& entry, std::string_view secret) override {
        if (keychain_silent()) return std::unexpected(std::string(kKeychainSilentText));
        LimitedCall call;
        GError* error = nullptr;
        std::string label = entry.service + " " + entry.user;
        std::string value(secret);
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), call.cancellable(), &error, "service",
                                                 entry.service.c_str(), "user", entry.user.c_str(), nullptr);
        std::fill(value.begin(), value.end(), '\0');
        if (!ok || error)
            return std::unexpected(take_error(error, "Could not write to the Secret Service", call));
        return {};
    }

    std::expected<void, std::string> remove(const CredentialEntry& entry) override {
        if (keychain_silent()) return std::unexpected(std::string(kKeychainSilentText));
        LimitedCall call;
        GError* error = nullptr;
        secret_password_clear_sync(schema(), call.cancellable(), &error, "service", entry.service.c_str(),
                                   "user", entry.user.c_str(), nullptr);
        if (error)
            return std::unexpected(take_error(error, "Could not remove from the Secret Service", call));
        return {};
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

void stop_keychain_waits() {
    {
        std::lock_guard lock(silence().mutex);
        silence().silent = true;
    }
    silence().changed.notify_all();
}

}  // namespace brelin
