#pragma once
// Prompt parts: one part is a Markdown section that begins with a heading and may carry a marker comment on
// its second line. This file reads parts, removes marker lines before text reaches the model, matches tool
// names against markers, turns a whole Markdown prompt back into part choices that reuse the built-in blocks,
// and decides which parts a request sends. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/prompts/blocks.hpp"

namespace brelin::prompts {

// One part choice of a system prompt: a built-in block, an own text, or both (an edited block).
struct Part {
    std::optional<std::string> block;
    std::optional<std::string> text;

    bool operator==(const Part&) const = default;
};

// A parsed part.
struct PromptPart {
    std::string title;
    std::optional<PartMarker> marker;
    int level = 0;
    std::size_t chars = 0;  // of the text without its marker lines

    bool operator==(const PromptPart&) const = default;
};

// The parts sent for one request.
struct ChosenParts {
    std::string text;                   // the sent texts without marker lines, joined
    std::vector<std::string> sections;  // titles of sent parts, in order

    bool operator==(const ChosenParts&) const = default;
};

// What a turn tells the composition about one request.
struct RequestContext {
    std::string request;
    std::string language;
    std::vector<std::string> earlier_requests;  // oldest first
    std::vector<std::string> tools_used;        // already used in this conversation
    std::vector<std::string> tools_wanted;  // asked for with a slash command or needed by the app on screen
    std::vector<std::string> tools_not_usual;  // not offered by the usual prompt
    std::vector<bool> usual_sends;             // per part position; a position beyond the list is sent
    bool several_windows = false;
};

// A part text with the decision taken for it (meaningful only when it has a heading).
struct DecidedPart {
    std::string_view text;
    bool sent = false;
};

// --- Part choices ---

// The own text when present (even empty), else the block's text, else empty.
std::string_view part_text(const Part& part);
void append_part_texts(std::span<const Part> parts, std::string& target);
std::vector<std::string> part_texts(std::span<const Part> parts);
// Drops a text equal to its block's text and every part whose text is empty.
std::vector<Part> normalise_parts(std::vector<Part> parts);
Part block_part(std::string_view block_id);
std::vector<Part> blocks_as_parts(std::span<const std::string> block_ids);
// Cuts a whole Markdown prompt into part choices; `hints` (the prompt's current or built-in parts) are tried
// before the block catalogue when a section matches a block by title.
std::vector<Part> text_to_parts(std::string_view text, std::span<const Part> hints);

// Parts decided by their markers alone.
ChosenParts prompt_parts_for_request(std::span<const std::string> texts, bool several_windows);
// Parts decided by their markers and the offered tools.
ChosenParts prompt_parts_by_choice(std::span<const std::string> texts, std::span<const std::string> offered,
                                   bool several_windows);

// --- Parsing, matching and assembly ---

std::optional<PromptPart> parse_prompt_part(std::string_view text);
// Removes marker lines outside code fences.
std::string strip_prompt_markers(std::string_view text);
bool name_matches_pattern(std::span<const std::string> patterns, std::string_view name);
// The part names tools and none of `names` is one of them.
bool part_tools_absent(const PromptPart& part, std::span<const std::string> names);
// A tool already used, asked for or needed matches the part's marker.
bool tools_match_patterns(const PromptPart& part, const RequestContext& context);
bool is_how_to_respond_part(std::string_view title);
// Whether the clarifier is asked about a part: not when its marker limits it to several windows and the
// screen has one, not when none of `offered` (without "render_openui") is one of its tools, not when a tool
// of the request already matches it (it is sent), not for the how-to-respond part (always sent).
bool part_applies(const RequestContext& context, std::span<const std::string> offered, const PromptPart& part);
bool tool_in_doubt(const RequestContext& context, std::string_view name);
// White space collapsed; more than 300 characters are cut to 300 and "…".
std::string shorten_for_question(std::string_view text);
// The lower-cased text's words: the longest runs of Unicode letters and numbers.
std::vector<std::string> text_words(std::string_view text);
// Every name begins some word of the lower-cased text; false without names.
bool every_name_in_text(std::span<const std::string> names, std::string_view text);

std::vector<std::string> names_without_openui(std::span<const std::string> names);
std::vector<std::string> names_without(std::span<const std::string> names, std::span<const std::string> drop);
// Trimmed, without empty names and without "render_ui".
std::vector<std::string> names_for_tool_list(std::span<const std::string> names);

// The one rule by which decided parts become the sent text: a part under a left-out part is left out.
ChosenParts assemble_parts(std::span<const DecidedPart> parts);
// Rebuilds the chosen parts once the display tool is known.
ChosenParts prompt_parts_for_tools(std::span<const std::string> texts, const std::vector<bool>& flags,
                                   std::string_view display_tool);

}  // namespace brelin::prompts
