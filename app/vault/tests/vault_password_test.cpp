// The vault password on a library file on disk, through the real IPC entry. Derivations use the library's
// real parameters (64 MiB each), so these tests derive only where the behaviour needs it.
#include "app/vault/vault_password.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/state/state.hpp"
#include "app/tests/test_app.hpp"
#include "core/async/runtime.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKeychainReady = R"({"mode":"keychain","locked":false,"error":null})";
constexpr std::string_view kPasswordOpen = R"({"mode":"password","locked":false,"error":null})";
constexpr std::string_view kPasswordLocked = R"({"mode":"password","locked":true,"error":null})";

struct VaultApp : testing::TestApp {
    VaultApp() {
        env.unset("MOXALT_VAULT_KEY");
        open_vault(*state);
    }

    testing::Answer set_password(std::string current, std::string password) {
        OrderedJson args = OrderedJson::object();
        args["current"] = std::move(current);
        args["password"] = std::move(password);
        return call_with_token("vault_set_password", args);
    }
    testing::Answer remove_password(std::string current) {
        OrderedJson args = OrderedJson::object();
        args["current"] = std::move(current);
        return call_with_token("vault_remove_password", args);
    }
    testing::Answer unlock(std::string password) {
        OrderedJson args = OrderedJson::object();
        args["password"] = std::move(password);
        return call_with_token("vault_unlock", args);
    }
    std::string status() { return *call_with_token("vault_status").answer; }

    // A connector secret sealed with the vault's key, written under the same hold.
    void save_secret(const std::string& connector, const std::string& key, const std::string& plain) {
        VaultUse held(state->vault);
        auto sealed = seal_value(state->vault, held, connector + "/" + key, plain);
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        ASSERT_TRUE(store->set_connector_values(connector, {{key, *sealed, true}}).has_value());
    }
    std::expected<std::string, std::string> open_secret(const std::string& connector, const std::string& key) {
        VaultUse held(state->vault);
        for (const ConnectorValue& value : store->connector_values(connector))
            if (value.key == key) return open_sealed_value(state->vault, held, connector + "/" + key, value.value);
        return std::unexpected(std::string("no such secret"));
    }
    // What the library holds of the vault: every connector and the three settings.
    std::string library_snapshot() {
        std::string out;
        const std::vector<ConnectorState> states = store->connector_states().value();
        for (const ConnectorState& c : states)
            for (const ConnectorValue& v : c.values) out += c.id + "/" + v.key + "=" + v.value + "\n";
        for (const char* key : {"vault_mode", "vault_salt", "vault_check"})
            out += std::string(key) + "=" + store->meta_get(key).value_or("(none)") + "\n";
        return out;
    }
};

TEST(VaultPassword, ArgonKnownAnswer) {
    // echo -n "correct horse" | argon2 "somesalt16bytes!" -id -t 3 -m 16 -p 1 -l 32 -r
    const std::string salt = "somesalt16bytes!";
    auto key = derive_vault_key("correct horse",
                                std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()));
    ASSERT_TRUE(key.has_value()) << key.error();
    std::string hex;
    for (std::uint8_t b : key->bytes()) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, "261c8902fbb8bf6f9f36e8058054bf1359bad531df74b1da600b57cf3e39f274");

    const std::uint8_t short_salt[8] = {};
    EXPECT_EQ(derive_vault_key("correct horse", short_salt).error(),
              "The password data in the database is damaged (its salt is not 16 bytes).");
}

TEST(VaultPassword, SettingAPasswordLocksTheNextStartAndTheRightOneOpensSecrets) {
    VaultApp app;
    app.save_secret("mail", "password", "hunter2");
    auto set = app.set_password("", "correct horse");
    ASSERT_TRUE(set.ok()) << set.error();
    EXPECT_EQ(*set.answer, kPasswordOpen);
    EXPECT_EQ(app.store->meta_get("vault_mode"), "password");
    EXPECT_EQ(app.store->meta_get("vault_salt").value_or("").size(), 24u);
    EXPECT_TRUE(app.store->meta_get("vault_check").value_or("").starts_with("v1:"));
    EXPECT_EQ(app.open_secret("mail", "password").value(), "hunter2");

    // A fresh state on the same file starts locked; the guards refuse.
    auto reopened = open_sqlite_store((app.dir.path() / "home" / "library.sqlite").string());
    ASSERT_TRUE(reopened.has_value());
    AppState fresh(std::string(testing::kTestToken), Config{}, *reopened, nullptr);
    fresh.services.credentials = app.credentials.store;
    open_vault(fresh);
    EXPECT_EQ(vault_state(fresh), (VaultStatus{true, true, std::nullopt}));
    auto unlocked = unlock_vault(fresh, "correct horse");
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
    EXPECT_EQ(*unlocked, (VaultStatus{true, false, std::nullopt}));
    VaultUse held(fresh.vault);
    const std::string sealed = (*reopened)->connector_values("mail").at(0).value;
    EXPECT_EQ(open_sealed_value(fresh.vault, held, "mail/password", sealed).value(), "hunter2");
}

TEST(VaultPassword, AWrongPasswordIsAnsweredAfterAPauseWhileTheStatusAnswers) {
    VaultApp app;
    ASSERT_TRUE(app.set_password("", "correct horse").ok());
    open_vault(*app.state);  // as at the next start
    EXPECT_EQ(app.status(), kPasswordLocked);
    EXPECT_EQ(app.call_with_token("get_suggest_data").error(), "locked");

    auto runtime = Runtime::start({.io_threads = 1, .blocking_threads = 1});
    app.state->services.runtime = runtime.get();
    OrderedJson args = OrderedJson::object();
    args["password"] = "wrong horse";
    const auto start = std::chrono::steady_clock::now();
    std::future<IpcAnswer> answer = app.call_later("vault_unlock", args);
    // The pause holds no thread: the status answers meanwhile.
    EXPECT_EQ(app.status(), kPasswordLocked);
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
    EXPECT_EQ(answer.get().error(), "Wrong password.");
    EXPECT_EQ(app.status(), kPasswordLocked);

    args["password"] = "correct horse";
    auto right = app.call_later("vault_unlock", args).get();
    ASSERT_TRUE(right.has_value()) << right.error();
    EXPECT_EQ(*right, kPasswordOpen);
    EXPECT_TRUE(app.call_with_token("get_suggest_data").ok());
    app.state->services.runtime = nullptr;
}

TEST(VaultPassword, ChangingThePasswordReSealsEverySecret) {
    VaultApp app;
    app.save_secret("mail", "password", "m-pass");
    app.save_secret("mail", "token", "m-token");
    app.save_secret("postgres", "password", "pg-pass");
    ASSERT_TRUE(app.set_password("", "correct horse").ok());
    const std::string before = app.library_snapshot();

    EXPECT_EQ(app.set_password("wrong horse", "battery staple").error(), "Wrong password.");
    EXPECT_EQ(app.library_snapshot(), before);

    auto changed = app.set_password("correct horse", "battery staple");
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_EQ(*changed.answer, kPasswordOpen);
    EXPECT_NE(app.library_snapshot(), before);

    open_vault(*app.state);
    EXPECT_EQ(app.unlock("correct horse").error(), "Wrong password.");
    ASSERT_TRUE(app.unlock("battery staple").ok());
    EXPECT_EQ(app.open_secret("mail", "password").value(), "m-pass");
    EXPECT_EQ(app.open_secret("mail", "token").value(), "m-token");
    EXPECT_EQ(app.open_secret("postgres", "password").value(), "pg-pass");
}

TEST(VaultPassword, LengthCountsCharactersNotBytes) {
    VaultApp app;
    for (const char* short_one : {"1234567", "äöüßéèê", "       ", ""}) {
        EXPECT_EQ(app.set_password("", short_one).error(), "Use a password of at least 8 characters.")
            << short_one;
    }
    EXPECT_EQ(app.store->meta_get("vault_mode"), std::nullopt);
    auto set = app.set_password("", "äöüßéè ê");
    ASSERT_TRUE(set.ok()) << set.error();
    EXPECT_EQ(*set.answer, kPasswordOpen);
}

TEST(VaultPassword, MissingPasswordDataLeavesTheLibraryAsItWas) {
    VaultApp app;
    app.save_secret("mail", "password", "hunter2");
    ASSERT_TRUE(app.set_password("", "correct horse").ok());
    const std::string salt = *app.store->meta_get("vault_salt");
    const std::string check = *app.store->meta_get("vault_check");

    struct Case {
        const char* what;
        std::optional<std::string> salt;
        std::optional<std::string> check;
        std::string answer;
    };
    const std::string eight_bytes = base64_encode(std::vector<std::uint8_t>(8, 1));
    const Case cases[] = {
        {"no check", salt, std::nullopt, "The password data is missing from the database."},
        {"no salt", std::nullopt, check, "The password data is missing from the database."},
        {"salt not base64", std::string("***"), check, "The password data is missing from the database."},
        {"short salt", eight_bytes, check,
         "The password data in the database is damaged (its salt is not 16 bytes)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.salt ? app.store->meta_set("vault_salt", *c.salt) : app.store->meta_delete("vault_salt");
        c.check ? app.store->meta_set("vault_check", *c.check) : app.store->meta_delete("vault_check");
        open_vault(*app.state);
        const std::string before = app.library_snapshot();
        EXPECT_EQ(app.unlock("correct horse").error(), c.answer);
        EXPECT_EQ(app.status(), kPasswordLocked);
        EXPECT_EQ(app.library_snapshot(), before);
    }
}

TEST(VaultPassword, ASecretOfAnotherKeyStopsTheChange) {
    VaultApp app;
    app.save_secret("mail", "password", "hunter2");
    const auto other = seal_with_key(SecretKey::random(), "sql/password", "elsewhere").value();
    ASSERT_TRUE(app.store->set_connector_values("sql", {{"password", other, true}}).has_value());
    const std::string before = app.library_snapshot();
    EXPECT_EQ(app.set_password("", "correct horse").error(),
              "A stored secret can't be decrypted with this key. Enter it again in its settings.");
    EXPECT_EQ(app.library_snapshot(), before);
    EXPECT_EQ(app.status(), kKeychainReady);
    EXPECT_EQ(app.open_secret("mail", "password").value(), "hunter2");
}

TEST(VaultPassword, RemovingThePasswordGoesBackToTheKeychain) {
    VaultApp app;
    app.save_secret("mail", "password", "hunter2");
    ASSERT_TRUE(app.set_password("", "correct horse").ok());
    EXPECT_EQ(app.remove_password("wrong horse").error(), "Wrong password.");
    EXPECT_EQ(app.status(), kPasswordOpen);
    auto removed = app.remove_password("correct horse");
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(*removed.answer, kKeychainReady);
    EXPECT_EQ(app.store->meta_get("vault_mode"), "keychain");
    EXPECT_EQ(app.store->meta_get("vault_salt"), std::nullopt);
    EXPECT_EQ(app.store->meta_get("vault_check"), std::nullopt);
    open_vault(*app.state);  // the next start
    EXPECT_EQ(app.status(), kKeychainReady);
    EXPECT_EQ(app.open_secret("mail", "password").value(), "hunter2");
    // Without a password nothing is removed.
    EXPECT_EQ(*app.remove_password("anything").answer, kKeychainReady);
}

TEST(VaultPassword, RemovingWithoutAKeychainKeepsThePassword) {
    VaultApp app;
    ASSERT_TRUE(app.set_password("", "correct horse").ok());
    app.credentials.store->failing = true;
    const std::string before = app.library_snapshot();
    EXPECT_EQ(app.remove_password("correct horse").error(),
              "The OS keychain is not available (the secret service is not running).");
    EXPECT_EQ(app.library_snapshot(), before);
    EXPECT_EQ(app.status(), kPasswordOpen);
}

TEST(VaultPassword, ResetAfterAForgottenPasswordErasesConnectorsOnly) {
    VaultApp app;
    app.save_secret("mail", "password", "hunter2");
    ASSERT_TRUE(app.store->set_connector_values("mail", {{"host", "imap.example.com", false}}).has_value());
    ASSERT_TRUE(app.store->insert_app("a clock", "Clock", "<p>clock</p>", "openai", "m", "en").has_value());
    ASSERT_TRUE(app.set_password("", "correct horse").ok());
    open_vault(*app.state);
    EXPECT_EQ(app.status(), kPasswordLocked);

    auto reset = app.call_with_token("vault_reset");
    ASSERT_TRUE(reset.ok()) << reset.error();
    EXPECT_EQ(*reset.answer, kKeychainReady);
    EXPECT_TRUE(app.store->connector_states().value().empty());
    for (const char* key : {"vault_mode", "vault_salt", "vault_check"})
        EXPECT_EQ(app.store->meta_get(key), std::nullopt) << key;
    EXPECT_EQ(app.store->count_apps().value(), 1);
    EXPECT_TRUE(app.call_with_token("get_suggest_data").ok());
    EXPECT_EQ(app.call("vault_reset", R"({"token":"nope"})").error(), "unauthorized");
}

TEST(VaultPassword, UnlockInKeychainModeOnlyAnswersTheStatus) {
    VaultApp app;
    const std::string before = app.library_snapshot();
    EXPECT_EQ(*app.unlock("whatever").answer, kKeychainReady);
    EXPECT_EQ(app.library_snapshot(), before);
}

TEST(VaultPassword, GuardsComeFirst) {
    VaultApp app;
    ASSERT_TRUE(app.set_password("", "correct horse").ok());
    open_vault(*app.state);
    EXPECT_EQ(app.set_password("correct horse", "battery staple").error(), "locked");
    EXPECT_EQ(app.remove_password("correct horse").error(), "locked");
    EXPECT_EQ(app.call("vault_unlock", R"({"token":"nope","password":"correct horse"})").error(),
              "unauthorized");
    EXPECT_EQ(app.call_with_token("vault_unlock").error(), "command vault_unlock missing required key password");
}

TEST(VaultPassword, KeychainModeWithoutAKeySetsAPasswordOnlyWithoutSecrets) {
    VaultApp app;
    app.env.set("MOXALT_NO_KEYCHAIN", "1");
    open_vault(*app.state);
    const int reads = app.credentials.store->reads;
    const auto other = seal_with_key(SecretKey::random(), "sql/password", "elsewhere").value();
    ASSERT_TRUE(app.store->set_connector_values("sql", {{"password", other, true}}).has_value());
    const std::string before = app.library_snapshot();
    EXPECT_EQ(app.set_password("", "correct horse").error(),
              "The OS keychain is not available, so the passwords saved here can't be re-encrypted. Make the "
              "keychain available, or clear those connectors in /connectors first.");
    EXPECT_EQ(app.library_snapshot(), before);

    app.store->delete_all_connectors();
    auto set = app.set_password("", "correct horse");
    ASSERT_TRUE(set.ok()) << set.error();
    EXPECT_EQ(*set.answer, kPasswordOpen);
    app.save_secret("mail", "password", "hunter2");
    EXPECT_EQ(app.open_secret("mail", "password").value(), "hunter2");
    EXPECT_EQ(app.credentials.store->reads, reads);
}

// A participant that keeps one value sealed with the vault key and records what the change did.
class FakeParticipant final : public VaultParticipant {
  public:
    explicit FakeParticipant(VaultState& vault) : vault_(vault) {}

    std::unique_ptr<VaultKeyChange> begin_key_change() override {
        std::unique_lock own(mutex_);
        // Its own lock comes before the vault's re-key lock.
        rekey_held_at_begin = !vault_.rekey.free_now();
        return std::make_unique<Change>(*this, std::move(own));
    }

    std::mutex mutex_;
    std::optional<std::string> refuse;
    bool rekey_held_at_begin = false;
    std::optional<SecretKey> prepared_old;
    std::optional<SecretKey> prepared_new;
    bool old_missing = false;
    bool committed_after_switch = false;
    int commits = 0;

  private:
    struct Change final : VaultKeyChange {
        Change(FakeParticipant& owner, std::unique_lock<std::mutex> held) : owner(owner), held(std::move(held)) {}
        std::expected<void, std::string> prepare(const SecretKey* old, const SecretKey& fresh) override {
            if (owner.refuse) return std::unexpected(*owner.refuse);
            owner.old_missing = old == nullptr;
            if (old) owner.prepared_old = *old;
            owner.prepared_new = fresh;
            return {};
        }
        void commit() override {
            ++owner.commits;
            owner.committed_after_switch = owner.vault_.key.get() == owner.prepared_new;
        }
        FakeParticipant& owner;
        std::unique_lock<std::mutex> held;
    };
    VaultState& vault_;
};

TEST(VaultPassword, ParticipantsPrepareBeforeTheReSealAndCommitAfterTheSwitch) {
    VaultApp app;
    auto participant = std::make_shared<FakeParticipant>(app.state->vault);
    app.state->vault.participants.set({participant});
    const SecretKey keychain_key = app.state->vault.key.get().value();

    participant->refuse = "The privacy store could not be re-encrypted.";
    const std::string before = app.library_snapshot();
    EXPECT_EQ(app.set_password("", "correct horse").error(), "The privacy store could not be re-encrypted.");
    EXPECT_EQ(app.library_snapshot(), before);
    EXPECT_EQ(app.status(), kKeychainReady);
    EXPECT_EQ(participant->commits, 0);

    participant->refuse.reset();
    ASSERT_TRUE(app.set_password("", "correct horse").ok());
    EXPECT_FALSE(participant->rekey_held_at_begin);
    EXPECT_EQ(participant->prepared_old, keychain_key);
    EXPECT_EQ(participant->commits, 1);
    EXPECT_TRUE(participant->committed_after_switch);

    // A reset after a forgotten password: the old key is lost.
    open_vault(*app.state);
    ASSERT_TRUE(app.call_with_token("vault_reset").ok());
    EXPECT_TRUE(participant->old_missing);
    EXPECT_EQ(participant->prepared_new, keychain_key);
    EXPECT_EQ(participant->commits, 2);
}

TEST(VaultPassword, SecretsStoredWhilePasswordsChangeAllOpen) {
    VaultApp app;
    std::atomic<bool> done = false;
    std::vector<std::thread> writers;
    std::atomic<int> written = 0;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            for (int n = 0; !done || n < 5; ++n) {
                const std::string connector = "stress" + std::to_string(w);
                const std::string key = "k" + std::to_string(n);
                {
                    // One hold across sealing and the write.
                    VaultUse held(app.state->vault);
                    auto sealed =
                        seal_value(app.state->vault, held, connector + "/" + key, "v" + std::to_string(n));
                    if (!sealed || !app.store->set_connector_values(connector, {{key, *sealed, true}})) {
                        ADD_FAILURE() << "could not store " << connector << "/" << key;
                        return;
                    }
                }
                ++written;
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    std::string current;
    for (const char* next : {"first password", "second password", "third password"}) {
        auto set = app.set_password(current, next);
        ASSERT_TRUE(set.ok()) << set.error();
        current = next;
    }
    done = true;
    for (auto& writer : writers) writer.join();
    EXPECT_GT(written.load(), 15);

    open_vault(*app.state);
    ASSERT_TRUE(app.unlock(current).ok());
    int opened = 0;
    const std::vector<ConnectorState> states = app.store->connector_states().value();
    for (const ConnectorState& c : states) {
        for (const ConnectorValue& v : c.values) {
            auto plain = app.open_secret(c.id, v.key);
            ASSERT_TRUE(plain.has_value()) << c.id << "/" << v.key << ": " << plain.error();
            EXPECT_EQ(*plain, "v" + v.key.substr(1));
            ++opened;
        }
    }
    EXPECT_EQ(opened, written.load());
}

}  // namespace
}  // namespace brelin
