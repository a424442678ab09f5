#pragma once
// The prompt coach: which kinds of app it knows (the rule file), what it says in each language (the language
// files), and the local matcher that turns a short request into a `Suggestion` of questions with choices.
//
// The eight files are compiled into the program and parsed once, on first use, by whichever thread comes
// first; afterwards everything here reads them without locks. Apart from `record_coach_event` nothing here
// does input or output. Thread-safe.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {
class DebugSink;
}  // namespace brelin

namespace brelin::coach {

struct QuestionDef {
    std::string id;
    std::vector<std::string> options;
    // "question.option" entries: asked once one of these choices is picked.
    std::vector<std::string> after;
    bool multi = false;
};

struct RuleDef {
    std::string id;
    std::optional<std::uint64_t> max_words;
    std::vector<QuestionDef> questions;
};

struct RuleFile {
    std::uint64_t max_words = 0;
    std::vector<RuleDef> rules;
};

// One table of a language file: its patterns, when it has them, and every other key as a text.
struct RuleTexts {
    std::optional<std::vector<std::string>> patterns;
    std::map<std::string, std::string, std::less<>> texts;
};

using LanguageTexts = std::map<std::string, RuleTexts, std::less<>>;

struct CoachRules {
    RuleFile file;
    std::map<std::string, LanguageTexts, std::less<>> languages;
};

struct Choice {
    std::string id;
    std::string label;
    std::string adds;
    bool chosen = false;

    bool operator==(const Choice&) const = default;
};

struct Question {
    std::string id;
    std::string text;
    bool multi = false;
    std::vector<std::string> after;
    std::vector<Choice> options;

    bool operator==(const Question&) const = default;
};

struct Suggestion {
    std::string rule;
    std::vector<Question> questions;

    bool operator==(const Suggestion&) const = default;
};

// The name and text of an embedded file, for loading.
struct NamedText {
    std::string_view name;
    std::string_view text;
};

// Parses the rule file and the language files (named "en", "de", …). The error names the file
// ("coach/rules.toml: …", "coach/de.toml: …").
std::expected<CoachRules, std::string> load_coach_rules(std::string_view rule_file,
                                                        std::span<const NamedText> languages);

// The embedded rules, loaded on the first call. An embedded file that does not parse leaves the coach
// without rules (every local match answers none) and writes one "moxalt: " line naming the file.
const CoachRules& coach_rules();

// The rule with that id, in file order; null when there is none.
const RuleDef* find_rule(std::string_view id);

// The words of a text: full lower case, common accents folded (ß → ss, é → e, æ → ae, …), split at every
// character that is neither a letter nor a digit.
std::vector<std::string> coach_words(std::string_view text);

// The languages whose texts apply to a language tag, best first, each with a file: "pt_BR" gives pt-br, pt,
// en; "de-formal" gives de, en; "ja" gives en.
std::vector<std::string> coach_language_chain(std::string_view tag);

// The text under `key` in the table of the first language of the chain that has it; else the key itself.
std::string coach_text(std::span<const std::string> chain, std::string_view table, std::string_view key);

// Whether the label's words occur in a row among the request's words (a label word of four or more
// characters also matches the start of a request word).
bool label_in_request(std::span<const std::string> words, std::string_view label);

// The pattern's score when it matches the request's words; none when it does not (or scores 0).
std::optional<std::uint32_t> coach_pattern_match(std::span<const std::string> words,
                                                 std::string_view pattern);

// The rule's questions in the chain's language, with choices already said in the request chosen.
std::vector<Question> coach_questions(const RuleDef& rule, std::span<const std::string> chain,
                                      std::span<const std::string> words);

// The local match: the best rule for a short request, with its questions; none for an empty or long
// request, or one that names no kind of app the coach knows.
std::optional<Suggestion> coach_suggest(std::string_view request, std::string_view lang);

// The JSON forms the page reads and sends back (keys in the order of the records).
nlohmann::ordered_json suggestion_json(const Suggestion& suggestion);
// Reads a suggestion the page sent back; every key is required, other keys are ignored.
std::expected<Suggestion, std::string> suggestion_from_json(const nlohmann::json& value);

// Sends the "coach" event to `debug` (none: dropped): the matched text, who answered ("coach" or the
// clarifier's label), why, and the suggestion's rule and number of questions.
void record_coach_event(std::string_view text, std::string_view from, std::string_view why,
                        const std::optional<Suggestion>& suggestion, DebugSink* debug);

}  // namespace brelin::coach
