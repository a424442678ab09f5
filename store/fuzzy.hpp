#pragma once
// How alike two short texts are, from 0 to 1, forgiving typing slips, word order, joined or split words and
// the filler words of requests. The library's ranking scores saved apps with it; it lives here rather than in
// core/ because the store depends on nothing of ours. Pure and thread-safe. Every score is computed in 32-bit
// floats in a fixed order of operations (this file is built without floating-point contraction), so the same
// texts give the same bits everywhere.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brelin {

// The 68 filler words that never count as tokens.
const std::array<std::string_view, 68>& fuzzy_stop_words();

// The distinct tokens of a text in order of first appearance: runs of Unicode letters and digits,
// lower-cased, of at least two characters, stop words left out.
std::vector<std::string> fuzzy_tokens(std::string_view text);

// The share of the tokens of `from` that match some token of `to` (equal; a prefix when both have 4
// characters or more; within one edit for a shorter token of 3 to 6 characters, two from 7). 0 when `from`
// is empty.
float token_coverage(const std::vector<std::string>& from, const std::vector<std::string>& to);

// The distinct three-character windows of a character sequence, each packed as (c0 << 42 | c1 << 21 | c2),
// sorted ascending; empty for fewer than 3 characters.
std::vector<std::uint64_t> char_trigrams(std::u32string_view chars);

// The larger of the harmonic mean of both token coverages and 0.9 times the Dice coefficient of the trigram
// sets of both texts' tokens written together. 0 when either text has no tokens. Symmetric.
float fuzzy_similarity(std::string_view a, std::string_view b);

// A text broken into its tokens and trigrams once, to be scored against many others. `assign` reuses the
// storage of the previous text, so scoring a list of candidates through one scratch value allocates little.
class FuzzyText {
  public:
    FuzzyText() = default;
    explicit FuzzyText(std::string_view text) { assign(text); }
    void assign(std::string_view text);

    bool empty() const { return ends_.empty(); }
    std::size_t token_count() const { return ends_.size(); }
    std::u32string_view token(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::u32string_view(chars_).substr(begin, ends_[i] - begin);
    }

    // `fuzzy_similarity` of the two texts.
    float similarity(const FuzzyText& other) const;

    // Which of this text's tokens each token of other texts matches, remembered across calls: scoring one
    // text against many that share their words compares each distinct word once.
    struct MatchMemo {
        struct Hash {
            using is_transparent = void;
            std::size_t operator()(std::u32string_view s) const {
                return std::hash<std::u32string_view>()(s);
            }
        };
        std::unordered_map<std::u32string, std::uint64_t, Hash, std::equal_to<>> masks;
    };
    // The same value as `similarity`, with the token comparisons remembered in `memo` (which must only ever
    // be used with this text).
    float similarity(const FuzzyText& other, MatchMemo& memo) const;

  private:
    // Whether the last token of chars_ is the same as an earlier one; if not, remembers it. A hash table of
    // token numbers keeps a long request chain linear in its length.
    bool repeats_last_token();
    void collect_trigrams();
    bool has_trigram(std::uint64_t t) const;
    // The score from both token coverages and the trigrams of both texts.
    float combined(float s1, float s2, const FuzzyText& other) const;

    std::u32string chars_;                      // the tokens written one after the other
    std::vector<std::uint32_t> ends_;           // where each token ends in chars_
    std::vector<std::uint64_t> trigrams_;       // the distinct trigrams, in order of appearance
    std::vector<std::uint64_t> trigram_slots_;  // open addressing over the same trigrams, 0 for free
    std::u32string piece_;                      // scratch of assign
    std::vector<std::uint32_t> seen_;           // open addressing: token number + 1, 0 for a free slot
};

}  // namespace brelin
