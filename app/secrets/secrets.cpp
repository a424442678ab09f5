/*
 * Finds, keeps and deletes the program's secrets, choosing between three places: environment
 * variables, the credential store, and cells in memory that stand in for the store while it is
 * switched off. Reads that allow a variable try it first; then the switch decides between cell and
 * store. The switch is not remembered here, so a change during a run moves later calls to the
 * other place without carrying values over. Store writes go through one helper that turns a null
 * store into an error, and the two sessions share another that logs a failure in place of
 * returning it.
 */
#include "app/secrets/secrets.hpp"

#include <utility>
#include <vector>

#include "app/secrets/credentials.hpp"
#include "base/log.hpp"
#include "base/sealed.hpp"
#include "core/locked.hpp"

namespace brelin {
namespace {

constexpr std::string_view kNoStoreText = "No OS keychain is available.";

// The stand-ins of the credential store while it is switched off; one lock each.
struct InProcessCells {
    Locked<std::optional<std::string>> session;
    Locked<std::optional<std::string>> web;
    Locked<std::vector<std::pair<std::string, std::string>>> named;
};

// Built at the first call and shared by the whole process; nothing ties a cell to a particular
// `store`.
InProcessCells& cells() {
    static InProcessCells value;
    return value;
}

CredentialEntry entry_of(std::string_view name) {
    return CredentialEntry{std::string(kCredentialService), std::string(name)};
}

std::expected<void, std::string> write_entry(CredentialStore* store, std::string_view name,
                                             std::string_view value) {
    if (store == nullptr) return std::unexpected(std::string(kNoStoreText));
    return store->write(entry_of(name), value);
}

void keep_token(CredentialStore* store, Locked<std::optional<std::string>>& cell, std::string_view entry,
                std::string_view token, std::string_view line) {
    if (keychain_disabled()) {
        cell.with([&](std::optional<std::string>& value) {
            // The old token is wiped in place before the assignment, which could otherwise free
            // its buffer with the text still in it.
            if (value) wipe(*value);
            value = std::string(token);
        });
        return;
    }
    if (auto written = write_entry(store, entry, token); !written)
        log_background(std::string(line) + written.error());
}

}  // namespace

std::optional<std::string> api_token_from_env_or_keychain(CredentialStore* store) {
    // `data()` is passed as a C string; that holds because the constant is a view of a whole
    // string literal.
    if (auto token = env_nonempty(kApiTokenVariable.data())) return token;
    if (keychain_disabled()) return cells().session.get();
    return read_credential(store, entry_of(kApiTokenEntry));
}

std::optional<std::string> web_session_token(CredentialStore* store) {
    if (keychain_disabled()) return cells().web.get();
    return read_credential(store, entry_of(kWebTokenEntry));
}

std::optional<std::string> clarifier_key(CredentialStore* store) {
    if (auto key = env_nonempty(kClarifierKeyVariable.data())) return key;
    // No check of the switch is needed: `read_credential` gives none while the store is off, and
    // this key has no cell.
    return read_credential(store, entry_of(kClarifierEntry));
}

std::optional<std::string> read_named_secret(CredentialStore* store, std::string_view name) {
    if (keychain_disabled()) {
        return cells().named.with([&](const auto& pairs) -> std::optional<std::string> {
            for (const auto& [key, value] : pairs)
                if (key == name) return value;
            return std::nullopt;
        });
    }
    return read_credential(store, entry_of(name));
}

std::expected<void, std::string> store_named_secret(CredentialStore* store, std::string_view name,
                                                    std::string_view value) {
    if (keychain_disabled()) {
        cells().named.with([&](auto& pairs) {
            // An older pair of this name is wiped and dropped before the new one is added, so a
            // read, which takes the first match, cannot find a stale value. Both steps happen
            // under one lock.
            std::erase_if(pairs, [&](auto& pair) {
                if (pair.first != name) return false;
                wipe(pair.second);
                return true;
            });
            pairs.emplace_back(std::string(name), std::string(value));
        });
        return {};
    }
    return write_entry(store, name, value);
}

std::string keychain_off_warning(std::string_view variable) {
    std::string text =
        "Brelin is running without the keychain (MOXALT_NO_KEYCHAIN). Keep this key in your secret "
        "manager";
    if (variable.empty()) return text + ".";
    return text + " and start Brelin with it in the environment variable " + std::string(variable) + ".";
}

std::expected<void, std::string> keep_key(CredentialStore* store, std::string_view name, std::string_view key,
                                          std::string_view variable) {
    if (keychain_disabled()) return std::unexpected(keychain_off_warning(variable));
    return write_entry(store, name, key);
}

std::expected<void, std::string> forget_key(CredentialStore* store, std::string_view name) {
    if (keychain_disabled() || store == nullptr) return {};
    return store->remove(entry_of(name));
}

void keep_session_token(CredentialStore* store, std::string_view token) {
    keep_token(store, cells().session, kApiTokenEntry, token,
               "could not keep the session in the OS keychain: ");
}

void keep_web_token(CredentialStore* store, std::string_view token) {
    keep_token(store, cells().web, kWebTokenEntry, token,
               "could not keep the web session in the OS keychain: ");
}

void forget_api_token(CredentialStore* store) {
    // The cell is emptied even while the store is on, so a token kept earlier with the store off
    // does not come back if the switch changes again.
    cells().session.with([](std::optional<std::string>& value) {
        if (value) wipe(*value);
        value.reset();
    });
    if (keychain_disabled() || store == nullptr) return;
    (void)store->remove(entry_of(kApiTokenEntry));
}

}  // namespace brelin
