#pragma once
// Reading the manifests of discovered connectors ("connector.toml", "mcp.toml") into plain records: which
// keys a table may have, their TOML types, which must be there and what an absent one stands for. Every rule
// about the values themselves belongs to the code that builds the connector.
//
// A failure is the first one met in document order (toml++ iterates tables by key, so keys are taken in the
// order of their place in the text); within one table an unknown key or a wrong value comes before a missing
// key. Thread-safe: nothing here keeps state.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

// A settings field as both manifest kinds declare it (the words and lengths are checked by their builders).
struct FieldRaw {
    std::string key;
    std::string label;
    std::string kind = "text";
    bool required = false;
    std::string default_value;
    std::string placeholder;
    std::string help;
    std::vector<std::string> options;
};

// The root table of an "mcp.toml" as written; absent optional keys empty.
struct McpRaw {
    std::string id;
    std::string name;
    std::string description;
    std::string version;
    std::string publisher;
    std::string guide;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // by key
    std::vector<FieldRaw> fields;
};

// Reads the document's shape. The failure is "mcp.toml: " and the reader's full description: "TOML parse
// error at line L, column C", that line of the text, and the message ("missing field `command`", "unknown
// field `cmd`, expected one of …", "invalid type: integer `5`, expected a string").
std::expected<McpRaw, std::string> read_mcp_document(std::string_view text);

}  // namespace brelin
