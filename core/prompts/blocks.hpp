#pragma once
// The built-in system prompts and their 55 blocks, and the two line grammars every prompt section follows:
// the heading line ("## Title") and the marker comment ("<!-- tools: email_* -->") on the line after it.
//
// Everything here reads embedded data and may be called from any thread: the parsed catalogue, the joined
// prompt texts and the derived tables are built once on first use and then read without locks. A test checks
// the embedded catalogue at build time; a catalogue that still fails to parse never stops the program: there
// are then no built-in prompts, `catalogue_fault` says why, and the operations that need one fail with that
// text. Block ids are a stored format (saved prompts refer to blocks by id).

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelin::prompts {

// One built-in system prompt: its blocks joined in order.
struct Recipe {
    std::string id;
    std::string name;
    std::vector<std::string> blocks;
};

// The parsed marker comment of a section.
struct PartMarker {
    // Tool-name patterns; "email_*" matches every name that begins with "email_", other patterns only the
    // name.
    std::vector<std::string> patterns;
    // The section is about a kind of app: a prompt composed by markers alone leaves it out.
    bool auto_mode = false;
    // The section matters only with more than one window on screen.
    bool windows = false;

    bool operator==(const PartMarker&) const = default;
};

struct Heading {
    int level = 0;  // 1 to 6
    std::string title;

    bool operator==(const Heading&) const = default;
};

struct HeadingOffset {
    std::size_t offset = 0;  // byte offset of the heading line
    int level = 0;

    bool operator==(const HeadingOffset&) const = default;
};

// One entry of the block catalogue shown by the parts editor.
struct BlockInfo {
    std::string id;
    std::vector<std::string> used_by;  // built-in prompts that list the block, in catalogue order
    std::optional<std::string> title;  // absent for a block without a heading ("intro")
    std::string_view text;
    int level = 0;  // 0 without a heading
    std::size_t chars = 0;
};

// A block whose first section names tools: what the prompt clarifier asks about.
struct ToolSection {
    std::string id;
    std::string title;  // without backticks
    std::string summary;
    std::vector<std::string> tools;
};

// A catalogue text in the format of core/prompts/recipes.toml, or what is wrong with it, beginning
// "core/prompts/recipes.toml: ".
std::expected<std::vector<Recipe>, std::string> parse_recipes(std::string_view toml_text);

// The six built-in prompts in catalogue order (the order of every list of built-in prompts); empty when the
// embedded catalogue is broken.
const std::vector<Recipe>& builtin_recipes();
// What is wrong with the embedded catalogue; none when it parsed.
const std::optional<std::string>& catalogue_fault();
const Recipe* find_builtin_prompt(std::string_view id);
// The text of the block with exactly this id.
std::optional<std::string_view> find_block(std::string_view id);
// The built-in prompt's blocks joined with nothing between them.
std::optional<std::string_view> builtin_prompt_text(std::string_view id);

// One line without its line end.
std::optional<Heading> parse_heading(std::string_view line);
std::optional<PartMarker> parse_marker(std::string_view line);

// Heading lines outside code fences, in order.
std::vector<HeadingOffset> heading_offsets(std::string_view text);
// The first line's heading when the text starts with one.
std::optional<Heading> block_title(std::string_view text);

// All 55 blocks: compact's first, then those of the other built-in prompts, then the rest.
const std::vector<BlockInfo>& block_catalogue();
// The ten sections the prompt clarifier asks about.
const std::vector<ToolSection>& tool_sections();
// The first paragraph after a section's heading, without backticks, at most 300 characters and "…".
std::string section_summary(std::string_view text);

// Characters as Unicode scalar values (bytes that are not a lead byte of UTF-8 do not count).
std::size_t char_count(std::string_view text);

}  // namespace brelin::prompts
