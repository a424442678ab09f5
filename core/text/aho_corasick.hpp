#pragma once
// Many fixed texts found in one pass: an Aho–Corasick automaton over the patterns, matching letters without
// regard to case (full Unicode case folding, so "JOSÉ" finds "José" and "STRASSE" finds "Straße"), or in the
// match form of core/text/match_form, with leftmost-longest semantics: of the matches that start earliest the
// longest wins, and the next search starts where it ended (no overlaps).
//
// The automaton is built over the reversed, folded patterns and runs over the folded text from its end, which
// gives for every position the longest pattern that starts there; one forward walk then picks the matches.
// Matching is linear in the text plus the positions where some pattern starts; building is linear in the
// patterns' total length; memory grows with that length (transitions are kept sparse, never a 256-wide row
// per state).
//
// Immutable once built: thread-safe to share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

class AhoCorasick {
  public:
    struct Match {
        std::size_t start = 0;
        std::size_t end = 0;
        // Index into the patterns given to the constructor.
        std::size_t pattern = 0;

        bool operator==(const Match&) const = default;
    };

    // How texts are compared: letters without regard to case, or in the match form of core/text/match_form
    // (where other spellings of a value are equal too, and a match still maps back to the original text).
    enum class Form { case_folded, match_form };

    // Empty patterns (also those whose form is empty) are ignored.
    explicit AhoCorasick(std::vector<std::string> patterns, Form form = Form::case_folded);

    // The leftmost-longest, non-overlapping matches, in text order, as offsets into `text`; a match begins
    // and ends where code points do. Of patterns of the same form, the one written exactly as in the text is
    // reported (else the first given).
    std::vector<Match> find_all(std::string_view text) const;
    // Every occurrence of every pattern, overlapping ones included, compared byte for byte (letter case
    // counts here), ordered by start and then by length, longest first.
    std::vector<Match> find_every_exact(std::string_view text) const;

    std::size_t pattern_count() const { return patterns_.size(); }
    // Bytes held by the automaton and its patterns.
    std::size_t memory_bytes() const;

  private:
    struct State {
        // The state's transitions are edge_bytes_/edge_targets_[first_edge, first_edge + edge_count),
        // sorted by byte.
        std::uint32_t first_edge = 0;
        std::uint32_t edge_count = 0;
        std::uint32_t fail = 0;
        // The state ending the longest pattern among this state's suffixes (itself included), or kNone.
        std::uint32_t longest = 0;
        // Patterns ending exactly here (one group of case variants): patterns_by_state_[first_pattern, ...).
        std::uint32_t first_pattern = 0;
        std::uint32_t pattern_count = 0;
        std::uint32_t depth = 0;
    };

    std::uint32_t step(std::uint32_t state, std::uint8_t byte) const;
    std::size_t pick_pattern(const State& state, std::string_view matched) const;

    std::vector<std::string> patterns_;
    Form form_ = Form::case_folded;
    std::vector<State> states_;
    std::vector<std::uint8_t> edge_bytes_;
    std::vector<std::uint32_t> edge_targets_;
    std::vector<std::uint32_t> patterns_by_state_;
    // The root's transitions as a full row: every search passes through it.
    std::vector<std::uint32_t> root_row_;
};

}  // namespace brelin
