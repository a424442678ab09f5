/*
 * Matches a request's words against pattern rules and builds the questions of the best rule in the
 * person's language. Rules and texts come from embedded TOML, parsed once on first use into a
 * constant set that the lookups share. A request is split into plain lower-case words, each rule
 * is scored by its best matching pattern, and the winner's question and option ids are turned into
 * texts through a chain of languages. The rest converts suggestions to and from JSON and reports
 * them to the debug sink.
 */
#include "core/coach/rules.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/coach/embedded.hpp"
#include "core/debug_sink.hpp"
#include "core/json.hpp"

namespace brelin::coach {
namespace {

using Read = std::expected<void, std::string>;

// Builds messages that begin with the path of the bad value, such as `rule[2].id` followed by "is
// missing or not a string".
std::unexpected<std::string> wrong(std::string_view where, std::string_view what) {
    return std::unexpected("`" + std::string(where) + "` " + std::string(what));
}

// Appends to `out` as it goes, so after an error `out` can hold the strings read before the bad
// one. The callers give up on the whole file in that case.
Read read_strings(const toml::node& node, std::string_view where, std::vector<std::string>& out) {
    const auto* array = node.as_array();
    if (array == nullptr) return wrong(where, "must be an array of strings");
    for (const auto& item : *array) {
        const auto* text = item.as_string();
        if (text == nullptr) return wrong(where, "must be an array of strings");
        out.push_back(text->get());
    }
    return {};
}

Read read_count(const toml::node& node, std::string_view where, std::uint64_t& out) {
    const auto* value = node.as_integer();
    // TOML integers are signed. The sign has to be checked before the cast, or -1 would turn into
    // a huge limit.
    if (value == nullptr || value->get() < 0) return wrong(where, "must be a whole number of 0 or more");
    out = static_cast<std::uint64_t>(value->get());
    return {};
}

// `id` and `options` are required. `after` and `multi` may be left out and then keep the defaults
// of QuestionDef. Other keys are ignored.
Read read_question(const toml::table& table, std::string_view where, QuestionDef& out) {
    const auto* id = table.get_as<std::string>("id");
    if (id == nullptr) return wrong(std::string(where) + ".id", "is missing or not a string");
    out.id = id->get();
    const auto* options = table.get("options");
    if (options == nullptr) return wrong(std::string(where) + ".options", "is missing");
    if (auto ok = read_strings(*options, std::string(where) + ".options", out.options); !ok) return ok;
    if (const auto* after = table.get("after")) {
        if (auto ok = read_strings(*after, std::string(where) + ".after", out.after); !ok) return ok;
    }
    if (const auto* multi = table.get("multi")) {
        const auto* flag = multi->as_boolean();
        if (flag == nullptr) return wrong(std::string(where) + ".multi", "must be true or false");
        out.multi = flag->get();
    }
    return {};
}

Read read_rule(const toml::table& table, std::string_view where, RuleDef& out) {
    const auto* id = table.get_as<std::string>("id");
    if (id == nullptr) return wrong(std::string(where) + ".id", "is missing or not a string");
    out.id = id->get();
    // A rule without its own limit leaves the field empty, and coach_suggest then uses the limit
    // of the whole file.
    if (const auto* max = table.get("max_words")) {
        std::uint64_t count = 0;
        if (auto ok = read_count(*max, std::string(where) + ".max_words", count); !ok) return ok;
        out.max_words = count;
    }
    if (const auto* questions = table.get("question")) {
        const auto* array = questions->as_array();
        if (array == nullptr) return wrong(std::string(where) + ".question", "must be an array of tables");
        for (std::size_t i = 0; i < array->size(); ++i) {
            // Nested positions add up to paths such as `rule[2].question[0]`, counted from 0.
            const std::string at = std::string(where) + ".question[" + std::to_string(i) + "]";
            const auto* question = (*array)[i].as_table();
            if (question == nullptr) return wrong(at, "must be a table");
            QuestionDef def;
            if (auto ok = read_question(*question, at, def); !ok) return ok;
            out.questions.push_back(std::move(def));
        }
    }
    return {};
}

// The parser's own error with its line.
std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    // The parser reports bad syntax by throwing. The exception is turned into an error value here,
    // so the readers handle syntax and content errors the same way.
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& error) {
        return std::unexpected(std::string(error.description()) + " at line " +
                               std::to_string(error.source().begin.line));
    }
}

std::expected<RuleFile, std::string> read_rule_file(std::string_view text) {
    auto parsed = parse_toml(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const toml::table& root = *parsed;
    RuleFile file;
    const auto* max = root.get("max_words");
    // The file-wide limit is required because each rule without its own limit depends on it.
    if (max == nullptr) return wrong("max_words", "is missing");
    TRY(read_count(*max, "max_words", file.max_words));
    const auto* rules = root.get_as<toml::array>("rule");
    if (rules == nullptr) return wrong("rule", "is missing or not an array of tables");
    for (std::size_t i = 0; i < rules->size(); ++i) {
        const std::string at = "rule[" + std::to_string(i) + "]";
        const auto* rule = (*rules)[i].as_table();
        if (rule == nullptr) return wrong(at, "must be a table");
        RuleDef def;
        TRY(read_rule(*rule, at, def));
        file.rules.push_back(std::move(def));
    }
    return file;
}

// Each top-level table becomes one entry, found later by its name, which for a rule is the rule
// id. Within it `patterns` is an array of strings and each other key must hold a string. The first
// wrong value rejects the whole file.
std::expected<LanguageTexts, std::string> read_language_file(std::string_view text) {
    auto parsed = parse_toml(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const toml::table& root = *parsed;
    LanguageTexts language;
    for (const auto& [name, node] : root) {
        const auto* table = node.as_table();
        if (table == nullptr) return wrong(name.str(), "must be a table");
        RuleTexts texts;
        for (const auto& [key, value] : *table) {
            const std::string where = std::string(name.str()) + "." + std::string(key.str());
            if (key.str() == "patterns") {
                std::vector<std::string> patterns;
                TRY(read_strings(value, where, patterns));
                // Set only when the key is there. An empty list still counts as present, and
                // rule_score then looks for no patterns further down the language chain.
                texts.patterns = std::move(patterns);
                continue;
            }
            // Keys with a dot, such as "size.small", must be quoted in the file. Written bare,
            // TOML reads them as a nested table, which is refused here.
            const auto* string = value.as_string();
            if (string == nullptr) return wrong(where, "must be a string");
            texts.texts.emplace(std::string(key.str()), string->get());
        }
        language.emplace(std::string(name.str()), std::move(texts));
    }
    return language;
}

// The letters the coach folds to plain ones; every other character stays as it is.
std::string_view folded(char32_t c) {
    // Only small letters are listed, because coach_words lowers the text before it asks. An empty
    // result means there is nothing to fold.
    switch (c) {
        case U'ß':
            return "ss";
        case U'à':
        case U'á':
        case U'â':
        case U'ã':
        case U'ä':
        case U'å':
            return "a";
        case U'æ':
            return "ae";
        case U'ç':
            return "c";
        case U'è':
        case U'é':
        case U'ê':
        case U'ë':
            return "e";
        case U'ì':
        case U'í':
        case U'î':
        case U'ï':
            return "i";
        case U'ñ':
            return "n";
        case U'ò':
        case U'ó':
        case U'ô':
        case U'õ':
        case U'ö':
            return "o";
        case U'ù':
        case U'ú':
        case U'û':
        case U'ü':
            return "u";
        case U'ý':
        case U'ÿ':
            return "y";
        case U'œ':
            return "oe";
        default:
            return {};
    }
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Counts characters, not bytes, by leaving out the UTF-8 continuation bytes, whose top bits are
// 10. A word of three Cyrillic letters takes six bytes and counts as 3.
std::size_t chars_in(std::string_view word) {
    return static_cast<std::size_t>(std::count_if(
        word.begin(), word.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// How one pattern element is compared with the request's words. All but the wildcard take exactly
// one word; the wildcard takes one or more.
enum class ElementKind { prefix, suffix, contains, exact, wildcard };

struct Element {
    ElementKind kind;
    // Empty for a wildcard; otherwise in the form coach_words gives.
    std::string word;
};

// Reads the pattern notation token by token: "page" or "page*" matches the start of a word,
// "*page" its end, "*page*" any part of it, "=page" the whole word, and "*" alone one or more
// words.
std::vector<Element> compile_pattern(std::string_view pattern) {
    std::vector<Element> elements;
    for (const auto& token : split_white(pattern)) {
        // Only a lone star is a wildcard. A token such as "**" loses its stars below, has no word
        // left and adds no element.
        if (token == "*") {
            elements.push_back({ElementKind::wildcard, {}});
            continue;
        }
        std::string_view rest = token;
        const bool exact = rest.starts_with('=');
        if (exact) rest.remove_prefix(1);
        const bool starts = rest.starts_with('*');
        const bool ends = rest.size() >= 2 && rest.ends_with('*');
        while (rest.starts_with('*')) rest.remove_prefix(1);
        while (rest.ends_with('*')) rest.remove_suffix(1);
        // The pattern goes through the same splitting, lowering and folding as the request, so
        // case and the folded accents make no difference between the two.
        auto words = coach_words(rest);
        if (words.size() == 1) {
            ElementKind kind = ElementKind::prefix;
            if (exact) {
                kind = ElementKind::exact;
            } else if (starts) {
                kind = ends ? ElementKind::contains : ElementKind::suffix;
            }
            elements.push_back({kind, std::move(words[0])});
        } else {
            // A token that punctuation splits becomes several prefix elements in a row: "e-mail"
            // gives "e" and "mail", just as it does in a request. A star or an equals sign on such
            // a token has no effect.
            for (auto& word : words) elements.push_back({ElementKind::prefix, std::move(word)});
        }
    }
    return elements;
}

bool element_matches(const Element& element, std::string_view word) {
    switch (element.kind) {
        case ElementKind::prefix:
            return word.starts_with(element.word);
        case ElementKind::suffix:
            return word.ends_with(element.word);
        case ElementKind::contains:
            return word.find(element.word) != std::string_view::npos;
        case ElementKind::exact:
            return word == element.word;
        case ElementKind::wildcard:
            return true;
    }
    // Each kind returns above; this is reached only with a value outside the enum.
    return false;
}

// Matches the elements against the words from the very first word on. Words left over at the end
// do not matter. Trying other starting points is the job of coach_pattern_match.
bool match_from(std::span<const Element> elements, std::span<const std::string> words) {
    if (elements.empty()) return true;
    const Element& first = elements.front();
    if (first.kind == ElementKind::wildcard) {
        // Tries the shortest stretch first and then longer ones. For "make * page" on "make a nice
        // page", taking "a" leaves "nice", which fails, and taking "a nice" leaves "page", which
        // matches. Since at least one word is taken, "make *" does not match "make" alone.
        for (std::size_t take = 1; take <= words.size(); ++take) {
            if (match_from(elements.subspan(1), words.subspan(take))) return true;
        }
        return false;
    }
    if (words.empty() || !element_matches(first, words.front())) return false;
    return match_from(elements.subspan(1), words.subspan(1));
}

// The pointer leads into `rules` and is valid only as long as they are. Null means that either the
// language or the table is absent.
const RuleTexts* table_of(const CoachRules& rules, std::string_view language, std::string_view table) {
    auto lang = rules.languages.find(language);
    if (lang == rules.languages.end()) return nullptr;
    auto found = lang->second.find(table);
    return found == lang->second.end() ? nullptr : &found->second;
}

std::optional<std::uint32_t> rule_score(const CoachRules& rules, const RuleDef& rule,
                                        std::span<const std::string> chain,
                                        std::span<const std::string> words) {
    // Stays empty when no pattern matches, which coach_suggest takes as the rule not applying.
    std::optional<std::uint32_t> best;
    auto consider = [&](const std::vector<std::string>& patterns) {
        for (const auto& pattern : patterns) {
            auto score = coach_pattern_match(words, pattern);
            if (score && (!best || *score > *best)) best = score;
        }
    };
    for (const auto& language : chain) {
        const auto* texts = table_of(rules, language, rule.id);
        if (texts != nullptr && texts->patterns) {
            consider(*texts->patterns);
            // The first language that has patterns for the rule ends the search, even if none of
            // them matched. A regional variant with its own list thus replaces the list of its
            // base language.
            break;
        }
    }
    // English words work whatever the language.
    if (const auto* english = table_of(rules, "en", rule.id); english != nullptr && english->patterns)
        consider(*english->patterns);
    return best;
}

std::expected<std::vector<std::string>, std::string> strings_of(const nlohmann::json& object,
                                                                std::string_view key) {
    auto found = object.find(key);
    if (found == object.end()) return std::unexpected(missing_field(key));
    if (!found->is_array()) return std::unexpected(invalid_type(*found, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : *found) {
        if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The returned pointer leads into the caller's JSON value, which spares a copy but must not
// outlive that value.
std::expected<const nlohmann::json*, std::string> array_of(const nlohmann::json& object,
                                                           std::string_view key) {
    auto found = object.find(key);
    if (found == object.end()) return std::unexpected(missing_field(key));
    if (!found->is_array()) return std::unexpected(invalid_type(*found, "a sequence"));
    return &*found;
}

// Moves a read value into its field; keeps the first error.
template <typename T>
bool take(std::expected<T, std::string> read, T& field, std::string& error) {
    // The plain true or false lets callers chain reads with `||`: the first failure stops the
    // chain, and its message is left in `error`.
    if (!read) {
        error = std::move(read.error());
        return false;
    }
    field = std::move(*read);
    return true;
}

std::expected<Choice, std::string> choice_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Choice"));
    Choice choice;
    std::string error;
    // The fields are read in this order, so with several bad fields the message is about the
    // earliest one.
    if (!take(get_string(value, "id"), choice.id, error) ||
        !take(get_string(value, "label"), choice.label, error) ||
        !take(get_string(value, "adds"), choice.adds, error) ||
        !take(get_bool(value, "chosen"), choice.chosen, error))
        return std::unexpected(std::move(error));
    return choice;
}

std::expected<Question, std::string> question_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Question"));
    Question question;
    std::string error;
    const nlohmann::json* options = nullptr;
    if (!take(get_string(value, "id"), question.id, error) ||
        !take(get_string(value, "text"), question.text, error) ||
        !take(get_bool(value, "multi"), question.multi, error) ||
        !take(strings_of(value, "after"), question.after, error) ||
        !take(array_of(value, "options"), options, error))
        return std::unexpected(std::move(error));
    // One bad option rejects the question, and with it the whole suggestion when called from
    // suggestion_from_json.
    for (const auto& item : *options) {
        auto choice = TRY(choice_from_json(item));
        question.options.push_back(std::move(choice));
    }
    return question;
}

}  // namespace

// All or nothing: the first file that fails ends the load, and its name is put in front of the
// message.
std::expected<CoachRules, std::string> load_coach_rules(std::string_view rule_file,
                                                        std::span<const NamedText> languages) {
    CoachRules rules;
    auto file = read_rule_file(rule_file);
    if (!file) return std::unexpected("coach/rules.toml: " + file.error());
    rules.file = std::move(*file);
    for (const auto& language : languages) {
        auto texts = read_language_file(language.text);
        if (!texts) return std::unexpected("coach/" + std::string(language.name) + ".toml: " + texts.error());
        rules.languages.emplace(std::string(language.name), std::move(*texts));
    }
    return rules;
}

const CoachRules& coach_rules() {
    // A static local is initialised once, even when several threads arrive together, and is
    // constant afterwards, so references and pointers into it stay valid while the program runs.
    static const CoachRules rules = [] {
        std::vector<NamedText> languages;
        for (const auto& language : embedded_languages()) languages.push_back({language.name, language.text});
        auto loaded = load_coach_rules(embedded_rule_file(), languages);
        if (!loaded) {
            log_background(loaded.error());
            // A failed load is logged and leaves an empty rule set. The coach then suggests
            // nothing, and coach_text gives back the keys.
            return CoachRules{};
        }
        return std::move(*loaded);
    }();
    return rules;
}

const RuleDef* find_rule(std::string_view id) {
    for (const auto& rule : coach_rules().file.rules) {
        if (rule.id == id) return &rule;
    }
    return nullptr;
}

// Gives the lower-case runs of letters and digits; everything else only separates. "Don't use
// PDF2!" becomes "don", "t", "use", "pdf2". Requests, patterns and labels all pass through here,
// so a change to the splitting affects all three.
std::vector<std::string> coach_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) words.push_back(std::move(current));
        // A string that was moved from has no specified content, so it is cleared before the next
        // word is collected.
        current.clear();
    };
    if (is_ascii(text)) {
        // Most requests and every pattern: no case mapping tables needed.
        for (char c : text) {
            if (c >= 'A' && c <= 'Z') {
                current += static_cast<char>(c - 'A' + 'a');
            } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                current += c;
            } else {
                flush();
            }
        }
        // The last word has no separator after it and would be lost without this.
        flush();
        return words;
    }
    auto lowered = unicode_lower(text);
    // When the text cannot be lowered as it is, its lossy form is tried. If that fails as well,
    // the text gives no words.
    if (!lowered) lowered = unicode_lower(utf8_lossy(text));
    for (char32_t c : utf8_decode(lowered.value_or(std::string()))) {
        // Folding comes before the letter test, since an accented letter would otherwise pass that
        // test unchanged. "Größe" becomes "grosse", while letters outside the folding list, such
        // as Cyrillic ones, are kept.
        if (auto plain = folded(c); !plain.empty()) {
            current += plain;
        } else if (is_alphanumeric(c)) {
            utf8_append(current, c);
        } else {
            flush();
        }
    }
    flush();
    return words;
}

// Gives the loaded languages to try, closest first. "pt_BR" becomes "pt-br" and yields the
// candidates "pt-br", "pt" and "en"; those without a loaded file are left out, so an unknown tag
// leaves just English.
std::vector<std::string> coach_language_chain(std::string_view tag) {
    std::string normal = unicode_lower(trim_white(tag)).value_or(std::string());
    std::replace(normal.begin(), normal.end(), '_', '-');
    // Without a hyphen the whole tag is its own base; the check for duplicates below keeps it from
    // appearing twice.
    const std::string base = normal.substr(0, normal.find('-'));
    std::vector<std::string> chain;
    const auto& languages = coach_rules().languages;
    for (const std::string& candidate : {normal, base, std::string("en")}) {
        if (languages.contains(candidate) && std::find(chain.begin(), chain.end(), candidate) == chain.end())
            chain.push_back(candidate);
    }
    return chain;
}

// Falls back text by text, not table by table: a language that lacks one key borrows only that
// text from the next in the chain. When no language has it, the key itself is returned.
std::string coach_text(std::span<const std::string> chain, std::string_view table, std::string_view key) {
    const auto& rules = coach_rules();
    for (const auto& language : chain) {
        const auto* texts = table_of(rules, language, table);
        if (texts == nullptr) continue;
        if (auto found = texts->texts.find(key); found != texts->texts.end()) return found->second;
    }
    return std::string(key);
}

// Tells whether the label's words stand next to each other, in order, somewhere in the request. A
// label without words never counts as found.
bool label_in_request(std::span<const std::string> words, std::string_view label) {
    const auto label_words = coach_words(label);
    if (label_words.empty() || label_words.size() > words.size()) return false;
    // Written as a sum because the sizes are unsigned and a subtraction could wrap.
    for (std::size_t start = 0; start + label_words.size() <= words.size(); ++start) {
        bool all = true;
        for (std::size_t i = 0; all && i < label_words.size(); ++i) {
            const auto& want = label_words[i];
            const auto& word = words[start + i];
            // Label words of four or more characters also match longer words that begin with them:
            // "table" is found in "tables", but "pdf" is not found in "pdfs".
            all = word == want || (chars_in(want) >= 4 && word.starts_with(want));
        }
        if (all) return true;
    }
    return false;
}

std::optional<std::uint32_t> coach_pattern_match(std::span<const std::string> words,
                                                 std::string_view pattern) {
    const auto elements = compile_pattern(pattern);
    // The score is the number of elements that are not wildcards, so a pattern that asks for more
    // words beats a looser one. "make * page" scores 2.
    const auto score = static_cast<std::uint32_t>(std::count_if(
        elements.begin(), elements.end(), [](const Element& e) { return e.kind != ElementKind::wildcard; }));
    // A pattern without a real word is refused; an empty one would otherwise match at the first
    // word of any request.
    if (score == 0) return std::nullopt;
    // Each word is tried as a start, so the pattern may match anywhere in the request.
    for (std::size_t start = 0; start < words.size(); ++start) {
        if (match_from(elements, words.subspan(start))) return score;
    }
    return std::nullopt;
}

std::vector<Question> coach_questions(const RuleDef& rule, std::span<const std::string> chain,
                                      std::span<const std::string> words) {
    std::vector<Question> questions;
    for (const auto& def : rule.questions) {
        // The texts lie in the table named after the rule: the question under its id, an option's
        // label under "question.option", and its sentence under the same key with ".adds" at the
        // end.
        Question question{def.id, coach_text(chain, rule.id, def.id), def.multi, def.after, {}};
        for (const auto& option : def.options) {
            const std::string key = def.id + "." + option;
            std::string label = coach_text(chain, rule.id, key);
            // An option is preselected when the request already names its label. This has to come
            // before the label is moved into the option below.
            const bool chosen = label_in_request(words, label);
            question.options.push_back(
                {option, std::move(label), coach_text(chain, rule.id, key + ".adds"), chosen});
        }
        questions.push_back(std::move(question));
    }
    return questions;
}

std::optional<Suggestion> coach_suggest(std::string_view request, std::string_view lang) {
    const auto words = coach_words(request);
    if (words.empty()) return std::nullopt;
    const auto chain = coach_language_chain(lang);
    const auto& rules = coach_rules();
    const RuleDef* best = nullptr;
    std::uint32_t best_score = 0;
    for (const auto& rule : rules.file.rules) {
        // The rule's own limit goes before that of the file. A request of exactly the limit still
        // passes, and a rule with a limit of 0 never applies, since there is at least one word
        // here.
        if (words.size() > rule.max_words.value_or(rules.file.max_words)) continue;
        auto score = rule_score(rules, rule, chain, words);
        // Only a higher score replaces the best rule, so on a tie the one earlier in the file
        // wins: with scores 2, 3 and 3 the second is chosen.
        if (score && (best == nullptr || *score > best_score)) {
            best = &rule;
            best_score = *score;
        }
    }
    if (best == nullptr) return std::nullopt;
    return Suggestion{best->id, coach_questions(*best, chain, words)};
}

// The ordered JSON type writes the keys in the order they are set here; the plain one would sort
// them by name.
nlohmann::ordered_json suggestion_json(const Suggestion& suggestion) {
    auto questions = nlohmann::ordered_json::array();
    for (const auto& question : suggestion.questions) {
        auto options = nlohmann::ordered_json::array();
        for (const auto& choice : question.options) {
            nlohmann::ordered_json c;
            c["id"] = choice.id;
            c["label"] = choice.label;
            c["adds"] = choice.adds;
            c["chosen"] = choice.chosen;
            options.push_back(std::move(c));
        }
        nlohmann::ordered_json q;
        q["id"] = question.id;
        q["text"] = question.text;
        q["multi"] = question.multi;
        q["after"] = question.after;
        q["options"] = std::move(options);
        questions.push_back(std::move(q));
    }
    nlohmann::ordered_json out;
    out["rule"] = suggestion.rule;
    out["questions"] = std::move(questions);
    return out;
}

// Reads the form that suggestion_json writes. The lists "questions", "options" and "after" must be
// there even when they are empty; a missing one is an error, not an empty list.
std::expected<Suggestion, std::string> suggestion_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Suggestion"));
    auto rule = TRY(get_string(value, "rule"));
    auto questions = TRY(array_of(value, "questions"));
    Suggestion suggestion{std::move(rule), {}};
    // `questions` points into `value`, so nothing is copied until each question is read.
    for (const auto& item : *questions) {
        auto question = TRY(question_from_json(item));
        suggestion.questions.push_back(std::move(question));
    }
    return suggestion;
}

void record_coach_event(std::string_view text, std::string_view from, std::string_view why,
                        const std::optional<Suggestion>& suggestion, DebugSink* debug) {
    nlohmann::json event;
    event["request"] = text;
    event["from"] = from;
    event["why"] = why;
    event["rule"] = suggestion ? nlohmann::json(suggestion->rule) : nlohmann::json(nullptr);
    // Only the number of questions is reported, not their texts. Without a suggestion the count is
    // 0 and the rule is null.
    event["questions"] = suggestion ? suggestion->questions.size() : 0;
    debug_sink_send(debug, "coach", event);
}

}  // namespace brelin::coach
