// The privacy store on the program's real vault: its key follows a new vault password across a restart, and
// a reset after a forgotten password keeps the old file aside and starts a new one. Derivations use the
// vault's real parameters.
#include "app/state/privacy_vault.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/state/state.hpp"
#include "app/tests/test_app.hpp"
#include "app/vault/vault.hpp"
#include "app/vault/vault_password.hpp"
#include "core/privacy/privacy_store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kPassword = "correct horse";

struct PrivacyApp : testing::TestApp {
    PrivacyApp() {
        env.unset("MOXALT_VAULT_KEY");
        open_vault(*state);
    }

    // The program started again on the same data folder and library: a fresh state, the vault as at start.
    std::unique_ptr<AppState> restart() {
        auto fresh = std::make_unique<AppState>(std::string(testing::kTestToken), Config{}, store, nullptr);
        fresh->services.credentials = credentials.store;
        open_vault(*fresh);
        return fresh;
    }

    static std::expected<std::string, std::string> mint(AppState& on, const std::string& value) {
        return with_privacy_store(on.privacy, on.vault, [&](PlaceholderStore& placeholders) {
            return mint_placeholder(placeholders, PrivacyCategory::name, Json(value));
        });
    }
    static std::expected<bool, std::string> knows(AppState& on, const std::string& token) {
        return with_privacy_store(on.privacy, on.vault, [&](PlaceholderStore& placeholders) {
            return placeholders.by_token.contains(token);
        });
    }

    testing::Answer set_password(std::string password) {
        OrderedJson args = OrderedJson::object();
        args["current"] = "";
        args["password"] = std::move(password);
        return call_with_token("vault_set_password", args);
    }
};

TEST(PrivacyVault, TheStoreKeepsItsTokensAcrossANewPasswordAndARestart) {
    PrivacyApp app;
    auto token = PrivacyApp::mint(*app.state, "Ana");
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_EQ(std::filesystem::path(privacy_db_path()), app.dir.path() / "home" / "privacy.sqlite");

    auto set = app.set_password(std::string(kPassword));
    ASSERT_TRUE(set.ok()) << set.error();
    // The store open in memory goes on.
    EXPECT_EQ(PrivacyApp::mint(*app.state, "Ana"), token);

    auto restarted = app.restart();
    auto locked = PrivacyApp::knows(*restarted, *token);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(
        locked.error(),
        "Privacy is on, but its placeholders can't be opened (The vault is locked.). Unlock the vault with "
        "/security, or turn privacy off in /connectors.");
    ASSERT_TRUE(unlock_vault(*restarted, kPassword).has_value());
    EXPECT_EQ(PrivacyApp::knows(*restarted, *token), true);
}

TEST(PrivacyVault, AResetAfterAForgottenPasswordKeepsTheOldFileAndMintingWorks) {
    PrivacyApp app;
    ASSERT_TRUE(app.set_password(std::string(kPassword)).ok());
    auto token = PrivacyApp::mint(*app.state, "Ana");
    ASSERT_TRUE(token.has_value()) << token.error();

    auto restarted = app.restart();
    const VaultStatus status = reset_vault(*restarted);
    EXPECT_FALSE(status.locked);

    std::filesystem::path aside = privacy_db_path();
    aside += ".reset";
    EXPECT_TRUE(std::filesystem::exists(aside));
    auto fresh = PrivacyApp::mint(*restarted, "Eve");
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_TRUE(std::filesystem::exists(privacy_db_path()));
    EXPECT_EQ(PrivacyApp::knows(*restarted, *token), false);
    EXPECT_EQ(PrivacyApp::knows(*app.restart(), *fresh), true);
}

}  // namespace
}  // namespace brelin
