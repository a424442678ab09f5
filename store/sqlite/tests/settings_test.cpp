#include <gtest/gtest.h>

#include "store/sqlite/tests/fixture.hpp"

namespace brelin {
namespace {

using testing::StoreTest;

class Settings : public StoreTest {};
BRELIN_STORE_TEST_SUITE(Settings);

TEST_P(Settings, SharedFoldersCompareWithoutAsciiCase) {
    ASSERT_TRUE(store_->add_folder("Work", "/w1"));
    ASSERT_TRUE(store_->add_folder("WORK", "/w2"));
    auto folders = store_->folders();
    ASSERT_EQ(folders.size(), 3u);  // documents, pictures, Work
    EXPECT_EQ(folders[2], (Folder{"Work", "/w2"}));
    ASSERT_TRUE(store_->remove_folder("work"));
    ASSERT_TRUE(store_->remove_folder("never there"));
    EXPECT_EQ(store_->folders().size(), 2u);
    EXPECT_TRUE(store_->for_owner("x")->folders().empty());
}

TEST_P(Settings, AllowedHostsKeepTheFirstTime) {
    store_->allow_host("b.example");
    ASSERT_TRUE(conn()->execute("UPDATE allowed_hosts SET created_at = 5"));
    store_->allow_host("b.example");
    store_->allow_host("a.example");
    EXPECT_EQ(store_->allowed_hosts(), (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(*conn()->first_int("SELECT created_at FROM allowed_hosts WHERE host = 'b.example'"), 5);
    store_->remove_host("a.example");
    EXPECT_EQ(store_->allowed_hosts(), (std::vector<std::string>{"b.example"}));
    EXPECT_TRUE(store_->for_owner("x")->allowed_hosts().empty());
}

TEST_P(Settings, MetaDelete) {
    store_->meta_set("k", "v");
    store_->meta_delete("k");
    EXPECT_EQ(store_->meta_get("k"), std::nullopt);
    store_->for_owner("x")->meta_set("k", "theirs");
    EXPECT_EQ(store_->meta_get("k"), std::nullopt);
}

}  // namespace
}  // namespace brelin
