#include "store/fuzzy.hpp"

#include <gtest/gtest.h>

#include <set>

namespace brelin {
namespace {

using Tokens = std::vector<std::string>;

TEST(FuzzyStopWords, SixtyEightDistinctLowerCaseWords) {
    std::set<std::string_view> seen;
    for (std::string_view w : fuzzy_stop_words()) {
        EXPECT_FALSE(w.empty());
        for (char c : w) EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
        EXPECT_TRUE(seen.insert(w).second) << w;
    }
    EXPECT_EQ(seen.size(), 68u);
    EXPECT_TRUE(seen.contains("something"));
    EXPECT_TRUE(seen.contains("now"));
}

TEST(FuzzyTokens, SplitsLowersDropsShortStopAndRepeatedPieces) {
    struct Case {
        const char* text;
        Tokens tokens;
    };
    const Case cases[] = {
        {"Make me a Pomodoro-Timer, please!", {"pomodoro", "timer"}},
        {"timer TIMER Timer clock", {"timer", "clock"}},
        {"x y z 1 22 a3", {"22", "a3"}},
        {"don't stop", {"don", "stop"}},  // the apostrophe separates; "t" is too short
        {"make me a thing", {}},
        {"", {}},
        {"ΟΔΟΣ Straße ÉTÉ", {"οδος", "straße", "été"}},  // final sigma; ß stays
        {"caf\xff\xfe"
         "e",
         {"caf"}},  // bad bytes separate words; the lone "e" is too short
        {"v2 ½ ² ٣٤", {"v2", "٣٤"}},
    };
    for (const Case& c : cases) EXPECT_EQ(fuzzy_tokens(c.text), c.tokens) << c.text;
}

TEST(TokenCoverage, MatchRulesByTheShorterTokensLength) {
    struct Case {
        const char* x;
        const char* y;
        bool match;
    };
    const Case cases[] = {
        // two characters: only equal
        {"ab", "ab", true},
        {"ab", "ac", false},
        {"ab", "abcd", false},
        // three: one edit, no prefix rule
        {"cat", "cut", true},
        {"cat", "cart", true},
        {"cat", "dog", false},
        {"abc", "abcxy", false},
        // four to six: one edit, or a prefix
        {"note", "notes", true},
        {"game", "gane", true},
        {"game", "gxne", false},
        {"abcd", "abcdxyz", true},
        {"timer", "tmier", false},  // a swap is two edits
        {"recipe", "recipy", true},
        // seven or more: two edits, or a prefix
        {"calendar", "kalendat", true},
        {"calendar", "kalxndat", false},
        {"flashcards", "flash", true},   // "flash" (5) is a prefix
        {"planner", "planning", false},  // three edits
    };
    for (const Case& c : cases) {
        const float expected = c.match ? 1.0f : 0.0f;
        EXPECT_EQ(token_coverage({c.x}, {c.y}), expected) << c.x << " / " << c.y;
        EXPECT_EQ(token_coverage({c.y}, {c.x}), expected) << c.y << " / " << c.x;
    }
    EXPECT_EQ(token_coverage({"todo", "list"}, {"list"}), 0.5f);
    EXPECT_EQ(token_coverage({}, {"list"}), 0.0f);
}

TEST(CharTrigrams, DistinctWindowsOfThree) {
    EXPECT_TRUE(char_trigrams(U"ab").empty());
    EXPECT_EQ(char_trigrams(U"abc").size(), 1u);
    EXPECT_EQ(char_trigrams(U"todolist").size(), 6u);
    EXPECT_EQ(char_trigrams(U"aaaa").size(), 1u);  // "aaa" twice counts once
    EXPECT_EQ(char_trigrams(U"abcabc").size(), 3u);
}

TEST(FuzzySimilarity, ExamplesScoreAsDocumented) {
    struct Case {
        const char* a;
        const char* b;
        float score;
    };
    const Case cases[] = {
        // same words in another case, punctuation or order
        {"Pomodoro timer", "TIMER, pomodoro!", 1.0f},
        {"budget tracker", "tracker budget", 1.0f},
        // only stop words apart
        {"make me a pomodoro timer please", "Pomodoro Timer app", 1.0f},
        // nothing but stop words and single letters, even when equal
        {"make me a thing", "make me a thing", 0.0f},
        {"x", "x", 0.0f},
        {"", "timer", 0.0f},
        {"?!", "timer", 0.0f},
        // "to do list": the coverages are 0.5 and 1; the trigram score is 0.45
        {"todo list", "to do list", 2.0f * 0.5f * 1.0f / 1.5f},
        // joined and split words: the word score is 2/3 but the letters agree
        {"flashcards", "flash cards", 0.9f},
        {"chess", "weather", 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fuzzy_similarity(c.a, c.b), c.score) << c.a << " / " << c.b;
        EXPECT_EQ(fuzzy_similarity(c.b, c.a), c.score) << c.b << " / " << c.a;
    }
}

TEST(FuzzySimilarity, TrigramScoreOfTheToDoExampleIsPointFourFive) {
    // "todolist" has 6 trigrams, "list" 2, both shared: 0.9 × 2 × 2 / 8.
    const float g = 0.9f * 2.0f * 2.0f / 8.0f;
    EXPECT_FLOAT_EQ(g, 0.45f);
    EXPECT_GT(fuzzy_similarity("todo list", "list"), g);
}

TEST(FuzzySimilarity, RepeatedWordsNeverRaiseTheScore) {
    EXPECT_EQ(fuzzy_similarity("timer timer timer", "timer clock"), fuzzy_similarity("timer", "timer clock"));
    EXPECT_EQ(fuzzy_tokens("notes notes"), Tokens{"notes"});
}

TEST(FuzzySimilarity, SymmetricAndWithinZeroAndOne) {
    const char* texts[] = {"a weather dashboard",   "weather",       "dashbord for the weathr",
                           "pomodoro focus timer",  "focus",         "chess board with clocks",
                           "Straße map of Berlin",  "strasse map",   "todo list",
                           "to-do list with dates", "🎲 dice roller", "roll dice"};
    for (const char* a : texts) {
        for (const char* b : texts) {
            const float ab = fuzzy_similarity(a, b);
            EXPECT_EQ(ab, fuzzy_similarity(b, a)) << a << " / " << b;
            EXPECT_GE(ab, 0.0f);
            EXPECT_LE(ab, 1.0f);
        }
    }
}

TEST(FuzzyText, ReusedScratchGivesTheSameScoresAsFreshTexts) {
    FuzzyText request("a weather dashboard");
    FuzzyText scratch;
    for (const char* text : {"weather board", "", "make it", "Weather Dashboard!", "chess"}) {
        scratch.assign(text);
        EXPECT_EQ(request.similarity(scratch), fuzzy_similarity("a weather dashboard", text)) << text;
    }
}

// Scores with remembered token matches are the same bits as without, for short requests and for requests of
// more tokens than the memo can mark.
TEST(FuzzyText, RememberedMatchesGiveTheSameScores) {
    std::string long_request;
    for (int i = 0; i < 80; ++i) long_request += "word" + std::to_string(i) + " ";
    const char* texts[] = {"a weather dashboard", "weathr dashbord \u2192 make it blue \u2192 add a weather map",
                           "", "Stra\u00dfe map", "to-do list", "word1 word17 word79 chess", "chess"};
    for (const std::string request : {std::string("a weather dashboard map"), long_request}) {
        const FuzzyText prepared(request);
        FuzzyText::MatchMemo memo;
        FuzzyText scratch;
        for (int round = 0; round < 2; ++round) {
            for (const char* text : texts) {
                scratch.assign(text);
                EXPECT_EQ(prepared.similarity(scratch, memo), fuzzy_similarity(request, text)) << text;
            }
        }
    }
}

// A request chain of thousands of repeated words keeps each token once, in order of first appearance.
TEST(FuzzyText, LongChainsKeepTheirDistinctTokensInOrder) {
    std::string chain;
    for (int i = 0; i < 3000; ++i) chain += "step" + std::to_string(i % 300) + " \u2192 ";
    const Tokens tokens = fuzzy_tokens(chain);
    ASSERT_EQ(tokens.size(), 300u);
    EXPECT_EQ(tokens.front(), "step0");
    EXPECT_EQ(tokens.back(), "step299");
}

}  // namespace
}  // namespace brelin
