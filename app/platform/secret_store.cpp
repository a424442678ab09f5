#include "app/platform/secret_store.hpp"

#include <libsecret/secret.h>

namespace brelin {
namespace {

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
std::string take_error(GError* error, std::string_view what) {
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
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!service) return std::unexpected(take_error(error, "Could not reach the Secret Service"));
        GHashTable* attributes = secret_attributes_build(schema(), "service", entry.service.c_str(), "user",
                                                         entry.user.c_str(), nullptr);
        GList* items = secret_service_search_sync(
            service, schema(), attributes,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
            nullptr, &error);
        g_hash_table_unref(attributes);
        g_object_unref(service);
        if (error) {
            g_list_free_full(items, g_object_unref);
            return std::unexpected(take_error(error, "Could not read from the Secret Service"));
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
        GError* error = nullptr;
        std::string label = entry.service + " " + entry.user;
        std::string value(secret);
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), nullptr, &error, "service",
                                                 entry.service.c_str(), "user", entry.user.c_str(), nullptr);
        std::fill(value.begin(), value.end(), '\0');
        if (!ok || error) return std::unexpected(take_error(error, "Could not write to the Secret Service"));
        return {};
    }

    std::expected<void, std::string> remove(const CredentialEntry& entry) override {
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", entry.service.c_str(), "user",
                                   entry.user.c_str(), nullptr);
        if (error) return std::unexpected(take_error(error, "Could not remove from the Secret Service"));
        return {};
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace brelin
