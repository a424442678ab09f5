/*
 * Prepares saved app pages for the model and finds the connectors they call. Both ways of showing
 * a page shorten its Base64 first and cut afterwards, so an offset counts characters of the
 * shortened text, not of the stored page. That shared order is what makes the offset in a read-on
 * note valid in a later read_reference_app call. connectors_called_by searches the stored page as
 * it is.
 */
#include "core/grants/reference_apps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"

namespace brelin::grants {
namespace {

constexpr std::string_view kIntroduction =
    "\n\n(The user names these saved apps with /like-app. Do what they ask (usually a new app; a change to "
    "the "
    "app on screen when that is what they ask for), taking from these the functionality or look they "
    "mention, "
    "or what makes them what they are when they say nothing more. Never change these apps or open them.)";
// Limits only the memory reserved up front; a longer result still grows as needed.
constexpr std::size_t kMostReserved = 240000;

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// The byte length of the character that starts at `at` (1 for a stray continuation byte).
std::size_t char_length(std::string_view text, std::size_t at) {
    // The top bits of the first byte give the length: 0xC3 masked with 0xE0 is 0xC0, so 2 bytes.
    // The final `min` keeps a character cut off at the end from reaching past the text. `at` must
    // be inside the text.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if ((lead & 0xE0) == 0xC0)
        length = 2;
    else if ((lead & 0xF0) == 0xE0)
        length = 3;
    else if ((lead & 0xF8) == 0xF0)
        length = 4;
    return std::min(length, text.size() - at);
}

// The byte position after `count` characters from `at`, and how many characters were passed.
std::pair<std::size_t, std::size_t> advance(std::string_view text, std::size_t at, std::size_t count) {
    std::size_t passed = 0;
    while (at < text.size() && passed < count) {
        at += char_length(text, at);
        ++passed;
    }
    // Fewer passed than asked for means the text ended first: "abc" with a count of 5 gives {3,
    // 3}.
    return {at, passed};
}

std::string read_on_note(std::int64_t id, std::size_t offset) {
    return fmt::format(
        "\n[… the rest of the page was left out: call read_reference_app with id {} and offset {} for more]",
        id, offset);
}

// A title or request inside an attribute: double quotes become apostrophes, "<" becomes "‹".
std::string attribute_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte keeps multi-byte characters whole, since their bytes are all 0x80 or
    // above and match neither case.
    for (char c : text) {
        if (c == '"')
            out += '\'';
        else if (c == '<')
            out += "\u2039";
        else
            out += c;
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on after the inserted text, so a replacement is never itself replaced.
    // `from` must not be empty, or the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A JSON whole number as a signed 64-bit value; anything else is -1.
std::int64_t signed_whole(const Json& input, std::string_view key) {
    auto it = input.is_object() ? input.find(key) : input.end();
    if (it == input.end()) return -1;
    // A value above the signed maximum would turn negative in the cast, so it gives -1 instead.
    // Negative input comes back as it is, and callers must allow for it.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(it->get<std::uint64_t>())
                   : -1;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return -1;
}

}  // namespace

std::string abbreviate_base64(std::string_view page) {
    std::string out;
    out.reserve(std::min(page.size(), kMostReserved));
    std::size_t at = 0;
    while (at < page.size()) {
        if (!is_base64_char(page[at])) {
            out += page[at++];
            continue;
        }
        // Ordinary words are runs too: "width" is one of 5 and is copied unchanged. A run of 999
        // is still copied, one of 1000 is replaced. The run holds at least the character just
        // tested, so the loop always moves on.
        std::size_t end = at;
        while (end < page.size() && is_base64_char(page[end])) ++end;
        const std::size_t run = end - at;
        if (run >= kLongBase64Run)
            out += fmt::format("[base64, {} characters left out]", run);
        else
            out.append(page.substr(at, run));
        at = end;
    }
    return out;
}

PageSlice page_slice(std::string_view text, std::size_t offset, std::size_t count) {
    const auto [start, skipped] = advance(text, 0, offset);
    // The second test is for an offset exactly at the end: offset 3 in "abc" passes all 3
    // characters, yet nothing is left to show.
    if (skipped < offset || start >= text.size()) return {};
    const std::size_t end = advance(text, start, count).first;
    return {std::string(text.substr(start, end - start)), end < text.size()};
}

std::string reference_page_text(std::int64_t id, std::string_view page, std::size_t offset) {
    const std::string text = abbreviate_base64(page);
    PageSlice part = page_slice(text, offset, kReferenceReadChars);
    // The piece is empty only at or past the end, as the count asked for is not zero. The length
    // named is that of the shortened text; its byte size serves as a count large enough to reach
    // the end.
    if (part.text.empty())
        return fmt::format("The page has no more than {} characters.", advance(text, 0, text.size()).second);
    if (part.more) part.text += read_on_note(id, offset + kReferenceReadChars);
    return std::move(part.text);
}

std::string reference_block(std::span<const ReferenceApp> apps) {
    if (apps.empty()) return {};
    // Equal shares with a cap: one app gets 60000 characters, three get 40000 each. Room a short
    // page leaves is not passed on, and the introduction, tags and notes come on top. The test for
    // no apps must stay above this division.
    const std::size_t budget = std::min(kReferenceBlockChars / apps.size(), kReferenceAppChars);
    std::string block(kIntroduction);
    for (const ReferenceApp& app : apps) {
        PageSlice part = page_slice(abbreviate_base64(app.html), 0, budget);
        // The offset is the app's share, so with three apps the model reads on from 40000. It is
        // right only because the cut is made before the replacement below, which lengthens the
        // text.
        if (part.more) part.text += read_on_note(app.id, budget);
        // The page cannot close the element it stands in.
        replace_all(part.text, "</reference_app", "<\\/reference_app");
        block += fmt::format(
            "\n\n<reference_app id=\"{}\" title=\"{}\" request=\"{}\">\n{}\n</reference_app>", app.id,
            attribute_text(app.title), attribute_text(app.request), trim_white(part.text));
    }
    return block;
}

ToolAnswer read_reference_app(const ReadApp& read_app, std::span<const std::int64_t> named, const Json& input) {
    const std::int64_t id = signed_whole(input, "id");
    // This check comes before the read, so an app that was not named is never fetched. A missing
    // or unusable id arrives here as -1.
    if (std::ranges::find(named, id) == named.end())
        return ToolAnswer::error(fmt::format("App {} was not named with /like-app in this conversation.", id));
    // A missing, unusable or negative offset reads from the start, which also keeps the later cast
    // to an unsigned type in range.
    const std::int64_t offset = std::max<std::int64_t>(signed_whole(input, "offset"), 0);
    auto app = read_app(id);
    if (!app) {
        if (app.error().is_no_rows()) return ToolAnswer::error(fmt::format("App {} is no longer in the library.", id));
        const std::string text = app.error().text();
        return ToolAnswer::error(text.empty() ? std::string("no rows") : text);
    }
    return ToolAnswer::ok(reference_page_text(id, app->html, static_cast<std::size_t>(offset)));
}

std::vector<std::string> connectors_called_by(std::span<const ReferenceApp> apps) {
    constexpr std::string_view kCall = "brelin.connector(";
    constexpr std::size_t kMostNameChars = 63;
    std::vector<std::string> names;
    for (const ReferenceApp& app : apps) {
        const std::string_view page = app.html;
        for (std::size_t at = page.find(kCall); at != std::string_view::npos; at = page.find(kCall, at)) {
            // Moving past the call before any `continue` guarantees progress, and the next search
            // starts right behind it even when this name is rejected.
            at += kCall.size();
            std::size_t open = at;
            while (open < page.size() &&
                   (page[open] == ' ' || page[open] == '\t' || page[open] == '\n' || page[open] == '\r'))
                ++open;
            if (open >= page.size() || (page[open] != '"' && page[open] != '\'' && page[open] != '`'))
                continue;
            const char quote = page[open];
            std::size_t end = open + 1;
            std::size_t chars = 0;
            // Stops after 64 characters, one more than allowed: a name of 63 ends on its quote and
            // is kept, one of 64 is refused below, and a missing closing quote does not send the
            // scan through the rest of the page.
            while (end < page.size() && page[end] != quote && chars <= kMostNameChars) {
                end += char_length(page, end);
                ++chars;
            }
            if (end >= page.size() || page[end] != quote || chars == 0 || chars > kMostNameChars) continue;
            std::string name(page.substr(open + 1, end - open - 1));
            if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
        }
    }
    return names;
}

}  // namespace brelin::grants
