#include "core/prompts/parts.hpp"

#include <algorithm>
#include <map>

#include "core/prompts/embedded.hpp"
#include "core/prompts/text_util.hpp"
#include "base/unicode.hpp"

namespace brelin::prompts {

namespace {

std::string_view first_line(std::string_view text) {
    auto line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool contains(std::span<const std::string> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct StackEntry {
    int level;
    bool sent;
};

void pop_to_level(std::vector<StackEntry>& stack, int level) {
    while (!stack.empty() && stack.back().level >= level) stack.pop_back();
}

// The shared walk of the two marker rules; `offered` is null when tools do not decide.
ChosenParts choose_by_markers(std::span<const std::string> texts, const std::span<const std::string>* offered,
                              bool several_windows) {
    ChosenParts chosen;
    std::vector<StackEntry> stack;
    bool current = true;
    for (const auto& text : texts) {
        if (auto part = parse_prompt_part(text)) {
            pop_to_level(stack, part->level);
            bool sent = true;
            if (!part->marker) {
                sent = stack.empty() || stack.back().sent;
            } else {
                const auto& marker = *part->marker;
                sent = !marker.auto_mode && !(marker.windows && !several_windows);
                if (sent && offered && !marker.patterns.empty()) {
                    sent = std::any_of(offered->begin(), offered->end(), [&](const std::string& name) {
                        return name_matches_pattern(marker.patterns, name);
                    });
                }
                if (sent) chosen.sections.push_back(part->title);
            }
            stack.push_back({part->level, sent});
            current = sent;
        }
        if (current) chosen.text += strip_prompt_markers(text);
    }
    return chosen;
}

}  // namespace

std::string_view part_text(const Part& part) {
    if (part.text) return *part.text;
    if (part.block) {
        if (auto text = find_block(*part.block)) return *text;
    }
    return {};
}

void append_part_texts(std::span<const Part> parts, std::string& target) {
    for (const auto& part : parts) target += part_text(part);
}

std::vector<std::string> part_texts(std::span<const Part> parts) {
    std::vector<std::string> texts;
    texts.reserve(parts.size());
    for (const auto& part : parts) texts.emplace_back(part_text(part));
    return texts;
}

std::vector<Part> normalise_parts(std::vector<Part> parts) {
    std::vector<Part> kept;
    kept.reserve(parts.size());
    for (auto& part : parts) {
        if (part.block && part.text) {
            if (auto block = find_block(*part.block); block && *block == *part.text) part.text.reset();
        }
        if (part_text(part).empty()) continue;
        kept.push_back(std::move(part));
    }
    return kept;
}

Part block_part(std::string_view block_id) {
    return Part{std::string(block_id), std::nullopt};
}

std::vector<Part> blocks_as_parts(std::span<const std::string> block_ids) {
    std::vector<Part> parts;
    parts.reserve(block_ids.size());
    for (const auto& id : block_ids) parts.push_back(block_part(id));
    return parts;
}

std::vector<Part> text_to_parts(std::string_view text, std::span<const Part> hints) {
    std::vector<Part> parts;
    if (text.empty()) return parts;

    // Cut points with their heading levels; 0 (level 0) in front when the text does not open with a heading.
    std::map<std::size_t, int> cuts;
    for (const auto& heading : heading_offsets(text)) cuts.emplace(heading.offset, heading.level);
    bool opens_with_heading = cuts.contains(0);
    if (!opens_with_heading) cuts.emplace(0, 0);
    auto is_cut = [&](std::size_t at) { return at == text.size() || cuts.contains(at); };

    std::size_t position = 0;
    while (position < text.size()) {
        auto rest = text.substr(position);

        // A built-in block verbatim, ending on a cut point; the longest wins, on a tie the later one.
        const EmbeddedBlock* verbatim = nullptr;
        for (const auto& block : embedded_blocks()) {
            if (block.text.empty() || block.text.size() > rest.size()) continue;
            if (!is_cut(position + block.text.size())) continue;
            if (!rest.starts_with(block.text)) continue;
            if (!verbatim || block.text.size() >= verbatim->text.size()) verbatim = &block;
        }
        if (verbatim) {
            parts.push_back(block_part(verbatim->id));
            position += verbatim->text.size();
            continue;
        }

        auto cut = cuts.find(position);
        bool at_heading = cut != cuts.end() && (position != 0 || opens_with_heading);
        std::optional<std::string> title;
        int level = 0;
        if (at_heading) {
            if (auto heading = parse_heading(first_line(rest))) {
                title = heading->title;
                level = heading->level;
            }
        }

        // The block this section stands for: by title, hints first.
        std::optional<std::string> block_id;
        std::string_view block_text;
        auto matches = [&](std::string_view candidate) {
            auto heading = block_title(candidate);
            if (!heading) return !title.has_value();
            return title.has_value() && heading->title == *title;
        };
        for (const auto& hint : hints) {
            if (!hint.block) continue;
            auto candidate = find_block(*hint.block);
            if (candidate && matches(*candidate)) {
                block_id = *hint.block;
                block_text = *candidate;
                break;
            }
        }
        if (!block_id) {
            for (const auto& info : block_catalogue()) {
                if (matches(info.text)) {
                    block_id = info.id;
                    block_text = info.text;
                    break;
                }
            }
        }

        // Where the section ends: a block with several headings runs over deeper headings.
        bool spans_subheadings = block_id && heading_offsets(block_text).size() > 1;
        std::size_t end = text.size();
        for (auto next = cuts.upper_bound(position); next != cuts.end(); ++next) {
            if (!spans_subheadings || next->second <= level) {
                end = next->first;
                break;
            }
        }

        auto section = text.substr(position, end - position);
        if (block_id) {
            if (section == block_text ||
                (end == text.size() && trim_white(section) == trim_white(block_text))) {
                parts.push_back(block_part(*block_id));
            } else {
                parts.push_back(Part{*block_id, std::string(section)});
            }
        } else {
            parts.push_back(Part{std::nullopt, std::string(section)});
        }
        position = end;
    }
    return parts;
}

ChosenParts prompt_parts_for_request(std::span<const std::string> texts, bool several_windows) {
    return choose_by_markers(texts, nullptr, several_windows);
}

ChosenParts prompt_parts_by_choice(std::span<const std::string> texts, std::span<const std::string> offered,
                                   bool several_windows) {
    return choose_by_markers(texts, &offered, several_windows);
}

std::optional<PromptPart> parse_prompt_part(std::string_view text) {
    auto lines = detail::split_lines(text);
    if (lines.empty()) return std::nullopt;
    auto heading = parse_heading(lines[0]);
    if (!heading) return std::nullopt;
    PromptPart part;
    part.title = std::move(heading->title);
    part.level = heading->level;
    if (lines.size() > 1) part.marker = parse_marker(lines[1]);
    part.chars = char_count(strip_prompt_markers(text));
    return part;
}

std::string strip_prompt_markers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool fenced = false;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        auto line = text.substr(start, end - start);
        auto bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
        if (detail::is_fence_line(bare)) {
            fenced = !fenced;
            out += line;
        } else if (fenced || !parse_marker(bare)) {
            out += line;
        }
        start = end;
    }
    return out;
}

bool name_matches_pattern(std::span<const std::string> patterns, std::string_view name) {
    for (const auto& pattern : patterns) {
        if (pattern.ends_with('*')) {
            if (name.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1))) return true;
        } else if (pattern == name) {
            return true;
        }
    }
    return false;
}

bool part_tools_absent(const PromptPart& part, std::span<const std::string> names) {
    if (!part.marker || part.marker->patterns.empty()) return false;
    for (const auto& name : names) {
        if (name_matches_pattern(part.marker->patterns, name)) return false;
    }
    return true;
}

bool tools_match_patterns(const PromptPart& part, const RequestContext& context) {
    if (!part.marker) return false;
    auto any = [&](const std::vector<std::string>& names) {
        for (const auto& name : names) {
            if (name_matches_pattern(part.marker->patterns, name)) return true;
        }
        return false;
    };
    return any(context.tools_used) || any(context.tools_wanted);
}

bool is_how_to_respond_part(std::string_view title) {
    static const std::optional<std::string> how_to_respond = []() -> std::optional<std::string> {
        auto text = find_block("how-to-respond");
        if (!text) return std::nullopt;
        auto heading = block_title(*text);
        if (!heading) return std::nullopt;
        return heading->title;
    }();
    return how_to_respond && *how_to_respond == title;
}

bool part_applies(const RequestContext& context, std::span<const std::string> offered, const PromptPart& part) {
    if (part.marker && part.marker->windows && !context.several_windows) return false;
    if (part_tools_absent(part, offered)) return false;
    if (tools_match_patterns(part, context)) return false;
    return !is_how_to_respond_part(part.title);
}

bool tool_in_doubt(const RequestContext& context, std::string_view name) {
    if (name == "render_ui" || name == "render_openui") return false;
    return !contains(context.tools_used, name) && !contains(context.tools_wanted, name);
}

std::string shorten_for_question(std::string_view text) {
    std::string joined = collapse_white(text);
    if (char_count(joined) > 300) {
        std::string cut = first_chars(joined, 300);
        cut += "…";
        return cut;
    }
    return joined;
}

std::vector<std::string> text_words(std::string_view text) {
    auto lower = unicode_lower(text).value_or(std::string{});
    if (lower.empty() && !text.empty()) lower = unicode_lower(utf8_lossy(text)).value_or(std::string{});
    std::vector<std::string> words;
    std::string word;
    for (char32_t c : utf8_decode(lower)) {
        if (is_alphanumeric(c)) {
            utf8_append(word, c);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

bool every_name_in_text(std::span<const std::string> names, std::string_view text) {
    if (names.empty()) return false;
    const std::vector<std::string> words = text_words(text);
    for (const auto& name : names) {
        if (std::none_of(words.begin(), words.end(),
                         [&](const std::string& w) { return w.starts_with(name); })) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> names_without_openui(std::span<const std::string> names) {
    std::vector<std::string> kept;
    for (const auto& name : names) {
        if (name != "render_openui") kept.push_back(name);
    }
    return kept;
}

std::vector<std::string> names_without(std::span<const std::string> names,
                                       std::span<const std::string> drop) {
    std::vector<std::string> kept;
    for (const auto& name : names) {
        if (!contains(drop, name)) kept.push_back(name);
    }
    return kept;
}

std::vector<std::string> names_for_tool_list(std::span<const std::string> names) {
    std::vector<std::string> kept;
    for (const auto& name : names) {
        auto trimmed = trim_white(name);
        if (!trimmed.empty() && trimmed != "render_ui") kept.emplace_back(trimmed);
    }
    return kept;
}

ChosenParts assemble_parts(std::span<const DecidedPart> parts) {
    ChosenParts chosen;
    std::vector<StackEntry> stack;
    bool current = true;
    for (const auto& decided : parts) {
        if (auto part = parse_prompt_part(decided.text)) {
            pop_to_level(stack, part->level);
            bool sent = decided.sent && (stack.empty() || stack.back().sent);
            stack.push_back({part->level, sent});
            current = sent;
            if (sent) chosen.sections.push_back(part->title);
        }
        if (current) chosen.text += strip_prompt_markers(decided.text);
    }
    return chosen;
}

ChosenParts prompt_parts_for_tools(std::span<const std::string> texts, const std::vector<bool>& flags,
                                   std::string_view display_tool) {
    static const std::string openui = "render_openui";
    std::vector<DecidedPart> decided;
    decided.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        bool sent = i < flags.size() && flags[i];
        if (auto part = parse_prompt_part(texts[i]);
            part && part->marker && name_matches_pattern(part->marker->patterns, openui)) {
            sent = display_tool == openui;
        }
        decided.push_back({texts[i], sent});
    }
    return assemble_parts(decided);
}

}  // namespace brelin::prompts
