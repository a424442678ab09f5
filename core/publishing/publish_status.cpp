/*
 * Scans a page's text for the stored files it uses and turns a title into a page name, keeping no
 * state between calls. Ids are gathered in two passes, one over calls with a literal number and
 * one over numbers assigned to picture-like names. Both passes note where in the page they found
 * each id, and first_mentions merges them into one list. File names are instead searched for all
 * at once by an automaton, and its raw matches count only when the characters on both sides fit.
 */
#include "core/publishing/publish_status.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "core/publishing/page_files.hpp"
#include "core/text/aho_corasick.hpp"
#include "core/text/ascii_case.hpp"

namespace brelin::publish {
namespace {

// The opening parenthesis belongs to each pattern, so files.reader( does not match. files.list(
// shows that a page reads files but takes no single number, which is why it is missing from the
// list below.
constexpr std::array<std::string_view, 4> kReadCalls = {"files.read(", "files.url(", "files.list(",
                                                        "files.info("};
constexpr std::array<std::string_view, 4> kNamingCalls = {"files.read(", "files.url(", "files.info(",
                                                          "files.open("};
// Looked for anywhere inside the lower-cased name, so "heroPic" counts through "pic" and "profile"
// through "file".
constexpr std::array<std::string_view, 6> kPictureWords = {"file", "photo", "image", "img", "pic", "asset"};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// What may not touch a number that stands alone.
bool joins_number(char c) {
    // The dot is included so that neither half of 12.5 is taken for an id; letters rule out 12px.
    return is_letter(c) || is_digit(c) || c == '$' || c == '.' || c == '_';
}
// Without the dot, reading hero.photoId backwards stops after "photoId", and only that last part
// is judged.
bool is_name_char(char c) {
    return is_letter(c) || is_digit(c) || c == '$' || c == '_';
}

// Digits past the range of a signed 64-bit number, such as 9223372036854775808, give none, and the
// callers then leave that number out.
std::optional<std::int64_t> read_id(std::string_view digits) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool picture_like(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = ascii_lower(c);
    for (std::string_view word : kPictureWords)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// Whether the digits at [start, …) follow an assignment to a picture-like name, read backwards.
bool assigned_to_picture_name(std::string_view page, std::size_t start) {
    // For 'imgSrc': 7 this starts at the 7, steps back over the space, the colon and the quote,
    // and then collects imgSrc.
    std::size_t at = start;
    while (at > 0 && (page[at - 1] == ' ' || page[at - 1] == '\t' || page[at - 1] == '\r' ||
                      page[at - 1] == '\n' || page[at - 1] == '\f'))
        --at;
    // Remembered to tell whether a : or = was passed at all; "photo 12" has none and is refused.
    const std::size_t before_marks = at;
    while (at > 0 && (page[at - 1] == ':' || page[at - 1] == '=')) --at;
    if (at == before_marks) return false;
    while (at > 0 && (is_ascii_white(page[at - 1]) || page[at - 1] == '"' || page[at - 1] == '\'')) --at;
    // If no name character comes before this point, the name is empty and the number is not
    // counted.
    const std::size_t name_end = at;
    while (at > 0 && is_name_char(page[at - 1])) --at;
    return at < name_end && picture_like(page.substr(at, name_end - at));
}

// A slash may stand before a name but not after it: in "img/a.png" the file a.png counts, while a
// folder in the middle of a path does not.
bool opens_name(char c) {
    return c == '"' || c == '\'' || c == '/' || c == '`';
}
bool closes_name(char c) {
    return c == '"' || c == '\'' || c == '`';
}

bool may_be_named(std::string_view name) {
    return name.size() > 2 && name.find('.') != std::string_view::npos && !name.starts_with('.');
}

}  // namespace

bool reads_stored_files(std::string_view page) {
    for (std::string_view call : kReadCalls)
        if (page.find(call) != std::string_view::npos) return true;
    return false;
}

std::vector<std::int64_t> named_file_ids(std::string_view page) {
    // Each id with its offset in the page. The order here is by call and then by assignment, not
    // by page position, so the offsets are needed at the end.
    std::vector<std::pair<std::size_t, std::int64_t>> found;
    for (std::string_view call : kNamingCalls) {
        for (std::size_t at = page.find(call); at != std::string_view::npos; at = page.find(call, at + 1)) {
            std::size_t digits = at + call.size();
            while (digits < page.size() && is_ascii_white(page[digits])) ++digits;
            std::size_t end = digits;
            while (end < page.size() && is_digit(page[end])) ++end;
            // A call with a variable, such as files.read(id), has no digits here and names
            // nothing.
            if (end == digits) continue;
            if (auto id = read_id(page.substr(digits, end - digits))) found.emplace_back(at, *id);
        }
    }
    for (std::size_t at = 0; at < page.size();) {
        if (!is_digit(page[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < page.size() && is_digit(page[end])) ++end;
        // The start and the end of the page count as free sides, so the bounds are tested before
        // the neighbours are read.
        const bool alone =
            (at == 0 || !joins_number(page[at - 1])) && (end == page.size() || !joins_number(page[end]));
        if (alone && assigned_to_picture_name(page, at))
            if (auto id = read_id(page.substr(at, end - at))) found.emplace_back(at, *id);
        // Jumps over the whole run, so the 2 of 12 is never tried as a number of its own.
        at = end;
    }
    return first_mentions(std::move(found));
}

std::vector<bool> names_in_page(std::string_view page, const std::vector<std::string>& names) {
    std::vector<bool> named(names.size(), false);
    std::vector<std::string> patterns;
    patterns.reserve(names.size());
    // Names that can never count become empty patterns, which the automaton ignores; indexes stay aligned.
    for (const std::string& name : names) patterns.push_back(may_be_named(name) ? name : std::string());
    const AhoCorasick automaton(std::move(patterns));
    for (const AhoCorasick::Match& match : automaton.find_every_exact(page)) {
        // match.end is the place just after the name. A match touching either end of the page
        // lacks a neighbour and cannot be quoted; this test also keeps the two reads below in
        // range.
        if (named[match.pattern] || match.start == 0 || match.end >= page.size()) continue;
        if (opens_name(page[match.start - 1]) && closes_name(page[match.end])) named[match.pattern] = true;
    }
    return named;
}

// "Héllo, World!" becomes "h-llo-world": the two bytes of é give one dash, so do the comma and
// space, and the dash from the final mark is trimmed.
std::string suggested_slug(std::string_view title) {
    std::string slug;
    for (char c : title) {
        if (is_digit(c) || (c >= 'a' && c <= 'z')) {
            slug += c;
        } else if (c >= 'A' && c <= 'Z') {
            slug += static_cast<char>(c + ('a' - 'A'));
        } else if (!slug.empty() && slug.back() != '-') {
            // Requiring a non-empty slug keeps a dash from ever coming first.
            slug += '-';
        }
    }
    // A multi-byte character adds at most one "-": its bytes are all "other characters" in a row.
    auto trim_dashes = [&slug] {
        while (!slug.empty() && slug.back() == '-') slug.pop_back();
    };
    trim_dashes();
    // The cut can fall just after a dash, so the end is trimmed once more and the result may be
    // shorter than 60.
    if (slug.size() > 60) slug.resize(60);
    trim_dashes();
    return slug.empty() ? "my-app" : slug;
}

}  // namespace brelin::publish
