#include "core/prompts/library_settings.hpp"

#include <gtest/gtest.h>

#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/tests/fixture.hpp"

namespace brelin::prompts {
namespace {

class LibrarySettings : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open_sqlite_store(dir_.file("library.sqlite"), testing::test_folders());
        ASSERT_TRUE(opened) << opened.error().text();
        store_ = *opened;
    }
    testing::TempDir dir_;
    std::shared_ptr<SqliteStore> store_;
};

TEST_F(LibrarySettings, SwitchesReadBack) {
    EXPECT_FALSE(prompt_mode_is_auto(*store_));
    set_prompt_mode(*store_, true);
    EXPECT_TRUE(prompt_mode_is_auto(*store_));
    set_prompt_mode(*store_, false);
    EXPECT_EQ(store_->meta_get("prompt_mode"), "manual");
    EXPECT_FALSE(prompt_mode_is_auto(*store_));

    set_prompt_parts_review(*store_, true);
    set_model_tools_review(*store_, true);
    EXPECT_TRUE(prompt_parts_review_on(*store_));
    EXPECT_TRUE(model_tools_review_on(*store_));
    set_model_tools_review(*store_, false);
    EXPECT_EQ(store_->meta_get("model_tools_review"), "0");
    store_->meta_set("prompt_parts_review", "yes");
    EXPECT_FALSE(prompt_parts_review_on(*store_));
}

TEST_F(LibrarySettings, RunCommandIsSwitchedOffOnceByDefault) {
    EXPECT_EQ(tools_switched_off(*store_), std::vector<std::string>{"run_command"});
    EXPECT_EQ(store_->meta_get("model_tools_off"), "[\"run_command\"]");
    EXPECT_EQ(store_->meta_get("model_tools_defaulted"), "[\"run_command\"]");

    set_tools_switched_off(*store_, {});  // the person switches it on again
    EXPECT_TRUE(tools_switched_off(*store_).empty());
}

TEST_F(LibrarySettings, StoredListsAreCleaned) {
    set_tools_switched_off(*store_, {" http_request", "render_ui", "", "email_send", "email_send"});
    EXPECT_EQ(store_->meta_get("model_tools_off"), "[\"email_send\",\"http_request\"]");
    EXPECT_EQ(tools_switched_off(*store_),
              (std::vector<std::string>{"email_send", "http_request", "run_command"}));

    store_->meta_set("model_tools_off", "not json");
    EXPECT_EQ(tools_switched_off(*store_), std::vector<std::string>{"run_command"});
}

}  // namespace
}  // namespace brelin::prompts
