#include "store/sqlite/db.hpp"

#include <gtest/gtest.h>

#include "store/sqlite/rows.hpp"
#include "store/sqlite/tests/fixture.hpp"

namespace brelin {
namespace {

using testing::StoreTest;

TEST(ColumnGetters, FixedErrorTexts) {
    Row row{SqlValue(), SqlValue(std::string("5")), SqlValue(7), SqlValue(1.5), SqlValue(Blob{{1, 2}})};
    EXPECT_EQ(col_text(row, 0).error().text(), "column 0: expected text, found Null");
    EXPECT_EQ(*col_opt_text(row, 0), std::nullopt);
    EXPECT_EQ(col_int(row, 1).error().text(), "column 1: expected an integer, found Text(\"5\")");
    EXPECT_EQ(col_text(row, 2).error().text(), "column 2: expected text, found Int(7)");
    EXPECT_EQ(col_opt_int(row, 3).error().text(), "column 3: expected an integer, found Real(1.5)");
    EXPECT_EQ(col_bool(row, 4).error().text(), "column 4: expected an integer, found Blob([1, 2])");
    EXPECT_EQ(col_bool(row, 0).error().text(), "column 0: expected an integer, found Null");
    EXPECT_EQ(*col_bool(row, 2), true);
    EXPECT_EQ(col_int(row, 5).error().text(), "no column 5");
    EXPECT_EQ(col_value(row, 5), std::nullopt);
    EXPECT_EQ(SqlValue(std::string("a\"b\n")).debug(), "Text(\"a\\\"b\\n\")");
    EXPECT_EQ(SqlValue(2.0).debug(), "Real(2.0)");
}

TEST(StoreErrorForms, DisplayAndDebug) {
    EXPECT_EQ(StoreError::no_rows().text(), "no rows");
    EXPECT_EQ(StoreError::no_rows().debug(), "NoRows");
    EXPECT_EQ(StoreError::msg("x \"y\"").debug(), "Msg(\"x \\\"y\\\"\")");
}

Row vfile_row() {
    return Row{SqlValue(3),      SqlValue("r.pdf"),  SqlValue("application/pdf"),
               SqlValue(10),     SqlValue("abc"),    SqlValue(""),
               SqlValue("a,,b"), SqlValue("upload"), SqlValue(),
               SqlValue(),       SqlValue(1),        SqlValue(2),
               SqlValue(),       SqlValue(0),        SqlValue()};
}

TEST(RowMapping, VFileFromRow) {
    auto f = vfile_from_row(vfile_row());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, "document");
    EXPECT_EQ(f->tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(f->folder_id, std::nullopt);
    Row bad = vfile_row();
    bad[0] = SqlValue("x");
    bad[6] = SqlValue(1);
    // Tags (column 6) are read before the id (column 0).
    EXPECT_EQ(vfile_from_row(bad).error().text(), "column 6: expected text, found Int(1)");
    Row shorter = vfile_row();
    shorter.pop_back();
    EXPECT_EQ(vfile_from_row(shorter).error().text(), "no column 14");
}

TEST(RowMapping, AppSummaryDownloadedOnlyForShared) {
    Row row{SqlValue(1), SqlValue("t"), SqlValue("p"), SqlValue(2),       SqlValue(3), SqlValue(4),
            SqlValue(),  SqlValue(1),   SqlValue(),    SqlValue("games"), SqlValue(),  SqlValue(0)};
    auto a = app_summary_from_row(row);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->downloaded);
    EXPECT_TRUE(a->public_);
    row[8] = SqlValue(1);
    EXPECT_TRUE(app_summary_from_row(row)->downloaded);
}

class ReadyQueries : public StoreTest {};
BRELIN_STORE_TEST_SUITE(ReadyQueries);

TEST_P(ReadyQueries, FoldersOfAnotherOwnerAreGone) {
    auto other = store_->for_owner("b");
    std::int64_t id = 0;
    {
        auto conn = other->lock_store_for_owner();
        ASSERT_TRUE(
            conn->execute("INSERT INTO vfolders(owner, parent_id, name, created_at, updated_at) VALUES "
                          "(owner(), NULL, 'Docs', 1, 1)"));
        id = conn->last_insert_rowid();
        EXPECT_TRUE(ensure_vfolder_exists(*conn, id));
        auto found = vfolder_by_name(*conn, std::nullopt, "DOCS");
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->name, "Docs");
        auto dup = conn->execute(
            "INSERT INTO vfolders(owner, parent_id, name, created_at, updated_at) VALUES (owner(), NULL, "
            "'docs', 1, 1)");
        EXPECT_FALSE(dup);
    }
    auto conn = store_->lock_store_for_owner();
    EXPECT_EQ(ensure_vfolder_exists(*conn, id).error().text(), "That folder no longer exists.");
    EXPECT_EQ(*vfolder_by_name(*conn, std::nullopt, "Docs"), std::nullopt);
}

TEST_P(ReadyQueries, FailedWriteRollsBackWhole) {
    {
        auto conn = store_->lock_store_for_owner();
        auto tx = RollbackUnlessDone::begin(*conn);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn->execute("INSERT INTO meta(owner, key, value) VALUES (owner(), 'a', '1')"));
        auto second = conn->execute("INSERT INTO meta(owner, key, value) VALUES (owner(), 'b', NULL)");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().text().find("secret"), std::string::npos);
    }
    EXPECT_EQ(store_->meta_get("a"), std::nullopt);
    // Nothing is left open: a new write transaction starts.
    auto conn = store_->lock_store_for_owner();
    auto tx = RollbackUnlessDone::begin(*conn);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(tx->commit());
}

TEST_P(ReadyQueries, QueryRowWithoutRowsIsNoRows) {
    auto conn = store_->lock_store_for_owner();
    auto r = conn->query_row("SELECT title FROM apps WHERE id = ?1", {99});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_no_rows());
    EXPECT_TRUE(app_title_by_id(*conn, 99).error().is_no_rows());
    auto bad = conn->query("SELECT nope FROM apps");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "no such column: nope");
}

TEST_P(ReadyQueries, EachRowHandsOverRowsInOrderAndStopsAtAFailure) {
    auto conn = store_->lock_store_for_owner();
    const std::string sql =
        "SELECT value, CASE value % 3 WHEN 0 THEN 'text ' || value WHEN 1 THEN NULL ELSE x'ff' END, "
        "CAST(value AS TEXT) || x'c3' FROM (WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 "
        "FROM n WHERE value < 7) SELECT value FROM n) ORDER BY value";
    // The same Row is refilled: a text, a NULL and a blob follow each other in one column, and bad bytes
    // read as U+FFFD as query() reads them.
    auto all = conn->query(sql);
    ASSERT_TRUE(all) << all.error().text();
    std::vector<Row> seen;
    auto ok = conn->each_row(sql, {}, [&](const Row& row) -> StoreResult<void> {
        seen.push_back(row);
        return {};
    });
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(seen, *all);
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[2][1], SqlValue("text 3"));
    EXPECT_EQ(seen[3][2], SqlValue("4\ufffd"));

    int calls = 0;
    auto stopped = conn->each_row(sql, {}, [&](const Row&) -> StoreResult<void> {
        if (++calls == 3) return std::unexpected(StoreError::msg("enough"));
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "enough");
    EXPECT_EQ(calls, 3);
    // The statement was reset: it runs again from the start.
    EXPECT_EQ(conn->query(sql)->size(), 7u);
}

}  // namespace
}  // namespace brelin
