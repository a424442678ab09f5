#include "store/fuzzy.hpp"

#include <unicode/utf8.h>

#include <algorithm>

#include "base/unicode.hpp"

namespace brelin {
namespace {

constexpr std::array<std::string_view, 68> kStopWords = {
    "a",     "an",    "the",      "and",   "or",        "of",     "to",    "for",    "in",     "on",
    "with",  "by",    "at",       "from",  "is",        "it",     "be",    "me",     "my",     "i",
    "im",    "id",    "you",      "we",    "us",        "please", "pls",   "thanks", "can",    "could",
    "would", "will",  "want",     "need",  "like",      "lets",   "let",   "make",   "create", "build",
    "show",  "give",  "generate", "write", "do",        "get",    "use",   "using",  "play",   "open",
    "app",   "tool",  "simple",   "some",  "something", "thing",  "that",  "this",   "which",  "what",
    "new",   "small", "little",   "quick", "one",       "just",   "again", "now"};

constexpr std::size_t kLongestStopWord = 9;  // "something"

const std::array<std::string_view, 68>& sorted_stop_words() {
    static const std::array<std::string_view, 68> sorted = [] {
        auto words = kStopWords;
        std::sort(words.begin(), words.end());
        return words;
    }();
    return sorted;
}

// Which (first letter, length) pairs any stop word has: most tokens are ruled out without a search.
const std::array<std::uint16_t, 26>& stop_word_shapes() {
    static const std::array<std::uint16_t, 26> shapes = [] {
        std::array<std::uint16_t, 26> out{};
        for (std::string_view w : kStopWords) out[static_cast<std::size_t>(w[0] - 'a')] |= 1u << w.size();
        return out;
    }();
    return shapes;
}

bool is_stop_word(std::u32string_view token) {
    if (token.size() > kLongestStopWord || token[0] < U'a' || token[0] > U'z') return false;
    if ((stop_word_shapes()[token[0] - U'a'] & (1u << token.size())) == 0) return false;
    char ascii[kLongestStopWord];
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] >= 0x80) return false;
        ascii[i] = static_cast<char>(token[i]);
    }
    const auto& words = sorted_stop_words();
    const std::string_view word(ascii, token.size());
    return std::binary_search(words.begin(), words.end(), word);
}

// Lower-cases a run of letters and digits in place: ASCII directly, anything else through the full Unicode
// mapping of the whole run (so that a capital sigma at its end becomes a final sigma).
void lower_piece(std::u32string& piece) {
    bool ascii = true;
    for (char32_t& c : piece) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    }
    if (ascii) return;
    std::string utf8;
    for (char32_t c : piece) utf8_append(utf8, c);
    if (auto lowered = unicode_lower(utf8)) piece = utf8_decode(*lowered);
}

// Unicode letters and digits, with ASCII answered without a property lookup.
bool letter_or_digit(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    return is_alphanumeric(c);
}

std::uint64_t pack_trigram(char32_t a, char32_t b, char32_t c) {
    return (std::uint64_t{a} << 42) | (std::uint64_t{b} << 21) | std::uint64_t{c};
}

void sorted_trigrams(std::u32string_view chars, std::vector<std::uint64_t>& out) {
    out.clear();
    if (chars.size() < 3) return;
    out.reserve(chars.size() - 2);
    for (std::size_t i = 0; i + 2 < chars.size(); ++i)
        out.push_back(pack_trigram(chars[i], chars[i + 1], chars[i + 2]));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Whether the Levenshtein distance over characters is at most k, with two rows each one longer than `y`;
// stops as soon as a whole row is above k, since the distance can only grow from there.
bool within_edits(std::u32string_view x, std::u32string_view y, std::uint32_t k) {
    constexpr std::size_t kStackRow = 64;
    std::uint32_t stack_rows[2][kStackRow];
    std::vector<std::uint32_t> heap_rows;
    std::uint32_t* prev = stack_rows[0];
    std::uint32_t* cur = stack_rows[1];
    if (y.size() + 1 > kStackRow) {
        heap_rows.resize(2 * (y.size() + 1));
        prev = heap_rows.data();
        cur = heap_rows.data() + y.size() + 1;
    }
    for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = static_cast<std::uint32_t>(j);
    for (std::size_t i = 1; i <= x.size(); ++i) {
        cur[0] = static_cast<std::uint32_t>(i);
        std::uint32_t row_min = cur[0];
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::uint32_t substitute = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
            row_min = std::min(row_min, cur[j]);
        }
        if (row_min > k) return false;
        std::swap(prev, cur);
    }
    return prev[y.size()] <= k;
}

bool tokens_match(std::u32string_view x, std::u32string_view y) {
    if (x == y) return true;
    const std::size_t m = std::min(x.size(), y.size());
    std::size_t k = 0;
    if (m >= 4) {
        if (x.starts_with(y) || y.starts_with(x)) return true;
        k = m < 7 ? 1 : 2;
    } else if (m == 3) {
        k = 1;
    } else {
        return false;
    }
    // The distance is at least the difference in length.
    const std::size_t longer = std::max(x.size(), y.size());
    if (longer - m > k) return false;
    return within_edits(x, y, static_cast<std::uint32_t>(k));
}

template <typename From, typename To>
float coverage(const From& from, std::size_t from_count, const To& to, std::size_t to_count) {
    if (from_count == 0) return 0.0f;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < from_count; ++i) {
        const std::u32string_view x = from(i);
        for (std::size_t j = 0; j < to_count; ++j) {
            if (tokens_match(x, to(j))) {
                ++matched;
                break;
            }
        }
    }
    return static_cast<float>(matched) / static_cast<float>(from_count);
}

std::size_t trigram_slot(std::uint64_t t, std::size_t size) {
    return static_cast<std::size_t>((t * 0x9e3779b97f4a7c15ull) >> 32) & (size - 1);
}

constexpr std::uint64_t kHashStart = 0xcbf29ce484222325ull;

std::uint64_t next_hash(std::uint64_t h, char32_t c) {
    return (h ^ c) * 0x100000001b3ull;
}

std::size_t token_hash(std::u32string_view token) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char32_t c : token) h = (h ^ c) * 0x100000001b3ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace

const std::array<std::string_view, 68>& fuzzy_stop_words() {
    return kStopWords;
}

// A table of the distinct trigrams rather than a sorted list: long texts are scored without sorting.
void FuzzyText::collect_trigrams() {
    trigrams_.clear();
    if (chars_.size() < 3) {
        trigram_slots_.clear();
        return;
    }
    std::size_t size = 64;
    while (size < 2 * chars_.size()) size *= 2;
    trigram_slots_.assign(size, 0);  // a trigram of letters and digits is never 0
    for (std::size_t i = 0; i + 2 < chars_.size(); ++i) {
        const std::uint64_t t = pack_trigram(chars_[i], chars_[i + 1], chars_[i + 2]);
        for (std::size_t slot = trigram_slot(t, size);; slot = (slot + 1) & (size - 1)) {
            if (trigram_slots_[slot] == t) break;
            if (trigram_slots_[slot] == 0) {
                trigram_slots_[slot] = t;
                trigrams_.push_back(t);
                break;
            }
        }
    }
}

bool FuzzyText::has_trigram(std::uint64_t t) const {
    const std::size_t size = trigram_slots_.size();
    if (size == 0) return false;
    for (std::size_t slot = trigram_slot(t, size);; slot = (slot + 1) & (size - 1)) {
        if (trigram_slots_[slot] == t) return true;
        if (trigram_slots_[slot] == 0) return false;
    }
}

bool FuzzyText::repeats_last_token() {
    const std::size_t count = ends_.size();
    if (seen_.size() < 2 * count) {
        // Grow to twice the tokens (a power of two) and put the earlier tokens back.
        std::size_t size = 16;
        while (size < 2 * count) size *= 2;
        seen_.assign(size, 0);
        for (std::size_t i = 0; i + 1 < count; ++i) {
            std::size_t slot = token_hash(token(i)) & (size - 1);
            while (seen_[slot] != 0) slot = (slot + 1) & (size - 1);
            seen_[slot] = static_cast<std::uint32_t>(i + 1);
        }
    }
    const std::size_t mask = seen_.size() - 1;
    const std::u32string_view last = token(count - 1);
    for (std::size_t slot = token_hash(last) & mask;; slot = (slot + 1) & mask) {
        if (seen_[slot] == 0) {
            seen_[slot] = static_cast<std::uint32_t>(count);
            return false;
        }
        if (token(seen_[slot] - 1) == last) return true;
    }
}

void FuzzyText::assign(std::string_view text) {
    chars_.clear();
    ends_.clear();
    piece_.clear();
    std::fill(seen_.begin(), seen_.end(), 0);
    auto flush = [this] {
        if (piece_.empty()) return;
        lower_piece(piece_);
        const std::u32string_view piece(piece_);
        if (piece.size() >= 2 && !is_stop_word(piece)) {
            chars_.append(piece);
            ends_.push_back(static_cast<std::uint32_t>(chars_.size()));
            if (repeats_last_token()) {
                ends_.pop_back();
                chars_.resize(ends_.empty() ? 0 : ends_.back());
            }
        }
        piece_.clear();
    };
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT_OR_FFFD(bytes, i, length, c);  // a bad sequence reads as U+FFFD, which separates words
        if (letter_or_digit(static_cast<char32_t>(c))) {
            piece_.push_back(static_cast<char32_t>(c));
        } else {
            flush();
        }
    }
    flush();
    collect_trigrams();
}

float FuzzyText::similarity(const FuzzyText& other) const {
    if (empty() || other.empty()) return 0.0f;
    auto mine = [this](std::size_t i) { return token(i); };
    auto theirs = [&other](std::size_t i) { return other.token(i); };
    const float s1 = coverage(mine, token_count(), theirs, other.token_count());
    const float s2 = coverage(theirs, other.token_count(), mine, token_count());
    return combined(s1, s2, other);
}

float FuzzyText::combined(float s1, float s2, const FuzzyText& other) const {
    const float sum = s1 + s2;
    const float words = sum > 0.0f ? 2.0f * s1 * s2 / sum : 0.0f;
    float trigrams = 0.0f;
    if (!trigrams_.empty() && !other.trigrams_.empty()) {
        const FuzzyText& smaller = trigrams_.size() <= other.trigrams_.size() ? *this : other;
        const FuzzyText& larger = trigrams_.size() <= other.trigrams_.size() ? other : *this;
        std::size_t shared = 0;
        for (std::uint64_t t : smaller.trigrams_) shared += larger.has_trigram(t) ? 1 : 0;
        trigrams = 0.9f * 2.0f * static_cast<float>(shared) /
                   static_cast<float>(trigrams_.size() + other.trigrams_.size());
    }
    return std::max(words, trigrams);
}

WordBook::Text WordBook::read(std::string_view text, std::size_t cut) {
    Text out;
    read(text, cut, out);
    return out;
}

std::size_t WordBook::bytes() const {
    return words_.capacity() * sizeof(Word) + slots_.capacity() * sizeof(Slot) +
           chars_.capacity() * sizeof(char32_t) + seen_in_.capacity() * sizeof(std::uint32_t);
}

// The word of the lowered piece, added the first time it is met.
std::uint32_t WordBook::word_for_piece() {
    const std::u32string_view piece(piece_);
    if (2 * (words_.size() + 1) > slots_.size()) {
        const std::size_t size = std::max<std::size_t>(4096, 2 * slots_.size());
        std::vector<Slot> grown(size);
        for (const Slot& old : slots_) {
            if (old.word == 0) continue;
            std::size_t slot = old.hash & (size - 1);
            while (grown[slot].word != 0) slot = (slot + 1) & (size - 1);
            grown[slot] = old;
        }
        slots_ = std::move(grown);
        words_.reserve(size / 2);
        seen_in_.reserve(size / 2);
    }
    // FNV-1a leaves its low bits, the ones a slot takes, poorly mixed: finish it as MurmurHash3 does.
    std::uint64_t hash = piece_hash_ ^ (piece_hash_ >> 33);
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    for (; slots_[slot].word != 0; slot = (slot + 1) & mask) {
        if (slots_[slot].hash == hash && text_of(slots_[slot].word - 1) == piece)
            return slots_[slot].word - 1;
    }
    Word word;
    word.text = static_cast<std::uint32_t>(chars_.size());
    word.length = static_cast<std::uint32_t>(piece.size());
    word.counts = piece.size() >= 2 && !is_stop_word(piece);
    chars_.append(piece);
    words_.push_back(word);
    seen_in_.push_back(0);
    slots_[slot] = {hash, static_cast<std::uint32_t>(words_.size())};
    return static_cast<std::uint32_t>(words_.size() - 1);
}

// One piece of the text being read, kept as FuzzyText::assign keeps it: lowered, two characters or more, no
// stop word, each distinct token once.
void WordBook::take_piece(Text& out) {
    if (piece_.empty()) return;
    if (!piece_ascii_) {
        lower_piece(piece_);
        piece_hash_ = kHashStart;
        for (char32_t c : piece_) piece_hash_ = next_hash(piece_hash_, c);
    }
    const std::uint32_t n = word_for_piece();
    if (words_[n].counts && seen_in_[n] != reading_) {
        seen_in_[n] = reading_;
        out.words.push_back(n);
    }
    piece_.clear();
    piece_hash_ = kHashStart;
    piece_ascii_ = true;
}

void WordBook::read(std::string_view text, std::size_t cut, Text& out) {
    if (++reading_ == 0) {  // the counter went round: no word may look seen
        std::fill(seen_in_.begin(), seen_in_.end(), 0);
        reading_ = 1;
    }
    out.words.clear();
    out.before_cut = 0;
    out.cut_between_words = true;
    piece_.clear();
    piece_hash_ = kHashStart;
    piece_ascii_ = true;
    bool at_cut = false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        if (!at_cut && static_cast<std::size_t>(i) >= cut) {
            at_cut = true;
            if (static_cast<std::size_t>(i) != cut) {
                out.cut_between_words = false;
            } else if (!piece_.empty()) {
                // The word before the cut ends there only when what follows does not continue it.
                std::int32_t next = i;
                UChar32 following;
                U8_NEXT_OR_FFFD(bytes, next, length, following);
                if (letter_or_digit(static_cast<char32_t>(following))) {
                    out.cut_between_words = false;
                } else {
                    take_piece(out);
                }
            }
            out.before_cut = static_cast<std::uint32_t>(out.words.size());
        }
        char32_t c = bytes[i];
        if (c < 0x80) {
            ++i;
            if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
            if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
                piece_.push_back(c);
                piece_hash_ = next_hash(piece_hash_, c);
            } else {
                take_piece(out);
            }
            continue;
        }
        UChar32 decoded;
        U8_NEXT_OR_FFFD(bytes, i, length, decoded);  // a bad sequence reads as U+FFFD, which separates words
        c = static_cast<char32_t>(decoded);
        if (c != U'\u2192' && is_alphanumeric(c)) {  // the joint of request chains, in every chain
            piece_.push_back(c);
            piece_ascii_ = false;
        } else {
            take_piece(out);
        }
    }
    take_piece(out);
    if (!at_cut) {
        if (cut < text.size()) out.cut_between_words = false;
        out.before_cut = static_cast<std::uint32_t>(out.words.size());
    }
}

FuzzyRequest::FuzzyRequest(std::string_view request, WordBook* book)
    : request_(request),
      own_book_(book ? nullptr : std::make_unique<WordBook>()),
      book_(book ? book : own_book_.get()) {
    usable_ = request_.token_count() <= 64;
    const auto& trigrams = request_.trigrams_;
    std::size_t size = 16;
    while (size < 2 * trigrams.size()) size *= 2;
    trigram_keys_.assign(size, 0);
    trigram_index_.assign(size, 0);
    for (std::size_t i = 0; i < trigrams.size(); ++i) {
        std::size_t slot = trigram_slot(trigrams[i], size);
        while (trigram_keys_[slot] != 0) slot = (slot + 1) & (size - 1);
        trigram_keys_[slot] = trigrams[i];
        trigram_index_[slot] = static_cast<std::uint32_t>(i);
    }
}

std::ptrdiff_t FuzzyRequest::request_trigram(std::uint64_t t) const {
    const std::size_t size = trigram_keys_.size();
    for (std::size_t slot = trigram_slot(t, size);; slot = (slot + 1) & (size - 1)) {
        if (trigram_keys_[slot] == t) return trigram_index_[slot];
        if (trigram_keys_[slot] == 0) return -1;
    }
}

void FuzzyRequest::note_trigram(Tally& t, std::uint64_t trigram) const {
    const std::ptrdiff_t at = request_trigram(trigram);
    if (at >= 0) t.shared[static_cast<std::size_t>(at) / 64] |= std::uint64_t{1} << (at % 64);
}

const FuzzyRequest::Meaning& FuzzyRequest::meaning(std::uint32_t word) {
    if (word >= meanings_.size()) meanings_.resize(std::max<std::size_t>(book_->size(), word + 1));
    Meaning& m = meanings_[word];
    if (m.known) return m;
    const std::u32string_view w = book_->text_of(word);
    for (std::size_t i = 0; i < request_.token_count(); ++i) {
        if (tokens_match(w, request_.token(i))) m.mask |= std::uint64_t{1} << i;
    }
    m.hits = static_cast<std::uint32_t>(hits_.size());
    for (std::size_t i = 0; i + 2 < w.size(); ++i) {
        const std::ptrdiff_t at = request_trigram(pack_trigram(w[i], w[i + 1], w[i + 2]));
        if (at >= 0) hits_.push_back(static_cast<std::uint32_t>(at));
    }
    m.hit_count = static_cast<std::uint32_t>(hits_.size()) - m.hits;
    m.first_two = (std::uint64_t{w[0]} << 21) | w[1];
    m.last_two = (std::uint64_t{w[w.size() - 2]} << 21) | w[w.size() - 1];
    m.length = static_cast<std::uint32_t>(w.size());
    for (std::uint64_t t : request_.trigrams_) {
        m.ends_like_a_trigram = m.ends_like_a_trigram || (t >> 21) == m.last_two;
        m.starts_like_a_trigram =
            m.starts_like_a_trigram || (t & ((std::uint64_t{1} << 42) - 1)) == m.first_two;
    }
    m.known = true;
    return m;
}

// The tally of the text's first `count` words, which are its distinct tokens written together: the two
// trigrams that straddle each joint are looked up here, those inside a word were found with its meaning.
void FuzzyRequest::tally(const WordBook::Text& text, std::size_t count, Tally& t) {
    t.words = t.matched = t.chars = 0;
    t.request_hit = 0;
    t.tokens = count;
    t.shared.assign((request_.trigrams_.size() + 63) / 64, 0);
    std::uint64_t last_two = 0;
    bool last_ends_like_a_trigram = false;
    for (std::size_t k = 0; k < count; ++k) {
        const Meaning& m = meaning(text.words[k]);
        ++t.words;
        if (m.mask != 0) ++t.matched;
        t.request_hit |= m.mask;
        if (t.chars >= 2 && last_ends_like_a_trigram) note_trigram(t, (last_two << 21) | (m.first_two >> 21));
        if (t.chars >= 1 && m.starts_like_a_trigram)
            note_trigram(t, ((last_two & ((std::uint64_t{1} << 21) - 1)) << 42) | m.first_two);
        last_ends_like_a_trigram = m.ends_like_a_trigram;
        for (std::uint32_t h = m.hits; h < m.hits + m.hit_count; ++h) {
            t.shared[hits_[h] / 64] |= std::uint64_t{1} << (hits_[h] % 64);
        }
        last_two = m.last_two;
        t.chars += m.length;
    }
}

// The number of distinct trigrams of the first `tokens` words written together, or as many as were counted
// when the trigram score can no longer matter: below the word score, or below the floor with the word score
// too (`stopped` then). A larger count can only lower the trigram score.
std::size_t FuzzyRequest::distinct_windows(const std::vector<std::uint32_t>& words, std::size_t tokens,
                                           float numerator, float words_score, float floor, bool& stopped) {
    const std::size_t a = request_.trigrams_.size();
    std::size_t chars = 0;
    for (std::size_t k = 0; k < tokens; ++k) chars += book_->word(words[k]).length;
    std::size_t size = 64;
    while (size < 2 * chars) size *= 2;
    slots_.assign(size, 0);  // a trigram of letters and digits is never 0
    std::size_t distinct = 0;
    std::uint64_t window = 0;
    std::size_t seen = 0;
    stopped = false;
    for (std::size_t k = 0; k < tokens; ++k) {
        for (char32_t c : book_->text_of(words[k])) {
            window = ((window << 21) | c) & ((std::uint64_t{1} << 63) - 1);
            if (++seen < 3) continue;
            for (std::size_t slot = trigram_slot(window, size);; slot = (slot + 1) & (size - 1)) {
                if (slots_[slot] == window) break;
                if (slots_[slot] == 0) {
                    slots_[slot] = window;
                    ++distinct;
                    if (distinct % 8 == 0) {
                        const float bound = numerator / static_cast<float>(a + distinct);
                        if (bound <= words_score || (words_score < floor && bound < floor)) {
                            stopped = true;
                            return distinct;
                        }
                    }
                    break;
                }
            }
        }
    }
    return distinct;
}

// The same value as FuzzyText::combined, in the same order of operations, or a value below `floor` when
// the score is below it.
float FuzzyRequest::score(const std::vector<std::uint32_t>& text, const Tally& tally, float floor) {
    if (request_.empty() || tally.words == 0) return 0.0f;
    const float s1 = static_cast<float>(__builtin_popcountll(tally.request_hit)) /
                     static_cast<float>(request_.token_count());
    const float s2 = static_cast<float>(tally.matched) / static_cast<float>(tally.words);
    const float sum = s1 + s2;
    const float words = sum > 0.0f ? 2.0f * s1 * s2 / sum : 0.0f;
    const std::size_t a = request_.trigrams_.size();
    if (a == 0 || tally.chars < 3) return std::max(words, 0.0f);
    std::size_t shared = 0;
    for (std::uint64_t bits : tally.shared) shared += static_cast<std::size_t>(__builtin_popcountll(bits));
    const float numerator = 0.9f * 2.0f * static_cast<float>(shared);
    // The text has at least the trigrams it shares with the request.
    const float bound = numerator / static_cast<float>(a + shared);
    if (bound <= words) return words;
    if (words < floor && bound < floor) return bound;
    bool stopped = false;
    const std::size_t distinct = distinct_windows(text, tally.tokens, numerator, words, floor, stopped);
    const float trigrams = numerator / static_cast<float>(a + distinct);
    return stopped ? std::max(words, std::min(trigrams, bound)) : std::max(words, trigrams);
}

FuzzyRequest::Scores FuzzyRequest::similarity(const WordBook::Text& text, float floor) {
    if (request_.empty() || text.words.empty()) return {0.0f, 0.0f};
    tally(text, text.words.size(), whole_);
    const float whole_score = score(text.words, whole_, floor);
    if (text.before_cut == text.words.size()) return {whole_score, whole_score};
    tally(text, text.before_cut, at_cut_);
    return {whole_score, score(text.words, at_cut_, floor)};
}

FuzzyRequest::Scores FuzzyRequest::similarity(std::string_view text, std::size_t prefix_end, float floor) {
    prefix_end = std::min(prefix_end, text.size());
    if (usable_) {
        book_->read(text, prefix_end, read_);
        if (read_.cut_between_words) {
            auto scores = similarity(read_, floor);
            if (prefix_end == text.size()) scores.prefix = scores.whole;
            return scores;
        }
    }
    scratch_.assign(text);
    const float whole_score = request_.similarity(scratch_);
    scratch_.assign(text.substr(0, prefix_end));
    return {whole_score, request_.similarity(scratch_)};
}

std::vector<std::string> fuzzy_tokens(std::string_view text) {
    const FuzzyText prepared(text);
    std::vector<std::string> out;
    out.reserve(prepared.token_count());
    for (std::size_t i = 0; i < prepared.token_count(); ++i) {
        std::string token;
        for (char32_t c : prepared.token(i)) utf8_append(token, c);
        out.push_back(std::move(token));
    }
    return out;
}

float token_coverage(const std::vector<std::string>& from, const std::vector<std::string>& to) {
    std::vector<std::u32string> from32, to32;
    for (const auto& t : from) from32.push_back(utf8_decode(t));
    for (const auto& t : to) to32.push_back(utf8_decode(t));
    return coverage([&](std::size_t i) { return std::u32string_view(from32[i]); }, from32.size(),
                    [&](std::size_t i) { return std::u32string_view(to32[i]); }, to32.size());
}

std::vector<std::uint64_t> char_trigrams(std::u32string_view chars) {
    std::vector<std::uint64_t> out;
    sorted_trigrams(chars, out);
    return out;
}

float fuzzy_similarity(std::string_view a, std::string_view b) {
    // Scratch per thread: after the first calls, scoring allocates nothing.
    thread_local FuzzyText first, second;
    first.assign(a);
    second.assign(b);
    return first.similarity(second);
}

}  // namespace brelin
