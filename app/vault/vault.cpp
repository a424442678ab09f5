/*
 * Finds the key that seals the library's secrets and reports the vault's state. `open_vault` asks
 * `find_vault_setup`, which reads the mode from the library and, unless a password is used, looks
 * for a key in the environment variable and then the credential store; `apply_vault_setup` moves
 * the result into the cells of `VaultState`. The search touches none of those cells, so waiting on
 * the credential store is over before the first is cleared. `vault_state` later reads the cells
 * and the cached mode, and `vault_status_to_json` turns that answer into JSON.
 */
#include "app/vault/vault.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/secrets/credentials.hpp"
#include "app/state/state.hpp"
#include "app/vault/keychain_text.hpp"
#include "base/unicode.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kNoStoreText = "No OS keychain is available.";

std::string keychain_failure(std::string_view why) {
    return keychain_unavailable(why) + " Set a password in /security to store secrets.";
}

// The variable's key, none when it is unset or not text, or its refusal.
std::optional<std::expected<SecretKey, std::string>> key_from_variable() {
    // The outer optional tells whether the search goes on to the keychain, the inner result
    // whether the text was a key. Readable text that is no key is therefore a refusal, not a
    // missing variable.
    const std::optional<std::string> value = secret_variable(kVaultKeyVariable);
    if (!value || !valid_utf8(*value)) return std::nullopt;
    if (auto key = key_from_text(trim_white(*value))) return *key;
    return std::unexpected(std::string(kVaultKeyVariableText));
}

}  // namespace

OrderedJson vault_status_to_json(const VaultStatus& status) {
    OrderedJson out = OrderedJson::object();
    // Without a password the key comes from the variable when it holds one, else from the keychain.
    const bool from_variable =
        !status.password && key_from_variable().value_or(std::unexpected("")).has_value();
    // An unset variable and a refused one both read as "keychain", since `value_or` turns the
    // missing case into a failure.
    out["mode"] = status.password ? "password" : from_variable ? "environment" : "keychain";
    out["locked"] = status.locked;
    out["error"] = status.error ? OrderedJson(*status.error) : OrderedJson(nullptr);
    return out;
}

std::expected<SecretKey, std::string> vault_key_from_env_or_keychain(CredentialStore* store) {
    if (auto from_variable = key_from_variable()) return std::move(*from_variable);
    if (keychain_disabled()) return std::unexpected(std::string(kVaultNoKeychainText));
    if (store == nullptr) return std::unexpected(std::string(kNoStoreText));

    const CredentialEntry current{std::string(kCredentialService), std::string(kVaultKeyEntry)};
    auto kept = store->read(current);
    // The outer failure means the store could not answer, an empty inner optional that it has no
    // such entry. Only the second may lead on to the steps that write a key.
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (*kept) {
        std::optional<SecretKey> key = key_from_text(**kept);
        // Wiped before the result is checked, so the key's text is cleared on the damaged path
        // too.
        wipe(**kept);
        if (!key) return std::unexpected(std::string(kVaultKeyDamagedText));
        return *key;
    }

    // An earlier version's key keeps what it sealed readable. A locked or failing older entry stops here:
    // a new key would orphan every secret sealed with the old one.
    auto older = store->read({std::string(kOlderCredentialService), std::string(kVaultKeyEntry)});
    if (!older) return std::unexpected(std::move(older.error()));
    std::optional<SecretKey> key;
    if (*older) {
        key = key_from_text(**older);
        wipe(**older);
    }
    if (!key) key = SecretKey::random();
    std::string text = key_text(*key);
    auto written = store->write(current, text);
    wipe(text);
    // A key that could not be stored is not handed out: it would be gone after a restart, and
    // whatever it had sealed with it.
    if (!written) return std::unexpected(std::move(written.error()));
    return *key;
}

bool vault_mode_is_password(Store& store) {
    return store.meta_get("vault_mode") == std::optional<std::string>("password");
}

VaultSetup find_vault_setup(Store& store, CredentialStore* credentials) {
    VaultSetup setup;
    setup.password = vault_mode_is_password(store);
    if (setup.password) return setup;
    auto key = vault_key_from_env_or_keychain(credentials);
    if (key)
        setup.key = std::move(*key);
    else
        setup.key_error = keychain_failure(key.error());
    return setup;
}

void apply_vault_setup(VaultState& vault, VaultSetup setup) {
    // Both cells are emptied first, so password mode starts with neither a key nor an old keychain
    // error.
    vault.key.set(std::nullopt);
    vault.key_error.set(std::nullopt);
    cache_vault_password_mode(vault, setup.password);
    if (setup.password) return;
    if (setup.key)
        vault.key.set(std::move(setup.key));
    else
        vault.key_error.set(std::move(setup.key_error));
}

void open_vault(AppState& state) {
    if (!state.store) return;
    apply_vault_setup(state.vault, find_vault_setup(*state.store, state.services.credentials.get()));
}

bool vault_uses_password(AppState& state) {
    using PasswordUse = VaultState::PasswordUse;
    const PasswordUse cached = state.vault.uses_password.get();
    if (cached != PasswordUse::unknown) return cached == PasswordUse::yes;
    // Read the library without holding the vault's lock.
    const bool uses = state.store && vault_mode_is_password(*state.store);
    // The mode may have been cached by another thread during the read, for example by a password
    // change, so only `unknown` is replaced.
    state.vault.uses_password.with([&](PasswordUse& value) {
        if (value == PasswordUse::unknown) value = uses ? PasswordUse::yes : PasswordUse::no;
    });
    return uses;
}

VaultStatus vault_state(AppState& state) {
    VaultStatus status;
    status.password = vault_uses_password(state);
    // Tested inside the cell, so the key itself is not copied out.
    const bool held = state.vault.key.with([](const auto& key) { return key.has_value(); });
    const std::optional<std::string> error = state.vault.key_error.get();
    // Only password mode counts as locked: a failed keychain gives `locked` false with an error
    // text, a password not yet typed gives `locked` true.
    status.locked = status.password && !held;
    if (!held) status.error = error;
    return status;
}

}  // namespace brelin
