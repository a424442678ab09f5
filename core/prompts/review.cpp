#include "core/prompts/review.hpp"

#include <algorithm>

namespace brelin::prompts {

std::optional<PartReviewEntry> prompt_part_entry(std::span<const std::string> left_out_titles,
                                                 std::span<const std::optional<bool>> stored_choices,
                                                 std::size_t position, std::string_view part_text) {
    auto part = parse_prompt_part(part_text);
    if (!part) return std::nullopt;
    PartReviewEntry entry;
    if (position < stored_choices.size()) entry.choice = stored_choices[position];
    entry.left_out =
        std::find(left_out_titles.begin(), left_out_titles.end(), part->title) != left_out_titles.end();
    entry.part = std::move(*part);
    entry.index = position;
    return entry;
}

}  // namespace brelin::prompts
