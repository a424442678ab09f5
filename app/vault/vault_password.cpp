/*
 * Derives the vault key from a password and carries out the operations that unlock, set, change,
 * remove or reset it. `check_vault_password` derives a key from the stored salt and proves it by
 * opening the stored check value. Setting and removing both end in `switch_vault_key`, which
 * prepares the participants, re-seals the library, replaces the key in memory and then commits the
 * participants. Locks are taken in a fixed order: `changing`, the participants' own, then `rekey`.
 * `reset_vault` takes them in the same order but erases the connectors instead of re-sealing them.
 */
#include "app/vault/vault_password.hpp"

#include <sodium.h>

#include <memory>
#include <mutex>
#include <vector>

#include "app/state/state.hpp"
#include "app/vault/keychain_text.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kCheckPurpose = "vault/check";
// Sealed as the check value; fixed for every library ever written.
constexpr std::string_view kCheckMarker = "brelin-vault-ok";
static_assert(kCheckMarker.size() == 15);

// Passes and memory (67,108,864 bytes) are inputs of the derivation: with other values the same
// password gives another key, and existing libraries no longer unlock.
constexpr unsigned long long kPasses = 3;
constexpr std::size_t kMemoryBytes = std::size_t{64} * 1024 * 1024;
static_assert(crypto_pwhash_SALTBYTES == kVaultSaltBytes);

// A copy of a password that is wiped when it goes.
struct WipedText {
    std::string text;
    ~WipedText() { wipe(text); }
};

// The connectors' secrets re-sealed from `old` to `fresh` under their own purposes. Without an old key (the
// keychain failed) no secret can be opened, so any secret stops the operation.
ResealFn reseal_step(const std::optional<SecretKey>& old, const SecretKey& fresh) {
    // Both keys are captured by reference, so they must outlive the returned function;
    // `switch_vault_key` uses it up within a single `reseal` call.
    return [&old, &fresh](const std::string& purpose, const std::string& sealed)
               -> std::expected<std::string, std::string> {
        if (!old) return std::unexpected(std::string(kKeychainCannotResealText));
        auto plain = unseal_with_key(*old, purpose, sealed);
        if (!plain) return std::unexpected(std::move(plain.error()));
        auto again = seal_with_key(fresh, purpose, *plain);
        // Cleared whether or not the sealing worked; `again` carries either outcome to the caller.
        wipe(*plain);
        return again;
    };
}

std::vector<std::unique_ptr<VaultKeyChange>> begin_participant_changes(VaultState& vault) {
    // A copy of the list, so the cell's lock is not held while the participants take their own. A
    // participant that returns null takes no part in the change.
    const auto participants = vault.participants.get();
    std::vector<std::unique_ptr<VaultKeyChange>> changes;
    for (const auto& participant : participants)
        if (auto change = participant->begin_key_change()) changes.push_back(std::move(change));
    return changes;
}

// Moves the library and the participants from `old` to `fresh` and then the vault itself; all or nothing up
// to the switch. The participants' own locks come first, then the re-key lock, held until the switch.
std::expected<void, std::string> switch_vault_key(AppState& state, const std::optional<SecretKey>& old,
                                                  const SecretKey& fresh, bool password,
                                                  const std::vector<SettingEntry>& settings) {
    // Declared outside the block so that the participants' locks outlast the re-key lock. An early
    // return destroys the changes uncommitted, which leaves the participants as they were.
    auto changes = begin_participant_changes(state.vault);
    {
        auto rekey = state.vault.rekey.exclusive();
        // Every participant must be ready before the library is written, because a refusal after
        // that would leave the two under different keys.
        for (const auto& change : changes) {
            if (auto ready = change->prepare(old ? &*old : nullptr, fresh); !ready) return ready;
        }
        // The settings go in with the re-sealed secrets, so mode, salt and check value match the
        // key in use. This is the last step that can return an error; from here memory has to
        // follow the library.
        if (auto resealed = state.store->reseal(reseal_step(old, fresh), settings); !resealed) return resealed;
        set_vault_key(state.vault, fresh);
        cache_vault_password_mode(state.vault, password);
        state.vault.key_error.set(std::nullopt);
    }
    for (const auto& change : changes) change->commit();
    return {};
}

// Counts characters rather than bytes: four "é" are 8 bytes in UTF-8 but count as 4, too short for
// the limit of 8.
std::size_t code_points(std::string_view text) { return utf8_decode(text).size(); }

}  // namespace

std::expected<SecretKey, std::string> derive_vault_key(std::string_view password,
                                                       std::span<const std::uint8_t> salt) {
    // The derivation takes the salt as a bare pointer and reads 16 bytes from it, so a shorter one
    // would be read past its end.
    if (salt.size() != kVaultSaltBytes) return std::unexpected(std::string(kSaltLengthText));
    // libsodium answers 1 when it is already initialised, so only a negative result is a failure.
    if (sodium_init() < 0) return std::unexpected(std::string(kDerivationFailedText));
    // One at a time: each takes 64 MiB.
    static std::mutex deriving;
    std::lock_guard one_at_a_time(deriving);
    SecretKey key;
    if (crypto_pwhash(key.data(), kSealKeyBytes, password.data(), password.size(), salt.data(), kPasses,
                      kMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return std::unexpected(std::string(kDerivationFailedText));
    }
    return key;
}

std::expected<SecretKey, std::string> check_vault_password(Store& store, std::string_view password) {
    const std::optional<std::string> salt_text = store.meta_get("vault_salt");
    // A salt that is not valid base64 ends up as missing data; one that decodes to the wrong
    // length is refused by `derive_vault_key` with its own text.
    const std::optional<std::string> salt = salt_text ? base64_decode(*salt_text) : std::nullopt;
    const std::optional<std::string> check = store.meta_get("vault_check");
    if (!salt || !check) return std::unexpected(std::string(kPasswordDataMissingText));
    auto key = derive_vault_key(
        password, std::span(reinterpret_cast<const std::uint8_t*>(salt->data()), salt->size()));
    if (!key) return key;
    auto opened = unseal_with_key(*key, kCheckPurpose, *check);
    // A wrong password shows up as a check value that does not open, so the unsealing error gives
    // way to the plain answer.
    if (!opened || *opened != kCheckMarker) return std::unexpected(std::string(kWrongPasswordText));
    return key;
}

std::expected<VaultStatus, std::string> unlock_vault(AppState& state, std::string_view password) {
    // Held from reading the mode to storing the key, so a password change cannot slip in between
    // and leave the outdated key in memory.
    std::lock_guard one_change(state.vault.changing);
    if (state.store && vault_mode_is_password(*state.store)) {
        auto key = check_vault_password(*state.store, password);
        if (!key) return std::unexpected(std::move(key.error()));
        set_vault_key(state.vault, std::move(*key));
        cache_vault_password_mode(state.vault, true);
    }
    return vault_state(state);
}

std::expected<VaultStatus, std::string> set_vault_password(AppState& state, std::string_view current,
                                                           std::string_view password) {
    if (code_points(password) < 8) return std::unexpected(std::string(kPasswordTooShortText));
    if (!state.store) return std::unexpected(std::string(kVaultLockedText));
    std::lock_guard one_change(state.vault.changing);
    std::uint8_t salt[kVaultSaltBytes];
    // A new salt each time, so even setting the same password again gives a different key.
    randombytes_buf(salt, sizeof salt);
    auto fresh = derive_vault_key(password, salt);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    auto check = seal_with_key(*fresh, kCheckPurpose, kCheckMarker);
    if (!check) return std::unexpected(std::move(check.error()));
    const std::string salt_text = base64_encode(salt);

    std::optional<SecretKey> old;
    // The old key is derived from `current`, not taken from memory, so this proves the password
    // and also works while the vault is locked. In keychain mode `current` is ignored.
    if (vault_mode_is_password(*state.store)) {
        auto checked = check_vault_password(*state.store, current);
        if (!checked) return std::unexpected(std::move(checked.error()));
        old = std::move(*checked);
    } else if (auto held = current_vault_key(state.vault)) {
        old = std::move(*held);
    }
    // Keychain mode without a key goes on only while the library holds no secret (the re-sealing refuses).
    const std::vector<SettingEntry> settings = {
        {"vault_mode", "password"}, {"vault_salt", salt_text}, {"vault_check", *check}};
    if (auto switched = switch_vault_key(state, old, *fresh, true, settings); !switched)
        return std::unexpected(std::move(switched.error()));
    return vault_state(state);
}

std::expected<VaultStatus, std::string> remove_vault_password(AppState& state, std::string_view current) {
    if (!state.store) return std::unexpected(std::string(kVaultLockedText));
    std::lock_guard one_change(state.vault.changing);
    if (!vault_mode_is_password(*state.store)) return vault_state(state);
    auto old = check_vault_password(*state.store, current);
    if (!old) return std::unexpected(std::move(old.error()));
    // Fetched before anything is re-sealed, so password mode is left only with its replacement key
    // in hand.
    auto keychain = vault_key_from_env_or_keychain(state.services.credentials.get());
    if (!keychain) return std::unexpected(keychain_unavailable(keychain.error()));
    if (auto switched = switch_vault_key(state, *old, *keychain, false, {{"vault_mode", "keychain"}});
        !switched) {
        return std::unexpected(std::move(switched.error()));
    }
    // Stale values would be harmless: "vault_mode" already says "keychain".
    state.store->meta_delete("vault_salt");
    state.store->meta_delete("vault_check");
    return vault_state(state);
}

VaultStatus reset_vault(AppState& state) {
    if (!state.store) return vault_state(state);
    std::lock_guard one_change(state.vault.changing);
    auto changes = begin_participant_changes(state.vault);
    // Empty when the vault is locked; the participants then get null and give up what the lost key
    // sealed.
    const std::optional<SecretKey> old = state.vault.key.get();
    // Points into `changes`, which must outlive it. Only the changes that succeeded in preparing
    // are committed.
    std::vector<VaultKeyChange*> prepared;
    {
        auto rekey = state.vault.rekey.exclusive();
        state.store->delete_all_connectors();
        for (const char* key : {"vault_mode", "vault_salt", "vault_check"}) state.store->meta_delete(key);
        // Must follow the deletions: with "vault_mode" still "password" the setup would come back
        // without looking for a key.
        VaultSetup setup = find_vault_setup(*state.store, state.services.credentials.get());
        // Participants follow to the new key; when it is the old one they keep what they have, and without a
        // key they keep it too, for when the keychain comes back.
        if (setup.key && !(old && *old == *setup.key)) {
            for (const auto& change : changes) {
                // Unlike in `switch_vault_key`, a refusal is only logged and the reset goes on.
                if (auto ready = change->prepare(old ? &*old : nullptr, *setup.key); ready)
                    prepared.push_back(change.get());
                else
                    log_background("a vault participant could not follow the reset: " + ready.error());
            }
        }
        apply_vault_setup(state.vault, std::move(setup));
    }
    for (VaultKeyChange* change : prepared) change->commit();
    return vault_state(state);
}

}  // namespace brelin
