#include "store/sqlite/substring_search.hpp"

#include <sqlite3.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.hpp"
#include "store/sqlite/db.hpp"

namespace brelin {
namespace {

constexpr std::size_t kTrigram = 3;
constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr char32_t kCapitalSigma = U'\u03A3';
constexpr char32_t kSigma = U'\u03C3';
constexpr char32_t kFinalSigma = U'\u03C2';
constexpr char32_t kReplacement = U'\uFFFD';

bool is_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// The trigram table folds the case of each character with SQLite's own table; the search words and the
// rule lower texts with the full Unicode rules. The folding is read from the table's tokenizer itself:
// each code point it may change is tokenized once, and each trigram starts with the folded form of the code
// point at its start. SQLite folds by Unicode's case folding (of an older version, which later versions
// keep for the characters it had) and reads U+FFFE and U+FFFF as U+FFFD; no other code point can change.
struct Folds {
    std::unordered_map<char32_t, char32_t> changed;
    char32_t operator()(char32_t c) const {
        auto it = changed.find(c);
        return it == changed.end() ? c : it->second;
    }
};

// The first code point of valid UTF-8 text.
char32_t first_code_point(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text.front());
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length == 1) return lead;
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length && i < text.size(); ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return c;
}

int record_fold(void* folds, int, const char* token, int token_bytes, int start, int) {
    auto& [text, out] = *static_cast<std::pair<const std::string*, Folds*>*>(folds);
    if (token_bytes <= 0 || start < 0 || static_cast<std::size_t>(start) >= text->size()) return SQLITE_ERROR;
    const char32_t from = first_code_point(std::string_view(*text).substr(static_cast<std::size_t>(start)));
    const char32_t to = first_code_point(std::string_view(token, static_cast<std::size_t>(token_bytes)));
    if (from != to) out->changed.emplace(from, to);
    return SQLITE_OK;
}

std::optional<Folds> tokenizer_folds(const std::vector<char32_t>& code_points) {
    auto db = Db::open(":memory:");
    if (!db) return std::nullopt;
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2((*db)->raw(), "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK)
        return std::nullopt;
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (!api) return std::nullopt;
    void* user_data = nullptr;
    fts5_tokenizer tokenizer{};
    if (api->xFindTokenizer(api, "trigram", &user_data, &tokenizer) != SQLITE_OK) return std::nullopt;
    Fts5Tokenizer* made = nullptr;
    if (tokenizer.xCreate(user_data, nullptr, 0, &made) != SQLITE_OK) return std::nullopt;
    // Code point 0 ends the tokenizer's text; two characters at the end let the last code point start a
    // trigram.
    std::string text;
    for (char32_t c : code_points) {
        if (c != 0 && !is_surrogate(c)) utf8_append(text, c);
    }
    text += "##";
    Folds folds;
    std::pair<const std::string*, Folds*> context{&text, &folds};
    const int rc = tokenizer.xTokenize(made, &context, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                       static_cast<int>(text.size()), record_fold);
    tokenizer.xDelete(made);
    if (rc != SQLITE_OK) return std::nullopt;
    return folds;
}

// What the look-up may use of a lowered word's characters. A character of a lowered word may be looked up
// only where the folding agrees with the lower case: for every character whose lower case gives it, SQLite
// folds that character to it too. The characters where they differ (a newer Unicode's capitals, the final
// sigma lowered by its place in a word, a replaced bad byte) end a run. "İ" lowers to two code points, "i"
// and a dot above: the dot is never looked up, so an "i" that stands for "İ" always ends a run of the word
// (the dot or the word's end comes next), and only an "i" at the end of a run is left out.
//
// The table's answer is the rule's answer for a whole word when, besides, no character of the word is
// the fold of a character that lowers to something else: "s" is the fold of the long "ſ", which lowers to
// itself, so the table finds "stop" in "ſtop" and the rule does not.
struct Characters {
    std::unordered_set<char32_t> unsafe;    // never looked up: they end a run
    std::unordered_set<char32_t> not_last;  // looked up only before another character of the run
    std::unordered_set<char32_t> inexact;   // looked up, but the table also finds others for them
    std::unordered_set<char32_t> apart;     // the same, where those others are all in `kFoldedApart`
    bool exact_possible = false;            // false when the folding could not be read
};

Characters probe_characters() {
    Characters out;
    out.unsafe = {kFinalSigma, kReplacement};
    std::vector<char32_t> changed;
    std::vector<char32_t> foldable = {0xFFFE, 0xFFFF};
    for (char32_t c = 0; c <= kLastCodePoint; ++c) {
        const bool lowers = changes_when_lowercased(c);
        if (lowers) changed.push_back(c);
        if (lowers || changes_when_casefolded(c)) foldable.push_back(c);
    }
    for (char32_t c : changed) out.unsafe.insert(c);  // lowered words hold none; the rule decides if they do

    const std::optional<Folds> fold = tokenizer_folds(foldable);
    if (!fold) {
        for (char32_t c : changed) {
            for (char32_t x : lower_char(c)) out.unsafe.insert(x);
        }
        return out;
    }
    for (char32_t c : changed) {
        const std::u32string lower = lower_char(c);
        const bool same = (*fold)(lower.front()) == (*fold)(c);
        if (lower.size() == 1) {
            if (!same) out.unsafe.insert(lower.front());
            continue;
        }
        // Several code points: the first stands where the capital stood, the others are never looked up.
        if (!same) out.not_last.insert(lower.front());
        for (std::size_t i = 1; i < lower.size(); ++i) out.unsafe.insert(lower[i]);
    }
    const std::unordered_set<char32_t> listed(kFoldedApart.begin(), kFoldedApart.end());
    auto folded_apart = [&](char32_t from, char32_t to) {
        (listed.contains(from) ? out.apart : out.inexact).insert(to);
    };
    for (const auto& [from, to] : fold->changed) {
        out.inexact.insert(from);  // the table looks up what it folds to
        if (lower_char(from) != std::u32string(1, to)) folded_apart(from, to);
    }
    // The capital sigma folds to "σ" but lowers to "ς" at the end of a word.
    folded_apart(kCapitalSigma, (*fold)(kCapitalSigma));
    folded_apart(kCapitalSigma, kSigma);
    for (char32_t c : out.inexact) out.apart.erase(c);
    out.exact_possible = true;
    return out;
}

const Characters& characters() {
    static const Characters probed = probe_characters();
    return probed;
}

std::string quoted_phrase(const std::u32string& run) {
    std::string out = "\"";
    for (char32_t c : run) {
        if (c == U'"') out += '"';
        utf8_append(out, c);
    }
    return out + "\"";
}

}  // namespace

TrigramLookup trigram_lookup(const std::vector<std::string>& lowered_words) {
    const Characters& probed = characters();
    TrigramLookup out;
    bool exact = probed.exact_possible && !lowered_words.empty();
    bool plain = false;  // a character only the apps in `apps_inexact` can stand for
    auto add = [&](std::u32string& run) {
        while (!run.empty() && probed.not_last.contains(run.back())) run.pop_back();
        if (run.size() < kTrigram) return;
        if (!out.match.empty()) out.match += " AND ";
        out.match += quoted_phrase(run);
    };
    for (const std::string& word : lowered_words) {
        const std::u32string chars = utf8_decode(word);
        std::u32string run;
        for (char32_t c : chars) {
            if (probed.unsafe.contains(c)) {
                add(run);
                run.clear();
            } else {
                run.push_back(c);
            }
        }
        // Exact only when the whole word was one run, looked up as it is.
        if (run.size() != chars.size() || chars.size() < kTrigram || probed.not_last.contains(chars.back()))
            exact = false;
        for (char32_t c : chars) {
            if (probed.inexact.contains(c)) exact = false;
            if (probed.apart.contains(c)) plain = true;
        }
        add(run);
    }
    using Exact = TrigramLookup::Exact;
    out.exact = !exact ? Exact::none : plain ? Exact::plain : Exact::all;
    return out;
}

}  // namespace brelin
