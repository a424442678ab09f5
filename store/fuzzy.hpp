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
#include <memory>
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

    friend class FuzzyRequest;
};

// The words of many texts, each kept once, and texts read into them: a text is read once into the numbers
// of its distinct tokens (as FuzzyText keeps them) and can then be scored against request after request.
// The library's ranking keeps its apps' request chains this way. Not thread-safe.
class WordBook {
  public:
    struct Word {
        std::uint32_t text = 0, length = 0;  // in chars()
        bool counts = false;                 // a token: two characters or more and no stop word
    };
    // A text as numbers of its distinct tokens in order of first appearance, with how many of them lie
    // before the cut it was read with; `cut_between_words` is false when the cut fell inside a word (the
    // prefix must then be read on its own).
    struct Text {
        std::vector<std::uint32_t> words;
        std::uint32_t before_cut = 0;
        bool cut_between_words = true;
    };

    Text read(std::string_view text, std::size_t cut);
    void read(std::string_view text, std::size_t cut, Text& out);

    std::size_t size() const { return words_.size(); }
    const Word& word(std::uint32_t n) const { return words_[n]; }
    std::u32string_view text_of(std::uint32_t n) const {
        return std::u32string_view(chars_).substr(words_[n].text, words_[n].length);
    }
    // Bytes held, to bound a book that lives long.
    std::size_t bytes() const;

  private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t word = 0;  // index in words_ + 1, 0 for free
    };
    void take_piece(Text& out);
    std::uint32_t word_for_piece();

    std::vector<Word> words_;
    std::vector<Slot> slots_;  // open addressing
    std::u32string chars_;
    std::vector<std::uint32_t> seen_in_;  // per word: the last reading that counted it
    std::uint32_t reading_ = 0;
    std::u32string piece_;  // scratch of read
    std::uint64_t piece_hash_ = 0;
    bool piece_ascii_ = true;
};

// A request prepared to be scored against many texts read into a word book: what each word means for this
// request (the request's tokens it matches, the request's trigrams inside it) is worked out the first time
// the word is met, and a text's distinct trigrams are counted only when the score could still reach what the
// caller asks for. Not thread-safe.
class FuzzyRequest {
  public:
    // Scores texts read into `book`, which must outlive this request; without one, the request keeps its own.
    explicit FuzzyRequest(std::string_view request, WordBook* book = nullptr);

    struct Scores {
        float whole;   // against the whole text
        float prefix;  // against its words before the cut
    };
    // Whether texts read into the book can be scored (a request of more than 64 tokens scores texts only).
    bool scores_read_texts() const { return usable_; }
    // `fuzzy_similarity` of the request with a text read into the book (with its cut between words) and with
    // its words before the cut: each exactly when it is at least `floor`, otherwise some value below `floor`.
    // Only when `scores_read_texts`.
    Scores similarity(const WordBook::Text& text, float floor);
    // The same for a text not yet read, cut at byte `prefix_end`.
    Scores similarity(std::string_view text, std::size_t prefix_end, float floor);

  private:
    // What a text (or its prefix) holds, so far as the score needs it.
    struct Tally {
        std::size_t words = 0;              // its distinct tokens
        std::size_t matched = 0;            // those matching a token of the request
        std::uint64_t request_hit = 0;      // the request's tokens they match
        std::size_t chars = 0;              // of its distinct tokens written together
        std::size_t tokens = 0;             // how many of the text's words are its own
        std::vector<std::uint64_t> shared;  // the request's trigrams it has, as bits
    };
    // What one word of the book means for this request.
    struct Meaning {
        std::uint64_t mask = 0;                     // the request's tokens it matches
        std::uint64_t first_two = 0, last_two = 0;  // its first and last two characters, packed
        std::uint32_t hits = 0, hit_count = 0;      // the request's trigrams inside it, in hits_
        std::uint32_t length = 0;
        bool known = false;
        // Whether a trigram of the request could straddle a joint with this word: begin with its last two
        // characters, or end with its first two. Most words can do neither, and skip the look-ups.
        bool ends_like_a_trigram = false, starts_like_a_trigram = false;
    };

    const Meaning& meaning(std::uint32_t word);
    void tally(const WordBook::Text& text, std::size_t count, Tally& out);
    float score(const std::vector<std::uint32_t>& words, const Tally& tally, float floor);
    std::size_t distinct_windows(const std::vector<std::uint32_t>& words, std::size_t tokens, float numerator,
                                 float words_score, float floor, bool& stopped);
    std::ptrdiff_t request_trigram(std::uint64_t t) const;
    void note_trigram(Tally& t, std::uint64_t trigram) const;

    FuzzyText request_;
    bool usable_ = false;                       // the request has at most 64 tokens, one bit each
    std::vector<std::uint64_t> trigram_keys_;   // the request's trigrams, open addressing, 0 for free
    std::vector<std::uint32_t> trigram_index_;  // their places in request_.trigrams_
    std::unique_ptr<WordBook> own_book_;
    WordBook* book_;
    std::vector<Meaning> meanings_;  // by word number
    std::vector<std::uint32_t> hits_;
    // Scratch.
    WordBook::Text read_;
    Tally whole_, at_cut_;
    std::vector<std::uint64_t> slots_;
    FuzzyText scratch_;  // for requests of more tokens than a mask holds
};

}  // namespace brelin
