#include "app/credentials.hpp"

#include <cstdlib>
#include <mutex>

#include "base/unicode.hpp"

namespace brelin {
namespace {

std::mutex& store_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<CredentialStore>& installed() {
    static std::shared_ptr<CredentialStore> store;
    return store;
}

}  // namespace

void install_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(store_mutex());
    installed() = std::move(store);
}

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(store_mutex());
    return installed();
}

bool keychain_disabled() {
    const char* value = std::getenv("MOXALT_NO_KEYCHAIN");
    if (value == nullptr) return false;
    std::string_view trimmed = trim_ascii_white(value);
    return !trimmed.empty() && trimmed != "0";
}

std::optional<std::string> read_credential(const CredentialEntry& entry) {
    if (keychain_disabled()) return std::nullopt;
    auto store = credential_store();
    if (!store) return std::nullopt;
    auto secret = store->read(entry);
    if (!secret || !*secret || (*secret)->empty()) return std::nullopt;
    return std::move(**secret);
}

}  // namespace brelin
