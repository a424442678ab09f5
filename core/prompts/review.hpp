#pragma once
// One entry of the part review that a turn shows before a request is sent: the part's heading and marker,
// whether the composition left it out, and the choice stored for it earlier. Pure; any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/prompts/parts.hpp"

namespace brelin::prompts {

struct PartReviewEntry {
    std::optional<bool> choice;  // the stored choice at this position (true: send the part)
    PromptPart part;
    std::size_t index = 0;  // position in the prompt, counting texts without a heading too
    bool left_out = false;

    bool operator==(const PartReviewEntry&) const = default;
};

// None when the text is not a prompt part.
std::optional<PartReviewEntry> prompt_part_entry(std::span<const std::string> left_out_titles,
                                                 std::span<const std::optional<bool>> stored_choices,
                                                 std::size_t position, std::string_view part_text);

}  // namespace brelin::prompts
