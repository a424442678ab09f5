#include "core/text/aho_corasick.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <deque>
#include <limits>

#include "base/unicode.hpp"
#include "core/text/match_form.hpp"

namespace brelin {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kRoot = 0;

std::uint8_t fold(char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<std::uint8_t>(byte + ('a' - 'A')) : byte;
}

bool all_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
}

// Full Unicode case folding of a text, code point by code point (the folding needs no context); bytes that
// are no UTF-8 stay as they are. `origin`, when given, receives for each folded byte the offset in `text` of
// the code point whose folding starts there, kNone for the other bytes of a folding, and at the end
// text.size(): a match in the folded text maps back where it starts and ends on such offsets.
std::string fold_text(std::string_view text, std::vector<std::uint32_t>* origin = nullptr) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        const std::size_t folded_start = out.size();
        if (c >= 0 && c < 0x80) {
            out.push_back(static_cast<char>(fold(static_cast<char>(c))));
        } else if (c < 0) {
            out.append(text.substr(start, i - start));
        } else {
            for (char32_t f : fold_char(static_cast<char32_t>(c))) utf8_append(out, f);
        }
        if (origin) {
            origin->push_back(static_cast<std::uint32_t>(start));
            origin->resize(origin->size() + (out.size() - folded_start - 1), kNone);
        }
    }
    if (origin) origin->push_back(static_cast<std::uint32_t>(text.size()));
    return out;
}

// The text the automaton walks, with the way back to the original offsets: in case folding an ASCII text as
// it is (its letters folded as they are read) and any other text folded whole; else the text's match form.
class FoldedText {
  public:
    FoldedText(std::string_view text, AhoCorasick::Form form) : original_(text) {
        if (form == AhoCorasick::Form::match_form) {
            folded_ = match_form(text, &origin_);
        } else if (!all_ascii(text)) {
            folded_ = fold_text(text, &origin_);
        }
    }
    std::string_view bytes() const { return origin_.empty() ? original_ : std::string_view(folded_); }
    // The offset in the original text of the folded offset `at`; kNone inside one code point's folding.
    std::uint32_t original(std::size_t at) const {
        return origin_.empty() ? static_cast<std::uint32_t>(at) : origin_[at];
    }

  private:
    std::string_view original_;
    std::string folded_;
    std::vector<std::uint32_t> origin_;
};

// The trie while it is being built: children as sibling lists, the root's as a full row.
struct Trie {
    struct Node {
        std::uint32_t first_child = kNone;
        std::uint32_t next_sibling = kNone;
        std::uint32_t depth = 0;
        std::uint8_t byte = 0;
    };

    Trie() : nodes(1), root_row(256, kNone) {}

    std::uint32_t child(std::uint32_t node, std::uint8_t byte) const {
        if (node == kRoot) return root_row[byte];
        for (std::uint32_t c = nodes[node].first_child; c != kNone; c = nodes[c].next_sibling)
            if (nodes[c].byte == byte) return c;
        return kNone;
    }

    std::uint32_t add_child(std::uint32_t node, std::uint8_t byte) {
        const auto made = static_cast<std::uint32_t>(nodes.size());
        nodes.push_back(Node{kNone, nodes[node].first_child, nodes[node].depth + 1, byte});
        nodes[node].first_child = made;
        if (node == kRoot) root_row[byte] = made;
        return made;
    }

    std::vector<Node> nodes;
    std::vector<std::uint32_t> root_row;
};

}  // namespace

AhoCorasick::AhoCorasick(std::vector<std::string> patterns, Form form)
    : patterns_(std::move(patterns)), form_(form) {
    Trie trie;
    // Each pattern's final node, reversed and folded.
    std::vector<std::uint32_t> end_of(patterns_.size(), kNone);
    for (std::size_t p = 0; p < patterns_.size(); ++p) {
        const std::string pattern =
            form_ == Form::match_form ? match_form(patterns_[p]) : fold_text(patterns_[p]);
        if (pattern.empty()) continue;
        std::uint32_t node = kRoot;
        for (auto it = pattern.rbegin(); it != pattern.rend(); ++it) {
            const std::uint8_t byte = fold(*it);
            std::uint32_t next = trie.child(node, byte);
            if (next == kNone) next = trie.add_child(node, byte);
            node = next;
        }
        end_of[p] = node;
    }

    const std::size_t count = trie.nodes.size();
    states_.resize(count);
    // Patterns grouped by their final node, in the order given (a counting sort).
    std::vector<std::uint32_t> per_state(count + 1, 0);
    for (std::uint32_t node : end_of)
        if (node != kNone) ++per_state[node + 1];
    for (std::size_t s = 0; s < count; ++s) {
        per_state[s + 1] += per_state[s];
        states_[s].first_pattern = per_state[s];
        states_[s].pattern_count = per_state[s + 1] - per_state[s];
        states_[s].depth = trie.nodes[s].depth;
    }
    patterns_by_state_.resize(per_state[count]);
    for (std::size_t p = 0; p < end_of.size(); ++p)
        if (end_of[p] != kNone) patterns_by_state_[per_state[end_of[p]]++] = static_cast<std::uint32_t>(p);

    // Transitions, sorted by byte per state.
    edge_bytes_.reserve(count - 1);
    edge_targets_.reserve(count - 1);
    std::vector<std::pair<std::uint8_t, std::uint32_t>> children;
    for (std::size_t s = 0; s < count; ++s) {
        children.clear();
        for (std::uint32_t c = trie.nodes[s].first_child; c != kNone; c = trie.nodes[c].next_sibling)
            children.emplace_back(trie.nodes[c].byte, c);
        std::sort(children.begin(), children.end());
        states_[s].first_edge = static_cast<std::uint32_t>(edge_bytes_.size());
        states_[s].edge_count = static_cast<std::uint32_t>(children.size());
        for (const auto& [byte, target] : children) {
            edge_bytes_.push_back(byte);
            edge_targets_.push_back(target);
        }
    }
    root_row_.assign(256, kRoot);
    for (std::size_t b = 0; b < 256; ++b)
        if (trie.root_row[b] != kNone) root_row_[b] = trie.root_row[b];
    trie = Trie();

    // Failure links and longest suffix patterns, breadth first so that a state's failure is done before it.
    states_[kRoot].fail = kRoot;
    states_[kRoot].longest = kNone;
    std::deque<std::uint32_t> queue;
    queue.push_back(kRoot);
    while (!queue.empty()) {
        const std::uint32_t s = queue.front();
        queue.pop_front();
        const State& state = states_[s];
        for (std::uint32_t e = state.first_edge; e < state.first_edge + state.edge_count; ++e) {
            const std::uint32_t child = edge_targets_[e];
            std::uint32_t fail = kRoot;
            if (s != kRoot) fail = step(states_[s].fail, edge_bytes_[e]);
            states_[child].fail = fail;
            states_[child].longest = states_[child].pattern_count > 0 ? child : states_[fail].longest;
            queue.push_back(child);
        }
    }
}

std::uint32_t AhoCorasick::step(std::uint32_t state, std::uint8_t byte) const {
    while (state != kRoot) {
        const State& current = states_[state];
        const std::uint8_t* begin = edge_bytes_.data() + current.first_edge;
        const std::uint8_t* end = begin + current.edge_count;
        const std::uint8_t* found =
            current.edge_count <= 8 ? std::find(begin, end, byte) : std::lower_bound(begin, end, byte);
        if (found != end && *found == byte) return edge_targets_[current.first_edge + (found - begin)];
        state = current.fail;
    }
    return root_row_[byte];
}

std::size_t AhoCorasick::pick_pattern(const State& state, std::string_view matched) const {
    for (std::uint32_t i = 0; i < state.pattern_count; ++i) {
        const std::uint32_t p = patterns_by_state_[state.first_pattern + i];
        if (patterns_[p] == matched) return p;
    }
    return patterns_by_state_[state.first_pattern];
}

std::vector<AhoCorasick::Match> AhoCorasick::find_all(std::string_view text) const {
    std::vector<Match> matches;
    if (states_.size() <= 1) return matches;
    const FoldedText folded(text, form_);
    const std::string_view bytes = folded.bytes();
    // From the end: where some pattern starts, the state that ends the longest one starting there that also
    // ends where a code point ends (a pattern never matches part of one letter's folding, such as one "s"
    // of the "ss" that "ß" folds to).
    std::vector<std::pair<std::size_t, std::uint32_t>> starts;
    std::uint32_t state = kRoot;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        state = step(state, fold(bytes[i]));
        if (folded.original(i) == kNone) continue;
        for (std::uint32_t s = states_[state].longest; s != kNone; s = states_[states_[s].fail].longest) {
            if (folded.original(i + states_[s].depth) == kNone) continue;
            starts.emplace_back(i, s);
            break;
        }
    }
    std::size_t cursor = 0;
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        const auto [at, ending] = *it;
        if (at < cursor) continue;
        const State& found = states_[ending];
        const std::size_t start = folded.original(at);
        const std::size_t end = folded.original(at + found.depth);
        matches.push_back(Match{start, end, pick_pattern(found, text.substr(start, end - start))});
        cursor = at + found.depth;
    }
    return matches;
}

std::vector<AhoCorasick::Match> AhoCorasick::find_every_exact(std::string_view text) const {
    std::vector<Match> matches;
    if (states_.size() <= 1) return matches;
    const FoldedText folded(text, form_);
    const std::string_view bytes = folded.bytes();
    std::uint32_t state = kRoot;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        state = step(state, fold(bytes[i]));
        const std::size_t start = folded.original(i);
        if (start == kNone) continue;
        const std::size_t first = matches.size();
        // Each pattern that starts here, longest first: the chain of shorter pattern-ending suffix states.
        for (std::uint32_t s = states_[state].longest; s != kNone; s = states_[states_[s].fail].longest) {
            const State& found = states_[s];
            const std::size_t end = folded.original(i + found.depth);
            if (end == kNone) continue;
            const std::string_view matched = text.substr(start, end - start);
            for (std::uint32_t k = 0; k < found.pattern_count; ++k) {
                const std::uint32_t p = patterns_by_state_[found.first_pattern + k];
                if (patterns_[p] == matched) matches.push_back(Match{start, end, p});
            }
        }
        // Kept in reverse, so that reversing the whole list at the end puts the longest first per start.
        std::reverse(matches.begin() + static_cast<std::ptrdiff_t>(first), matches.end());
    }
    std::reverse(matches.begin(), matches.end());
    return matches;
}

std::size_t AhoCorasick::memory_bytes() const {
    std::size_t bytes = states_.capacity() * sizeof(State) + edge_bytes_.capacity() +
                        edge_targets_.capacity() * sizeof(std::uint32_t) +
                        patterns_by_state_.capacity() * sizeof(std::uint32_t) +
                        root_row_.capacity() * sizeof(std::uint32_t) +
                        patterns_.capacity() * sizeof(std::string);
    for (const std::string& pattern : patterns_) bytes += pattern.capacity() > 15 ? pattern.capacity() : 0;
    return bytes;
}

}  // namespace brelin
