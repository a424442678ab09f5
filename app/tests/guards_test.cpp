#include "app/commands/guards.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "app/state/state.hpp"
#include "app/vault/vault.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";

class SwitchableServer final : public ServerSession {
  public:
    bool is_signed_in() const override { return signed_in.load(); }
    std::atomic<bool> signed_in{false};
};

// A library file in memory, so the vault's "vault_mode" setting is read from a real store.
std::shared_ptr<Store> library() {
    auto store = open_sqlite_store(":memory:");
    EXPECT_TRUE(store.has_value());
    return store ? *store : nullptr;
}

TEST(Guards, TokenMustMatchByteForByte) {
    AppState state(std::string(kToken), Config{}, library(), nullptr);
    EXPECT_EQ(check_session_token(state, kToken), std::nullopt);
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    for (std::string_view wrong : {std::string_view(""), std::string_view(upper),
                                   std::string_view("0f8fad5b-d9cb-469f-a165-70867728950e "),
                                   std::string_view("0f8fad5b-d9cb-469f-a165-70867728950"),
                                   std::string_view("0f8fad5b-d9cb-469f-a165-70867728950f")}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(check_session_token(state, wrong), "unauthorized");
        EXPECT_EQ(authorize_command(state, wrong), "unauthorized");
        EXPECT_EQ(authorize_token_and_vault(state, wrong), "unauthorized");
    }
}

TEST(Guards, EmptySessionTokenNeverMatches) {
    AppState state("", Config{}, library(), nullptr);
    EXPECT_EQ(check_session_token(state, ""), "unauthorized");
}

TEST(Guards, LocalLibraryWithoutPasswordPassesEverything) {
    AppState state(std::string(kToken), Config{}, library(), nullptr);
    EXPECT_EQ(authorize_command(state, kToken), std::nullopt);
    EXPECT_EQ(authorize_token_and_vault(state, kToken), std::nullopt);
    EXPECT_EQ(state.vault.uses_password.get(), VaultState::PasswordUse::no) << "the answer is cached";
}

TEST(Guards, SentinelOrderOnAServerLibrary) {
    auto server = std::make_shared<SwitchableServer>();
    auto store = library();
    store->meta_set("vault_mode", "password");
    AppState state(std::string(kToken), Config{}, store, server);

    // Wrong token first, whatever else holds.
    EXPECT_EQ(authorize_command(state, "nope"), "unauthorized");
    // Signed out before locked.
    EXPECT_EQ(authorize_command(state, kToken), "signed_out");
    // Commands that work while signed out still need the vault.
    EXPECT_EQ(authorize_token_and_vault(state, kToken), "locked");
    // The token check alone passes.
    EXPECT_EQ(check_session_token(state, kToken), std::nullopt);

    server->signed_in = true;
    EXPECT_EQ(authorize_command(state, kToken), "locked");
    EXPECT_EQ(authorize_command(state, "nope"), "unauthorized");

    state.vault.key.set(SecretKey::random());
    EXPECT_EQ(authorize_command(state, kToken), std::nullopt);
    EXPECT_EQ(authorize_token_and_vault(state, kToken), std::nullopt);

    state.vault.key.set(std::nullopt);
    EXPECT_EQ(vault_locked_check(state), "locked");
    server->signed_in = false;
    EXPECT_EQ(authorize_command(state, kToken), "signed_out");
}

TEST(Guards, VaultPasswordAnswerIsCached) {
    auto store = library();
    AppState state(std::string(kToken), Config{}, store, nullptr);
    EXPECT_FALSE(vault_uses_password(state));
    // A later change of the setting is seen only when the cache is reset (the vault does that).
    store->meta_set("vault_mode", "password");
    EXPECT_FALSE(vault_uses_password(state));
    state.vault.uses_password.set(VaultState::PasswordUse::unknown);
    EXPECT_TRUE(vault_uses_password(state));
    EXPECT_EQ(vault_locked_check(state), "locked");
}

}  // namespace
}  // namespace brelin
