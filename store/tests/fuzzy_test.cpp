#include "store/fuzzy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "store/ranking.hpp"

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

// A prepared request gives the same bits as `fuzzy_similarity` for the whole text and its prefix, for short
// requests and for requests of more tokens than the memo can mark, the second time round as well.
TEST(FuzzyRequest, GivesTheSameScoresAsFuzzySimilarity) {
    std::string long_request;
    for (int i = 0; i < 80; ++i) long_request += "word" + std::to_string(i) + " ";
    const std::string texts[] = {"a weather dashboard",
                                 "weathr dashbord \u2192 make it blue \u2192 add a weather map",
                                 "",
                                 "Stra\u00dfe map",
                                 "to-do list",
                                 "word1 word17 word79 chess",
                                 "chess",
                                 "ΟΔΟΣ \u2192 weather",
                                 "weather weather weather \u2192 weather"};
    for (const std::string& request : {std::string("a weather dashboard map"), long_request}) {
        FuzzyRequest prepared(request);
        for (int round = 0; round < 2; ++round) {
            for (const std::string& text : texts) {
                const std::size_t cut = std::min(text.find(" \u2192 "), text.size());
                const auto got = prepared.similarity(text, cut, -INFINITY);
                EXPECT_EQ(got.whole, fuzzy_similarity(request, text)) << text;
                EXPECT_EQ(got.prefix, fuzzy_similarity(request, text.substr(0, cut))) << text;
            }
        }
    }
}

// Against random texts of real and made-up words, stop words, repeats, capitals and other scripts: at or
// above the floor the score is exact; below it, what comes back stays below it. A cut inside a word is read
// apart.
TEST(FuzzyRequest, ExactAtTheFloorAndBelowItOtherwise) {
    const char* const vocabulary[] = {"timer", "Timer", "pomodoro", "pomodor", "habit", "journal", "make",
                                      "the",   "a",     "x",        "ΟΔΟΣ",    "οδος",  "Straße",  "été",
                                      "日記",  "tim",   "timers",   "journl",  "kalo",  "kalomi",  "zorven",
                                      "42",    "v2",    "\xff",     "-",       "\u2192"};
    std::mt19937 rng(7);
    auto text = [&](std::size_t words) {
        std::string out;
        for (std::size_t i = 0; i < words; ++i) {
            out += vocabulary[rng() % std::size(vocabulary)];
            out += rng() % 5 == 0 ? "," : " ";
        }
        return out;
    };
    for (int r = 0; r < 60; ++r) {
        const std::string request = text(1 + rng() % (r % 10 == 0 ? 90 : 8));
        FuzzyRequest prepared(request);
        for (int t = 0; t < 60; ++t) {
            const std::string chain = text(rng() % 120);
            const std::size_t cut = rng() % (chain.size() + 1);
            const float floor = static_cast<float>(rng() % 11) / 10.0f;
            const auto got = prepared.similarity(chain, cut, floor);
            const float whole = fuzzy_similarity(request, chain);
            const float prefix = fuzzy_similarity(request, chain.substr(0, cut));
            if (whole >= floor)
                EXPECT_EQ(got.whole, whole) << request << " / " << chain;
            else
                EXPECT_LT(got.whole, floor) << request << " / " << chain;
            if (prefix >= floor)
                EXPECT_EQ(got.prefix, prefix) << request << " / " << chain << " @" << cut;
            else
                EXPECT_LT(got.prefix, floor) << request << " / " << chain << " @" << cut;
        }
    }
}

// An app's score is the best of its title, first request and chain; short of the threshold it stays short.
TEST(AppScorer, BestOfTitleFirstRequestAndChain) {
    struct Case {
        const char* title;
        const char* chain;
    };
    const Case cases[] = {{"Pomodoro", "a clock \u2192 pomodoro timer"},
                          {"Chess", "a chess board \u2192 dark theme"},
                          {"Habit journal", "pomodoro timer that keeps habit and journal"},
                          {"", ""},
                          {"Timer", "make a timer \u2192 timer timer \u2192 a bigger timer"}};
    const std::string request = "make a pomodoro timer that keeps habit and journal";
    AppScorer scorer(request);
    for (const Case& c : cases) {
        AppSummary app;
        app.title = c.title;
        app.prompt = c.chain;
        const std::string_view chain(c.chain);
        const float want = std::max({fuzzy_similarity(request, c.title),
                                     fuzzy_similarity(request, chain.substr(0, chain.find(" \u2192 "))),
                                     fuzzy_similarity(request, chain)});
        EXPECT_EQ(scorer.score(app), want) << c.chain;
        for (float threshold : {0.0f, 0.2f, 0.5f, 0.9f, 1.0f}) {
            const float got = scorer.score_reaching(app, threshold);
            if (want >= threshold)
                EXPECT_EQ(got, want) << c.chain << " at " << threshold;
            else
                EXPECT_LT(got, threshold) << c.chain << " at " << threshold;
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
