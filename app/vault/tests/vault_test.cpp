#include "app/vault/vault.hpp"

#include <gtest/gtest.h>

#include "app/secrets/credentials.hpp"
#include "app/tests/memory_credentials.hpp"
#include "app/tests/test_app.hpp"
#include "core/tests/temp_env.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

const CredentialEntry kCurrent{"com.kolvane.brelin", "vault-key"};
const CredentialEntry kOlder{"dev.moxalt.app", "vault-key"};

std::string text_of_bytes(std::size_t count, std::uint8_t fill) {
    std::vector<std::uint8_t> bytes(count, fill);
    return base64_encode(bytes);
}

struct KeySources {
    KeySources() {
        env.unset("MOXALT_VAULT_KEY");
        env.unset("MOXALT_NO_KEYCHAIN");
    }
    std::expected<SecretKey, std::string> key() {
        return vault_key_from_env_or_keychain(credentials.store.get());
    }
    testing::ScopedEnv env;
    testing::ScopedCredentialStore credentials;
    testing::MemoryCredentialStore& store() { return *credentials.store; }
};

TEST(VaultKey, AFirstStartMakesAKeyAndTheNextReadsIt) {
    KeySources s;
    auto first = s.key();
    ASSERT_TRUE(first.has_value()) << first.error();
    const auto kept = s.store().peek(kCurrent);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->size(), 44u);
    EXPECT_EQ(key_from_text(*kept), *first);
    auto second = s.key();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(s.store().writes, 1);
}

TEST(VaultKey, TheVariableWinsTrimmedAndAnEmptyOneIsRefused) {
    KeySources s;
    const SecretKey stored = SecretKey::random();
    ASSERT_TRUE(s.store().write(kCurrent, key_text(stored)).has_value());
    const SecretKey variable = SecretKey::random();

    s.env.set("MOXALT_VAULT_KEY", "\n " + key_text(variable) + "\r\n");
    EXPECT_EQ(s.key().value(), variable);
    s.env.set("MOXALT_VAULT_KEY", "\u00a0" + key_text(variable) + "\u3000");
    EXPECT_EQ(s.key().value(), variable);
    EXPECT_EQ(s.store().reads, 0);

    for (std::string bad : {std::string(""), std::string("  "), text_of_bytes(31, 1), text_of_bytes(33, 1),
                            key_text(variable).substr(0, 43), std::string("not base64!")}) {
        s.env.set("MOXALT_VAULT_KEY", bad);
        EXPECT_EQ(s.key().error(), "MOXALT_VAULT_KEY is not a valid key (base64 of 32 bytes).") << bad;
    }
    // A value that is not text counts as unset: the keychain's key.
    s.env.set("MOXALT_VAULT_KEY", "\xff\xfe");
    EXPECT_EQ(s.key().value(), stored);
}

TEST(VaultKey, EntriesThatAreNoKeyAreDamagedAndKept) {
    for (const std::string& text : {text_of_bytes(31, 7), text_of_bytes(33, 7),
                                    std::string("\n") + key_text(SecretKey::random()), std::string("***")}) {
        KeySources s;
        ASSERT_TRUE(s.store().write(kCurrent, text).has_value());
        EXPECT_EQ(s.key().error(), "The key in the OS keychain is damaged.") << text;
        EXPECT_EQ(s.store().peek(kCurrent), text);
        EXPECT_EQ(s.store().writes, 1);
    }
}

TEST(VaultKey, AnOlderEntryIsCopiedAndKept) {
    KeySources s;
    const SecretKey older = SecretKey::random();
    ASSERT_TRUE(s.store().write(kOlder, key_text(older)).has_value());
    EXPECT_EQ(s.key().value(), older);
    EXPECT_EQ(s.store().peek(kCurrent), key_text(older));
    EXPECT_EQ(s.store().peek(kOlder), key_text(older));

    // An older entry that is no key gives way to a new key.
    KeySources t;
    ASSERT_TRUE(t.store().write(kOlder, "broken").has_value());
    auto made = t.key();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(t.store().peek(kCurrent), key_text(*made));
    EXPECT_EQ(t.store().peek(kOlder), "broken");
}

TEST(VaultKey, ALockedOrFailingKeychainIsAFailureNeverANewKey) {
    for (const CredentialEntry& locked : {kCurrent, kOlder}) {
        KeySources s;
        s.store().locked.insert({locked.service, locked.user});
        EXPECT_EQ(s.key().error(), "the keyring is locked");
        EXPECT_EQ(s.store().writes, 0);
    }
    KeySources s;
    s.store().failing = true;
    EXPECT_EQ(s.key().error(), "the secret service is not running");

    KeySources off;
    off.env.set("MOXALT_NO_KEYCHAIN", "1");
    EXPECT_EQ(off.key().error(), "MOXALT_NO_KEYCHAIN is set, so MOXALT_VAULT_KEY must hold the vault key.");
    EXPECT_EQ(off.store().reads, 0);
}

TEST(VaultKey, AWriteFailureOfANewKeyIsReported) {
    KeySources s;
    // Reading succeeds (no entry), writing fails.
    struct WriteRefusing final : testing::MemoryCredentialStore {
        std::expected<void, std::string> write(const CredentialEntry&, std::string_view) override {
            return std::unexpected(std::string("write refused"));
        }
    } refusing;
    EXPECT_EQ(vault_key_from_env_or_keychain(&refusing).error(), "write refused");
}

// The four states of the vault, each answered by `vault_status` exactly.
TEST(VaultStatus, TheFourStatesAnswerExactly) {
    testing::TestApp app;
    app.env.unset("MOXALT_VAULT_KEY");

    open_vault(*app.state);
    EXPECT_EQ(*app.call_with_token("vault_status").answer,
              R"({"mode":"keychain","locked":false,"error":null})");

    app.env.set("MOXALT_NO_KEYCHAIN", "1");
    open_vault(*app.state);
    EXPECT_EQ(
        *app.call_with_token("vault_status").answer,
        R"({"mode":"keychain","locked":false,"error":"The OS keychain is not available (MOXALT_NO_KEYCHAIN )"
        R"(is set, so MOXALT_VAULT_KEY must hold the vault key). Set a password in /security to store )"
        R"(secrets."})");

    // The key in the variable, with the keychain off: that is the mode in use.
    app.env.set("MOXALT_VAULT_KEY", key_text(SecretKey::random()));
    open_vault(*app.state);
    EXPECT_EQ(*app.call_with_token("vault_status").answer,
              R"({"mode":"environment","locked":false,"error":null})");
    app.env.unset("MOXALT_VAULT_KEY");

    app.store->meta_set("vault_mode", "password");
    open_vault(*app.state);
    EXPECT_EQ(*app.call_with_token("vault_status").answer,
              R"({"mode":"password","locked":true,"error":null})");

    set_vault_key(app.state->vault, SecretKey::random());
    EXPECT_EQ(*app.call_with_token("vault_status").answer,
              R"({"mode":"password","locked":false,"error":null})");

    EXPECT_EQ(app.call("vault_status", R"({"token":"wrong"})").error(), "unauthorized");
}

TEST(VaultStatus, AVaultModeOtherThanPasswordIsKeychainMode) {
    testing::TestApp app;
    for (const char* mode : {"keychain", "Password", ""}) {
        app.store->meta_set("vault_mode", mode);
        open_vault(*app.state);
        EXPECT_EQ(*app.call_with_token("vault_status").answer,
                  R"({"mode":"keychain","locked":false,"error":null})")
            << mode;
    }
}

TEST(VaultSealing, WithoutAKeychainCommandsRunAndSealingFailsWithTheKeptText) {
    testing::TestApp app;
    app.env.unset("MOXALT_VAULT_KEY");
    app.env.set("MOXALT_NO_KEYCHAIN", "1");
    open_vault(*app.state);
    EXPECT_EQ(app.credentials.store->reads, 0);
    const std::string kept =
        "The OS keychain is not available (MOXALT_NO_KEYCHAIN is set, so MOXALT_VAULT_KEY must hold the "
        "vault "
        "key). Set a password in /security to store secrets.";
    EXPECT_TRUE(app.call_with_token("get_status").ok());  // not locked
    VaultUse held(app.state->vault);
    EXPECT_EQ(seal_value(app.state->vault, held, "mail/password", "hunter2").error(), kept);
    EXPECT_EQ(open_sealed_value(app.state->vault, held, "mail/password", "v1:AAAA").error(), kept);
    EXPECT_EQ(app.credentials.store->reads, 0);
    EXPECT_EQ(app.credentials.store->writes, 0);
}

TEST(VaultSealing, AValueOpensUnderItsOwnPurposeOnly) {
    testing::TestApp app;
    app.env.unset("MOXALT_VAULT_KEY");
    VaultUse held(app.state->vault);
    EXPECT_EQ(seal_value(app.state->vault, held, "mail/password", "x").error(), "The vault is locked.");
    open_vault(*app.state);
    auto sealed = seal_value(app.state->vault, held, "mail/password", "hunter2");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(open_sealed_value(app.state->vault, held, "mail/password", *sealed).value(), "hunter2");
    EXPECT_EQ(open_sealed_value(app.state->vault, held, "mail/user", *sealed).error(),
              "A stored secret can't be decrypted with this key. Enter it again in its settings.");
    EXPECT_EQ(open_sealed_value(app.state->vault, held, "mail/password", "v1:###").error(),
              "A stored secret is damaged.");
}

}  // namespace
}  // namespace brelin
