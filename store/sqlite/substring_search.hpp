#pragma once
// The look-up through the trigram table `apps_trigram` that narrows a search of the apps' titles and
// requests to the apps that can hold every word; the exact rule (`has_words`) then decides, unless the
// table's answer is provably the rule's.

#include <string>
#include <vector>

namespace brelin {

struct TrigramLookup {
    // An FTS5 MATCH expression that every app satisfies whose lower-cased title and request contain all the
    // given words. Empty when no word has a run of three characters the table can look up (a word of one or
    // two characters, say): every app must then be held to the rule.
    std::string match;
    // The apps the expression gives are exactly those the rule gives: each word is looked up whole, and
    // none of its characters stands, in the table, for a character that lowers to something else.
    bool exact = false;
};

// `lowered_words`: the search words, each already lower-cased.
TrigramLookup trigram_lookup(const std::vector<std::string>& lowered_words);

}  // namespace brelin
