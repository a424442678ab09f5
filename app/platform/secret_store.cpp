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
    std::expected<std::optional<std::string>, std::string> read(const CredentialEntry& entry) override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(
            schema(), nullptr, &error, "service", entry.service.c_str(), "user", entry.user.c_str(), nullptr);
        if (error) return std::unexpected(take_error(error, "Could not read from the Secret Service"));
        if (!secret) return std::optional<std::string>();
        std::string value(secret);
        secret_password_free(secret);
        return std::optional<std::string>(std::move(value));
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
