// The automaton against a brute-force leftmost-longest scan, on random patterns over small alphabets (where
// faults of failure links show; matches begin and end where code points do), and its case rules under full
// Unicode case folding.
#include "core/text/aho_corasick.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>
#include <random>
#include <tuple>

namespace brelin {
namespace {

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool equal_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Where the text's code points begin (and its end): a match never starts or ends inside one. A byte that is
// no UTF-8 counts as one.
std::vector<bool> code_point_starts(std::string_view text) {
    std::vector<bool> starts(text.size() + 1, false);
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        starts[i] = true;
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
    }
    starts[text.size()] = true;
    return starts;
}

// At each position from the cursor, the longest pattern starting there; the first position with one wins.
std::vector<AhoCorasick::Match> brute_force(const std::vector<std::string>& patterns, std::string_view text) {
    std::vector<AhoCorasick::Match> matches;
    const std::vector<bool> starts = code_point_starts(text);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t best = 0;
        for (const std::string& pattern : patterns)
            if (starts[at] && pattern.size() > best && at + pattern.size() <= text.size() &&
                starts[at + pattern.size()] && equal_folded(text.substr(at, pattern.size()), pattern))
                best = pattern.size();
        if (best == 0) {
            ++at;
            continue;
        }
        // Of case variants, the first written as in the text; else the first given.
        const std::string_view found = text.substr(at, best);
        std::optional<std::size_t> exact;
        std::optional<std::size_t> first;
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            if (!equal_folded(patterns[p], found)) continue;
            if (!first) first = p;
            if (!exact && patterns[p] == found) exact = p;
        }
        const std::size_t which = exact ? *exact : *first;
        matches.push_back({at, at + best, which});
        at += best;
    }
    return matches;
}

std::string random_text(std::mt19937& random, std::string_view alphabet, std::size_t min, std::size_t max) {
    std::uniform_int_distribution<std::size_t> length(min, max);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text(length(random), ' ');
    for (char& c : text) c = alphabet[pick(random)];
    return text;
}

TEST(AhoCorasick, AgreesWithABruteForceScanOnSmallAlphabets) {
    std::mt19937 random(20261214);
    for (std::string_view alphabet : {std::string_view("ab"), std::string_view("abc"),
                                      std::string_view("aAbB"), std::string_view("ab\xc3\xa9")}) {
        for (int round = 0; round < 400; ++round) {
            std::vector<std::string> patterns;
            const int count = 1 + round % 12;
            for (int p = 0; p < count; ++p) patterns.push_back(random_text(random, alphabet, 1, 6));
            const std::string text = random_text(random, alphabet, 0, 60);
            const AhoCorasick automaton(patterns);
            ASSERT_EQ(automaton.find_all(text), brute_force(patterns, text))
                << "alphabet " << alphabet << " round " << round << " text " << text;
        }
    }
}

TEST(AhoCorasick, FindsEveryExactOccurrenceAsABruteForceScanDoes) {
    std::mt19937 random(20261215);
    for (std::string_view alphabet : {std::string_view("ab"), std::string_view("aAbB")}) {
        for (int round = 0; round < 300; ++round) {
            std::vector<std::string> patterns;
            const int count = 1 + round % 10;
            for (int p = 0; p < count; ++p) patterns.push_back(random_text(random, alphabet, 1, 5));
            const std::string text = random_text(random, alphabet, 0, 50);
            // Every (start, pattern) with the exact bytes; longest first per start, then the order given.
            std::vector<AhoCorasick::Match> expected;
            for (std::size_t at = 0; at < text.size(); ++at) {
                std::vector<AhoCorasick::Match> here;
                for (std::size_t p = 0; p < patterns.size(); ++p)
                    if (text.compare(at, patterns[p].size(), patterns[p]) == 0 &&
                        at + patterns[p].size() <= text.size())
                        here.push_back({at, at + patterns[p].size(), p});
                std::stable_sort(here.begin(), here.end(),
                                 [](const auto& a, const auto& b) { return a.end > b.end; });
                expected.insert(expected.end(), here.begin(), here.end());
            }
            auto found = AhoCorasick(patterns).find_every_exact(text);
            // Equal patterns given twice may come in either order; compare as (start, end, text).
            auto key = [&](const AhoCorasick::Match& m) {
                return std::tuple(m.start, -static_cast<long>(m.end), patterns[m.pattern]);
            };
            std::vector<std::tuple<std::size_t, long, std::string>> a, b;
            for (auto& m : found) a.push_back(key(m));
            for (auto& m : expected) b.push_back(key(m));
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            ASSERT_EQ(a, b) << "round " << round << " text " << text;
            for (std::size_t i = 1; i < found.size(); ++i)
                ASSERT_TRUE(found[i - 1].start < found[i].start ||
                            (found[i - 1].start == found[i].start && found[i - 1].end >= found[i].end));
        }
    }
}

TEST(AhoCorasick, LeftmostBeatsEarlierEndingAndLongestBeatsShorter) {
    struct Case {
        std::vector<std::string> patterns;
        std::string text;
        std::vector<AhoCorasick::Match> expected;
    };
    const std::vector<Case> cases = {
        // "bc" ends first, but "abcd" starts earlier.
        {{"abcd", "bc"}, "abcd", {{0, 4, 0}}},
        // "abcd" never completes: the earliest start with a whole match is "bc".
        {{"abcd", "bc"}, "abce", {{1, 3, 1}}},
        {{"a", "ab", "abc"}, "abcab", {{0, 3, 2}, {3, 5, 1}}},
        {{"ana", "nas"}, "anas", {{0, 3, 0}}},
        {{"he", "she", "his", "hers"}, "ushers", {{1, 4, 1}}},
        {{"", "x"}, "xx", {{0, 1, 1}, {1, 2, 1}}},
        {{"aaa"}, "aaaaaaa", {{0, 3, 0}, {3, 6, 0}}},
    };
    for (const Case& c : cases) EXPECT_EQ(AhoCorasick(c.patterns).find_all(c.text), c.expected) << c.text;
}

TEST(AhoCorasick, FoldsEveryLetterCaseAndReportsTheVariantWrittenInTheText) {
    const AhoCorasick automaton({"Ana Silva", "ANA SILVA", "\xc3\xa9lise"});
    EXPECT_EQ(automaton.find_all("ana silva"), (std::vector<AhoCorasick::Match>{{0, 9, 0}}));
    EXPECT_EQ(automaton.find_all("x ANA SILVA"), (std::vector<AhoCorasick::Match>{{2, 11, 1}}));
    EXPECT_EQ(automaton.find_all("Ana Silva"), (std::vector<AhoCorasick::Match>{{0, 9, 0}}));
    EXPECT_EQ(automaton.find_all("\xc3\x89LISE"), (std::vector<AhoCorasick::Match>{{0, 6, 2}}));
    EXPECT_EQ(automaton.find_all("\xc3\xa9LISE"), (std::vector<AhoCorasick::Match>{{0, 6, 2}}));
}

TEST(AhoCorasick, MatchesUnderFullCaseFoldingWithOffsetsIntoTheTextAsWritten) {
    using M = std::vector<AhoCorasick::Match>;
    struct Case {
        std::vector<std::string> patterns;
        std::string text;
        M expected;
    };
    const Case cases[] = {
        {{"Hans M\xc3\xbcller"}, "an HANS M\xc3\x9cLLER", M{{3, 15, 0}}},
        {{"Jos\xc3\xa9 Garc\xc3\xad"
          "a"},
         "JOS\xc3\x89 GARC\xc3\x8d"
         "A!",
         M{{0, 13, 0}}},
        {{"Zo\xc3\xab \xc5\x8ctani"}, "ZO\xc3\x8b \xc5\x8cTANI", M{{0, 11, 0}}},
        // Greek and Cyrillic capitals, final sigma folded with the others.
        {{"\xce\x9f\xce\xb4\xcf\x85\xcf\x83\xcf\x83\xce\xad\xce\xb1\xcf\x82"},
         "\xce\x9f\xce\x94\xce\xa5\xce\xa3\xce\xa3\xce\x88\xce\x91\xce\xa3",
         M{{0, 16, 0}}},
        {{"\xd0\x90\xd0\xbd\xd0\xbd\xd0\xb0"}, "x \xd0\x90\xd0\x9d\xd0\x9d\xd0\x90", M{{2, 10, 0}}},
        // One letter that folds to two: "\xc3\x9f" (sharp s) is "ss", both ways, and its capital too.
        {{"Stra\xc3\x9f"
          "e"},
         "STRASSE",
         M{{0, 7, 0}}},
        {{"strasse"},
         "Stra\xc3\x9f"
         "e",
         M{{0, 7, 0}}},
        {{"strasse"},
         "STRA\xe1\xba\x9e"
         "E",
         M{{0, 8, 0}}},
        // Never half of one letter's folding.
        {{"s"}, "\xc3\x9f", M{}},
        {{"sa", "as"},
         "\xc3\x9f"
         "a a\xc3\x9f",
         M{}},
        // Bytes that are no UTF-8 are matched as they are; the text around them still folds.
        {{"\xff"
          "ab"},
         "x\xff"
         "AB",
         M{{1, 4, 0}}},
    };
    for (const Case& c : cases) EXPECT_EQ(AhoCorasick(c.patterns).find_all(c.text), c.expected) << c.text;
    // Exact occurrences are still compared as written, at offsets into the text.
    const AhoCorasick exact({"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"});
    EXPECT_EQ(exact.find_every_exact("\xc3\x9f \xc3\x89T\xc3\x89 \xc3\xa9t\xc3\xa9"),
              (M{{3, 8, 1}, {9, 14, 0}}));
}

TEST(AhoCorasick, NoPatternsFindNothing) {
    EXPECT_TRUE(AhoCorasick({}).find_all("anything").empty());
    EXPECT_TRUE(AhoCorasick({"abc"}).find_all("").empty());
}

}  // namespace
}  // namespace brelin
