#pragma once
// The look-up through the trigram table `apps_trigram` that narrows a search of the apps' titles and
// requests to the apps that can hold every word; the exact rule (`has_words`) then decides.

#include <string>
#include <vector>

namespace brelin {

// An FTS5 MATCH expression that every app satisfies whose lower-cased title and request contain all the
// given words (each already lower-cased). Empty when no word has a run of three characters the table can
// look up (a word of one or two characters, say): every app must then be held to the rule.
std::string trigram_query(const std::vector<std::string>& lowered_words);

}  // namespace brelin
