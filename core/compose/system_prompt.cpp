/*
 * Assembles the system prompt in a fixed order: the chosen guide text with its facts filled in,
 * the environment section, then language, theme and design system where there is something to say.
 * It also records what describes the result: a short hash and the length of all parts, the length
 * of the chosen text, and the marked parts that were not chosen. The text is built straight into
 * the result, while the filled-in body is kept apart for choosing the theme note.
 */
#include <algorithm>

#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "core/compose/compose.hpp"
#include "core/llm/ask.hpp"
#include "core/prompts/blocks.hpp"
#include "core/prompts/text_util.hpp"

namespace brelin::prompts {

namespace {

constexpr std::string_view kThemeIntro =
    "The app is shown inside a window with this look. Make the interface you build match it, so it feels "
    "like "
    "part of the same product, unless you build in one of the user's design systems (see Design systems).";

// The body styles with the tokens as "Building the interface" describes.
constexpr std::string_view kThemeNoteShort =
    "The values above are for your reference only; style with the `--vq-*` tokens as described in Building "
    "the interface.";

constexpr std::string_view kThemeNoteLong =
    "The values above are for your reference only. The `--vq-*` tokens are already defined on `:root` and "
    "the "
    "app updates them live when the user changes the theme or switches between light and dark, so do NOT "
    "declare or override them, and do not add your own `prefers-color-scheme` rules. Style everything with "
    "`var(--vq-bg)`, `var(--vq-accent)`, `var(--vq-radius)`, `var(--vq-border-width)`, `var(--vq-shadow)`, "
    "`var(--vq-font)`, `var(--vq-font-display)` for titles and headings, `var(--vq-mono)` and so on, and "
    "never "
    "hardcode a colour, font, radius or shadow that a token covers. Do not invent other palettes or accent "
    "colours. Charts and other multi-colour graphics should be built from the accent and the supporting "
    "colours, read from the tokens (`getComputedStyle(document.documentElement).getPropertyValue('--vq-"
    "accent')`); canvas and chart libraries do not follow CSS variables, so redraw them in a "
    "`window.addEventListener('brelin-theme', ...)` handler.";

// Compared literally, so the same call with other quotes or spacing does not count and the long
// note is sent.
constexpr std::string_view kAccentLookup = "getPropertyValue('--vq-accent')";

constexpr std::string_view kDesignSystemIntro =
    "New apps follow this design system unless the user asks for another look. It is all here: do not call "
    "get_design_system for it. It takes the place of the window's theme and the `--vq-*` tokens: declare its "
    "colors, fonts, radii and shadows as your own CSS custom properties (for example `--ds-primary`) and "
    "style "
    "with those. The token rules in Building the interface and the Current theme apply only to apps built "
    "without it, such as when the user asks for the window's look.";

// Builds the result in one pass from left to right, so inserted text is not searched again and a
// value that contains `from` cannot loop. With "ab" replaced by "x", "abcab" becomes "xcx".
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern is found at every position, and the search would not move on.
    if (from.empty()) return;
    std::string out;
    std::size_t start = 0;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out += to;
        start = at + from.size();
    }
    // `start` is at least 1 after a match, so 0 means nothing was found and the text stays
    // untouched.
    if (start == 0) return;
    out.append(text, start);
    text = std::move(out);
}

// Facts are applied one after another, so a value holding the tag of a later fact is filled in
// too. `<key>` without the slash is left as it is.
void substitute_facts(std::string& body, std::span<const ContextFact> facts) {
    for (const auto& fact : facts) {
        replace_all(body, "<" + fact.key + "/>", fact.value);
        replace_all(body, "<" + fact.key + " />", fact.value);
    }
}

void trim_end(std::string& text) {
    while (!text.empty() && std::string_view(" \t\n\r\f\v").find(text.back()) != std::string_view::npos)
        text.pop_back();
}

// Each heading goes one level down, so the design system's own title sits under ours.
std::string shifted_headings(std::string_view markdown) {
    std::string out;
    for (auto line : detail::split_lines(markdown)) {
        if (line.starts_with('#')) out += '#';
        out += line;
        out += '\n';
    }
    // Drops the line feed added after the last line, along with blank lines at the end.
    trim_end(out);
    return out;
}

}  // namespace

ComposedPrompt compose_system_prompt(std::span<const Folder> folders, std::string_view connectors_section,
                                     std::string_view design_system, std::string_view theme,
                                     std::string_view language, std::string name, std::span<const Part> parts,
                                     ChosenParts chosen, bool automatic, std::span<const ContextFact> facts) {
    std::string parts_text;
    append_part_texts(parts, parts_text);

    ComposedPrompt result;
    // Counted before the move takes the text away and before facts are filled in, so it measures
    // the text as it was chosen.
    result.body_chars = char_count(chosen.text);
    std::string body = std::move(chosen.text);
    // Each tag starts with "<", so a body without one needs no search per fact.
    if (body.find('<') != std::string::npos) substitute_facts(body, facts);

    std::string& text = result.text;
    text = body;
    trim_end(text);
    text += "\n\n";
    text += prompt_environment_section(folders, connectors_section);

    if (auto section = llm::language_section(language); !section.empty()) {
        text += '\n';
        text += section;
    }

    if (auto look = trim_white(theme); !look.empty()) {
        text += "\n# Current theme\n";
        text += kThemeIntro;
        text += "\n\n";
        text += look;
        text += "\n\n";
        // Looks in the body rather than in `text`, so the theme or another section added since
        // cannot decide which note is used.
        text += body.find(kAccentLookup) != std::string::npos ? kThemeNoteShort : kThemeNoteLong;
        text += '\n';
    }

    if (!trim_white(design_system).empty()) {
        text += "\n\n# The user's design system\n\n";
        text += kDesignSystemIntro;
        text += "\n\n";
        text += shifted_headings(design_system);
    }

    for (const auto& part : parts) {
        // Matched by title: when two marked parts share a title and one is chosen, neither is
        // listed as left out.
        auto parsed = parse_prompt_part(part_text(part));
        if (!parsed || !parsed->marker || parsed->title.empty()) continue;
        if (std::find(chosen.sections.begin(), chosen.sections.end(), parsed->title) != chosen.sections.end())
            continue;
        result.left_out.push_back(std::move(*parsed));
    }

    result.name = std::move(name);
    // Moved only now, because the loop above still compares titles against it.
    result.sections = std::move(chosen.sections);
    // Covers all the given parts, not just the chosen ones, so it stays the same whichever are
    // picked. The 16 hex digits are the first 64 bits of the SHA-256.
    result.hash = sha256_hex(parts_text).substr(0, 16);
    result.parts_chars = char_count(parts_text);
    result.automatic = automatic;
    return result;
}

}  // namespace brelin::prompts
