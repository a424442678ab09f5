/*
 * Exercises the per-app attributes of the SQLite store: yes/no flags, category, design system,
 * citations, description and thumbnails. Each test starts from one freshly inserted app and passes
 * its id to a setter, then reads the value back through the matching getter or by plain SQL on the
 * same connection. The SQL route is also used to build states directly, such as a deleted app or a
 * thumbnail without a stamp.
 */
#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "store/sqlite/tests/fixture.hpp"

namespace brelin {
namespace {

using testing::StoreTest;

class Attributes : public StoreTest {
  protected:
    void SetUp() override {
        // The base call comes first because insert_app needs the store_ it leaves ready.
        StoreTest::SetUp();
        id_ = *store_->insert_app("p", "T", "<p>", "x", "m", "en");
    }
    std::int64_t id_ = 0;
};
BRELIN_STORE_TEST_SUITE(Attributes);

TEST_P(Attributes, FlagsOnLiveAppsOnly) {
    using Set = StoreResult<bool> (SqliteStore::*)(std::int64_t, bool);
    using Get = StoreResult<bool> (SqliteStore::*)(std::int64_t);
    // Pairs of member pointers let one loop put each flag through identical checks.
    const std::pair<Set, Get> flags[] = {
        {&SqliteStore::set_app_public, &SqliteStore::app_public},
        {&SqliteStore::set_app_anon_readable, &SqliteStore::app_anon_readable},
        {&SqliteStore::set_app_prompts_public, &SqliteStore::app_prompts_public},
        {&SqliteStore::set_app_completed, &SqliteStore::app_completed},
    };
    SqliteStore& s = *store_;
    for (auto [set, get] : flags) {
        EXPECT_FALSE(*(s.*get)(id_));
        EXPECT_TRUE(*(s.*set)(id_, true));
        EXPECT_TRUE(*(s.*get)(id_));
        // No app has id 999, so the setter still succeeds as a call but holds false: nothing was
        // changed.
        EXPECT_FALSE(*(s.*set)(999, true));
        EXPECT_FALSE(*(s.*get)(999));
        // The flag was just read as true, so false here comes from asking on behalf of another
        // owner. The temporary store lives until the end of the full expression, which keeps the
        // raw pointer valid for the call.
        EXPECT_FALSE(*(store_->for_owner("x").get()->*get)(id_));
    }
    // The loop left the public flag at true, so the false read below is due to the deletion mark,
    // not to the stored flag.
    ASSERT_TRUE(conn()->execute("UPDATE apps SET deleted_at = 1 WHERE id = ?1", {id_}));
    EXPECT_FALSE(*store_->set_app_public(id_, false));
    EXPECT_FALSE(*store_->app_public(id_));
}

TEST_P(Attributes, CategoryMustBeKnown) {
    EXPECT_TRUE(*store_->set_app_category(id_, "other"));
    EXPECT_EQ(store_->set_app_category(id_, "Games").error().text(), "Unknown category \u201cGames\u201d.");
    // The refused name must leave the earlier category in place.
    EXPECT_EQ(*col_text(*conn()->query_row("SELECT category FROM apps WHERE id = ?1", {id_}), 0), "other");
}

TEST_P(Attributes, DesignSystemAndCitations) {
    // An empty string and no value are kept apart: the first is stored as '', the second as NULL.
    EXPECT_TRUE(*store_->set_app_design_system(id_, std::string("")));
    EXPECT_EQ(*col_text(*conn()->query_row("SELECT design_system FROM apps WHERE id = ?1", {id_}), 0), "");
    EXPECT_TRUE(*store_->set_app_design_system(id_, std::nullopt));
    EXPECT_TRUE(conn()->query_row("SELECT design_system FROM apps WHERE id = ?1", {id_})->at(0).is_null());
    EXPECT_EQ(*store_->app_citations(id_), std::nullopt);
    EXPECT_TRUE(*store_->set_app_citations(id_, "[\"a\"]"));
    EXPECT_EQ(*store_->app_citations(id_), "[\"a\"]");
}

TEST_P(Attributes, DescriptionIsTrimmedAndCut) {
    EXPECT_TRUE(*store_->set_app_description(id_, std::string(600, 'x')));
    EXPECT_EQ(store_->app_description(id_)->value().size(), 500u);
    EXPECT_TRUE(*store_->set_app_description(id_, "    "));
    EXPECT_EQ(*store_->app_description(id_), std::nullopt);
    // 498 letters, two spaces and "tail" make 504 characters. Cutting at 500 leaves the two spaces
    // at the end, and the expected 498 shows that trimming also happens after the cut.
    std::string text = std::string(498, '\u0061') + "  tail";
    EXPECT_TRUE(*store_->set_app_description(id_, text));
    EXPECT_EQ(store_->app_description(id_)->value(), std::string(498, 'a'));
    std::string wide;
    // 501 characters take 1002 bytes, so a limit counted in bytes would give a much shorter result
    // than the one expected.
    for (int i = 0; i < 501; ++i) wide += "\u00e9";
    EXPECT_TRUE(*store_->set_app_description(id_, wide));
    EXPECT_EQ(store_->app_description(id_)->value().size(), 1000u);  // 500 characters of two bytes
}

TEST_P(Attributes, Thumbnails) {
    EXPECT_TRUE(*store_->set_app_thumb(id_, std::string("data:1")));
    EXPECT_TRUE(*store_->set_app_thumb(id_, std::string("data:2")));
    EXPECT_EQ(*store_->app_thumb(id_), "data:2");
    auto revs = store_->app_thumb_revs();
    ASSERT_EQ(revs->size(), 1u);
    // The stamp is derived from the data, so it must follow the second write.
    EXPECT_EQ((*revs)[0].rev, fnv1a_hex("data:2"));
    EXPECT_EQ(store_->app_thumbs()->size(), 1u);
    EXPECT_FALSE(*store_->set_app_thumb(999, std::string("data:x")));
    auto second = *store_->insert_app("q", "U", "<p>u", "x", "m", "");
    ASSERT_TRUE(
        conn()->execute("INSERT INTO app_thumbs(app_id, data, rev) VALUES (?1, 'old', NULL)", {second}));
    EXPECT_EQ(store_->app_thumb_revs()->size(), 1u);  // no stamp, left out
    EXPECT_EQ(store_->app_thumbs()->size(), 2u);
    ASSERT_TRUE(conn()->execute("UPDATE apps SET deleted_at = 1 WHERE id = ?1", {id_}));
    EXPECT_EQ(store_->app_thumbs()->size(), 1u);
    EXPECT_EQ(*store_->app_thumb(id_), "data:2");  // the deleted state is not checked here
    EXPECT_TRUE(*store_->set_app_thumb(id_, std::nullopt));
    EXPECT_EQ(*store_->app_thumb(id_), std::nullopt);
    // Clearing a thumbnail that is already gone still reports true, unlike writing one for an
    // unknown app.
    EXPECT_TRUE(*store_->set_app_thumb(id_, std::nullopt));
}

}  // namespace
}  // namespace brelin
