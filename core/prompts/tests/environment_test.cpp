#include "core/prompts/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brelin::prompts {
namespace {

// 2026-03-05 14:07:00 UTC, a Thursday.
const auto kMoment = std::chrono::system_clock::time_point(std::chrono::seconds(1772719620));

class UtcClock : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(UtcClock, FourteenFactsInOrder) {
    FactInputs inputs;
    inputs.folders = {{"Notes", "/home/p/Notes"}, {"Photos", "/home/p/Pictures"}};
    inputs.theme = "  ";
    inputs.language = "de";
    inputs.model = " claude ";
    inputs.tools = {"render_ui", "split_ui"};
    inputs.window_count = 3;
    auto facts = prompt_context_facts(inputs, kMoment);
    ASSERT_EQ(facts.size(), 14u);
    std::vector<std::string> keys;
    for (const auto& fact : facts) keys.push_back(fact.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"now", "date", "time", "weekday", "timezone", "window_count",
                                              "language", "theme", "model", "os", "shell", "home", "folders",
                                              "tools"}));
    EXPECT_EQ(facts[0].value, "2026-03-05 14:07");
    EXPECT_EQ(facts[1].value, "2026-03-05");
    EXPECT_EQ(facts[2].value, "14:07");
    EXPECT_EQ(facts[3].value, "Thursday");
    EXPECT_EQ(facts[4].value, "UTC+00:00");
    EXPECT_EQ(facts[5].value, "3");
    EXPECT_EQ(facts[6].value, "German (informal: address the user as \"du\")");
    EXPECT_EQ(facts[7].value, "none");
    EXPECT_EQ(facts[8].value, " claude ");
    EXPECT_EQ(facts[9].value, "linux");
    EXPECT_EQ(facts[10].value, "bash");
    EXPECT_EQ(facts[12].value, "Notes, Photos");
    EXPECT_EQ(facts[13].value, "render_ui, split_ui");

    FactInputs empty;
    empty.language = "it";
    auto bare = prompt_context_facts(empty, kMoment);
    EXPECT_EQ(bare[6].value, "it");
    EXPECT_EQ(bare[12].value, "none");
    EXPECT_EQ(bare[13].value, "none");
}

TEST_F(UtcClock, TimezoneOffsetHasHoursAndMinutes) {
    ::setenv("TZ", "IST-5:30", 1);  // POSIX form: needs no time-zone database
    ::tzset();
    auto facts = prompt_context_facts({}, kMoment);
    EXPECT_EQ(facts[4].value, "UTC+05:30");
    EXPECT_EQ(facts[0].value, "2026-03-05 19:37");
}

TEST(EnvironmentSection, WithFoldersAndConnectors) {
    std::vector<Folder> folders = {{"Notes", "/home/p/Notes"}};
    auto text = prompt_environment_section(folders, "- sqlite (SQLite): guide\r\n  Tools: sqlite_query",
                                           "/home/p", kMoment);
    EXPECT_EQ(text,
              "# Environment\n"
              "- Operating system: linux\n"
              "- Home directory: /home/p\n"
              "- Shell used by run_command: bash\n"
              "- Today's date (UTC): 2026-03-05\n"
              "- Shared folders (use these names with the folder tools):\n"
              "  - Notes: /home/p/Notes\n"
              "- Connectors (see the Connectors section; use their tools and never ask for credentials):\n"
              "  - sqlite (SQLite): guide\n"
              "    Tools: sqlite_query\n");
}

TEST(EnvironmentSection, NoFoldersNoConnectors) {
    auto text = prompt_environment_section({}, "", "/home/p", kMoment);
    EXPECT_NE(text.find("- Shared folders: none configured (the folder tools are unavailable)\n"),
              std::string::npos);
    EXPECT_EQ(text.find("Connectors"), std::string::npos);
}

}  // namespace
}  // namespace brelin::prompts
