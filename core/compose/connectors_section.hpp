#pragma once
// The connectors section of the system prompt: one entry per connector telling the model what it can reach
// and how (its guide, privacy notes of database connections, how a plugin was set up, its tools), or that it
// is not set up. The connector framework gathers the facts (`PromptConnectors`); the text is built here.
//
// Thread-safe: plain functions; implementations of `PromptConnectors` are thread-safe.

#include <asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/llm/tool_def.hpp"

namespace brelin::prompts {

// One database connection and the privacy note of its settings (none: privacy is off for it).
struct ConnectionNote {
    std::string name;
    std::optional<std::string> note;
};

// What the system prompt says about one connector, in the order of the connector list.
struct ConnectorFacts {
    std::string id;
    std::string name;
    std::string guide;
    // Set up, turned on and approved where it needs approval.
    bool usable = false;
    // SQL connectors only ("sqlite", "postgres", "sqlserver"): the connections of the saved values.
    std::vector<ConnectionNote> connections;
    // The connector's note about its connections, when its values could be read.
    std::optional<std::string> connections_note;
    // Plugins and MCP servers with an approval: the saved non-password values (label, value), in field order.
    std::vector<std::pair<std::string, std::string>> set_up_with;
    std::vector<std::string> tools;
    // Why the connector is not working, when it knows.
    std::optional<std::string> problem;
};

// The program's connectors, as prompt composition needs them. The connector framework implements it.
class PromptConnectors {
  public:
    virtual ~PromptConnectors() = default;
    // Every connector in list order (built-ins first), usable or not.
    virtual std::vector<ConnectorFacts> connector_facts() = 0;
    // The tool definitions of the usable connectors, in connector order.
    virtual std::vector<llm::ToolDef> connector_tool_defs() = 0;
    // Starts the connectors that need it (MCP servers) and waits until all are ready.
    virtual asio::awaitable<void> prepare_connectors() = 0;
};

// The section text; empty without connectors.
std::string prompt_connectors_section(std::span<const ConnectorFacts> connectors);

}  // namespace brelin::prompts
