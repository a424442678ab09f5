#include "store/sqlite/substring_search.hpp"

#include <unordered_set>

#include "base/unicode.hpp"
#include "store/sqlite/db.hpp"

namespace brelin {
namespace {

constexpr std::size_t kTrigram = 3;
constexpr char32_t kLastCodePoint = 0x10FFFF;

// The trigram table folds the case of each character with SQLite's own table, the search word was lowered
// with the full Unicode rules. A character of a lowered word may be looked up only where both agree: for
// every character whose lower case gives it, SQLite folds that character to it too. The characters where
// they differ (a newer Unicode's capitals, the final sigma lowered by its place in a word, a replaced bad
// byte) are found once by asking an FTS5 table in memory. "İ" lowers to two code points, "i" and a dot
// above: the dot is never looked up, so an "i" that stands for "İ" always ends a run of the word (the dot or
// the word's end comes next), and only an "i" at the end of a run is left out.
struct Characters {
    std::unordered_set<char32_t> unsafe;    // never looked up: they end a run
    std::unordered_set<char32_t> not_last;  // looked up only before another character of the run
};

Characters probe_characters() {
    Characters out;
    out.unsafe = {U'\u03C2', U'\uFFFD'};
    std::vector<char32_t> changed;
    for (char32_t c = 0; c <= kLastCodePoint; ++c) {
        if (changes_when_lowercased(c)) changed.push_back(c);
    }
    for (char32_t c : changed) out.unsafe.insert(c);  // lowered words hold none; the rule decides if they do

    auto all_unsafe = [&] {
        for (char32_t c : changed) {
            for (char32_t x : lower_char(c)) out.unsafe.insert(x);
        }
        return out;
    };
    auto db = Db::open(":memory:");
    if (!db || !(*db)->exec_sql("CREATE VIRTUAL TABLE probe USING fts5(x, tokenize = 'trigram')"))
        return all_unsafe();
    Db& probe = **db;
    // One transaction: the table keeps one segment to look in, not one for each row.
    if (!probe.exec_sql("BEGIN")) return all_unsafe();
    for (char32_t c : changed) {
        std::string text = "##";
        utf8_append(text, c);
        text += "##";
        if (!probe.execute("INSERT INTO probe(rowid, x) VALUES (?1, ?2)",
                           {static_cast<std::int64_t>(c), text}))
            return all_unsafe();
    }
    if (!probe.exec_sql("COMMIT")) return all_unsafe();
    for (char32_t c : changed) {
        const std::u32string lower = lower_char(c);
        std::string phrase = "\"##";
        utf8_append(phrase, lower.front());
        phrase += "##\"";
        auto found = probe.first_int("SELECT count(*) FROM probe WHERE probe MATCH ?1 AND rowid = ?2",
                                     {phrase, static_cast<std::int64_t>(c)});
        if (lower.size() == 1) {
            if (!found || *found == 0) out.unsafe.insert(lower.front());
            continue;
        }
        // Several code points: the first stands where the capital stood, the others are never looked up.
        if (!found || *found == 0) out.not_last.insert(lower.front());
        for (std::size_t i = 1; i < lower.size(); ++i) out.unsafe.insert(lower[i]);
    }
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

std::string trigram_query(const std::vector<std::string>& lowered_words) {
    const Characters& probed = characters();
    const auto& unsafe = probed.unsafe;
    std::string out;
    auto add = [&](std::u32string& run) {
        while (!run.empty() && probed.not_last.contains(run.back())) run.pop_back();
        if (run.size() < kTrigram) return;
        if (!out.empty()) out += " AND ";
        out += quoted_phrase(run);
    };
    for (const std::string& word : lowered_words) {
        std::u32string run;
        for (char32_t c : utf8_decode(word)) {
            if (unsafe.contains(c)) {
                add(run);
                run.clear();
            } else {
                run.push_back(c);
            }
        }
        add(run);
    }
    return out;
}

}  // namespace brelin
