/*
 * Checks how the store keeps connector values, the on/off switch, plugin approvals and sealed
 * secrets. Most of the weight is on swapping secrets to a new key: reseal hands each stored secret
 * to a callback and writes the results together with some settings, while secret_rows and
 * apply_reseal do the same in two steps with a comparison in between. The fixture supplies two
 * keys, a callback that moves a secret from one to the other, and a raw column read that shows
 * what was really written.
 */
#include <gtest/gtest.h>

#include <array>

#include "base/sealed.hpp"
#include "store/sqlite/tests/fixture.hpp"

namespace brelin {
namespace {

using testing::StoreTest;

class Connectors : public StoreTest {
  protected:
    // The two keys are filled with different bytes, so a value that opens under new_key_ must have
    // been sealed again.
    std::array<std::uint8_t, 32> old_key_{};
    std::array<std::uint8_t, 32> new_key_{};

    void SetUp() override {
        StoreTest::SetUp();
        old_key_.fill(1);
        new_key_.fill(2);
    }
    // Labels have the form connector/key, as in "imap/password". That is what reseal passes to its
    // callback, so a secret stored under another label would not match when reseal_one opens it.
    std::string seal(const std::string& label, const std::string& plain, bool new_key = false) {
        auto sealed = seal_with_key(new_key ? new_key_ : old_key_, label, plain);
        EXPECT_TRUE(sealed);
        return *sealed;
    }
    // The vault's re-sealing: open under the old key, seal under the new one.
    std::expected<std::string, std::string> reseal_one(const std::string& label, const std::string& sealed) {
        auto plain = unseal_with_key(old_key_, label, sealed);
        // A secret that does not open is passed on as the error, and nothing gets sealed in its
        // place.
        if (!plain) return std::unexpected(plain.error());
        return seal_with_key(new_key_, label, *plain);
    }
    // Reads the column directly, so sealed text comes back as stored. The row must exist, because
    // the results are dereferenced without a check.
    std::string stored(const std::string& connector, const std::string& key) {
        return *col_text(
            *conn()->query_row("SELECT value FROM connector_values WHERE connector = ?1 AND key = ?2",
                               {connector, key}),
            0);
    }
};
BRELIN_STORE_TEST_SUITE(Connectors);

TEST_P(Connectors, StatesOfAnEmptyLibraryAndOfAnApprovedPlugin) {
    EXPECT_TRUE(store_->connector_states()->empty());
    store_->set_plugin_approval("weather", "h1");
    ASSERT_TRUE(
        store_->set_connector_values("imap", {{"host", "mail.example", false}, {"password", "v1:x", true}}));
    // The approval was saved first, yet imap is expected before weather: the states come in name
    // order, not in order of saving.
    auto states = store_->connector_states();
    ASSERT_TRUE(states);
    ASSERT_EQ(states->size(), 2u);
    EXPECT_EQ(
        (*states)[0],
        (ConnectorState{"imap", true, {{"host", "mail.example", false}, {"password", "v1:x", true}}, {}}));
    // An approval alone is enough for an entry. Its switch is nullopt rather than false, because
    // no values were ever saved for it.
    EXPECT_EQ((*states)[1], (ConnectorState{"weather", std::nullopt, {}, "h1"}));
    // Another owner sees neither the connector nor the approval.
    EXPECT_TRUE(store_->for_owner("x")->connector_states()->empty());
}

TEST_P(Connectors, SavingKeepsTheSwitchAndOtherKeys) {
    ASSERT_TRUE(store_->set_connector_values("pg", {{"host", "a", false}, {"user", "u", false}}));
    // The first save creates the connector switched on.
    EXPECT_EQ(store_->connector_enabled("pg"), true);
    store_->set_connector_enabled("pg", false);
    // Only host is given. It replaces its old value, user stays as it was, and the switch must not
    // jump back to on.
    ASSERT_TRUE(store_->set_connector_values("pg", {{"host", "b", false}}));
    EXPECT_EQ(store_->connector_enabled("pg"), false);
    EXPECT_EQ(store_->connector_values("pg"),
              (std::vector<ConnectorValue>{{"host", "b", false}, {"user", "u", false}}));
    // Setting the switch of a connector that was never saved must not create it, so it still reads
    // as nullopt.
    store_->set_connector_enabled("never", true);
    EXPECT_EQ(store_->connector_enabled("never"), std::nullopt);
    EXPECT_TRUE(store_->connector_values("never").empty());
}

TEST_P(Connectors, DeletingOneTakesItsApprovalDeletingAllKeepsApprovals) {
    ASSERT_TRUE(store_->set_connector_values("a", {{"k", "v", false}}));
    ASSERT_TRUE(store_->set_connector_values("b", {{"k", "v", false}}));
    store_->set_plugin_approval("a", "ha");
    store_->set_plugin_approval("b", "hb");
    // A second approval for the same name replaces the first, so "hb2" is the one that must
    // survive the deletions below.
    store_->set_plugin_approval("b", "hb2");
    EXPECT_EQ(store_->plugin_approval("b"), "hb2");
    store_->delete_connector("a");
    EXPECT_EQ(store_->plugin_approval("a"), std::nullopt);
    EXPECT_EQ(store_->connector_enabled("a"), std::nullopt);
    EXPECT_TRUE(store_->connector_values("a").empty());
    store_->delete_all_connectors();
    EXPECT_EQ(store_->connector_enabled("b"), std::nullopt);
    // Counting the rows by SQL catches values left behind without their connector, which a lookup
    // by name could miss.
    EXPECT_EQ(*conn()->first_int("SELECT count(*) FROM connector_values"), 0);
    EXPECT_EQ(store_->plugin_approval("b"), "hb2");
}

TEST_P(Connectors, ResealChangesEverySecretAndTheSettingsTogether) {
    ASSERT_TRUE(store_->set_connector_values(
        "imap", {{"host", "mail.example", false}, {"password", seal("imap/password", "pw1"), true}}));
    ASSERT_TRUE(store_->set_connector_values("pg", {{"password", seal("pg/password", "pw2"), true}}));
    std::vector<std::string> labels;
    // The callback records the labels it is given, then does the real change of key.
    auto done = store_->reseal(
        [&](const std::string& label, const std::string& sealed) {
            labels.push_back(label);
            return reseal_one(label, sealed);
        },
        {{"vault_check", "new"}});
    ASSERT_TRUE(done) << done.error();
    // Two calls for three stored values: host is not marked secret, so it never reaches the
    // callback and keeps its plain text.
    EXPECT_EQ(labels, (std::vector<std::string>{"imap/password", "pg/password"}));
    EXPECT_EQ(unseal_with_key(new_key_, "imap/password", stored("imap", "password")), "pw1");
    EXPECT_EQ(unseal_with_key(new_key_, "pg/password", stored("pg", "password")), "pw2");
    EXPECT_EQ(stored("imap", "host"), "mail.example");
    EXPECT_EQ(store_->meta_get("vault_check"), "new");
}

TEST_P(Connectors, ResealWithoutSecretsStillWritesTheSettings) {
    int calls = 0;
    auto done = store_->reseal(
        [&](const std::string&, const std::string& s) -> std::expected<std::string, std::string> {
            ++calls;
            return s;
        },
        {{"vault_mode", "password"}});
    ASSERT_TRUE(done);
    // With nothing to seal the callback is not called, but the settings must still be written, as
    // they are part of the same operation.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(store_->meta_get("vault_mode"), "password");
}

TEST_P(Connectors, AFailingResealChangesNothing) {
    const std::string first = seal("a/password", "pw-a");
    const std::string second = seal("b/password", "pw-b");
    ASSERT_TRUE(store_->set_connector_values("a", {{"password", first, true}}));
    ASSERT_TRUE(store_->set_connector_values("b", {{"password", second, true}}));
    int calls = 0;
    auto done = store_->reseal(
        [&](const std::string& label, const std::string& sealed) -> std::expected<std::string, std::string> {
            // The first call succeeds, so a new value for a already exists when b fails. If
            // results were kept one by one, a would end up under the new key and b under the old.
            if (++calls == 2) return std::unexpected(std::string("The vault is locked."));
            return reseal_one(label, sealed);
        },
        {{"vault_check", "new"}});
    ASSERT_FALSE(done);
    // The callback's own text reaches the caller unchanged.
    EXPECT_EQ(done.error(), "The vault is locked.");
    EXPECT_EQ(stored("a", "password"), first);
    EXPECT_EQ(stored("b", "password"), second);
    EXPECT_EQ(store_->meta_get("vault_check"), std::nullopt);
    // The lock is free again.
    EXPECT_EQ(store_->secret_rows()->size(), 2u);
}

TEST_P(Connectors, ApplyResealComparesTheOldValues) {
    ASSERT_TRUE(store_->set_connector_values("a", {{"password", "v1:old-a", true}, {"user", "u", false}}));
    ASSERT_TRUE(store_->set_connector_values("b", {{"password", "v1:old-b", true}}));
    auto rows = store_->secret_rows();
    ASSERT_TRUE(rows);
    // The user row is missing from the result because only values marked secret are listed.
    EXPECT_EQ(*rows, (std::vector<SecretRow>{{"a", "password", "v1:old-a"}, {"b", "password", "v1:old-b"}}));

    // b changed meanwhile: nothing is written, not even a's row before it.
    auto refused = store_->apply_reseal(
        {{"a", "password", "v1:old-a", "v1:new-a"}, {"b", "password", "v1:stale", "v1:new-b"}},
        {{"vault_check", "n"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "a secret changed while it was being re-encrypted; try again");
    EXPECT_EQ(stored("a", "password"), "v1:old-a");
    EXPECT_EQ(store_->meta_get("vault_check"), std::nullopt);

    // The same batch with the right old value for b goes through, which shows the refusal left
    // nothing behind that blocks a new try.
    ASSERT_TRUE(store_->apply_reseal(
        {{"a", "password", "v1:old-a", "v1:new-a"}, {"b", "password", "v1:old-b", "v1:new-b"}},
        {{"vault_check", "n"}}));
    EXPECT_EQ(stored("a", "password"), "v1:new-a");
    EXPECT_EQ(stored("b", "password"), "v1:new-b");
    EXPECT_EQ(store_->meta_get("vault_check"), "n");
}

TEST_P(Connectors, SecretsNeverAppearInErrorTexts) {
    const std::string secret = "v1:TOP-SECRET-VALUE";
    ASSERT_TRUE(store_->set_connector_values("a", {{"password", secret, true}}));
    // A stored secret of the wrong type fails the reads without quoting it.
    ASSERT_TRUE(conn()->execute("UPDATE connector_values SET value = CAST(?1 AS BLOB)", {secret}));
    auto states = store_->connector_states();
    ASSERT_FALSE(states);
    // Searching for a piece of the secret also catches a message that quotes only part of it.
    EXPECT_EQ(states.error().text().find("SECRET"), std::string::npos) << states.error().text();
    auto rows = store_->secret_rows();
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().text().find("SECRET"), std::string::npos) << rows.error().text();
    // The callback would accept any value, so the failure comes from reading the stored row.
    auto resealed = store_->reseal([](const std::string&, const std::string& s) { return s; }, {});
    ASSERT_FALSE(resealed);
    EXPECT_EQ(resealed.error().find("SECRET"), std::string::npos) << resealed.error();

    // A write that fails does not quote what it was given.
    ASSERT_TRUE(
        conn()->exec_sql("CREATE TRIGGER no_writes BEFORE INSERT ON connector_values BEGIN SELECT "
                         "RAISE(ABORT, 'refused'); END"));
    // The trigger aborts the insert while the secret is among the values being written, so the
    // error arises with the secret at hand.
    auto saved = store_->set_connector_values("b", {{"password", secret, true}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text().find("SECRET"), std::string::npos) << saved.error().text();
    // Here the secret is the new value, and "nope" does not match what is stored, so the refusal
    // must not mention what was about to be written.
    auto applied = store_->apply_reseal({{"a", "password", "nope", secret}}, {});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text().find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace brelin
