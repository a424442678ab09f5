#pragma once
// The one record of a tool offered to the model. Built-in tools, connectors' tools and a turn's own tools all
// come as a ToolDef; each provider client writes it in its own wire form:
//   Anthropic Messages: {"name", "description", "input_schema", "eager_input_streaming": true only when set}
//   Chat Completions:   {"type": "function", "function": {"name", "description", "parameters"}}
//   Responses:          {"type": "function", "name", "description", "parameters"}

#include <nlohmann/json.hpp>
#include <string>

namespace brelin::llm {

struct ToolDef {
    std::string name;
    std::string description;
    // A JSON Schema object describing the input.
    nlohmann::json parameters = nlohmann::json::object();
    // The input is a large text written by the model and is streamed to the page while it arrives.
    bool eager_input = false;
};

}  // namespace brelin::llm
