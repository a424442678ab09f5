/*
 * Checks that freshly made ids for added models are well formed and do not repeat over a thousand
 * draws, and that a count and digest match an expected pair only when both parts agree.
 */
#include "core/speech/added_ids.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/speech/model_dirs.hpp"

namespace brelin::speech {
namespace {

TEST(AddedIds, AreFreshValidIdsOfEighteenCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_added_id();
        ASSERT_EQ(id.size(), 18u);
        ASSERT_TRUE(id.starts_with("added-"));
        // The prefix takes six of the eighteen characters, which leaves twelve lower-case
        // hexadecimal digits.
        for (char c : id.substr(6)) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        ASSERT_TRUE(valid_model_id(id));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(AddedIds, SameDigestComparesCountsAndFoldsOnlyAsciiLetters) {
    struct Case {
        std::uint64_t count;
        std::string_view digest;
        std::uint64_t expected_count;
        std::string_view expected_digest;
        bool same;
    };
    // The last two rows pair bytes that differ only in bit 0x20, as ASCII letter cases do: 0x5B
    // with 0x7B, and 0x89 with 0xA9.
    for (const Case& c : {Case{10, "ABCDEF", 10, "abcdef", true}, Case{10, "abc", 11, "abc", false},
                          Case{10, "abc", 10, "abcd", false}, Case{0, "", 0, "", true},
                          Case{10, "abcdeg", 10, "abcdef", false}, Case{1, "\xc3\x89", 1, "\xc3\xa9", false},
                          Case{1, "[", 1, "{", false}}) {
        SCOPED_TRACE(std::string(c.digest) + " / " + std::string(c.expected_digest));
        EXPECT_EQ(same_digest(c.count, c.digest, c.expected_count, c.expected_digest), c.same);
    }
}

}  // namespace
}  // namespace brelin::speech
