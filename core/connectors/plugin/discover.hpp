#pragma once
// Reading the manifests of discovered connectors ("connector.toml", "mcp.toml") into plain records: which
// keys a table may have, their TOML types, which must be there and what an absent one stands for. Every rule
// about the values themselves belongs to the code that builds the connector.
//
// A failure is the first one met in document order (toml++ iterates tables by key, so keys are taken in the
// order of their place in the text); within one table an unknown key or a wrong value comes before a missing
// key. Thread-safe: nothing here keeps state.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// One TOML value exactly as written, with its kind (a request body, which may be any value).
struct TomlValue {
    enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };
    Kind kind = Kind::String;
    std::string text;  // a string's value; a date or time as written in TOML's form
    std::int64_t integer = 0;
    double number = 0;
    bool flag = false;
    std::vector<TomlValue> items;                            // an array's elements
    std::vector<std::pair<std::string, TomlValue>> members;  // a table's, by key
};

// One request template of a script plugin as written (a tool's `http` table, the `test` table).
struct HttpRaw {
    std::string method = "GET";
    std::string url;
    std::map<std::string, std::string> query;    // by key
    std::map<std::string, std::string> headers;  // by key
    std::optional<TomlValue> body;
    std::string body_format = "json";
    std::string result_path;
};

struct ParamRaw {
    std::string name;
    std::string type = "string";
    std::string description;
    bool required = false;
    std::vector<std::string> enum_values;
};

struct ToolRaw {
    std::string name;
    std::string title;
    std::string description;
    std::string access = "read";
    std::vector<ParamRaw> params;
    HttpRaw http;
};

// The root table of a "connector.toml" as written; absent optional keys empty.
struct Manifest {
    std::string id;
    std::string name;
    std::string description;
    std::string version;
    std::string publisher;
    std::string guide;
    std::vector<std::string> allowed_hosts;
    std::vector<FieldRaw> fields;
    std::vector<ToolRaw> tools;
    std::optional<HttpRaw> test;
};

// Tables and arrays nest at most this deep in a manifest: the TOML reader, and every walk over a body,
// recurse once per level.
inline constexpr int kMaxManifestNesting = 100;

// Reads a "connector.toml". The failure is "connector.toml: " and one short message without line or column:
// the TOML reader's description of a syntax error, or "missing field `url`", "unknown field `ID`, expected
// one of `id`, …", "invalid type: integer `5`, expected a string".
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// One to `max` bytes: a lowercase ASCII letter, then lowercase ASCII letters, digits and, when allowed, "_".
bool is_identifier(std::string_view text, std::size_t max, bool underscores);

// Reads the document's shape. The failure is "mcp.toml: " and the reader's full description: "TOML parse
// error at line L, column C", that line of the text, and the message ("missing field `command`", "unknown
// field `cmd`, expected one of …", "invalid type: integer `5`, expected a string").
std::expected<McpRaw, std::string> read_mcp_document(std::string_view text);

}  // namespace brelin
