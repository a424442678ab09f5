/*
 * Hands out the vault key from its cell and uses it to seal and open values. Both operations fetch
 * the key through current_vault_key, pass its error on unchanged, and work on a copy, so the cell
 * is unlocked before any sealing starts. The VaultUse parameter is never read: asking for it makes
 * the caller hold the re-key lock.
 */
#include "app/state/vault_state.hpp"

namespace brelin {

std::expected<SecretKey, std::string> current_vault_key(VaultState& vault) {
    auto key = vault.key.lock();
    if (*key) return **key;
    // Still under the lock of `key`, the nesting order the header allows. A key in memory wins
    // over an error text left in the cell.
    if (auto error = vault.key_error.get()) return std::unexpected(std::move(*error));
    return std::unexpected(std::string(kVaultLockedText));
}

std::expected<std::string, std::string> seal_value(VaultState& vault, const VaultUse&,
                                                   std::string_view purpose, std::string_view plain) {
    auto key = current_vault_key(vault);
    if (!key) return std::unexpected(std::move(key.error()));
    return seal_with_key(*key, purpose, plain);
}

std::expected<std::string, std::string> open_sealed_value(VaultState& vault, const VaultUse&,
                                                          std::string_view purpose, std::string_view sealed) {
    auto key = current_vault_key(vault);
    if (!key) return std::unexpected(std::move(key.error()));
    return unseal_with_key(*key, purpose, sealed);
}

void set_vault_key(VaultState& vault, std::optional<SecretKey> key) {
    vault.key.set(std::move(key));
}

void cache_vault_password_mode(VaultState& vault, bool password) {
    vault.uses_password.set(password ? VaultState::PasswordUse::yes : VaultState::PasswordUse::no);
}

}  // namespace brelin
