#include <gtest/gtest.h>

#include "store/sqlite/tests/fixture.hpp"

namespace brelin {
namespace {

using testing::StoreTest;

class AppVersions : public StoreTest {
  protected:
    // An app with versions 1 to 3 (pages v1..v3), current state version 3.
    std::int64_t three_versions() {
        auto id = store_->insert_app("make", "T", "v1", "p", "m", "");
        EXPECT_TRUE(id);
        EXPECT_TRUE(store_->update_app(*id, "two", "v2", "p", "m"));
        EXPECT_TRUE(store_->update_app(*id, "three", "v3", "p", "m"));
        return *id;
    }
    std::int64_t current_version(std::int64_t id) {
        auto list = store_->versions(id);
        for (const auto& v : list->versions) {
            if (v.current) return v.version;
        }
        return -1;
    }
    std::string html(std::int64_t id) { return store_->app(id, std::nullopt)->html; }
};
BRELIN_STORE_TEST_SUITE(AppVersions);

TEST_P(AppVersions, StepBackAndForth) {
    auto id = three_versions();
    EXPECT_EQ(*store_->step_version(id, -1), 2);
    EXPECT_EQ(html(id), "v2");
    EXPECT_EQ(store_->meta_get("rev." + std::to_string(id)), "2");
    EXPECT_EQ(current_version(id), 2);
    EXPECT_EQ(*store_->step_version(id, -1), 1);
    EXPECT_EQ(*store_->step_version(id, -1), std::nullopt);
    EXPECT_EQ(html(id), "v1");
    EXPECT_EQ(*store_->step_version(id, +1), 2);
    EXPECT_EQ(*store_->step_version(id, +1), 3);
    EXPECT_EQ(*store_->step_version(id, +1), std::nullopt);
    EXPECT_EQ(store_->versions(id)->versions.size(), 3u);  // stepping records nothing
    EXPECT_EQ(store_->app(id, std::nullopt)->prompt, "make \u2192 two \u2192 three");
}

TEST_P(AppVersions, StepFromAStateThatNoVersionHolds) {
    auto id = three_versions();
    ASSERT_TRUE(
        conn()->execute("UPDATE app_versions SET deleted_at = 1 WHERE app_id = ?1 AND version = 3", {id}));
    EXPECT_EQ(*store_->step_version(id, +1), std::nullopt);
    EXPECT_EQ(*store_->step_version(id, -1), 2);
}

TEST_P(AppVersions, RestoreRecordsANewVersion) {
    auto id = three_versions();
    auto row = store_->version_row(id, 1);
    ASSERT_TRUE(row);
    EXPECT_EQ(*store_->restore_version(id, *row), 1);
    auto list = store_->versions(id);
    ASSERT_EQ(list->versions.size(), 4u);
    EXPECT_EQ(list->versions[0].version, 4);
    EXPECT_EQ(list->versions[0].kind, "restored");
    EXPECT_EQ(list->versions[0].restored_from, 1);
    EXPECT_EQ(list->versions[0].request, "make");
    EXPECT_TRUE(list->versions[0].current);
    EXPECT_EQ(list->prompt, "make");
    EXPECT_EQ(html(id), "v1");
    // Restoring the newest state again adds nothing.
    EXPECT_EQ(*store_->restore_version(id, *store_->version_row(id, 4)), 4);
    EXPECT_EQ(store_->versions(id)->versions.size(), 4u);
    // A remembered version that still matches wins over the newest match.
    store_->meta_set("rev." + std::to_string(id), "1");
    EXPECT_EQ(current_version(id), 1);
    for (const char* bad : {"1x", "abc", "", "-"}) {
        store_->meta_set("rev." + std::to_string(id), bad);
        EXPECT_EQ(current_version(id), 4) << bad;
    }
    store_->meta_set("rev." + std::to_string(id), "+1");
    EXPECT_EQ(current_version(id), 1);
}

TEST_P(AppVersions, VersionDiffAgainstThePreviousLiveVersion) {
    auto id = store_->insert_app("p", "T", "a\nb\n", "p", "m", "");
    ASSERT_TRUE(store_->edit_app(*id, "r", "a\nc\n", std::nullopt));
    auto first = store_->version_diff(*id, *store_->version_row(*id, 1));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->against, std::nullopt);
    ASSERT_EQ((*first)->lines.size(), 2u);
    EXPECT_EQ((*first)->lines[0].tag, '+');
    auto second = store_->version_diff(*id, *store_->version_row(*id, 2));
    EXPECT_EQ((*second)->against, 1);
    EXPECT_EQ((*second)->lines.size(), 3u);
    EXPECT_EQ(*store_->version_diff(*id, 9999), std::nullopt);
    EXPECT_EQ(*store_->for_owner("x")->version_diff(*id, *store_->version_row(*id, 1)), std::nullopt);
}

TEST_P(AppVersions, CompletedAndMissingApps) {
    auto id = three_versions();
    ASSERT_TRUE(store_->set_app_completed(id, true));
    const std::string text = "This app is marked completed. Mark it editable to change it.";
    EXPECT_EQ(store_->step_version(id, -1).error().text(), text);
    EXPECT_EQ(store_->restore_version(id, *store_->version_row(id, 1)).error().text(), text);
    EXPECT_TRUE(store_->versions(999).error().is_no_rows());
    EXPECT_TRUE(store_->for_owner("x")->versions(id).error().is_no_rows());
    EXPECT_EQ(store_->for_owner("x")->version_row(id, 1), std::nullopt);
    EXPECT_EQ(*store_->step_version(999, -1), std::nullopt);
    EXPECT_EQ(*store_->restore_version(999, 1), std::nullopt);
}

TEST_P(AppVersions, NoLiveVersionsListsNothing) {
    auto id = store_->insert_app("p", "T", "x", "p", "m", "");
    ASSERT_TRUE(conn()->execute("UPDATE app_versions SET deleted_at = 1 WHERE app_id = ?1", {*id}));
    auto list = store_->versions(*id);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->versions.empty());
}

}  // namespace
}  // namespace brelin
