#pragma once
// The privacy store on the program's vault: the vault's sealing service for the privacy key, the privacy
// file's part in every change of the vault key, and one privacy operation on the data folder's file.
//
// Thread-safe. Lock order: the privacy lock, then the vault's re-key lock (inside each seal or open).

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/privacy/privacy_state.hpp"
#include "core/privacy/vault_sealing.hpp"

namespace brelin {

struct VaultState;

// Seals and opens with the vault key in force, each call under a shared hold of the re-key lock.
class VaultSealingService final : public VaultSealing {
  public:
    explicit VaultSealingService(VaultState& vault) : vault_(vault) {}
    std::expected<std::string, std::string> seal_value(std::string_view purpose,
                                                       std::string_view plain) override;
    std::expected<std::string, std::string> open_sealed_value(std::string_view purpose,
                                                              std::string_view sealed) override;

  private:
    VaultState& vault_;
};

// Makes the privacy file follow every change of the vault key (set at start, before anything is sealed).
void join_vault_key_changes(VaultState& vault, SharedPrivacy& privacy);

// One privacy operation on the data folder's privacy file (see with_placeholder_store).
template <typename Work>
auto with_privacy_store(SharedPrivacy& privacy, VaultState& vault, Work&& work) {
    VaultSealingService sealing(vault);
    return with_placeholder_store(privacy, privacy_db_path(), sealing, std::forward<Work>(work));
}

}  // namespace brelin
