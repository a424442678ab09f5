#include "app/credentials.hpp"

#include <cstdlib>

#include "base/unicode.hpp"

namespace brelin {
bool keychain_disabled() {
    const char* value = std::getenv("MOXALT_NO_KEYCHAIN");
    if (value == nullptr) return false;
    std::string_view trimmed = trim_ascii_white(value);
    return !trimmed.empty() && trimmed != "0";
}

std::optional<std::string> read_credential(CredentialStore* store, const CredentialEntry& entry) {
    if (keychain_disabled() || store == nullptr) return std::nullopt;
    auto secret = store->read(entry);
    if (!secret || !*secret || (*secret)->empty()) return std::nullopt;
    return std::move(**secret);
}

}  // namespace brelin
