#pragma once
// The vault: one 32-byte key seals every secret the library keeps (connector passwords and tokens) and the
// privacy store's key. In keychain mode the key comes from MOXALT_VAULT_KEY or the credential-store entry
// "vault-key" (made there the first time); in password mode it is derived from a password typed at every
// start (app/vault/vault_password.hpp), and until then the vault is locked.
//
// Thread-safe. The credential store may wait on D-Bus: `open_vault` and `vault_key_from_env_or_keychain` run
// off the main thread (or at set-up, before the window shows), with no lock of AppState held.

#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/state/vault_state.hpp"
#include "base/sealed.hpp"
#include "core/json.hpp"

namespace brelin {

struct AppState;
class CredentialStore;
class Store;

inline constexpr std::string_view kVaultKeyEntry = "vault-key";
// The service under which an earlier version kept its vault key; read once, never written.
inline constexpr std::string_view kOlderCredentialService = "dev.moxalt.app";
inline constexpr std::string_view kVaultKeyVariableText =
    "MOXALT_VAULT_KEY is not a valid key (base64 of 32 bytes).";
inline constexpr std::string_view kVaultNoKeychainText =
    "MOXALT_NO_KEYCHAIN is set, so MOXALT_VAULT_KEY must hold the vault key.";
inline constexpr std::string_view kVaultKeyDamagedText = "The key in the OS keychain is damaged.";

// The vault's answer to `vault_status`.
struct VaultStatus {
    bool password = false;
    bool locked = false;
    std::optional<std::string> error;

    bool operator==(const VaultStatus&) const = default;
};
// {"mode": "password" | "environment" | "keychain", "locked": bool, "error": text or null}, in that order;
// "environment" when MOXALT_VAULT_KEY holds the key.
OrderedJson vault_status_to_json(const VaultStatus& status);

// The keychain-mode key: MOXALT_VAULT_KEY; else (store on) the entry "vault-key"; else a key kept under the
// older service, copied to the current entry; else a new random key written there. Never overwrites an
// existing entry, and a locked keyring is a failure, not a missing entry. An error text otherwise.
std::expected<SecretKey, std::string> vault_key_from_env_or_keychain(CredentialStore* store);

// Whether the library's "vault_mode" is exactly "password" (a failed read: no).
bool vault_mode_is_password(Store& store);

// What `open_vault` found, before it is put in place: the mode, and in keychain mode the key or the failure.
struct VaultSetup {
    bool password = false;
    std::optional<SecretKey> key;
    std::optional<std::string> key_error;
};
// Reads the library and the key sources; changes nothing.
VaultSetup find_vault_setup(Store& store, CredentialStore* credentials);
// Puts a setup in place: key, key error and mode, one cell after the other.
void apply_vault_setup(VaultState& vault, VaultSetup setup);
// Sets the vault up from scratch for the library's current owner (at start, after a sign-in, an import or a
// reset). Never fails: a keychain failure is kept as the key error.
void open_vault(AppState& state);

// Whether the vault uses a password: the cached answer, or, while unknown, whether the library setting
// "vault_mode" is "password" (then cached).
bool vault_uses_password(AppState& state);

// The status of this moment.
VaultStatus vault_state(AppState& state);

}  // namespace brelin
