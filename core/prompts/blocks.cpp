/*
 * Turns the embedded recipe catalogue and block texts into the tables that prompts are built from,
 * and parses the heading and marker lines inside those texts. Four function-local statics depend
 * on one another in one direction: the parsed catalogue feeds the joined prompt texts and the
 * block catalogue, and the block catalogue feeds the tool sections. The first call for a later
 * table therefore builds the earlier ones it needs, with no set-up call. A builder that called
 * back into a later table would re-enter an initialisation still in progress, so new tables must
 * keep to this direction.
 */
#include "core/prompts/blocks.hpp"

#include <toml++/toml.h>

#include <exception>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/prompts/embedded.hpp"
#include "core/prompts/text_util.hpp"

namespace brelin::prompts {

namespace {

using Fault = std::unexpected<std::string>;

// The path prefix is added in this one place, so syntax errors and errors in the shape of the
// catalogue begin alike.
Fault catalogue_broken(std::string_view why) {
    return Fault("core/prompts/recipes.toml: " + std::string(why));
}

// A set fault means that recipes is empty. The reverse does not hold: an empty prompt array parses
// to no recipes and no fault.
struct ParsedCatalogue {
    std::vector<Recipe> recipes;
    std::optional<std::string> fault;
};

// Parsed once. The embedded catalogue is checked by a test at build time; should it still be broken, the
// program goes on without built-in prompts and the operations that need one say why.
const ParsedCatalogue& parsed_catalogue() {
    static const ParsedCatalogue parsed = [] {
        ParsedCatalogue out;
        if (auto recipes = parse_recipes(embedded_recipes())) {
            out.recipes = std::move(*recipes);
        } else {
            // Logged before the text is moved into the fault below. Being part of the static's
            // initialiser, the message is written once, however often the catalogue is asked for.
            log_background(recipes.error());
            out.fault = std::move(recipes.error());
        }
        return out;
    }();
    return parsed;
}

// The texts of all built-in prompts, joined once, in catalogue order.
const std::vector<std::string>& prompt_texts() {
    // One text is pushed per recipe, even an empty one, because builtin_prompt_text uses a
    // recipe's index to find its text. A block id without an embedded block adds nothing.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> joined;
        for (const auto& recipe : builtin_recipes()) {
            std::string text;
            for (const auto& id : recipe.blocks) {
                if (auto block = find_block(id)) text += *block;
            }
            joined.push_back(std::move(text));
        }
        return joined;
    }();
    return texts;
}

// "a, , b*" → {"a", "b*"}
void add_pieces(std::string_view value, std::vector<std::string>& out) {
    // Pieces are appended without clearing the vector, so two tools clauses in one marker add up.
    // After a trailing comma the value is empty: the next pass adds no piece and ends the loop.
    while (true) {
        auto comma = value.find(',');
        auto piece = trim_white(value.substr(0, comma));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

// Whole pieces are compared: "auto" is found in "auto, other" but not in "automatic".
bool has_piece(std::string_view value, std::string_view word) {
    std::vector<std::string> pieces;
    add_pieces(value, pieces);
    for (const auto& piece : pieces) {
        if (piece == word) return true;
    }
    return false;
}

// Dropping single bytes cannot split a character, since the backtick's byte 0x60 does not occur
// inside a multi-byte UTF-8 sequence.
std::string without_backticks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '`') out += c;
    }
    return out;
}

}  // namespace

// Skips bytes of the form 10xxxxxx. "é" is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and
// does not, so the result is 1.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// All or nothing: the first bad entry ends the parse with a fault, and the recipes read before it
// are dropped. Whether a block id exists is not checked here; the code that looks blocks up skips
// ids it cannot find.
std::expected<std::vector<Recipe>, std::string> parse_recipes(std::string_view toml_text) {
    toml::table table;
    try {
        // toml++ reports bad syntax by throwing, and the catch turns that into the returned fault.
        table = toml::parse(toml_text, std::string_view("core/prompts/recipes.toml"));
    } catch (const std::exception& e) {
        return catalogue_broken(e.what());
    }
    std::vector<Recipe> recipes;
    // The result is null for a missing key and for a value of another type, so a single [prompt]
    // table is refused just like an absent one.
    const auto* list = table["prompt"].as_array();
    if (!list) return catalogue_broken("no [[prompt]] tables");
    for (const auto& node : *list) {
        const auto* entry = node.as_table();
        if (!entry) return catalogue_broken("a prompt is not a table");
        Recipe recipe;
        auto id = (*entry)["id"].value<std::string>();
        auto name = (*entry)["name"].value<std::string>();
        const auto* blocks = (*entry)["blocks"].as_array();
        if (!id || !name || !blocks) return catalogue_broken("a prompt lacks id, name or blocks");
        recipe.id = *id;
        recipe.name = *name;
        for (const auto& block : *blocks) {
            auto block_id = block.value<std::string>();
            if (!block_id) return catalogue_broken("a block id is not a string");
            recipe.blocks.push_back(*block_id);
        }
        recipes.push_back(std::move(recipe));
    }
    return recipes;
}

const std::vector<Recipe>& builtin_recipes() {
    return parsed_catalogue().recipes;
}

const std::optional<std::string>& catalogue_fault() {
    return parsed_catalogue().fault;
}

// The pointer leads into the static catalogue, which does not change once built, so it may be
// kept. It is null for an unknown id, and for any id when the catalogue is broken.
const Recipe* find_builtin_prompt(std::string_view id) {
    for (const auto& recipe : builtin_recipes()) {
        if (recipe.id == id) return &recipe;
    }
    return nullptr;
}

std::optional<std::string_view> find_block(std::string_view id) {
    for (const auto& block : embedded_blocks()) {
        if (block.id.size() == id.size() && block.id == id) return block.text;
    }
    return std::nullopt;
}

std::optional<std::string_view> builtin_prompt_text(std::string_view id) {
    const auto& recipes = builtin_recipes();
    for (std::size_t i = 0; i < recipes.size(); ++i) {
        if (recipes[i].id == id) return std::string_view(prompt_texts()[i]);
    }
    return std::nullopt;
}

// "## Tools" gives level 2 and "Tools", and "#" alone is a heading with an empty title. "#Tools",
// seven hashes, or a space before the first hash give none.
std::optional<Heading> parse_heading(std::string_view line) {
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes == 0 || hashes > 6) return std::nullopt;
    if (hashes < line.size() && line[hashes] != ' ') return std::nullopt;
    return Heading{static_cast<int>(hashes), std::string(trim_white(line.substr(hashes)))};
}

std::optional<PartMarker> parse_marker(std::string_view line) {
    line = trim_white(line);
    // Seven is the length of "<!--" and "-->" together. The check stops the two from overlapping,
    // as they would in "<!-->", and keeps size() - 7 below from wrapping round.
    if (line.size() < 7 || !line.starts_with("<!--") || !line.ends_with("-->")) return std::nullopt;
    auto inner = trim_white(line.substr(4, line.size() - 7));
    PartMarker marker;
    bool known = false;
    // Clauses end at ";" and split at their first ":", so "tools: email_*; mode: auto" gives the
    // pattern "email_*" and sets auto_mode. Clauses with an unknown key or no colon are passed
    // over, but one known key is required, which keeps ordinary comments from counting as markers.
    while (true) {
        auto semicolon = inner.find(';');
        auto clause = inner.substr(0, semicolon);
        if (auto colon = clause.find(':'); colon != std::string_view::npos) {
            auto key = trim_white(clause.substr(0, colon));
            auto value = clause.substr(colon + 1);
            if (key == "tools") {
                add_pieces(value, marker.patterns);
                known = true;
            } else if (key == "mode") {
                // A flag set by an earlier clause stays set when a later mode clause lacks "auto".
                marker.auto_mode = marker.auto_mode || has_piece(value, "auto");
                known = true;
            } else if (key == "screen") {
                marker.windows = marker.windows || has_piece(value, "windows");
                known = true;
            } else if (key == "when") {
                // The key makes the comment a marker, but its value is not stored.
                known = true;
            }
        }
        if (semicolon == std::string_view::npos) break;
        inner.remove_prefix(semicolon + 1);
    }
    if (!known) return std::nullopt;
    return marker;
}

std::vector<HeadingOffset> heading_offsets(std::string_view text) {
    std::vector<HeadingOffset> offsets;
    bool fenced = false;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        // A "# comment" line inside fenced code must not count as a heading. A fence that is never
        // closed hides all headings after it.
        if (detail::is_fence_line(line)) {
            fenced = !fenced;
        } else if (!fenced) {
            if (auto heading = parse_heading(line)) offsets.push_back({start, heading->level});
        }
        // When the last line has no line end, end equals text.size(), so start moves past it and
        // the loop stops.
        start = end + 1;
    }
    return offsets;
}

std::optional<Heading> block_title(std::string_view text) {
    auto offsets = heading_offsets(text);
    // A heading further down does not count: "\n# A" has its first heading at offset 1 and gives
    // no title.
    if (offsets.empty() || offsets.front().offset != 0) return std::nullopt;
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return parse_heading(line);
}

const std::vector<BlockInfo>& block_catalogue() {
    static const std::vector<BlockInfo> catalogue = [] {
        const auto& recipes = builtin_recipes();
        std::vector<std::string> ids;
        auto add = [&](std::string_view id) {
            for (const auto& seen : ids) {
                if (seen == id) return;
            }
            ids.emplace_back(id);
        };
        // Ids keep the place where they are first added, so a block shared by several prompts
        // stands among compact's. tool_sections depends on this order when it drops repeated
        // sections.
        if (const auto* compact = find_builtin_prompt("compact")) {
            for (const auto& id : compact->blocks) add(id);
        }
        for (const auto& recipe : recipes) {
            for (const auto& id : recipe.blocks) add(id);
        }
        // With a broken catalogue this is the sole source of ids: the blocks are still listed,
        // with used_by empty.
        for (const auto& block : embedded_blocks()) add(block.id);

        std::vector<BlockInfo> infos;
        for (const auto& id : ids) {
            auto text = find_block(id);
            if (!text) continue;
            BlockInfo info;
            info.id = id;
            for (const auto& recipe : recipes) {
                for (const auto& listed : recipe.blocks) {
                    if (listed == id) {
                        info.used_by.push_back(recipe.id);
                        // A prompt that lists the block twice is still named once.
                        break;
                    }
                }
            }
            if (auto heading = block_title(*text)) {
                info.title = heading->title;
                info.level = heading->level;
            }
            info.text = *text;
            info.chars = char_count(*text);
            infos.push_back(std::move(info));
        }
        return infos;
    }();
    return catalogue;
}

std::string section_summary(std::string_view text) {
    auto lines = detail::split_lines(text);
    std::vector<std::string_view> collected;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto line = trim_white(lines[i]);
        // Tested before the blank-line check, so a marker neither ends the paragraph nor becomes
        // part of it.
        if (line.size() >= 4 && line.starts_with("<!--")) continue;
        if (line.empty()) {
            if (collected.empty()) continue;
            break;
        }
        if (line.starts_with('#')) break;
        collected.push_back(line);
    }
    std::string joined;
    for (const auto& line : collected) {
        if (!joined.empty()) joined += ' ';
        joined += line;
    }
    // Backticks go before the count so that they use up none of the 300 characters.
    joined = without_backticks(joined);
    if (char_count(joined) > 300) {
        auto cut = first_chars(joined, 300);
        cut += "…";
        return cut;
    }
    return joined;
}

const std::vector<ToolSection>& tool_sections() {
    static const std::vector<ToolSection> sections = [] {
        std::vector<ToolSection> kept;
        for (const auto& info : block_catalogue()) {
            if (info.id.ends_with("-original") || info.id == "citations" || info.id == "openui") continue;
            // The first section: the first heading outside a fence and the marker on the line after it.
            auto lines = detail::split_lines(info.text);
            bool fenced = false;
            std::optional<Heading> heading;
            std::optional<PartMarker> marker;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (detail::is_fence_line(lines[i])) {
                    fenced = !fenced;
                    continue;
                }
                if (fenced) continue;
                if ((heading = parse_heading(lines[i]))) {
                    // The search ends at the first heading whether or not a marker follows, so a
                    // blank line between the two leaves the block out.
                    if (i + 1 < lines.size()) marker = parse_marker(lines[i + 1]);
                    break;
                }
            }
            if (!heading || !marker || marker->patterns.empty()) continue;
            bool repeated = false;
            // Lists are equal when they hold the same patterns in the same order. The block that
            // comes earlier in the catalogue is kept, which favours compact's.
            for (const auto& earlier : kept) repeated = repeated || earlier.tools == marker->patterns;
            if (repeated) continue;
            kept.push_back(
                {info.id, without_backticks(heading->title), section_summary(info.text), marker->patterns});
        }
        return kept;
    }();
    return sections;
}

}  // namespace brelin::prompts
