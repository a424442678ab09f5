/*
 * Connects the privacy data to the vault in two ways. Seals and opens go to the vault's functions
 * under a hold taken for each call. For key changes, the vault's list gets a participant that
 * makes a new change object per request, which passes prepare and commit on to the privacy file's
 * own key change.
 */
#include "app/state/privacy_vault.hpp"

#include <memory>

#include "app/state/vault_state.hpp"
#include "core/privacy/privacy_store.hpp"

namespace brelin {
namespace {

class PrivacyVaultChange final : public VaultKeyChange {
  public:
    explicit PrivacyVaultChange(SharedPrivacy& privacy) : change_(privacy, privacy_db_path()) {}
    std::expected<void, std::string> prepare(const SecretKey* old, const SecretKey& fresh) override {
        return change_.prepare(old, fresh);
    }
    void commit() override { change_.commit(); }

  private:
    PrivacyKeyChange change_;
};

class PrivacyVaultParticipant final : public VaultParticipant {
  public:
    explicit PrivacyVaultParticipant(SharedPrivacy& privacy) : privacy_(privacy) {}
    std::unique_ptr<VaultKeyChange> begin_key_change() override {
        return std::make_unique<PrivacyVaultChange>(privacy_);
    }

  private:
    SharedPrivacy& privacy_;
};

}  // namespace

std::expected<std::string, std::string> VaultSealingService::seal_value(std::string_view purpose,
                                                                        std::string_view plain) {
    VaultUse held(vault_);
    // Qualified, since the plain name would find this member instead of the namespace's function.
    return brelin::seal_value(vault_, held, purpose, plain);
}

std::expected<std::string, std::string> VaultSealingService::open_sealed_value(std::string_view purpose,
                                                                               std::string_view sealed) {
    VaultUse held(vault_);
    return brelin::open_sealed_value(vault_, held, purpose, sealed);
}

void join_vault_key_changes(VaultState& vault, SharedPrivacy& privacy) {
    // The participant keeps only a reference, so `privacy` must outlive its use by the vault. A
    // second call would add a second participant.
    vault.participants.lock()->push_back(std::make_shared<PrivacyVaultParticipant>(privacy));
}

}  // namespace brelin
