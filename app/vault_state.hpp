#pragma once
// The vault's part of the application state (`AppState::vault`): the key while it is in memory, why keychain
// mode has none, whether the vault uses a password, the re-key lock and the participants that keep values
// sealed with the vault key outside the library. The operations on it are app/vault.hpp.
//
// Thread-safe. Each cell has a lock of its own, held only to read or replace it. Nestings allowed: `key`
// before `key_error` (reading the current key), `uses_password` while the library is asked the first time.
// The re-key lock is taken after a participant's own lock, never before, and never while a cell is held.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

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
    std::shared_mutex rekey;
    // The commands that change the key run one at a time.
    std::mutex changing;
    // Registered by their owners before they first seal anything.
    Locked<std::vector<std::shared_ptr<VaultParticipant>>> participants;
};

}  // namespace brelin
