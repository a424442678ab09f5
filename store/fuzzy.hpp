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

// A request prepared to be scored against many texts, as the library's ranking does with thousands of apps:
// each text is read once, its words are matched through a memo of the words already seen (apps share most
// of their words), and its distinct trigrams are counted only when the score could still reach what the
// caller asks for. Not thread-safe.
class FuzzyRequest {
  public:
    explicit FuzzyRequest(std::string_view request);
    ~FuzzyRequest();
    FuzzyRequest(const FuzzyRequest&) = delete;
    FuzzyRequest& operator=(const FuzzyRequest&) = delete;

    struct Scores {
        float whole;   // against the whole text
        float prefix;  // against its first `prefix_end` bytes
    };
    // `fuzzy_similarity` of the request with `text` and with `text.substr(0, prefix_end)`: each one exactly
    // when it is at least `floor`, otherwise some value below `floor`. The cut is best made before a
    // character that is not a letter or digit (then both come from one reading of the text).
    Scores similarity(std::string_view text, std::size_t prefix_end, float floor);

  private:
    // What a text (or its prefix) holds, so far as the score needs it.
    struct Tally {
        std::size_t words = 0;              // its distinct tokens
        std::size_t matched = 0;            // those matching a token of the request
        std::uint64_t request_hit = 0;      // the request's tokens they match
        std::size_t chars = 0;              // of its distinct tokens written together
        std::size_t tokens = 0;             // how many of `sequence_` are its own
        std::vector<std::uint64_t> shared;  // the request's trigrams it has, as bits
    };
    // A word met in some text, with all that scoring needs of it worked out once. Its characters and the
    // request's trigrams inside it are kept in the memo's arenas, so that a look-up touches little memory.
    struct Word {
        std::uint32_t text = 0, length = 0;     // in the memo's chars
        std::uint32_t hits = 0, hit_count = 0;  // in the memo's hits
        std::uint64_t mask = 0;                 // the request's tokens it matches
        std::uint64_t seen_in = 0;              // the last reading that counted it
        bool counts = false;                    // two characters or more and no stop word
    };
    struct WordSlot {
        std::uint64_t hash = 0;
        std::uint32_t word = 0;  // index in the memo's words + 1, 0 for free
    };
    // The words met so far. Its storage passes from one request to the next on the same thread: rankings
    // follow each other, and fresh tables would cost a page fault every few kilobytes each time.
    struct Memo {
        std::vector<Word> words;
        std::vector<WordSlot> slots;  // open addressing
        std::u32string chars;
        std::vector<std::uint32_t> hits;
        void clear();
    };
    std::u32string_view text_of(const Word& w) const {
        return std::u32string_view(memo_->chars).substr(w.text, w.length);
    }

    // Reads `text` once; the tally at `prefix_end` goes to `at_cut_` when the cut falls between words.
    bool read(std::string_view text, std::size_t prefix_end);
    void take_token();
    std::uint32_t word_for_piece();
    void note_trigram(std::uint64_t t);
    float score(const Tally& tally, float floor);
    std::size_t distinct_windows(std::size_t tokens, float numerator, float words, float floor,
                                 bool& stopped);
    std::ptrdiff_t request_trigram(std::uint64_t t) const;

    FuzzyText request_;
    bool memo_usable_ = false;                  // the request has at most 64 tokens, one bit each
    std::vector<std::uint64_t> trigram_keys_;   // the request's trigrams, open addressing, 0 for free
    std::vector<std::uint32_t> trigram_index_;  // their places in request_.trigrams_
    std::unique_ptr<Memo> memo_;
    static thread_local std::unique_ptr<Memo> spare_;
    std::uint64_t generation_ = 0;
    // Scratch of one reading.
    std::u32string piece_;
    std::uint64_t piece_hash_ = 0;
    bool piece_ascii_ = true;
    Tally whole_, at_cut_;
    Tally* tally_ = nullptr;
    std::uint64_t window_ = 0;             // the last two characters of the distinct tokens so far
    std::vector<std::uint32_t> sequence_;  // the distinct tokens in order, as indexes of words
    std::vector<std::uint64_t> slots_;
    FuzzyText scratch_;  // for requests of more tokens than a mask holds
};

}  // namespace brelin
