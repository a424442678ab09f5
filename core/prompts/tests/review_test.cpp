#include "core/prompts/review.hpp"

#include <gtest/gtest.h>

namespace brelin::prompts {
namespace {

TEST(PromptPartEntry, EntriesKeepTheirPositions) {
    std::vector<std::string> texts = {"no heading here\n", "## Email\n<!-- tools: email_* -->\nx\n",
                                      "# Notes\ny\n"};
    std::vector<std::string> left_out = {"Email"};
    std::vector<std::optional<bool>> choices = {std::nullopt, false};

    EXPECT_FALSE(prompt_part_entry(left_out, choices, 0, texts[0]));

    auto email = prompt_part_entry(left_out, choices, 1, texts[1]);
    ASSERT_TRUE(email);
    EXPECT_EQ(email->index, 1u);
    EXPECT_EQ(email->choice, std::optional<bool>(false));
    EXPECT_TRUE(email->left_out);
    EXPECT_EQ(email->part.title, "Email");
    EXPECT_EQ(email->part.level, 2);
    ASSERT_TRUE(email->part.marker);

    auto notes = prompt_part_entry(left_out, choices, 2, texts[2]);
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->index, 2u);
    EXPECT_FALSE(notes->choice);  // the list of choices is shorter
    EXPECT_FALSE(notes->left_out);

    std::vector<std::string> similar = {"email", "Email "};
    EXPECT_FALSE(prompt_part_entry(similar, choices, 1, texts[1])->left_out);
}

}  // namespace
}  // namespace brelin::prompts
