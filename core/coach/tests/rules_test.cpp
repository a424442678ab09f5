/*
 * Tests the local matcher from the bottom up: loading the files, splitting text into words,
 * choosing languages, scoring patterns, spotting labels, and then whole suggestions with their
 * JSON form and event. Many cases run on the embedded rule and language files, so editing those
 * can change results expected here, such as the number of rules or the wording of the timer
 * questions. The pattern and label tables pass each request through coach_words first, because
 * those functions take words and not raw text.
 */
#include "core/coach/rules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/coach/embedded.hpp"
#include "core/llm/tests/model_test_support.hpp"

namespace brelin::coach {
namespace {

using Words = std::vector<std::string>;

// Reduces a suggestion to its rule id and keeps "no suggestion" as an empty optional, so tables
// can expect either.
std::optional<std::string> rule_for(std::string_view request, std::string_view lang = "en") {
    auto suggestion = coach_suggest(request, lang);
    if (!suggestion) return std::nullopt;
    return suggestion->rule;
}

// Loads the files directly, because coach_rules() answers a parse failure with empty rules,
// whereas here the error text is shown. The eight files are the rule file plus seven languages.
// Adding a rule or a language means updating these counts.
TEST(CoachFiles, AllEightParse) {
    std::vector<NamedText> languages;
    for (const auto& language : embedded_languages()) languages.push_back({language.name, language.text});
    auto rules = load_coach_rules(embedded_rule_file(), languages);
    ASSERT_TRUE(rules) << rules.error();
    EXPECT_EQ(rules->file.max_words, 6u);
    ASSERT_EQ(rules->file.rules.size(), 37u);
    EXPECT_EQ(rules->file.rules.front().id, "timer");
    EXPECT_EQ(rules->file.rules.back().id, "app");
    EXPECT_EQ(rules->languages.size(), 7u);
    EXPECT_EQ(coach_rules().file.rules.size(), 37u);
}

// The first load is the control: the same good language file passes, so the failures after it come
// from the broken part alone.
TEST(CoachFiles, ABrokenFileIsNamed) {
    const NamedText good{"en", "[timer]\nkind = \"What kind?\"\n"};
    EXPECT_TRUE(load_coach_rules("max_words = 6\n[[rule]]\nid = \"timer\"\n", std::span(&good, 1)));
    auto broken_rules = load_coach_rules("max_words = [\n", std::span(&good, 1));
    ASSERT_FALSE(broken_rules);
    EXPECT_TRUE(broken_rules.error().starts_with("coach/rules.toml: ")) << broken_rules.error();
    // The good file comes first, so the error has to name the second one and the exact key in it.
    const NamedText broken[] = {good, {"de", "[timer]\nkind = 5\n"}};
    // An empty rule list is accepted, which leaves the German file as the only possible source of
    // the error.
    auto broken_language = load_coach_rules("max_words = 6\nrule = []\n", broken);
    ASSERT_FALSE(broken_language);
    EXPECT_EQ(broken_language.error(), "coach/de.toml: `timer.kind` must be a string");
    // The message counts rules from zero, so the first `[[rule]]` is `rule[0]`.
    auto missing =
        load_coach_rules("max_words = 6\n[[rule]]\n[[rule.question]]\nid = \"q\"\n", std::span(&good, 1));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "coach/rules.toml: `rule[0].id` is missing or not a string");
}

// Every language file gives the same keys per rule as English (`definition` is English only); pt-br only
// rewords texts of pt and has no patterns of its own.
TEST(CoachFiles, EveryLanguageHasTheKeysOfEnglish) {
    const auto& languages = coach_rules().languages;
    const auto& english = languages.at("en");
    // "clarify" is a table of texts without a rule in the rule file, so it is added by hand.
    std::set<std::string> rule_ids{"clarify"};
    for (const auto& rule : coach_rules().file.rules) rule_ids.insert(rule.id);
    // This loop finds English tables without a rule and the loop over rule_ids below finds rules
    // without an English table; together they make the two sets equal.
    for (const auto& [table, _] : english)
        EXPECT_TRUE(rule_ids.contains(table)) << "en has stray table " << table;
    // Adds "patterns" as if it were a key, so two tables must agree on whether they have patterns,
    // though not on what these are.
    auto keys_of = [](const RuleTexts& texts, bool with_definition) {
        std::set<std::string> keys;
        for (const auto& [key, _] : texts.texts) {
            if (with_definition || key != "definition") keys.insert(key);
        }
        if (texts.patterns) keys.insert("patterns");
        return keys;
    };
    for (const auto& id : rule_ids) {
        ASSERT_TRUE(english.contains(id)) << "en lacks " << id;
        if (id != "clarify") EXPECT_TRUE(english.at(id).texts.contains("definition")) << id;
    }
    // Equal size plus every English table being found rules out extra tables as well as missing
    // ones.
    for (const std::string name : {"de", "es", "fr", "nl", "pt"}) {
        const auto& language = languages.at(name);
        EXPECT_EQ(language.size(), english.size()) << name;
        for (const auto& [table, texts] : english) {
            ASSERT_TRUE(language.contains(table)) << name << " lacks " << table;
            // Definitions are kept on the translated side and dropped on the English one, so a
            // definition in a translation shows up as a difference.
            EXPECT_EQ(keys_of(language.at(table), true), keys_of(texts, false)) << name << " " << table;
        }
    }
    const auto& portuguese = languages.at("pt");
    std::size_t reworded = 0;
    // Each pt-br text must replace one that pt has and must differ from it; a copy would change
    // nothing, since the chain falls back to pt anyway.
    for (const auto& [table, texts] : languages.at("pt-br")) {
        ASSERT_TRUE(portuguese.contains(table)) << "pt-br has stray table " << table;
        EXPECT_FALSE(texts.patterns) << table;
        for (const auto& [key, text] : texts.texts) {
            EXPECT_TRUE(portuguese.at(table).texts.contains(key)) << "pt-br " << table << "." << key;
            EXPECT_NE(portuguese.at(table).texts.at(key), text) << "pt-br repeats pt " << table << "." << key;
            ++reworded;
        }
    }
    // With an empty pt-br table the loop above would pass without checking a single text.
    EXPECT_GT(reworded, 0u);
}

// Folding is limited: ß, æ, œ, é, ï and ñ become plain letters, while ð, ø, þ and ş stay as they
// are. An apostrophe splits, so "Æsop's" gives aesop and s, and × is no letter and disappears.
// Japanese without spaces stays one word. The capital sigma at the end of a word becomes the final
// form ς.
TEST(CoachWords, NormalisedWords) {
    const std::pair<std::string, Words> cases[] = {
        {"Make a Pomodoro timer!", {"make", "a", "pomodoro", "timer"}},
        {"Straße", {"strasse"}},
        {"strasse", {"strasse"}},
        {"Café CAFE", {"cafe", "cafe"}},
        {"TIMER", {"timer"}},
        {"Æsop's Œuvre naïve Ñandú", {"aesop", "s", "oeuvre", "naive", "nandu"}},
        {"ðøþ ş", {"ðøþ", "ş"}},
        {"e-mail, 2 × 3", {"e", "mail", "2", "3"}},
        {"日本語のタイマー", {"日本語のタイマー"}},
        {"  ?!  ", {}},
        {"", {}},
        {"ΣΟΦΟΣ", {"σοφος"}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(coach_words(text), words) << text;
}

// Case, underscores and outer spaces do not matter. A variant without its own file is skipped, so
// "FR-ca" starts at fr. English closes each chain and appears once even when the tag is itself
// English.
TEST(CoachLanguageChain, FallsBackThroughTheBase) {
    const std::pair<std::string, Words> cases[] = {
        {"pt_BR", {"pt-br", "pt", "en"}},
        {"de-formal", {"de", "en"}},
        {"en-GB", {"en"}},
        {"ja", {"en"}},
        {"", {"en"}},
        {" FR-ca ", {"fr", "en"}},
        {"nl", {"nl", "en"}},
    };
    for (const auto& [tag, chain] : cases) EXPECT_EQ(coach_language_chain(tag), chain) << tag;
}

// Pattern elements must match neighbouring words in order: "time track" fits "my time tracker" but
// not "time for a tracker".
TEST(CoachPatternMatch, ElementsAndScores) {
    struct Case {
        std::string request;
        std::string pattern;
        std::optional<std::uint32_t> score;
    };
    // A plain element or "watch*" matches the start of a word, "=play" the whole word, "*rechner"
    // the end and "*watch*" the middle too. A lone "*" stands for one or more words and adds
    // nothing to the score: "list * do" scores 2 over "of things to" and fails when nothing lies
    // between. A pattern made only of such elements scores 0 and so never matches. "e-mail" is
    // split like a request, into two elements, which is why "email" does not fit.
    const Case cases[] = {
        {"bar charts", "chart", 1},
        {"pie chart", "=chart", 1},
        {"charts", "=chart", std::nullopt},
        {"play chess", "=play", 1},
        {"playing", "=play", std::nullopt},
        {"zinsrechner", "*rechner", 1},
        {"rechnerei", "*rechner", std::nullopt},
        {"superstopwatches", "*watch*", 1},
        {"stopwatch", "watch*", std::nullopt},
        {"watches", "watch*", 1},
        {"my time tracker", "time track", 2},
        {"time for a tracker", "time track", std::nullopt},
        {"send an e mail", "e-mail", 2},
        {"email", "e-mail", std::nullopt},
        {"a list of things to do", "list * do", 2},
        {"a list do", "list * do", std::nullopt},
        {"list it", "list *", 1},
        {"list", "list *", std::nullopt},
        {"anything", "*", std::nullopt},
        {"anything", "= *", std::nullopt},
        {"", "timer", std::nullopt},
        {"TIMER", "timer", 1},
        {"the Straße map", "strasse =map", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(coach_pattern_match(coach_words(c.request), c.pattern), c.score)
            << c.request << " / " << c.pattern;
    }
}

// "Countdown" is long enough to match the start of "countdowns", but "Bar" has three letters and
// needs the whole word, so "barchart" fails. A label without words, empty or only punctuation, is
// never found. A key used as a label splits at its dot, so "extras.big" matches "extras big".
TEST(LabelInRequest, WholeWordsOrLongPrefixes) {
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"a pomodoro timer", "Pomodoro", true},
        {"three countdowns", "Countdown", true},
        {"bar chart", "Bar", true},
        {"barchart", "Bar", false},
        {"to do doing done board", "To do, doing, done", true},
        {"a timer", "Play a sound twice over and over", false},
        {"a timer", "", false},
        {"a timer", "?!", false},
        {"extras big please", "extras.big", true},
    };
    for (const auto& [request, label, chosen] : cases)
        EXPECT_EQ(label_in_request(coach_words(request), label), chosen) << request << " / " << label;
}

// The request says "Pomodoro", so that option arrives already chosen while its neighbour does not.
// Questions and options are read by index, which ties this test to their order in the rule file.
TEST(CoachSuggest, ThePomodoroTimer) {
    auto s = coach_suggest("Make a Pomodoro timer", "en");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rule, "timer");
    ASSERT_EQ(s->questions.size(), 3u);
    const auto& kind = s->questions[0];
    EXPECT_EQ(kind.id, "kind");
    EXPECT_EQ(kind.text, "What kind of timer?");
    EXPECT_FALSE(kind.multi);
    EXPECT_EQ(kind.options[0],
              (Choice{"pomodoro", "Pomodoro",
                      "Use Pomodoro cycles: 25 minutes of focus, then a 5-minute break, with a longer "
                      "break after four rounds.",
                      true}));
    EXPECT_FALSE(kind.options[1].chosen);
    EXPECT_EQ(s->questions[1].after, (Words{"kind.pomodoro", "kind.countdown"}));
    EXPECT_EQ(s->questions[1].text, "When time is up?");
    EXPECT_TRUE(s->questions[2].multi);
    EXPECT_EQ(s->questions[2].text, "Anything else?");
    EXPECT_EQ(s->questions[2].options[1].label, "Session log");
}

// The limit is six words: "a countdown timer for my kitchen" has exactly six and matches, the
// longer variant has eight and gives nothing. Where several kinds are named, the more specific one
// has to win: "time tracker" goes to time and not tracker, "a game app" to game and not app.
TEST(CoachSuggest, WhichRuleWins) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"random password generator", "password"},
        {"time tracker", "time"},
        {"a game app", "game"},
        {"mood tracker", "tracker"},
        {"play chess", "game"},
        {"playing", std::nullopt},
        {"make an app", "app"},
        {"a simple countdown timer for my kitchen please", std::nullopt},
        {"a countdown timer for my kitchen", "timer"},
        {"calculating", "calculator"},
        {"STOPWATCH", "timer"},
        {"", std::nullopt},
        {"?!", std::nullopt},
        {"hello there", std::nullopt},
    };
    for (const auto& [request, rule] : cases) EXPECT_EQ(rule_for(request), rule) << request;
}

TEST(CoachSuggest, OtherLanguages) {
    // German compounds through the suffix form; English words work in every language.
    EXPECT_EQ(rule_for("ein Zinsrechner", "de"), "calculator");
    // The same request without German in the chain finds nothing, so the match above came from the
    // German patterns.
    EXPECT_EQ(rule_for("ein Zinsrechner", "en"), std::nullopt);
    EXPECT_EQ(rule_for("Eieruhr", "de-formal"), "timer");
    EXPECT_EQ(rule_for("a stopwatch", "de"), "timer");
    EXPECT_EQ(coach_suggest("Eieruhr", "de")->questions[0].text, coach_text(Words{"de"}, "timer", "kind"));
    // Without this check the line above would also pass if the German file merely held the English
    // wording.
    EXPECT_NE(coach_text(Words{"de"}, "timer", "kind"), "What kind of timer?");
    // Dutch suffixes.
    EXPECT_EQ(rule_for("een kookwekkertimer", "nl"), "timer");
    // pt_BR: the patterns of pt and of English, and pt-br's own wording first.
    const Words br = coach_language_chain("pt_BR");
    EXPECT_EQ(rule_for("um cronômetro", "pt_BR"), "timer");
    EXPECT_EQ(rule_for("a stopwatch", "pt_BR"), "timer");
    bool found_rewording = false;
    // Goes through every text of pt-br, so a chain that let pt answer first would fail here.
    for (const auto& [table, texts] : coach_rules().languages.at("pt-br")) {
        for (const auto& [key, text] : texts.texts) {
            EXPECT_EQ(coach_text(br, table, key), text);
            found_rewording = true;
        }
    }
    EXPECT_TRUE(found_rewording);
    // ja has no file: English texts.
    EXPECT_EQ(coach_suggest("a timer", "ja")->questions[0].text, "What kind of timer?");
}

// The key comes back when no language in the chain has the text or the table is unknown. An empty
// chain gives the key as well, even for a text English has: coach_text adds no fallback of its
// own, the caller's chain must bring it.
TEST(CoachText, MissingTextsShowTheirKey) {
    EXPECT_EQ(coach_text(Words{"de", "en"}, "timer", "extras.huge"), "extras.huge");
    EXPECT_EQ(coach_text(Words{"en"}, "nosuchrule", "kind"), "kind");
    EXPECT_EQ(coach_text(Words{"en"}, "clarify", "meaning"), "What do you mean?");
    EXPECT_EQ(coach_text(Words{}, "clarify", "meaning"), "meaning");
}

// The rule is made by hand with an option the timer texts lack. Its label is looked up as
// "extras.huge" and its sentence as "extras.huge.adds", and both fall back to those keys. The
// fallen-back label is also what gets compared with the request, so "timer extras huge" marks the
// option as chosen.
TEST(CoachQuestions, AMissingLabelIsItsKey) {
    RuleDef rule{"timer", std::nullopt, {{"extras", {"huge"}, {}, true}}};
    auto plain = coach_questions(rule, Words{"en"}, coach_words("a timer"));
    ASSERT_EQ(plain[0].options.size(), 1u);
    EXPECT_EQ(plain[0].options[0], (Choice{"huge", "extras.huge", "extras.huge.adds", false}));
    auto said = coach_questions(rule, Words{"en"}, coach_words("timer extras huge"));
    EXPECT_TRUE(said[0].options[0].chosen);
}

TEST(SuggestionJson, RoundTripAndErrors) {
    auto s = coach_suggest("a pomodoro timer", "en");
    ASSERT_TRUE(s);
    const auto written = suggestion_json(*s);
    // Checks that the order of the records is kept: a JSON object with sorted keys would start
    // with "questions" here and with "after" in the question below.
    EXPECT_EQ(written.begin().key(), "rule");
    EXPECT_EQ(written["questions"][0].begin().key(), "id");
    // Read back through the sorting JSON type, so reading cannot depend on the order of the keys.
    auto back = suggestion_from_json(nlohmann::json::parse(written.dump()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *s);

    // Each text has one fault, at the top, in a question or in a choice. Types are strict: the
    // number 0 does not pass for false.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"questions":[]})", "missing field `rule`"},
        {R"({"rule":"x","questions":{}})", "invalid type: map, expected a sequence"},
        {R"({"rule":"x","questions":[{"id":"q","text":"t","multi":false,"after":[]}]})",
         "missing field `options`"},
        {R"({"rule":"x","questions":[{"id":"q","text":"t","multi":0,"after":[],"options":[]}]})",
         "invalid type: integer `0`, expected a boolean"},
        {R"({"rule":"x","questions":[{"id":"q","text":"t","multi":true,"after":[],"options":[{"id":"a","label":"A","adds":"x"}]}]})",
         "missing field `chosen`"},
    };
    for (const auto& [text, error] : cases) {
        auto read = suggestion_from_json(nlohmann::json::parse(text));
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), error);
    }
    EXPECT_TRUE(suggestion_from_json(nlohmann::json::parse(R"({"rule":"x","questions":[],"extra":1})")));
}

// Compares the whole first event, so an added field fails too. An event without a suggestion reads
// as a null rule and 0 questions.
TEST(RecordCoachEvent, TheEventFields) {
    auto debug = std::make_shared<llm::testing::RecordingDebugSink>();
    record_coach_event("a timer", "coach", "no prompt clarifier", coach_suggest("a timer", "en"),
                       debug.get());
    record_coach_event("hello", "sys", "the prompt clarifier's view", std::nullopt, debug.get());
    auto sent = debug->of_kind("event:coach");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].a), (nlohmann::json{{"request", "a timer"},
                                                                {"from", "coach"},
                                                                {"why", "no prompt clarifier"},
                                                                {"rule", "timer"},
                                                                {"questions", 3}}));
    EXPECT_EQ(nlohmann::json::parse(sent[1].a)["rule"], nullptr);
    EXPECT_EQ(nlohmann::json::parse(sent[1].a)["questions"], 0);
}

}  // namespace
}  // namespace brelin::coach
