// The privacy store on real files in a temporary folder, with a fake vault.
#include "core/privacy/privacy_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/privacy/privacy_state.hpp"
#include "core/privacy/tests/fake_vault.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

using testing::FakeVault;
using testing::RawDb;

// Keeps the permission bits and drops the file type. A file that can't be examined gives 0, so a
// comparison with 0600 fails for a missing file too.
unsigned file_mode(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

// Whole seconds since the Unix epoch, the unit of the log's `at` column, so a test can place rows
// relative to the moment of pruning.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives each test a path in a folder of its own and a vault it can lock or re-key. Nothing is
// opened up front: a test calls `open` as often as it needs, and closes one store before the next
// where it wants to see what reached the disk.
struct StoreFixture : ::testing::Test {
    std::filesystem::path path() const { return dir.path() / "data" / "privacy.sqlite"; }

    // A failure is recorded without stopping the test and gives null, so a test that goes on to
    // use the store should check it first.
    std::unique_ptr<PlaceholderStore> open() {
        auto store = open_placeholder_store(path(), vault);
        EXPECT_TRUE(store.has_value()) << store.error();
        return store ? std::move(*store) : nullptr;
    }

    testing::TempDir dir;
    FakeVault vault;
};

TEST_F(StoreFixture, FirstOpenMakesAPrivateFileWithItsTablesAndASealedKey) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->version, 0u);
    EXPECT_TRUE(store->by_token.empty());
    EXPECT_TRUE(store->pending.empty());
    // Read and write for the owner, nothing for others.
    EXPECT_EQ(file_mode(path()), 0600u);

    RawDb raw(path());
    // The inner query sorts the names before they are joined. The two sqlite_autoindex entries are
    // indexes SQLite makes by itself for the unique keys of `meta` and `tokens`.
    EXPECT_EQ(raw.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER BY name)"),
              "log,log_at,meta,sqlite_autoindex_meta_1,sqlite_autoindex_tokens_1,tokens");
    const std::string sealed = raw.text("SELECT v FROM meta WHERE k = 'key'");
    EXPECT_TRUE(sealed.starts_with("v1:"));
    auto key = unseal_with_key(vault.key, "privacy/key", sealed);
    ASSERT_TRUE(key.has_value()) << key.error();
    // 64 hexadecimal digits stand for 32 key bytes.
    EXPECT_EQ(key->size(), 64u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);

    // The journal SQLite writes beside the file while a transaction is open takes the file's mode.
    ASSERT_TRUE(
        store->conn->exec_sql("BEGIN IMMEDIATE; INSERT INTO meta (k, v) VALUES ('x', 'y');").has_value());
    // `+=` adds to the file name itself, where `/=` would add a path separator. The check has to
    // come before the ROLLBACK, since the journal belongs to the open transaction.
    std::filesystem::path journal = path();
    journal += "-journal";
    EXPECT_EQ(file_mode(journal), 0600u);
    ASSERT_TRUE(store->conn->exec_sql("ROLLBACK").has_value());
}

TEST_F(StoreFixture, AReopenedStoreGivesTheSameTokens) {
    std::string ana, number;
    {
        // The inner scope closes this store, so the reopened one can know the tokens from the file
        // alone.
        auto store = open();
        ana = mint_placeholder(*store, PrivacyCategory::name, Json("Ana"));
        number = mint_placeholder(*store, PrivacyCategory::id, Json(123456789));
        ASSERT_TRUE(save_placeholders(*store).has_value());
    }
    auto store = open();
    // Loading counts as well: two rows read give version 2, the same number that two mints gave.
    EXPECT_EQ(store->version, 2u);
    EXPECT_EQ(store->by_token.at(ana), Json("Ana"));
    EXPECT_EQ(store->by_token.at(number), Json(123456789));
    // The value is found among the loaded ones, so the token is the old one and nothing is queued
    // for saving.
    EXPECT_EQ(mint_placeholder(*store, PrivacyCategory::name, Json("Ana")), ana);
    EXPECT_TRUE(store->pending.empty());
}

TEST_F(StoreFixture, ALockedVaultFailsEveryUseUntilItOpens) {
    SharedPrivacy privacy;
    vault.locked = true;
    auto work = [](PlaceholderStore& store) { return store.version; };
    // Two rounds show that a failed open leaves the shared state usable and gives the same message
    // again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto used = with_placeholder_store(privacy, path(), vault, work);
        ASSERT_FALSE(used.has_value());
        EXPECT_EQ(
            used.error(),
            "Privacy is on, but its placeholders can't be opened (The vault is locked.). Unlock the vault "
            "with /security, or turn privacy off in /connectors.");
    }
    {
        // The file and its tables exist even though the open failed, but no key was stored,
        // because there was no vault key to seal it with.
        RawDb raw(path());
        EXPECT_EQ(
            raw.text("SELECT count(*) FROM sqlite_master WHERE name IN ('meta', 'tokens', 'log', 'log_at')"),
            "4");
        EXPECT_EQ(raw.text("SELECT count(*) FROM meta"), "0");
    }
    vault.locked = false;
    auto used = with_placeholder_store(privacy, path(), vault, work);
    ASSERT_TRUE(used.has_value()) << used.error();
    // The successful open leaves its store in the shared state for later calls.
    EXPECT_TRUE(privacy.lock()->store);
}

TEST_F(StoreFixture, OpeningPrunesTheLogToTheNewestRowsOfTheLastThirtyDays) {
    // Makes the file and its tables; the returned store is dropped at once, which closes it.
    open();
    {
        RawDb raw(path());
        // One transaction around all the inserts spares a commit for each of the 5006 rows.
        std::string sql = "BEGIN;";
        const std::int64_t now = now_seconds();
        for (int i = 0; i < 5003; ++i)
            sql += "INSERT INTO log (at, task, kind, source, model, counts, sent) VALUES (" +
                   std::to_string(now - 60) + ", 0, 'chat', '', 'm', '{}', 'x');";
        // Old rows with the highest ids: their age removes them, not their number.
        for (int i = 0; i < 3; ++i)
            sql += "INSERT INTO log (at, task, kind, source, model, counts, sent) VALUES (" +
                   std::to_string(now - 31 * 24 * 3600) + ", 0, 'chat', '', 'm', '{}', 'x');";
        sql += "COMMIT;";
        ASSERT_EQ(raw.exec(sql), "");
    }
    open();
    RawDb raw(path());
    // The recent rows have ids 1 to 5003 and the old ones 5004 to 5006. Age goes first, then the
    // newest 5000 of the rest stay, ids 4 to 5003. Were the cap applied before the age, the old
    // rows would take three places and just 4997 recent ones would remain.
    EXPECT_EQ(raw.text("SELECT count(*) || ' ' || min(id) || ' ' || max(id) FROM log"), "5000 4 5003");
}

TEST_F(StoreFixture, ATokenRowThatDoesNotOpenIsSkippedAndWrittenAnewWhenItsValueComesBack) {
    std::string lost, kept;
    {
        auto store = open();
        lost = mint_placeholder(*store, PrivacyCategory::email, Json("ana@example.org"));
        kept = mint_placeholder(*store, PrivacyCategory::name, Json("Ana"));
        ASSERT_TRUE(save_placeholders(*store).has_value());
    }
    // The purpose and the value are right but the key is a stranger's, so the row can't be opened
    // with the store's sealing key.
    const std::string elsewhere = seal_with_key(SecretKey::random(), lost, "\"ana@example.org\"").value();
    {
        RawDb raw(path());
        ASSERT_EQ(raw.exec("UPDATE tokens SET sealed = " + RawDb::quote(elsewhere) +
                           " WHERE token = " + RawDb::quote(lost)),
                  "");
    }
    {
        auto store = open();
        // One bad row does not fail the open: it is left out, the other row loads, and the version
        // counts the loaded one.
        EXPECT_FALSE(store->by_token.contains(lost));
        EXPECT_EQ(store->by_token.at(kept), Json("Ana"));
        EXPECT_EQ(store->version, 1u);
        // The token is derived from the key, the category and the value, so the same value leads
        // back to the token of the unreadable row.
        EXPECT_EQ(mint_placeholder(*store, PrivacyCategory::email, Json("ana@example.org")), lost);
        ASSERT_TRUE(save_placeholders(*store).has_value());
    }
    // The save replaced the unreadable row, so a fresh open reads the value and has nothing left
    // in `unopened`.
    auto store = open();
    EXPECT_EQ(store->by_token.at(lost), Json("ana@example.org"));
    EXPECT_TRUE(store->unopened.empty());
}

TEST_F(StoreFixture, RowsThatOpenedAreNeverRewritten) {
    std::string token;
    {
        auto store = open();
        token = mint_placeholder(*store, PrivacyCategory::name, Json("Ana"));
        ASSERT_TRUE(save_placeholders(*store).has_value());
    }
    auto store = open();
    // Another value under the same token, as a stray insert would try: the row on disk keeps "Ana".
    store->pending.push_back(
        {token, "name", seal_with_key(store->seal_key, token, "\"Eve\"").value(), false});
    // A token that is already on disk is no error for the save: it succeeds and leaves the
    // existing row alone.
    ASSERT_TRUE(save_placeholders(*store).has_value());
    EXPECT_EQ(open()->by_token.at(token), Json("Ana"));
}

TEST_F(StoreFixture, AnUnknownCategoryLoadsAsValue) {
    std::string token;
    {
        auto store = open();
        // The row is sealed with the store's own key and its token as purpose, so it opens
        // normally and the category is the one thing that is unknown.
        token = "[shoe-0123abcd]";
        RawDb raw(path());
        const std::string sealed = seal_with_key(store->seal_key, token, "\"size 42\"").value();
        ASSERT_EQ(raw.exec("INSERT INTO tokens (token, category, sealed) VALUES (" + RawDb::quote(token) +
                           ", 'shoe', " + RawDb::quote(sealed) + ")"),
                  "");
    }
    auto store = open();
    EXPECT_EQ(store->by_token.at(token), Json("size 42"));
    // The value is filed under "value" and not "shoe", while its token stays as written. Minting
    // looks values up by category and JSON text, so the fallback has to happen before this key is
    // made.
    EXPECT_EQ(store->by_value.at(value_key("value", "\"size 42\"")), token);
}

TEST_F(StoreFixture, SavingTwiceWritesOnce) {
    auto store = open();
    mint_placeholder(*store, PrivacyCategory::phone, Json("+351 21 123 4567"));
    ASSERT_EQ(store->pending.size(), 1u);
    // SQLite counts row changes since the connection was opened, and opening may have written rows
    // too, so the test compares differences.
    const int before = sqlite3_total_changes(store->conn->raw());
    ASSERT_TRUE(save_placeholders(*store).has_value());
    const int after_first = sqlite3_total_changes(store->conn->raw());
    EXPECT_EQ(after_first - before, 1);
    ASSERT_TRUE(save_placeholders(*store).has_value());
    // The first save emptied the queue, so the second has no row to write.
    EXPECT_EQ(sqlite3_total_changes(store->conn->raw()), after_first);
}

TEST_F(StoreFixture, AFailedSaveKeepsThePendingTokensAndTheWorkSucceeds) {
    SharedPrivacy privacy;
    // query_only makes SQLite refuse writes on this connection. It has to be set through the
    // store's own connection, and it lasts because the shared state keeps that store open for the
    // next call.
    ASSERT_TRUE(with_placeholder_store(privacy, path(), vault, [](PlaceholderStore& store) {
                    ASSERT_TRUE(store.conn->exec_sql("PRAGMA query_only = 1").has_value());
                }).has_value());
    ::testing::internal::CaptureStderr();
    // Minting works in memory, so the caller gets its token; the save that follows the work fails,
    // and that is reported on standard error, not in the result.
    auto token = with_placeholder_store(privacy, path(), vault, [](PlaceholderStore& store) {
        return mint_placeholder(store, PrivacyCategory::name, Json("Ana"));
    });
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(logged.starts_with("Brelin: could not save privacy placeholders: ")) << logged;
    // The message must not carry the private value it failed to save.
    EXPECT_EQ(logged.find("Ana"), std::string::npos);

    auto held = privacy.lock();
    // The token is still queued, so a later save can write it once the connection accepts writes
    // again.
    EXPECT_EQ(held->store->pending.size(), 1u);
    ASSERT_TRUE(held->store->conn->exec_sql("PRAGMA query_only = 0").has_value());
    ASSERT_TRUE(save_placeholders(*held->store).has_value());
    EXPECT_TRUE(held->store->pending.empty());
}

TEST_F(StoreFixture, AKeyRowThatDoesNotGiveAKeyFailsTheOpen) {
    struct Case {
        std::string row;
        std::string error;
    };
    // A valid key has exactly 64 hexadecimal digits. The cases try 63 digits, 63 and a letter
    // outside the range, and 66, then a row sealed with another key, one sealed for another
    // purpose, and one too short to be a sealed text.
    const std::string digits63(63, 'a');
    const std::vector<Case> cases = {
        {seal_with_key(vault.key, "privacy/key", digits63).value(), "The privacy key is damaged."},
        {seal_with_key(vault.key, "privacy/key", std::string(63, 'a') + "g").value(),
         "The privacy key is damaged."},
        {seal_with_key(vault.key, "privacy/key", std::string(66, 'a')).value(),
         "The privacy key is damaged."},
        {seal_with_key(SecretKey::random(), "privacy/key", std::string(64, 'a')).value(),
         "A stored secret can't be decrypted with this key. Enter it again in its settings."},
        {seal_with_key(vault.key, "privacy/log", std::string(64, 'a')).value(),
         "A stored secret can't be decrypted with this key. Enter it again in its settings."},
        {"v1:AAAA", "A stored secret is damaged."},
    };
    // A locked open leaves the tables without a key row, so the cases can put in their own.
    vault.locked = true;
    (void)open_placeholder_store(path(), vault);  // the tables, no key
    vault.locked = false;
    for (const Case& c : cases) {
        {
            // The scope closes this connection before the store opens the file. OR REPLACE is
            // needed from the second case on, when a key row is already there.
            RawDb raw(path());
            ASSERT_EQ(
                raw.exec("INSERT OR REPLACE INTO meta (k, v) VALUES ('key', " + RawDb::quote(c.row) + ")"),
                "");
        }
        auto store = open_placeholder_store(path(), vault);
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(store.error(), c.error);
    }
    // Either case of hexadecimal digits opens.
    RawDb raw(path());
    const std::string upper = seal_with_key(vault.key, "privacy/key", std::string(64, 'A')).value();
    ASSERT_EQ(raw.exec("UPDATE meta SET v = " + RawDb::quote(upper) + " WHERE k = 'key'"), "");
    EXPECT_TRUE(open_placeholder_store(path(), vault).has_value());
}

TEST_F(StoreFixture, TheStateDropsItsStoreWhenPointedAtAnotherFile) {
    SharedPrivacy privacy;
    auto first = with_placeholder_store(privacy, path(), vault, [](PlaceholderStore& store) {
        return mint_placeholder(store, PrivacyCategory::name, Json("Ana"));
    });
    ASSERT_TRUE(first.has_value());
    const std::filesystem::path other = dir.path() / "other" / "privacy.sqlite";
    // The other path makes the state leave its first store and open a new file. That file has
    // tokens of its own, so the first one is unknown there.
    auto known = with_placeholder_store(
        privacy, other, vault, [&](PlaceholderStore& store) { return store.by_token.contains(*first); });
    ASSERT_TRUE(known.has_value());
    EXPECT_FALSE(*known);
    EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(StoreFixture, OperationsFromSeveralThreadsTakeTurns) {
    SharedPrivacy privacy;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by copy because the loop goes on changing it while the thread runs. The
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto token = with_placeholder_store(privacy, path(), vault, [&](PlaceholderStore& store) {
                    // Every thread mints a value of its own and one that all share.
                    mint_placeholder(store, PrivacyCategory::value, Json("shared " + std::to_string(i)));
                    // The numbers are distinct across threads because `i` stays below 1000: thread
                    // 2 uses 2000 to 2049.
                    return mint_placeholder(store, PrivacyCategory::name, Json(t * 1000 + i));
                });
                ASSERT_TRUE(token.has_value()) << token.error();
            }
        });
    }
    // Joining first makes sure that the last work and its save are done before the file is read.
    // No thread saves by itself; with_placeholder_store does so after the work.
    for (std::thread& thread : threads) thread.join();
    auto store = open();
    // Four threads with 50 values each give 200, and the 50 shared values count once: 250. Lost or
    // doubled mints would change this number.
    EXPECT_EQ(store->by_token.size(), 250u);
    EXPECT_EQ(RawDb(path()).text("SELECT count(*) FROM tokens"), "250");
}

// A change of the vault key from `old` to `fresh`, as the vault runs it: prepare, switch, commit.
struct KeyChangeFixture : StoreFixture {
    // A null `old` stands for a reset in which the old key is lost. An error from `prepare`
    // returns before the vault key is switched, so the two stay in step. With `finish` false the
    // change ends after the switch, as if the program had stopped there.
    std::expected<void, std::string> change_key(SharedPrivacy& privacy, const SecretKey* old,
                                                const SecretKey& fresh, bool finish = true) {
        PrivacyKeyChange change(privacy, path());
        if (auto ready = change.prepare(old, fresh); !ready) return ready;
        vault.key = fresh;
        if (finish) change.commit();
        return {};
    }
    // Goes through the shared state, so the token is also saved to the file and a later restart
    // can find it.
    std::string mint(SharedPrivacy& privacy, const std::string& name) {
        auto token = with_placeholder_store(privacy, path(), vault, [&](PlaceholderStore& store) {
            return mint_placeholder(store, PrivacyCategory::name, Json(name));
        });
        EXPECT_TRUE(token.has_value()) << token.error();
        return token.value_or("");
    }
    // The token's value in a store opened afresh; null when it has none.
    Json value_after_restart(const std::string& token) {
        // Opens the file directly with the vault's present key, past the shared state, as a newly
        // started program would.
        auto store = open_placeholder_store(path(), vault);
        EXPECT_TRUE(store.has_value()) << store.error();
        if (!store || !(*store)->by_token.contains(token)) return Json();
        return (*store)->by_token.at(token);
    }
    // Names the rows in sorted order: "key" when no change is under way, "key,key_next" between
    // `prepare` and `commit`.
    std::string meta_rows() {
        RawDb raw(path());
        return raw.text("SELECT group_concat(k, ',') FROM (SELECT k FROM meta ORDER BY k)");
    }
};

TEST_F(KeyChangeFixture, TheKeyRowFollowsTheVaultKeyWhetherTheStoreIsOpenOrNot) {
    // Both rounds use the same file: the second starts from the key row that the first one
    // re-sealed, and the vault key of that moment is its old key.
    for (bool open_in_memory : {true, false}) {
        SharedPrivacy privacy;
        const std::string token = mint(privacy, "Ana");
        // Without a store in memory, the change has to work from the file alone.
        if (!open_in_memory) privacy.lock()->store.reset();
        const SecretKey old = vault.key;
        const SecretKey fresh = SecretKey::random();
        ASSERT_TRUE(change_key(privacy, &old, fresh).has_value());
        EXPECT_EQ(meta_rows(), "key");
        // The store open in memory goes on with its keys; a restart opens the file under the new vault key.
        EXPECT_EQ(mint(privacy, "Ana"), token);
        EXPECT_EQ(value_after_restart(token), Json("Ana")) << open_in_memory;
    }
}

TEST_F(KeyChangeFixture, AChangeCutShortLeavesARowThatOpensUnderTheKeyInForce) {
    SharedPrivacy privacy;
    const std::string token = mint(privacy, "Ana");
    const SecretKey first = vault.key;

    // Stopped after the vault switched: the re-sealed row is promoted by the next open.
    const SecretKey second = SecretKey::random();
    ASSERT_TRUE(change_key(privacy, &first, second, false).has_value());
    // `key` is still sealed under the first vault key and `key_next` under the second, which is
    // now in force. The next open finds that `key_next` is the one that fits and moves it into
    // place.
    EXPECT_EQ(meta_rows(), "key,key_next");
    EXPECT_EQ(value_after_restart(token), Json("Ana"));
    EXPECT_EQ(meta_rows(), "key");

    // Stopped before the vault switched: the old row still opens and the unused one goes.
    {
        // `vault.key` is not touched here, so `key` still fits and `key_next`, sealed under a key
        // that was never adopted, is dropped by the open below.
        PrivacyKeyChange change(privacy, path());
        ASSERT_TRUE(change.prepare(&second, SecretKey::random()).has_value());
    }
    EXPECT_EQ(meta_rows(), "key,key_next");
    EXPECT_EQ(value_after_restart(token), Json("Ana"));
    EXPECT_EQ(meta_rows(), "key");
}

TEST_F(KeyChangeFixture, ARowThatDoesNotOpenWithTheOldKeyStays) {
    SharedPrivacy privacy;
    mint(privacy, "Ana");
    const std::string before = RawDb(path()).text("SELECT v FROM meta WHERE k = 'key'");
    // The row can't be opened with the key given as old, so there is nothing to seal again. The
    // change still succeeds, and the row stays byte for byte, without a `key_next` beside it.
    const SecretKey stranger = SecretKey::random();
    ASSERT_TRUE(change_key(privacy, &stranger, SecretKey::random()).has_value());
    EXPECT_EQ(RawDb(path()).text("SELECT v FROM meta WHERE k = 'key'"), before);
    EXPECT_EQ(meta_rows(), "key");
}

TEST_F(KeyChangeFixture, AResetThatLostTheOldKeyKeepsTheFileAsideAndStartsAfresh) {
    SharedPrivacy privacy;
    const std::string token = mint(privacy, "Ana");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(change_key(privacy, nullptr, SecretKey::random()).has_value());
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged.starts_with("Brelin: ")) << logged;
    // The store in memory is dropped as well; going on with it would keep using tokens of the file
    // that was set aside.
    EXPECT_FALSE(privacy.lock()->store);

    std::filesystem::path aside = path();
    aside += ".reset";
    EXPECT_TRUE(std::filesystem::exists(aside));
    EXPECT_FALSE(std::filesystem::exists(path()));
    // The old file is moved with its contents: the row for "Ana" is still in the copy.
    EXPECT_EQ(RawDb(aside).text("SELECT count(*) FROM tokens"), "1");

    // The new file has a new random key, so the token itself can't be predicted; its length can,
    // as both are a name token with 8 digits.
    EXPECT_EQ(mint(privacy, "Eve").size(), token.size());
    EXPECT_TRUE(std::filesystem::exists(path()));
    EXPECT_TRUE(value_after_restart(token).is_null());

    // A second reset keeps the first copy and puts the new one beside it.
    ASSERT_TRUE(change_key(privacy, nullptr, SecretKey::random()).has_value());
    // The first copy already has the name ending in .reset, so the next one gets .reset.1 and
    // neither overwrites the other.
    std::filesystem::path second = aside;
    second += ".1";
    EXPECT_TRUE(std::filesystem::exists(aside));
    EXPECT_TRUE(std::filesystem::exists(second));
}

TEST_F(KeyChangeFixture, AResetToTheKeyTheRowOpensWithChangesNothing) {
    SharedPrivacy privacy;
    const std::string token = mint(privacy, "Ana");
    const SecretKey same = vault.key;
    // No old key is given, but the row opens with the new one, so nothing was lost: the file stays
    // in place and the store stays open.
    ASSERT_TRUE(change_key(privacy, nullptr, same).has_value());
    EXPECT_TRUE(privacy.lock()->store);
    EXPECT_EQ(value_after_restart(token), Json("Ana"));
}

TEST_F(KeyChangeFixture, NoFileNothingToFollow) {
    SharedPrivacy privacy;
    const SecretKey old = vault.key;
    // Neither kind of change needs a file, and neither may create one: a store that was never used
    // must not appear because the vault key changed.
    ASSERT_TRUE(change_key(privacy, &old, SecretKey::random()).has_value());
    ASSERT_TRUE(change_key(privacy, nullptr, SecretKey::random()).has_value());
    EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
}  // namespace brelin
