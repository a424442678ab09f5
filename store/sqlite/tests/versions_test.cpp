/*
 * Checks the functions that keep an app's history: recording its present state as a numbered
 * version, finding the latest live version, copying a version back and refusing edits to completed
 * apps. The fixture writes apps with plain SQL, so a test decides exactly what state
 * record_version sees, and then reads app_versions directly. The last tests cover reading window
 * rows and stored layouts, where malformed parts are dropped instead of failing.
 */
#include "store/sqlite/versions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "store/sqlite/rows.hpp"
#include "store/sqlite/tests/fixture.hpp"

namespace brelin {
namespace {

using testing::StoreTest;

class Versions : public StoreTest {
  protected:
    // Inserts through the given owner's connection, whose SQL function owner() fills the owner
    // column. The new id must be read from that same connection, as last_insert_rowid() is kept
    // per connection. The fixed times of 1 make later changes easy to tell apart.
    std::int64_t add_app(const std::string& title, const std::string& html, const std::string& owner = "") {
        auto conn = store_->for_owner(owner)->lock_store_for_owner();
        auto ok = conn->execute(
            "INSERT INTO apps(owner, prompt, prompt_norm, title, html, created_at, updated_at, last_used_at) "
            "VALUES (owner(), 'req', 'req', ?1, ?2, 1, 1, 1)",
            {title, html});
        EXPECT_TRUE(ok);
        return conn->last_insert_rowid();
    }
    // Changes the app without recording a version; call record() afterwards to do that.
    void set_app(std::int64_t id, const std::string& title, const std::string& html) {
        ASSERT_TRUE(
            conn()->execute("UPDATE apps SET title = ?2, html = ?3 WHERE id = ?1", {id, title, html}));
    }
    // The request details stay the same between calls, so a new version can only come from changed
    // app content.
    StoreResult<void> record(std::int64_t id, const char* kind = "refined") {
        return record_version(*conn(), id, kind, "a request", "prov", "model", std::nullopt);
    }
    // Lists deleted versions too, so a row's index is its version number minus one as long as no
    // row is removed.
    std::vector<Row> versions(std::int64_t id) {
        return *conn()->query(
            "SELECT version, kind, lines_added, lines_removed, html_bytes, sha256, deleted_at FROM "
            "app_versions "
            "WHERE app_id = ?1 ORDER BY version",
            {id});
    }
};
BRELIN_STORE_TEST_SUITE(Versions);

TEST_P(Versions, FirstVersionCountsEveryLineAsAdded) {
    auto id = add_app("T", "a\nb\nc\n");
    ASSERT_TRUE(record(id, "created"));
    auto rows = versions(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*col_int(rows[0], 0), 1);
    EXPECT_EQ(*col_text(rows[0], 1), "created");
    // The final newline ends the third line and does not start a fourth; the size is 3 letters + 3
    // newlines = 6 bytes.
    EXPECT_EQ(*col_int(rows[0], 2), 3);
    EXPECT_EQ(*col_int(rows[0], 3), 0);
    EXPECT_EQ(*col_int(rows[0], 4), 6);
    EXPECT_EQ(*col_text(rows[0], 5), sha256_hex("a\nb\nc\n"));
}

TEST_P(Versions, IdenticalStateRecordsNothing) {
    auto id = add_app("T", "x");
    ASSERT_TRUE(record(id, "created"));
    // Kind, request, provider and model all differ from the first call, yet only the app's state
    // decides whether a version is added.
    ASSERT_TRUE(record_version(*conn(), id, "edited", "other request", "p", "m", 5));
    EXPECT_EQ(versions(id).size(), 1u);
    set_app(id, "T2", "x");  // a new title alone is a new state
    ASSERT_TRUE(record(id));
    EXPECT_EQ(versions(id).size(), 2u);
}

TEST_P(Versions, NumbersPassDeletedVersionsAndDiffAgainstLiveOnes) {
    auto id = add_app("T", "a\nb");
    ASSERT_TRUE(record(id, "created"));
    set_app(id, "T", "a\nb\nc\nd");
    ASSERT_TRUE(record(id));
    ASSERT_TRUE(
        conn()->execute("UPDATE app_versions SET deleted_at = 5 WHERE app_id = ?1 AND version = 2", {id}));
    set_app(id, "T", "a\nx");
    ASSERT_TRUE(record(id));
    auto rows = versions(id);
    ASSERT_EQ(rows.size(), 3u);
    // Number 2 is not reused although that version is deleted.
    EXPECT_EQ(*col_int(rows[2], 0), 3);
    // Against the deleted version 2 (a, b, c, d) the count would be 1 added and 3 removed.
    EXPECT_EQ(*col_int(rows[2], 2), 1);  // against version 1: b became x
    EXPECT_EQ(*col_int(rows[2], 3), 1);
    auto latest = latest_live_version(*conn(), id);
    EXPECT_EQ(latest->second, 3);
    EXPECT_TRUE(version_matches_app(*conn(), id, 3));
    // A version that exists but differs from the app's present content also answers with the
    // no-rows error.
    EXPECT_TRUE(version_matches_app(*conn(), id, 1).error().is_no_rows());
}

TEST_P(Versions, MissingOrForeignAppIsNoRows) {
    EXPECT_TRUE(record(999).error().is_no_rows());
    auto foreign = add_app("T", "x", "someone");
    // This app exists, but for conn()'s owner it looks the same as a missing one.
    EXPECT_TRUE(record(foreign).error().is_no_rows());
    EXPECT_TRUE(load_windows(*conn(), 999).error().is_no_rows());
}

TEST_P(Versions, CompletedAppRefusesChanges) {
    auto id = add_app("T", "x");
    EXPECT_TRUE(ensure_editable(*conn(), id));
    // An unknown id passes: this check refuses completed apps and does not prove that the app
    // exists.
    EXPECT_TRUE(ensure_editable(*conn(), 12345));
    ASSERT_TRUE(conn()->execute("UPDATE apps SET completed = 1 WHERE id = ?1", {id}));
    EXPECT_EQ(ensure_editable(*conn(), id).error().text(),
              "This app is marked completed. Mark it editable to change it.");
}

TEST_P(Versions, ApplyVersionCopiesContentOnly) {
    auto id = add_app("Old", "old");
    ASSERT_TRUE(record(id, "created"));
    // The pair holds the id that apply_version takes, then the version number.
    auto first = latest_live_version(*conn(), id)->first;
    set_app(id, "New", "new");
    ASSERT_TRUE(conn()->execute(
        "UPDATE apps SET prompt = 'A → B', last_used_at = 77, use_count = 9 WHERE id = ?1", {id}));
    ASSERT_TRUE(apply_version(*conn(), id, first));
    auto row = conn()->query_row(
        "SELECT title, html, prompt, prompt_norm, last_used_at, use_count FROM apps WHERE id = ?1", {id});
    EXPECT_EQ(*col_text(*row, 0), "Old");
    EXPECT_EQ(*col_text(*row, 1), "old");
    // The prompt returns to the app's own 'req' as it was when recorded, not the "a request" text
    // given to record_version.
    EXPECT_EQ(*col_text(*row, 2), "req");
    // Usage data belongs to the app and not to its content, so it survives the copy.
    EXPECT_EQ(*col_int(*row, 4), 77);
    EXPECT_EQ(*col_int(*row, 5), 9);
    // Applying a version does not record a new one by itself.
    EXPECT_EQ(versions(id).size(), 1u);
    EXPECT_TRUE(apply_version(*conn(), id, 424242).error().is_no_rows());
}

TEST_P(Versions, LoadWindowsReadsRowsAndLayout) {
    auto id = add_app("T", "x");
    auto empty = load_windows(*conn(), id);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->extra.empty());
    // The rows go in with idx 2 first, to show that windows come back by idx and not by insertion
    // order.
    ASSERT_TRUE(conn()->exec_sql("INSERT INTO app_windows(app_id, idx, title, html) VALUES (" +
                                 std::to_string(id) + ", 2, 'second', 'b'), (" + std::to_string(id) +
                                 ", 1, 'first', 'a');"));
    ASSERT_TRUE(conn()->execute("UPDATE apps SET layout = ?2 WHERE id = ?1", {id, "not json"}));
    auto w = load_windows(*conn(), id);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->extra.size(), 2u);
    EXPECT_EQ(w->extra[0].title, "first");
    EXPECT_FALSE(w->extra[0].shell);
    // An unreadable layout falls back to an even split. Two extra windows and the app's own page
    // make three parts, and 100 / 3 leaves 1 over, which goes to the first: 34, 33, 33.
    EXPECT_EQ(node_to_json(w->tree).dump(), R"({"split":"right","sizes":[34,33,33],"children":[0,1,2]})");
}

TEST(SavedLayout, LenientParts) {
    // A bare array is read as the widths alone, and columns then gets 20.
    auto older = read_stored_layout("[30, 70]");
    EXPECT_EQ(older.widths, (std::vector<std::uint32_t>{30, 70}));
    EXPECT_EQ(older.columns, 20u);
    EXPECT_FALSE(older.tree);
    EXPECT_FALSE(read_stored_layout(R"({"columns": -1})").columns);
    EXPECT_FALSE(read_stored_layout(R"({"columns": 2.5})").columns);
    // One bad entry drops the whole list, since keeping only 50 would leave widths that no longer
    // match the windows.
    EXPECT_FALSE(read_stored_layout(R"({"widths": [50, "x"]})").widths);
    auto full = read_stored_layout(
        R"({"columns": 3, "tree": {"split": "down", "sizes": [50, 50], "children": [0, 1]}, "heights": [50, 50]})");
    EXPECT_EQ(full.columns, 3u);
    ASSERT_TRUE(full.tree);
    EXPECT_EQ(full.heights, (std::vector<std::uint32_t>{50, 50}));
    // Text that is not JSON gives an empty result, not an error.
    EXPECT_FALSE(read_stored_layout("nope").columns);
}

TEST(SameWindows, ComparesTitlePageAndShell) {
    std::vector<Window> a{{"t", "h", false}};
    EXPECT_TRUE(same_windows(a, a));
    EXPECT_FALSE(same_windows(a, {{"t", "h", true}}));
    EXPECT_FALSE(same_windows(a, {{"t", "h2", false}}));
}

}  // namespace
}  // namespace brelin
