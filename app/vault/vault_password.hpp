#pragma once
// The vault's start-up password: its key is derived with Argon2id from the password and a random salt and is
// never stored; the library keeps the salt ("vault_salt") and a check value ("vault_check", a fixed marker
// sealed with the key) that proves a typed password right. Setting, changing or removing the password
// re-seals every secret of the library in one Store operation, and the participants of the vault follow.
//
// Thread-safe. Every operation blocks (a derivation takes 64 MiB and about half a second; derivations run one
// at a time) and may wait on the credential store: run them on the blocking pool, never on the main thread.
// The commands that change the key run one at a time (`VaultState::changing`).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/vault/vault.hpp"

namespace brelin {

inline constexpr std::string_view kWrongPasswordText = "Wrong password.";
inline constexpr std::string_view kPasswordDataMissingText = "The password data is missing from the database.";
inline constexpr std::string_view kPasswordTooShortText = "Use a password of at least 8 characters.";
inline constexpr std::string_view kSaltLengthText =
    "The password data in the database is damaged (its salt is not 16 bytes).";
inline constexpr std::string_view kDerivationFailedText =
    "The key could not be derived from the password (not enough memory).";
inline constexpr std::string_view kKeychainCannotResealText =
    "The OS keychain is not available, so the passwords saved here can't be re-encrypted. Make the keychain "
    "available, or clear those connectors in /connectors first.";

// The library's derivation, fixed so that every copy derives the same key: Argon2id version 0x13, 3 passes,
// 64 MiB, one lane, a 32-byte key from the password's bytes as typed and a 16-byte salt.
inline constexpr std::size_t kVaultSaltBytes = 16;
std::expected<SecretKey, std::string> derive_vault_key(std::string_view password,
                                                       std::span<const std::uint8_t> salt);

// The key of password mode when `password` is right; else kPasswordDataMissingText, the derivation's text
// or kWrongPasswordText.
std::expected<SecretKey, std::string> check_vault_password(Store& store, std::string_view password);

// Each answers the status afterwards, or the text of what stopped it (then nothing has changed).
// In password mode checks the password and keeps its key; in keychain mode only answers the status.
std::expected<VaultStatus, std::string> unlock_vault(AppState& state, std::string_view password);
// Sets a first password, or changes it (`current` must then be right).
std::expected<VaultStatus, std::string> set_vault_password(AppState& state, std::string_view current,
                                                           std::string_view password);
// Back to keychain mode; `current` must be right.
std::expected<VaultStatus, std::string> remove_vault_password(AppState& state, std::string_view current);
// The way out of a forgotten password: every connector's settings are erased, the password data removed and
// the vault set up again in keychain mode. Always completes.
VaultStatus reset_vault(AppState& state);

}  // namespace brelin
