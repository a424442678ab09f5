#pragma once
// The request of one turn as send_message hands it to the turn task, which owns it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/user_message.hpp"
#include "store/windows.hpp"

namespace brelin {

struct TurnInput {
    std::string text;
    // The text as typed; `text` may be masked for privacy.
    std::string text_copy;
    // Extra context for the model: the statistics or interface-errors note, then the documents.
    std::string note;
    std::string theme;  // at most 4,000 characters
    std::string language;
    std::vector<ImageAttachment> images;
    std::vector<std::string> like_apps;  // at most 5, trimmed, none empty
    std::optional<Place> place;
    std::uint64_t window = 0;
    bool skip_cache = false;
    bool in_window = false;
    bool shell = false;
    bool stats = false;
    bool scholar = false;
    bool office = false;
    std::vector<std::int64_t> sheets;  // stored spreadsheet files
};

}  // namespace brelin
