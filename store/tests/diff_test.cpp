#include "store/diff.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin {
namespace {

std::string numbered(int count, int replaced = 0) {
    std::string out;
    for (int i = 1; i <= count; ++i) out += (i == replaced ? "changed " : "line ") + std::to_string(i) + "\n";
    return out;
}

TEST(LineDiff, ChangedMiddleLine) {
    auto lines = line_diff("a\nb\nc", "a\nx\nc");
    std::vector<Line> expected{
        {' ', "a", 1, 1}, {'-', "b", 2, std::nullopt}, {'+', "x", std::nullopt, 2}, {' ', "c", 3, 3}};
    EXPECT_EQ(lines, expected);
}

TEST(LineDiff, LineEndingsDoNotCount) {
    for (auto [a, b] : {std::pair{"a\nb\n", "a\nb"}, std::pair{"a\r\nb\r\n", "a\nb\n"}}) {
        auto lines = line_diff(a, b);
        ASSERT_EQ(lines.size(), 2u);
        for (const auto& l : lines) EXPECT_EQ(l.tag, ' ');
    }
    EXPECT_TRUE(line_diff("", "").empty());
    auto cr = line_diff("a\r", "a");  // a lone CR at the end stays in the line
    ASSERT_EQ(cr.size(), 2u);
    EXPECT_EQ(cr[0].text, "a\r");
}

TEST(LineDiff, RemovalsBeforeAdditionsWithinABlock) {
    auto lines = line_diff("x\n1\n2\ny", "x\n3\n4\ny");
    std::string tags;
    for (const auto& l : lines) tags += l.tag;
    EXPECT_EQ(tags, " --++ ");
}

TEST(LineDiff, FirstVersionIsAllAdded) {
    auto lines = line_diff("", "a\nb\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], (Line{'+', "b", std::nullopt, 2}));
}

TEST(LineDiff, HugeMiddleFallsBackToRemoveThenAdd) {
    std::string old_text, new_text;
    for (int i = 0; i < 3001; ++i) {
        old_text += "same\n";
        new_text += "same\n";
    }
    old_text = "start a\n" + old_text + "end a\n";
    new_text = "start b\n" + new_text + "end b\n";
    auto lines = line_diff(old_text, new_text);
    ASSERT_EQ(lines.size(), 2u * 3003u);
    for (std::size_t i = 0; i < 3003; ++i) EXPECT_EQ(lines[i].tag, '-');
    for (std::size_t i = 3003; i < lines.size(); ++i) EXPECT_EQ(lines[i].tag, '+');
}

TEST(VersionDiffLines, FoldsUnchangedRunsWithContext) {
    auto lines = version_diff_lines(numbered(100), numbered(100, 50));
    ASSERT_EQ(lines.size(), 1u + 3u + 2u + 3u + 1u);
    EXPECT_EQ(lines[0], (Line{'~', "46 unchanged lines", std::nullopt, std::nullopt}));
    EXPECT_EQ(lines[1].old, 47u);
    EXPECT_EQ(lines[4], (Line{'-', "line 50", 50, std::nullopt}));
    EXPECT_EQ(lines[5], (Line{'+', "changed 50", std::nullopt, 50}));
    EXPECT_EQ(lines[8].new_, 53u);
    EXPECT_EQ(lines[9].text, "47 unchanged lines");
}

TEST(VersionDiffLines, SingularAndEmpty) {
    EXPECT_TRUE(version_diff_lines("a\nb", "a\nb").empty());
    auto lines = version_diff_lines(numbered(5), numbered(5, 5));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "1 unchanged line");
}

TEST(VersionDiff, JsonKeepsFieldOrderAndNulls) {
    VersionDiff d{3, std::nullopt, {{'+', "x", std::nullopt, 1}}};
    EXPECT_EQ(version_diff_to_json(d).dump(),
              R"({"version":3,"against":null,"lines":[{"tag":"+","text":"x","old":null,"new":1}]})");
}

}  // namespace
}  // namespace brelin
