#pragma once
// The vault's part of the application state (`AppState::vault`): the key while it is in memory, why keychain
// mode has none, whether the vault uses a password, the re-key lock and the participants that keep values
// sealed with the vault key outside the library; and sealing and opening with the key it holds. Setting the
// vault up and changing its key are app/vault/vault.hpp and app/vault/vault_password.hpp.
//
// Thread-safe. Each cell has a lock of its own, held only to read or replace it. Nestings allowed: `key`
// before `key_error` (reading the current key), `uses_password` while the library is asked the first time.
// The re-key lock is taken after a participant's own lock, never before, and never while a cell is held.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>
#include <expected>

#include "base/sealed.hpp"
#include "core/locked.hpp"

namespace brelin {

// One change of the vault key as a participant sees it. Made by `VaultParticipant::begin_key_change`, which
// takes the participant's own lock; destroying the change releases it, and without `commit` nothing of the
// participant changes.
class VaultKeyChange {
  public:
    virtual ~VaultKeyChange() = default;
    // Makes ready what the participant keeps, sealed under `fresh` instead of `old`, without showing it yet.
    // `old` is null when the old key is lost (a reset after a forgotten password): what was sealed with it
    // is given up. An error text stops the change before anything is written.
    virtual std::expected<void, std::string> prepare(const SecretKey* old, const SecretKey& fresh) = 0;
    // After the vault switched to the new key: the prepared values take effect.
    virtual void commit() = 0;
};

// Something that keeps a value sealed with the vault key outside the library (the privacy store's key).
class VaultParticipant {
  public:
    virtual ~VaultParticipant() = default;
    virtual std::unique_ptr<VaultKeyChange> begin_key_change() = 0;
};

// The re-key lock: shared for sealing and opening, exclusive for a change of key. A change that waits gets in
// before readers that come after it (a plain rwlock here prefers readers, so a steady flow of seals could keep
// it waiting for ever). Never take it twice on one thread.
class RekeyLock {
  public:
    std::shared_lock<std::shared_mutex> shared() {
        std::lock_guard turn(turn_);
        return std::shared_lock(mutex_);
    }
    std::unique_lock<std::shared_mutex> exclusive() {
        std::lock_guard turn(turn_);
        return std::unique_lock(mutex_);
    }
    // Whether nobody holds it at this moment.
    bool free_now() {
        std::unique_lock probe(mutex_, std::try_to_lock);
        return probe.owns_lock();
    }

  private:
    std::mutex turn_;
    std::shared_mutex mutex_;
};

struct VaultState {
    enum class PasswordUse { unknown, yes, no };

    // Why no key could be set up, when that failed.
    Locked<std::optional<std::string>> key_error;
    // The vault key while it is held in memory. A secret: never logged or shown.
    Locked<std::optional<SecretKey>> key;
    // Cached answer to whether the vault uses a password.
    Locked<PasswordUse> uses_password{PasswordUse::unknown};

    // Sealing and opening hold it shared (with the Store write that follows them); a change of the key holds
    // it exclusively from re-sealing to the switch, so no value is sealed with a key on its way out.
    RekeyLock rekey;
    // The commands that change the key run one at a time.
    std::mutex changing;
    // Registered by their owners before they first seal anything.
    Locked<std::vector<std::shared_ptr<VaultParticipant>>> participants;
};

inline constexpr std::string_view kVaultLockedText = "The vault is locked.";

// A shared hold of the re-key lock: proof for sealing and opening. Keep it across the Store write of what
// was sealed, so that a change of key cannot slip in between; never hold two on one thread.
class VaultUse {
  public:
    explicit VaultUse(VaultState& vault) : lock_(vault.rekey.shared()) {}

  private:
    std::shared_lock<std::shared_mutex> lock_;
};

// The key in memory; else the key error; else "The vault is locked.".
std::expected<SecretKey, std::string> current_vault_key(VaultState& vault);
std::expected<std::string, std::string> seal_value(VaultState& vault, const VaultUse& held,
                                                   std::string_view purpose, std::string_view plain);
std::expected<std::string, std::string> open_sealed_value(VaultState& vault, const VaultUse& held,
                                                          std::string_view purpose, std::string_view sealed);

void set_vault_key(VaultState& vault, std::optional<SecretKey> key);
void cache_vault_password_mode(VaultState& vault, bool password);

}  // namespace brelin
