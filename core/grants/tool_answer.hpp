#pragma once
// What a tool call answers the model: a text and the error mark. Tools never fail the turn: a failure is an
// answer with the mark set.

#include <string>
#include <utility>

namespace brelin {

struct ToolAnswer {
    std::string text;
    bool is_error = false;

    static ToolAnswer ok(std::string text) { return {std::move(text), false}; }
    static ToolAnswer error(std::string text) { return {std::move(text), true}; }
    bool operator==(const ToolAnswer&) const = default;
};

}  // namespace brelin
