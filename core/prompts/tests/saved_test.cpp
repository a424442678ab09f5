#include "core/prompts/saved.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/ids.hpp"

namespace brelin::prompts {
namespace {

namespace fs = std::filesystem;

class SavedPrompts : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = fs::temp_directory_path() / ("brelin-prompts-" + random_hex(8));
        fs::create_directories(data_);
        folder_ = data_ / "prompts";
    }
    void TearDown() override { fs::remove_all(data_); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static void write(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::vector<std::string> folder_files() const {
        std::vector<std::string> names;
        if (fs::exists(folder_)) {
            for (const auto& entry : fs::directory_iterator(folder_))
                names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path data_;
    fs::path folder_;
};

TEST_F(SavedPrompts, EmptyFolderShowsTheBuiltins) {
    EXPECT_EQ(active_prompt_name(folder_), "compact");
    auto list = system_prompt_list(folder_);
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].id, "original");
    EXPECT_EQ(list[1].id, "compact");
    EXPECT_TRUE(list[1].active);
    EXPECT_TRUE(list[1].builtin);
    EXPECT_FALSE(list[1].changed);
    EXPECT_EQ(list[1].chars, char_count(*builtin_prompt_text("compact")));
    EXPECT_EQ(list[5].name, "Chat");
    EXPECT_EQ(*prompt_parts(folder_, "compact"), blocks_as_parts(find_builtin_prompt("compact")->blocks));
    EXPECT_FALSE(prompt_parts(folder_, "p-000000000001"));
    EXPECT_FALSE(fs::exists(folder_));  // reading creates nothing
}

TEST_F(SavedPrompts, CreatingWritesAPrettyIndex) {
    auto id = save_new_system_prompt(folder_, "  My notes ");
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(is_storable_prompt_id(*id));
    EXPECT_EQ(read(folder_ / "index.json"),
              "{\n  \"default\": null,\n  \"prompts\": [\n    {\n      \"id\": \"" + *id +
                  "\",\n      \"name\": \"My notes\"\n    }\n  ]\n}");
    EXPECT_EQ(folder_files(), std::vector<std::string>{"index.json"});
    EXPECT_EQ(prompt_display_name(folder_, *id), "My notes");
    EXPECT_EQ(prompt_display_name(folder_, "scholar"), "Scholar");
    EXPECT_FALSE(prompt_display_name(folder_, "nothing"));

    auto list = system_prompt_list(folder_);
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[6], (SystemPromptEntry{*id, "My notes", 0, false, false, false}));
}

TEST_F(SavedPrompts, BlankNamesAreRefused) {
    EXPECT_EQ(save_new_system_prompt(folder_, "   ").error(), "Give the prompt a name.");
    EXPECT_EQ(new_system_prompt_with_defaults(folder_, "").error(), "Give the prompt a name.");
    EXPECT_FALSE(fs::exists(folder_));
}

TEST(NewPromptId, CountsUpPastTakenIds) {
    Index index;
    EXPECT_EQ(new_prompt_id(index, 0x1234), "p-000000001234");
    EXPECT_EQ(new_prompt_id(index, 0xABCD'0000'0000'0001ull), "p-000000000001");  // low 48 bits
    index.prompts = {{"p-000000001234", "a"}, {"p-000000001235", "b"}};
    EXPECT_EQ(new_prompt_id(index, 0x1234), "p-000000001236");
    index.prompts = {{"p-ffffffffffff", "a"}};
    EXPECT_EQ(new_prompt_id(index, 0xFFFF'FFFF'FFFFull), "p-000000000000");
}

TEST_F(SavedPrompts, DefaultsAndActivePrompt) {
    auto id = new_system_prompt_with_defaults(folder_, "Lean");
    ASSERT_TRUE(id);
    auto parts = prompt_parts(folder_, *id);
    ASSERT_TRUE(parts);
    EXPECT_EQ(*parts, blocks_as_parts(std::vector<std::string>{
                          "intro", "how-to-respond", "building-the-interface", "fixing-reported-errors",
                          "your-tools", "themes", "design-systems"}));
    EXPECT_EQ(read(folder_ / (*id + ".json")).substr(0, 34), "{\n  \"parts\": [\n    {\n      \"block\"");

    ASSERT_TRUE(set_active_prompt(folder_, "scholar"));
    EXPECT_EQ(active_prompt_name(folder_), "scholar");
    ASSERT_TRUE(set_active_prompt(folder_, *id));
    EXPECT_EQ(active_prompt_name(folder_), *id);
    EXPECT_EQ(set_active_prompt(folder_, "nope").error(), "There is no system prompt \"nope\".");

    ASSERT_TRUE(delete_saved_prompt(folder_, *id));
    EXPECT_FALSE(load_prompts_index(folder_).default_id);
    EXPECT_EQ(active_prompt_name(folder_), "compact");
    EXPECT_FALSE(fs::exists(folder_ / (*id + ".json")));
}

TEST_F(SavedPrompts, DefaultNamingAMissingPromptFallsBack) {
    write(folder_ / "index.json", R"({"default": "p-0123456789ab", "prompts": []})");
    EXPECT_EQ(active_prompt_name(folder_), "compact");
}

TEST_F(SavedPrompts, RenamingOwnPromptsOnly) {
    auto id = save_new_system_prompt(folder_, "Draft");
    ASSERT_TRUE(id);
    EXPECT_EQ(rename_saved_prompt(folder_, *id, "   ").error(), "Give the prompt a name.");
    EXPECT_EQ(rename_saved_prompt(folder_, "compact", "Mine").error(), "Built-in prompts cannot be renamed.");
    EXPECT_EQ(rename_saved_prompt(folder_, "p-ffffffffffff", "Mine").error(),
              "Built-in prompts cannot be renamed.");
    ASSERT_TRUE(rename_saved_prompt(folder_, *id, "  Final  "));
    EXPECT_EQ(prompt_display_name(folder_, *id), "Final");
}

TEST_F(SavedPrompts, BuiltinsCannotBeDeleted) {
    ASSERT_TRUE(save_new_system_prompt(folder_, "Keep"));
    auto before = read(folder_ / "index.json");
    EXPECT_EQ(delete_saved_prompt(folder_, "compact").error(), "Built-in prompts cannot be deleted.");
    EXPECT_EQ(delete_saved_prompt(folder_, "p-ffffffffffff").error(), "Built-in prompts cannot be deleted.");
    EXPECT_EQ(read(folder_ / "index.json"), before);
}

TEST_F(SavedPrompts, BuiltinOverrideExistsOnlyWhileChanged) {
    auto parts = *prompt_parts(folder_, "compact");
    ASSERT_TRUE(save_prompt_parts(folder_, "compact", parts));
    EXPECT_FALSE(fs::exists(folder_ / "compact.json"));

    parts[1] = Part{"how-to-respond", std::string(*find_block("how-to-respond")) + "Be extra brief.\n\n"};
    ASSERT_TRUE(save_prompt_parts(folder_, "compact", parts));
    EXPECT_TRUE(fs::exists(folder_ / "compact.json"));
    EXPECT_EQ(*prompt_parts(folder_, "compact"), parts);
    auto entry = system_prompt_list(folder_)[1];
    EXPECT_TRUE(entry.changed);

    // Saving the built-in parts again removes the override; so does an empty list.
    ASSERT_TRUE(
        save_prompt_parts(folder_, "compact", blocks_as_parts(find_builtin_prompt("compact")->blocks)));
    EXPECT_FALSE(fs::exists(folder_ / "compact.json"));
    ASSERT_TRUE(save_prompt_parts(folder_, "compact", parts));
    ASSERT_TRUE(save_prompt_parts(folder_, "compact", {}));
    EXPECT_FALSE(fs::exists(folder_ / "compact.json"));
    EXPECT_FALSE(system_prompt_list(folder_)[1].changed);
}

TEST_F(SavedPrompts, OwnPromptsCannotBeEmpty) {
    auto id = save_new_system_prompt(folder_, "Mine");
    ASSERT_TRUE(id);
    EXPECT_EQ(save_prompt_parts(folder_, *id, {}).error(), "A system prompt cannot be empty.");
    EXPECT_EQ(save_prompt_parts(folder_, *id, {Part{std::nullopt, " \n "}}).error(),
              "A system prompt cannot be empty.");
    EXPECT_EQ(save_prompt_parts(folder_, "nope", {block_part("intro")}).error(),
              "There is no system prompt \"nope\".");
    ASSERT_TRUE(save_prompt_parts(folder_, *id, {Part{std::nullopt, "é"}}));
    auto list = system_prompt_list(folder_);
    EXPECT_EQ(list.back().chars, 1u);
    EXPECT_FALSE(list.back().builtin);
    EXPECT_FALSE(list.back().changed);

    fs::remove(folder_ / (*id + ".json"));
    EXPECT_FALSE(prompt_parts(folder_, *id));
}

TEST_F(SavedPrompts, OlderMarkdownFileIsConvertedOnce) {
    auto id = save_new_system_prompt(folder_, "Old");
    ASSERT_TRUE(id);
    std::string text = std::string(*find_block("intro")) + "# My rules\nBe kind.\n";
    write(folder_ / (*id + ".md"), text);
    auto parts = prompt_parts(folder_, *id);
    ASSERT_TRUE(parts);
    EXPECT_EQ(*parts, (std::vector<Part>{block_part("intro"), Part{std::nullopt, "# My rules\nBe kind.\n"}}));
    EXPECT_TRUE(fs::exists(folder_ / (*id + ".md.migrated")));
    EXPECT_FALSE(fs::exists(folder_ / (*id + ".md")));
    EXPECT_EQ(*prompt_text_from_parts(folder_, *id), text);
}

TEST_F(SavedPrompts, MalformedFilesReadAsAbsent) {
    auto id = save_new_system_prompt(folder_, "Kept");
    ASSERT_TRUE(id);
    write(folder_ / (*id + ".json"), R"({"parts": [{"text": "a", "text": "b"}]})");
    EXPECT_FALSE(prompt_parts(folder_, *id));
    write(folder_ / "compact.json", "{not json");
    EXPECT_EQ(*prompt_parts(folder_, "compact"), blocks_as_parts(find_builtin_prompt("compact")->blocks));

    // A malformed index reads as empty and is kept aside before it is replaced.
    write(folder_ / "index.json", R"({"default": null, "prompts": [{"id": "p-000000000001"}]})");
    EXPECT_TRUE(load_prompts_index(folder_).prompts.empty());
    ASSERT_TRUE(save_new_system_prompt(folder_, "Fresh"));
    EXPECT_EQ(read(folder_ / "index.json.bad"),
              R"({"default": null, "prompts": [{"id": "p-000000000001"}]})");
    EXPECT_EQ(load_prompts_index(folder_).prompts.size(), 1u);
}

TEST_F(SavedPrompts, IdsThatAreNotFileNamesAreRefused) {
    // A hand-edited index must not lead a prompt id out of the folder.
    write(folder_ / "index.json",
          R"({"default": "../evil", "prompts": [{"id": "../evil", "name": "Evil"}]})");
    write(data_ / "evil.json", R"({"parts": [{"text": "# Hi\n"}]})");
    EXPECT_EQ(check_system_prompt(folder_, "../evil").error(), "There is no system prompt \"../evil\".");
    EXPECT_FALSE(prompt_parts(folder_, "../evil"));
    EXPECT_FALSE(save_prompt_parts(folder_, "../evil", {Part{std::nullopt, "# x\n"}}));
    EXPECT_EQ(active_prompt_name(folder_), "compact");
    ASSERT_TRUE(delete_saved_prompt(folder_, "../evil"));
    EXPECT_TRUE(fs::exists(data_ / "evil.json"));
    for (const char* id : {"p-0123456789ab", "compact"}) EXPECT_TRUE(is_storable_prompt_id(id)) << id;
    for (const char* id : {"p-0123456789AB", "p-0123456789a", "p-0123456789abc", "x-0123456789ab", ""}) {
        EXPECT_FALSE(is_storable_prompt_id(id)) << id;
    }
}

TEST_F(SavedPrompts, SystemMdBecomesTheActivePromptOnce) {
    write(data_ / "system.md", "# House rules\nAlways answer in French.\n");
    auto folder = prompts_dir(data_);
    EXPECT_EQ(folder, folder_);
    EXPECT_TRUE(fs::exists(data_ / "system.md.migrated"));
    EXPECT_FALSE(fs::exists(data_ / "system.md"));
    auto index = load_prompts_index(folder_);
    ASSERT_EQ(index.prompts.size(), 1u);
    EXPECT_EQ(index.prompts[0].name, "My prompt");
    EXPECT_EQ(active_prompt_name(folder_), index.prompts[0].id);
    EXPECT_EQ(*prompt_text_from_parts(folder_, index.prompts[0].id),
              "# House rules\nAlways answer in French.\n");

    prompts_dir(data_);  // nothing left to migrate
    EXPECT_EQ(load_prompts_index(folder_).prompts.size(), 1u);
}

TEST_F(SavedPrompts, ProgramFolderFollowsTheDataFolder) {
    const char* old = std::getenv("MOXALT_HOME");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("MOXALT_HOME", data_.c_str(), 1);
    write(data_ / "system.md", "# Rules\nShort answers.\n");
    EXPECT_EQ(prompts_dir(), folder_);
    EXPECT_TRUE(fs::exists(data_ / "system.md.migrated"));
    ASSERT_TRUE(set_default_prompt(folder_, "openui"));
    EXPECT_EQ(active_prompt_name(folder_), "openui");
    EXPECT_EQ(system_prompt_name(folder_, "openui"), "OpenUI");
    if (saved) {
        ::setenv("MOXALT_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("MOXALT_HOME");
    }
}

TEST_F(SavedPrompts, SystemMdEqualToOriginalIsOnlyRenamed) {
    write(data_ / "system.md", "\n  " + std::string(*builtin_prompt_text("original")) + "\n\n");
    prompts_dir(data_);
    EXPECT_TRUE(fs::exists(data_ / "system.md.migrated"));
    EXPECT_FALSE(fs::exists(folder_));
    EXPECT_EQ(active_prompt_name(folder_), "compact");
}

TEST_F(SavedPrompts, MissingBuiltinOriginalLeavesSystemMdInPlace) {
    // Without the built-in text to compare with, the run goes on and the old file waits for a later run.
    write(data_ / "system.md", "# Rules\nx\n");
    EXPECT_EQ(detail::prompts_dir_migrating(data_, std::nullopt), folder_);
    EXPECT_TRUE(fs::exists(data_ / "system.md"));
    EXPECT_FALSE(fs::exists(data_ / "system.md.migrated"));
    EXPECT_TRUE(load_prompts_index(folder_).prompts.empty());
}

TEST_F(SavedPrompts, FailedMigrationLeavesSystemMdInPlace) {
    write(data_ / "system.md", "# Rules\nx\n");
    write(data_ / "prompts", "a file where the folder should be");
    prompts_dir(data_);
    EXPECT_TRUE(fs::exists(data_ / "system.md"));
    EXPECT_FALSE(fs::exists(data_ / "system.md.migrated"));
}

}  // namespace
}  // namespace brelin::prompts
