#pragma once
// Line diff of two texts, as the version list shows what a version changed. Pure functions.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

// One line of a diff. `tag` is ' ' (in both texts), '-' (old only), '+' (new only) or '~' (a run of
// unchanged lines left out; `text` then says how many).
struct Line {
    char tag = ' ';
    std::string text;
    std::optional<std::uint64_t> old;   // 1-based line number in the old text (' ' and '-')
    std::optional<std::uint64_t> new_;  // 1-based line number in the new text (' ' and '+')

    friend bool operator==(const Line&, const Line&) = default;
};

// What a version changed against the live version before it.
struct VersionDiff {
    std::int64_t version = 0;
    std::optional<std::int64_t> against;  // absent for the first live version
    std::vector<Line> lines;

    friend bool operator==(const VersionDiff&, const VersionDiff&) = default;
};

// Middles longer than this on either side are shown as all removed, then all added.
inline constexpr std::size_t kMaxDiffMiddle = 3000;

// Every line of both texts in order. Lines are split at line feeds; CR LF counts as one line end; a final
// line feed starts no further line. At a tie a removal comes before an addition.
std::vector<Line> line_diff(std::string_view old_text, std::string_view new_text);

// `line_diff` folded to the changed lines with three lines of context; runs of left-out lines become one
// '~' line ("46 unchanged lines"). Empty when nothing changed.
std::vector<Line> version_diff_lines(std::string_view old_text, std::string_view new_text);

// JSON forms, keys in field order: {"tag","text","old","new"} and {"version","against","lines"}.
nlohmann::ordered_json line_to_json(const Line& line);
nlohmann::ordered_json version_diff_to_json(const VersionDiff& diff);

}  // namespace brelin
