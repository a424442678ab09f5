#pragma once
// The look-up through the trigram table `apps_trigram` that narrows a search of the apps' titles and
// requests to the apps that can hold every word; the exact rule (`has_words`) then decides, unless the
// table's answer is provably the rule's.

#include <string>
#include <string_view>
#include <vector>

namespace brelin {

// The characters that the trigram table folds to another character than their lower case ("ſ", which
// lowers to itself, is looked up as "s"; "Σ", which lowers to "ς" at the end of a word, as "σ"). The table
// `apps_inexact` lists the apps whose title or request holds one (see schema.cpp): for the others, what the
// table finds for the characters these fold to is what the rule finds.
inline constexpr std::u32string_view kFoldedApart =
    U"\u00b5\u017f\u0345\u03a3\u03c2\u03d0\u03d1\u03d5\u03d6\u03f0\u03f1\u03f5\u1e9b\u1fbe";

struct TrigramLookup {
    // An FTS5 MATCH expression that every app satisfies whose lower-cased title and request contain all the
    // given words. Empty when no word has a run of three characters the table can look up (a word of one or
    // two characters, say): every app must then be held to the rule.
    std::string match;
    // Which of the apps the expression gives are exactly those the rule gives, so that they need not be
    // held to it: each word is looked up whole and none of its characters stands, in the table, for a
    // character that lowers to something else (`all`); or only such characters of `kFoldedApart`, which
    // the apps not listed in `apps_inexact` do not hold (`plain`).
    enum class Exact { none, plain, all };
    Exact exact = Exact::none;
};

// `lowered_words`: the search words, each already lower-cased.
TrigramLookup trigram_lookup(const std::vector<std::string>& lowered_words);

}  // namespace brelin
