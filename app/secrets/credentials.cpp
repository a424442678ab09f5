/*
 * Reads secrets from the environment or the credential store and turns an unusable value into
 * none, with one variable that switches the store off.
 */
#include "app/secrets/credentials.hpp"

#include <cstdlib>

#include "base/unicode.hpp"

namespace brelin {
std::optional<std::string> env_nonempty(const char* name) {
    std::optional<std::string> value;
    // A secret name is looked up through `secret_variable` alone; the live environment is not
    // tried when that finds nothing.
    if (is_secret_variable(name)) {
        value = secret_variable(name);
    } else if (const char* live = std::getenv(name)) {
        value = live;
    }
    if (!value || !valid_utf8(*value)) return std::nullopt;
    const std::string_view trimmed = trim_white(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool keychain_disabled() {
    const std::optional<std::string> value = env_nonempty("MOXALT_NO_KEYCHAIN");
    // Compared as text, so 00 and false also switch the store off.
    return value && *value != "0";
}

std::optional<std::string> read_credential(CredentialStore* store, const CredentialEntry& entry) {
    if (keychain_disabled() || store == nullptr) return std::nullopt;
    auto secret = store->read(entry);
    if (!secret || !*secret || (*secret)->empty()) return std::nullopt;
    return std::move(**secret);
}

}  // namespace brelin
