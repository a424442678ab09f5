#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "store/sqlite/tests/fixture.hpp"
#include "store/sqlite/versions.hpp"

namespace brelin {
namespace {

using testing::StoreTest;

class Deleted : public StoreTest {
  protected:
    // An app with versions 1 to n, version n current; version k has the title "v<k>" and page "<p>k".
    std::int64_t app_with_versions(int n, const std::string& prompt = "make a timer") {
        auto id = store_->insert_app(prompt, "v1", "<p>1", "anthropic", "m", "");
        EXPECT_TRUE(id) << id.error().text();
        for (int k = 2; k <= n; ++k) {
            EXPECT_TRUE(store_->edit_app(*id, "step " + std::to_string(k), "<p>" + std::to_string(k),
                                         "v" + std::to_string(k)));
        }
        return *id;
    }
    std::int64_t row_of(std::int64_t app, std::int64_t version) {
        return *conn()->first_int("SELECT id FROM app_versions WHERE app_id = ?1 AND version = ?2",
                                  {app, version});
    }
    std::string title_of(std::int64_t app) {
        return *col_text(*conn()->query_row("SELECT title FROM apps WHERE id = ?1", {app}), 0);
    }
    bool app_deleted(std::int64_t app) {
        return *conn()->first_int("SELECT deleted_at IS NOT NULL FROM apps WHERE id = ?1", {app}) != 0;
    }
    std::vector<std::int64_t> live_versions(std::int64_t app) {
        auto rows = conn()->query(
            "SELECT version FROM app_versions WHERE app_id = ?1 AND deleted_at IS NULL ORDER BY version",
            {app});
        std::vector<std::int64_t> out;
        for (const Row& row : *rows) out.push_back(*col_int(row, 0));
        return out;
    }
    std::int64_t count(const std::string& sql) { return *conn()->first_int(sql); }
};
BRELIN_STORE_TEST_SUITE(Deleted);

TEST_P(Deleted, DeletingTheCurrentVersionFallsBackUntilTheAppGoes) {
    auto app = app_with_versions(3);
    const std::int64_t rows[] = {row_of(app, 1), row_of(app, 2), row_of(app, 3)};

    auto first = store_->delete_current(app);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, (DeleteOutcome{app, rows[2], "v3", 2}));
    EXPECT_EQ(title_of(app), "v2");
    EXPECT_EQ(store_->app(app, std::nullopt)->html, "<p>2");

    EXPECT_EQ(**store_->delete_current(app), (DeleteOutcome{app, rows[1], "v2", 1}));
    EXPECT_EQ(title_of(app), "v1");
    EXPECT_FALSE(app_deleted(app));

    EXPECT_EQ(**store_->delete_current(app), (DeleteOutcome{app, rows[0], "v1", std::nullopt}));
    EXPECT_TRUE(app_deleted(app));
    EXPECT_EQ(*store_->delete_current(app), std::nullopt);  // no longer live
    EXPECT_EQ(*store_->count_apps(), 0);
}

TEST_P(Deleted, AnAppWithoutVersionsIsItselfDeleted) {
    auto app = app_with_versions(1);
    ASSERT_TRUE(conn()->execute("DELETE FROM app_versions WHERE app_id = ?1", {app}));
    EXPECT_EQ(**store_->delete_current(app), (DeleteOutcome{app, std::nullopt, "v1", std::nullopt}));
    EXPECT_TRUE(app_deleted(app));
}

TEST_P(Deleted, ACompletedAppIsRefusedAndUnchanged) {
    auto app = app_with_versions(2);
    ASSERT_TRUE(store_->set_app_completed(app, true));
    auto refused = store_->delete_current(app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kCompletedAppText);
    EXPECT_EQ(live_versions(app), (std::vector<std::int64_t>{1, 2}));
    // Deleting the app outright still works.
    EXPECT_TRUE(*store_->delete_app(app));
    EXPECT_EQ(count("SELECT count(*) FROM apps"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM app_versions"), 0);
}

TEST_P(Deleted, MissingAndForeignAppsGiveNothing) {
    auto app = app_with_versions(2);
    auto other = store_->for_owner("someone");
    EXPECT_EQ(*other->delete_current(app), std::nullopt);
    EXPECT_EQ(*store_->delete_current(9999), std::nullopt);
    EXPECT_EQ(live_versions(app), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(*other->restore_deleted(app, std::nullopt), std::nullopt);
    EXPECT_FALSE(*other->delete_app(app));
}

TEST_P(Deleted, ListsDeletedAppsOnceAndDeletedVersionsOfLiveApps) {
    auto gone = app_with_versions(3, "make a clock");
    auto kept = app_with_versions(2, "make notes");
    ASSERT_TRUE(conn()->execute("UPDATE app_versions SET created_at = 0"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->delete_current(gone));
    ASSERT_TRUE(store_->delete_current(kept));
    // Distinct deletion times, the kept app's version last.
    ASSERT_TRUE(conn()->execute("UPDATE apps SET deleted_at = 100 WHERE id = ?1", {gone}));
    ASSERT_TRUE(conn()->execute(
        "UPDATE app_versions SET deleted_at = 200 WHERE app_id = ?1 AND deleted_at IS NOT NULL", {kept}));

    auto items = store_->deleted_items();
    ASSERT_TRUE(items) << items.error().text();
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0], (DeletedItem{kept, row_of(kept, 2), 2, 0, "v2", "make notes \u2192 step 2", 200}));
    EXPECT_EQ((*items)[1], (DeletedItem{gone, std::nullopt, std::nullopt, 3, "v1", "make a clock", 100}));
    EXPECT_TRUE(store_->for_owner("someone")->deleted_items()->empty());
}

TEST_P(Deleted, RestoringADeletedAppBringsBackItsHighestVersion) {
    auto app = app_with_versions(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->delete_current(app));
    auto title = store_->restore_deleted(app, std::nullopt);
    ASSERT_TRUE(title) << title.error().text();
    EXPECT_EQ(*title, std::optional<std::string>("v3"));
    EXPECT_FALSE(app_deleted(app));
    EXPECT_EQ(live_versions(app), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(store_->app(app, std::nullopt)->html, "<p>3");
    // Nothing more to restore on a live app without a version id.
    EXPECT_EQ(*store_->restore_deleted(app, std::nullopt), std::nullopt);
}

TEST_P(Deleted, UndoRightAfterADeletionMakesTheVersionCurrentAgain) {
    auto app = app_with_versions(3);
    auto outcome = **store_->delete_current(app);
    EXPECT_EQ(*store_->restore_deleted(app, outcome.version_id), std::optional<std::string>("v3"));
    EXPECT_EQ(live_versions(app), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(store_->app(app, std::nullopt)->html, "<p>3");
    EXPECT_TRUE(store_->deleted_items()->empty());
}

TEST_P(Deleted, UndoOfTheLastVersionBringsTheAppBack) {
    auto app = app_with_versions(1);
    auto outcome = **store_->delete_current(app);
    ASSERT_TRUE(app_deleted(app));
    EXPECT_EQ(*store_->restore_deleted(app, outcome.version_id), std::optional<std::string>("v1"));
    EXPECT_FALSE(app_deleted(app));
    EXPECT_EQ(live_versions(app), (std::vector<std::int64_t>{1}));
}

TEST_P(Deleted, RestoringAnOlderDeletedVersionLeavesTheCurrentOneInPlace) {
    auto app = app_with_versions(3);
    auto v3 = **store_->delete_current(app);
    auto v2 = **store_->delete_current(app);
    // Version 3 comes back on top and becomes current; then version 2 comes back below it.
    ASSERT_TRUE(store_->restore_deleted(app, v3.version_id));
    EXPECT_EQ(*store_->restore_deleted(app, v2.version_id), std::optional<std::string>("v3"));
    EXPECT_EQ(live_versions(app), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(title_of(app), "v3");
}

TEST_P(Deleted, ALiveOrUnknownVersionIsNotRestored) {
    auto app = app_with_versions(2);
    ASSERT_TRUE(store_->delete_current(app));
    const auto before = *conn()->query("SELECT id, deleted_at, title FROM apps ORDER BY id");
    EXPECT_EQ(*store_->restore_deleted(app, row_of(app, 1)), std::nullopt);  // live
    EXPECT_EQ(*store_->restore_deleted(app, 9999), std::nullopt);            // unknown
    auto other = app_with_versions(2, "another");
    ASSERT_TRUE(store_->delete_current(other));
    EXPECT_EQ(*store_->restore_deleted(app, row_of(other, 2)), std::nullopt);  // another app's
    EXPECT_EQ(live_versions(app), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(*conn()->query("SELECT id, deleted_at, title FROM apps WHERE id = ?1 ORDER BY id", {app}),
              before);
}

TEST_P(Deleted, PurgedNumbersCanComeBack) {
    auto app = app_with_versions(3);
    ASSERT_TRUE(store_->delete_current(app));
    ASSERT_TRUE(store_->delete_current(app));
    EXPECT_FALSE(*store_->purge(app, row_of(app, 1)));  // live
    EXPECT_TRUE(*store_->purge(app, row_of(app, 2)));
    EXPECT_FALSE(*store_->purge(app, row_of(app, 1)));
    ASSERT_TRUE(store_->edit_app(app, "again", "<p>again", "again"));
    EXPECT_EQ(live_versions(app), (std::vector<std::int64_t>{1, 4}));  // row 3 still exists

    auto second = app_with_versions(3, "second");
    ASSERT_TRUE(store_->delete_current(second));
    ASSERT_TRUE(store_->delete_current(second));
    ASSERT_TRUE(*store_->purge(second, row_of(second, 2)));
    ASSERT_TRUE(*store_->purge(second, row_of(second, 3)));
    ASSERT_TRUE(store_->edit_app(second, "again", "<p>again", "again"));
    EXPECT_EQ(live_versions(second), (std::vector<std::int64_t>{1, 2}));
}

TEST_P(Deleted, PurgeRemovesOnlyDeletedAppsOfTheOwner) {
    auto app = app_with_versions(2);
    EXPECT_FALSE(*store_->purge(app, std::nullopt));  // live
    ASSERT_TRUE(store_->delete_current(app));
    ASSERT_TRUE(store_->delete_current(app));
    EXPECT_FALSE(*store_->for_owner("someone")->purge(app, std::nullopt));
    ASSERT_TRUE(conn()->execute("INSERT INTO app_thumbs(app_id, data) VALUES (?1, 'x')", {app}));
    EXPECT_TRUE(*store_->purge(app, std::nullopt));
    EXPECT_EQ(count("SELECT count(*) FROM apps"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM app_versions"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM app_thumbs"), 0);
}

// Whatever SQLite's build chose, a page deleted for good is overwritten in the file.
TEST_P(Deleted, DeletedForGoodLeavesNoTraceInTheFile) {
    EXPECT_EQ(count("PRAGMA secure_delete"), 1);
    if (!GetParam()) return;
    const std::string marker = "ZQXJ-private-diary-" + std::string(3000, 'k');
    auto app = *store_->insert_app("keep my diary", "Diary", "<p>" + marker, "p", "m", "");
    ASSERT_TRUE(store_->delete_current(app));
    ASSERT_TRUE(*store_->purge(app, std::nullopt));
    ASSERT_TRUE(conn()->exec_sql("PRAGMA wal_checkpoint(TRUNCATE)"));
    std::ifstream file(path_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 0u);
    EXPECT_EQ(bytes.find("ZQXJ-private-diary"), std::string::npos);
}

TEST_P(Deleted, PurgeAllCountsAppsAndVersionsOfLiveApps) {
    auto gone = app_with_versions(2, "gone");
    ASSERT_TRUE(store_->delete_current(gone));
    ASSERT_TRUE(store_->delete_current(gone));
    auto kept = app_with_versions(2, "kept");
    ASSERT_TRUE(store_->delete_current(kept));
    auto foreign = store_->for_owner("someone");
    auto theirs = *foreign->insert_app("theirs", "t", "<p>t", "p", "m", "");
    ASSERT_TRUE(foreign->delete_current(theirs));

    auto removed = store_->purge_all();
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, 2);
    EXPECT_EQ(live_versions(kept), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(count("SELECT count(*) FROM apps"), 2);  // the kept app and the other owner's
    EXPECT_EQ(foreign->deleted_items()->size(), 1u);
    EXPECT_EQ(*store_->purge_all(), 0);
}

TEST_P(Deleted, AFailedDeletionOrRestorationChangesNothing) {
    auto app = app_with_versions(2);
    // Promoting the version before fails after the current one was marked deleted.
    ASSERT_TRUE(
        conn()->exec_sql("CREATE TEMP TRIGGER no_promotion BEFORE UPDATE OF html ON apps "
                         "BEGIN SELECT RAISE(ABORT, 'no promotion'); END"));
    auto failed = store_->delete_current(app);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "no promotion");
    EXPECT_EQ(live_versions(app), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(title_of(app), "v2");

    ASSERT_TRUE(conn()->exec_sql("DROP TRIGGER no_promotion"));
    auto outcome = **store_->delete_current(app);
    ASSERT_TRUE(
        conn()->exec_sql("CREATE TEMP TRIGGER no_promotion BEFORE UPDATE OF html ON apps "
                         "BEGIN SELECT RAISE(ABORT, 'no promotion'); END"));
    auto restored = store_->restore_deleted(app, outcome.version_id);
    ASSERT_FALSE(restored);
    EXPECT_EQ(live_versions(app), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(store_->deleted_items()->size(), 1u);
}

TEST_P(Deleted, AFailedPurgeAllRemovesNothing) {
    auto gone = app_with_versions(1, "gone");
    ASSERT_TRUE(store_->delete_current(gone));
    auto kept = app_with_versions(2, "kept");
    ASSERT_TRUE(store_->delete_current(kept));
    ASSERT_TRUE(
        conn()->exec_sql("CREATE TEMP TRIGGER keep_versions BEFORE DELETE ON app_versions "
                         "WHEN old.app_id = " +
                         std::to_string(kept) + " BEGIN SELECT RAISE(ABORT, 'kept'); END"));
    ASSERT_FALSE(store_->purge_all());
    EXPECT_EQ(store_->deleted_items()->size(), 2u);
}

TEST_P(Deleted, ClearAppsRemovesEveryAppOfTheOwnerOnly) {
    auto a = app_with_versions(2, "a");
    auto b = app_with_versions(1, "b");
    ASSERT_TRUE(store_->delete_current(b));
    auto prompt = *store_->log_prompt("a");
    ASSERT_TRUE(store_->link_prompt(prompt, a, false));
    auto foreign = store_->for_owner("someone");
    ASSERT_TRUE(foreign->insert_app("theirs", "t", "<p>t", "p", "m", ""));
    ASSERT_TRUE(store_->clear_apps());
    EXPECT_EQ(count("SELECT count(*) FROM apps"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM apps WHERE owner = ''"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM prompts WHERE app_id IS NULL"), 1);  // the request stays
    EXPECT_EQ(*foreign->count_apps(), 1);
}

}  // namespace
}  // namespace brelin
