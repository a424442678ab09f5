#pragma once
// Compiling a script plugin: a "connector.toml" checked rule by rule, in a fixed order, and turned into the
// immutable plugin that serves the connector interface. The first broken rule is the only message; it names
// the key, tool, field or parameter at fault so that the author can mend the manifest.
//
// Thread-safe: nothing here keeps state, and a compiled plugin never changes.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connectors/connector.hpp"

namespace brelin {

class PluginConnector;

enum class ParamType { String, Integer, Number, Boolean };
// "string", "integer", "number", "boolean".
std::string_view param_type_text(ParamType type);

struct ParamSpec {
    std::string name;
    ParamType type = ParamType::String;
    std::vector<std::string> values;  // the listed values; empty for any
    bool required = false;
};

// One piece of a template: literal text, a settings value by field key, or a call argument by name.
struct TemplatePiece {
    enum class Kind { Text, Setting, Arg };
    Kind kind = Kind::Text;
    std::string text;  // the literal text, the field key or the parameter name
};
using Template = std::vector<TemplatePiece>;
using NamedTemplates = std::vector<std::pair<std::string, Template>>;  // ordered by name

struct RequestBody {
    enum class Kind { None, Json, Form };
    Kind kind = Kind::None;
    Json json;            // an object whose strings are templates
    NamedTemplates form;  // by name
};

struct RequestTemplate {
    std::string method;  // GET, POST, PUT, PATCH or DELETE
    Template url;
    NamedTemplates query;
    NamedTemplates headers;  // names as written
    RequestBody body;
    std::vector<std::string> result_path;
};

struct PluginTool {
    std::string name;
    std::string title;
    std::string description;
    ToolAccess access = ToolAccess::Read;
    std::vector<ParamSpec> params;
    Json schema;  // of the arguments
    RequestTemplate request;
};

// Everything a manifest settled.
struct PluginSpec {
    std::string id;
    std::string name;
    std::string description;
    std::string guide;
    std::vector<FieldDef> fields;
    std::vector<PluginTool> tools;
    std::vector<std::string> allowed_hosts;  // normalised patterns
    PluginInfo info;
    std::optional<RequestTemplate> test;
};

// What a template may name: the connector's field keys and the parameters of the tool (none for the test).
struct TemplateContext {
    std::span<const FieldDef> fields;
    std::span<const ParamSpec> params;
};

// The plugin of a manifest that discovery read (its text, SHA-256 fingerprint, folder source and path), or
// the first broken rule's text.
std::expected<std::shared_ptr<const PluginConnector>, std::string> compile_plugin(std::string_view text,
                                                                                  std::string hash,
                                                                                  PluginInfo::Source source,
                                                                                  std::string path);

// The pieces of a template text: "{{key}}" names a field, "{{args.name}}" a parameter (white space inside
// the braces ignored); everything else is literal.
std::expected<Template, std::string> parse_template(std::string_view text, const TemplateContext& context);

// One entry of `allowed_hosts`, trimmed and lower-cased: "example.com", "*.example.com", "localhost",
// "127.0.0.1" or "[::1]"; schemes, ports, paths and other IPv6 forms are refused.
std::expected<std::string, std::string> normalise_allowed_host(std::string_view entry);

}  // namespace brelin
