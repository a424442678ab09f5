/*
 * Turns manifest text into a plugin by checking and building in one pass, each helper returning
 * either its finished value or the text of the failure. Control enters at compile_plugin, which
 * runs compile_spec over the parsed manifest and wraps the result in a shared, constant connector.
 * Settings fields are compiled before tools, and a tool's parameters before its request, because
 * parse_template resolves each placeholder against the fields and parameters gathered so far. The
 * optional test request takes the same path as a tool's request, but with no parameters and no
 * access level. Nothing is kept between calls; failures travel up as strings that callers prefix
 * with their own label.
 */
#include "core/connectors/plugin/compile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/connectors/plugin/connector.hpp"
#include "core/connectors/plugin/discover.hpp"
#include "core/text/ascii_case.hpp"

namespace brelin {

namespace {

using Failure = std::unexpected<std::string>;

// Returns the error text, or nullopt when the text is fine, so callers read a filled optional as
// failure. The limit counts decoded characters, not bytes: "é" takes two bytes in UTF-8 but uses
// up one of max. The length is that of the untrimmed text, so surrounding white space counts too.
std::optional<std::string> check_text(std::string_view label, std::string_view text, std::size_t max,
                                      bool line_breaks) {
    if (trim_white(text).empty()) return fmt::format("{} is empty.", label);
    const std::u32string chars = utf8_decode(text);
    if (chars.size() > max) return fmt::format("{} is longer than {} characters.", label, max);
    for (const char32_t c : chars) {
        // Covers the control codes below 32, DEL (127) and the range 128 to 159. With line_breaks
        // on, only tab and newline are let through; a carriage return is refused even then.
        const bool control = c < 32 || (c >= 127 && c <= 159);
        if (control && !(line_breaks && (c == '\t' || c == '\n')))
            return fmt::format("{} has control characters.", label);
    }
    return std::nullopt;
}

// Reads a manifest word by comparing it with the output of field_kind_text, so the spelling lives
// in one place. The match is exact, case included. A new kind must be added to this list too, or
// its word is refused as unknown.
std::optional<FieldKind> field_kind_of(std::string_view word) {
    for (FieldKind kind :
         {FieldKind::Text, FieldKind::Number, FieldKind::Password, FieldKind::Select, FieldKind::Bool})
        if (field_kind_text(kind) == word) return kind;
    return std::nullopt;
}

// The inverse of param_type_text, by the same search. Changing a word there changes both what
// manifests may write and the "type" that goes into the argument schema.
std::optional<ParamType> param_type_of(std::string_view word) {
    for (ParamType type : {ParamType::String, ParamType::Integer, ParamType::Number, ParamType::Boolean})
        if (param_type_text(type) == word) return type;
    return std::nullopt;
}

std::optional<ToolAccess> access_of(std::string_view word) {
    if (word == "read") return ToolAccess::Read;
    if (word == "change") return ToolAccess::Change;
    if (word == "send") return ToolAccess::Send;
    return std::nullopt;
}

// An HTTP token: one or more of the visible ASCII characters that are not separators.
bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    // Space, colon and line breaks fall outside this set, so a name can't end early or run into
    // its value when the header is written.
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Builds two views of the same parameters: the returned list, which templates are checked against,
// and the JSON Schema object written to schema. The schema is assigned only after the last
// parameter has passed, so on failure the caller's value is untouched.
std::expected<std::vector<ParamSpec>, std::string> compile_params(std::string_view tool,
                                                                  const std::vector<ParamRaw>& raws,
                                                                  Json& schema) {
    std::vector<ParamSpec> params;
    Json properties = Json::object();
    Json required = Json::array();
    for (const ParamRaw& raw : raws) {
        if (!is_identifier(raw.name, 32, true))
            return Failure(fmt::format(
                "tool `{}`: parameter name `{}` must be lowercase letters, digits and _.", tool, raw.name));
        // Searches the parameters accepted so far. Without this, a second entry of the same name
        // would overwrite the first in properties while both stayed in the returned list.
        if (std::ranges::find(params, raw.name, &ParamSpec::name) != params.end())
            return Failure(fmt::format("tool `{}`: parameter `{}` appears twice.", tool, raw.name));
        const std::optional<ParamType> type = param_type_of(raw.type);
        if (!type)
            return Failure(
                fmt::format("tool `{}`, parameter `{}`: type `{}` is not string, integer, number or boolean.",
                            tool, raw.name, raw.type));
        if (!raw.enum_values.empty() && *type != ParamType::String)
            return Failure(
                fmt::format("tool `{}`, parameter `{}`: enum is only for strings.", tool, raw.name));
        // A parameter may go without a description; it then appears in the schema as an empty
        // string. A description that holds only white space is refused, since check_text treats it
        // as empty.
        if (!raw.description.empty())
            if (auto bad = check_text(fmt::format("description of parameter `{}`", raw.name), raw.description,
                                      300, false))
                return Failure(fmt::format("tool `{}`: {}", tool, *bad));
        Json property = {{"type", param_type_text(*type)}, {"description", raw.description}};
        if (!raw.enum_values.empty()) property["enum"] = raw.enum_values;
        properties[raw.name] = std::move(property);
        if (raw.required) required.push_back(raw.name);
        params.push_back(ParamSpec{raw.name, *type, raw.enum_values, raw.required});
    }
    // An argument the manifest doesn't declare is ruled out by additionalProperties being false.
    // With no required parameters, "required" is an empty array rather than absent.
    schema = {{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
    return params;
}

// Converts by recursion, one level per nested array or table, and stops at the first value it
// can't express. Strings are copied as they stand; reading them as templates is left to the
// caller.
std::expected<Json, std::string> toml_body_to_json(const TomlValue& value) {
    switch (value.kind) {
        case TomlValue::Kind::String:
            return Json(value.text);
        case TomlValue::Kind::Integer:
            return Json(value.integer);
        case TomlValue::Kind::Float:
            // JSON has no infinity or NaN, so such a float becomes null. A JSON body then carries
            // the null, while a form body refuses it, since null is neither text, a number nor a
            // boolean.
            return std::isfinite(value.number) ? Json(value.number) : Json(nullptr);
        case TomlValue::Kind::Boolean:
            return Json(value.flag);
        case TomlValue::Kind::DateTime:
            // Leaves the switch for the failure at the end. A date nested deep in a table reaches
            // the top the same way, because both loops hand a failed conversion straight back.
            break;
        case TomlValue::Kind::Array: {
            Json out = Json::array();
            for (const TomlValue& item : value.items) {
                auto converted = toml_body_to_json(item);  // the reader bounds the depth
                if (!converted) return converted;
                out.push_back(std::move(*converted));
            }
            return out;
        }
        case TomlValue::Kind::Table: {
            Json out = Json::object();
            for (const auto& [key, item] : value.members) {
                auto converted = toml_body_to_json(item);
                if (!converted) return converted;
                out[key] = std::move(*converted);
            }
            return out;
        }
    }
    return Failure(std::string("dates are not supported in a body; use a string."));
}

// Every string at any depth read as a template; the first failure.
std::optional<std::string> check_body_template(const Json& value, const TemplateContext& context) {
    // Walks with an explicit stack of pointers into value, which must stay unchanged meanwhile.
    // Only values are visited, so object keys are never read as templates. The parsed pieces are
    // thrown away: a JSON body keeps its strings as text, and this pass only proves that they
    // parse.
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json* at = pending.back();
        pending.pop_back();
        if (at->is_string()) {
            if (auto parsed = parse_template(at->get_ref<const std::string&>(), context); !parsed)
                return std::move(parsed.error());
        } else if (at->is_structured()) {
            // Pushed in reverse so that members come out in their order.
            std::vector<const Json*> inside;
            for (const Json& item : *at) inside.push_back(&item);
            // The stack gives back the last item pushed first. For ["a", "b"] the push order is b,
            // a, so "a" is checked first and its error is the one reported.
            for (auto it = inside.rbegin(); it != inside.rend(); ++it) pending.push_back(*it);
        }
    }
    return std::nullopt;
}

// Only the values are templates; keys are taken literally. Iterating a std::map yields the entries
// sorted by key, which gives the result its order by name. The label and kind serve the message
// alone, as in "tool `x`, query `q`: ...".
std::expected<NamedTemplates, std::string> compile_template_map(
    std::string_view label, std::string_view kind, const std::map<std::string, std::string>& table,
    const TemplateContext& context) {
    NamedTemplates out;
    for (const auto& [key, text] : table) {
        auto parsed = parse_template(text, context);
        if (!parsed) return Failure(fmt::format("{}, {} `{}`: {}", label, kind, key, parsed.error()));
        out.emplace_back(key, std::move(*parsed));
    }
    return out;
}

// Checks and builds one request, in the order method, url, query, headers, body, result path.
// Access is nullopt for the test request, which has no access level to hold the method against.
// The context's spans are only read during the call; the result owns its strings.
std::expected<RequestTemplate, std::string> compile_request(std::string_view label, const HttpRaw& raw,
                                                            const TemplateContext& context,
                                                            std::optional<ToolAccess> access) {
    RequestTemplate request;
    // Upper-casing first lets a manifest write "post", and the later comparisons with "GET" rely
    // on this form.
    request.method = to_ascii_upper(raw.method);
    constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
    if (std::ranges::find(kMethods, request.method) == std::end(kMethods))
        return Failure(fmt::format("{}: method must be GET, POST, PUT, PATCH or DELETE.", label));
    // Ties the declared access to the method: a tool marked read may only GET. The reverse is
    // allowed, so a GET may be marked change or send. An empty optional never equals Read, so the
    // test request passes here and compile_spec demands GET afterwards.
    if (access == ToolAccess::Read && request.method != "GET")
        return Failure(
            fmt::format("{}: a {} request changes data, so the tool needs access = \"change\" or \"send\".",
                        label, request.method));

    auto url = parse_template(raw.url, context);
    if (!url) return Failure(fmt::format("{}: {}", label, url.error()));
    // An optional parameter may be missing from a call, which would leave a hole in the address,
    // so one used in the url must be required. Settings aren't held to this, and optional
    // parameters stay usable in the query, headers and body.
    for (const TemplatePiece& piece : *url) {
        if (piece.kind != TemplatePiece::Kind::Arg) continue;
        auto param = std::ranges::find(context.params, piece.text, &ParamSpec::name);
        if (param == context.params.end() || !param->required)
            return Failure(
                fmt::format("{}: `args.{}` is used in the url, so it must be required.", label, piece.text));
    }
    // Looks at the first piece only. An empty url parses to no pieces, so the emptiness test must
    // come before front(). A url that opens with an argument, such as "{{args.site}}/x", is
    // refused, so a call's argument can't supply the start of the address.
    const bool starts_well =
        !url->empty() &&
        ((url->front().kind == TemplatePiece::Kind::Text && url->front().text.starts_with("http")) ||
         url->front().kind == TemplatePiece::Kind::Setting);
    if (!starts_well)
        return Failure(fmt::format(
            "{}: the url must start with https:// or with a setting such as {{{{base_url}}}}.", label));
    request.url = std::move(*url);

    auto query = compile_template_map(label, "query", raw.query, context);
    if (!query) return Failure(std::move(query.error()));
    request.query = std::move(*query);
    auto headers = compile_template_map(label, "header", raw.headers, context);
    if (!headers) return Failure(std::move(headers.error()));
    request.headers = std::move(*headers);
    for (const auto& [name, value] : request.headers) {
        // Header names ignore case, so "Host" and "HOST" must both meet the reserved list. The
        // lowered copy is for comparison only; the stored name keeps its spelling. The listed
        // headers govern routing, message framing or the connection itself.
        const std::string lower = to_ascii_lower(name);
        for (std::string_view reserved :
             {"host", "upgrade", "connection", "content-length", "transfer-encoding"})
            if (lower == reserved)
                return Failure(fmt::format("{}: the header `{}` can't be set.", label, name));
        if (!is_header_name(name))
            return Failure(fmt::format("{}: `{}` is not a valid header name.", label, name));
    }

    // Without a body in the manifest, request.body keeps its default kind, None. With one, the
    // conversion to JSON comes first for both formats, so dates and non-table bodies are refused
    // before body_format is looked at.
    if (raw.body) {
        if (request.method == "GET") return Failure(fmt::format("{}: a GET request has no body.", label));
        auto body = toml_body_to_json(*raw.body);
        if (!body) return Failure(fmt::format("{}, body: {}", label, body.error()));
        if (!body->is_object()) return Failure(fmt::format("{}: the body must be a table.", label));
        if (raw.body_format == "json") {
            // Must run before the move below, which empties body.
            if (auto bad = check_body_template(*body, context))
                return Failure(fmt::format("{}, body: {}", label, *bad));
            request.body.kind = RequestBody::Kind::Json;
            request.body.json = std::move(*body);
        } else if (raw.body_format == "form") {
            request.body.kind = RequestBody::Kind::Form;
            // A form is flat, so nested arrays and tables are refused. Booleans and numbers become
            // text first, then go through parse_template like strings: true ends up as a single
            // literal piece "true". An empty string gives a field with no pieces.
            for (const auto& [key, value] : body->items()) {
                std::string text;
                if (value.is_string())
                    text = value.get<std::string>();
                else if (value.is_boolean())
                    text = value.get<bool>() ? "true" : "false";
                else if (value.is_number())
                    text = to_json_text(value);
                else
                    return Failure(
                        fmt::format("{}: form field `{}` must be text, a number or on/off.", label, key));
                auto parsed = parse_template(text, context);
                if (!parsed) return Failure(fmt::format("{}, body: {}", label, parsed.error()));
                request.body.form.emplace_back(key, std::move(*parsed));
            }
        } else {
            return Failure(fmt::format("{}: body_format `{}` is not json or form.", label, raw.body_format));
        }
    }

    // Splits the dotted path. For "data.items" the first dot is at 4, so "data" is stored and
    // "items" remains; that has no dot, so it is stored whole and the loop ends. Empty segments
    // are dropped, so "a..b" gives a and b, and an empty path gives no segments.
    std::string_view path = raw.result_path;
    while (!path.empty()) {
        const std::size_t dot = path.find('.');
        const std::string_view segment = path.substr(0, dot);
        if (!segment.empty()) request.result_path.emplace_back(segment);
        // Needed before the line below: npos + 1 wraps round to 0, which would remove nothing and
        // loop for ever.
        if (dot == std::string_view::npos) break;
        path.remove_prefix(dot + 1);
    }
    return request;
}

// Checks the manifest's own texts first, then hosts, counts, fields, tools and the test request.
// That order decides which message an author sees when several rules are broken. The parsed
// manifest is constant and copied from, while hash and path are taken by value and moved into the
// result at the end.
std::expected<PluginSpec, std::string> compile_spec(std::string_view text, std::string hash,
                                                    PluginInfo::Source source, std::string path) {
    auto parsed = parse_manifest(text);
    if (!parsed) return Failure(std::move(parsed.error()));
    const Manifest& raw = *parsed;

    if (raw.id.size() < 2 || !is_identifier(raw.id, 24, false))
        return Failure(std::string(
            "id must be 2 to 24 lowercase letters and digits, starting with a letter (no underscores)."));
    if (auto bad = check_text("name", raw.name, 40, false)) return Failure(std::move(*bad));
    if (auto bad = check_text("description", raw.description, 200, false)) return Failure(std::move(*bad));
    if (auto bad = check_text("guide", raw.guide, 2000, true)) return Failure(std::move(*bad));
    // Version and publisher may be left out, so they are checked only when given; name,
    // description and guide have no such way round and must hold text.
    if (!raw.version.empty())
        if (auto bad = check_text("version", raw.version, 20, false)) return Failure(std::move(*bad));
    if (!raw.publisher.empty())
        if (auto bad = check_text("publisher", raw.publisher, 60, false)) return Failure(std::move(*bad));

    PluginSpec spec;
    if (raw.allowed_hosts.empty())
        return Failure(std::string("allowed_hosts must list the hosts the connector may call."));
    for (const std::string& entry : raw.allowed_hosts) {
        // Stores the normalised form, not the manifest's spelling, so "Example.com" is kept as
        // "example.com".
        auto host = normalise_allowed_host(entry);
        if (!host) return Failure(std::move(host.error()));
        spec.allowed_hosts.push_back(std::move(*host));
    }
    if (raw.tools.empty() || raw.tools.size() > 40)
        return Failure(std::string("a connector needs between 1 and 40 tools."));
    if (raw.fields.size() > 32) return Failure(std::string("a connector can have at most 32 fields."));

    // This loop must finish before the tools start: tool templates look field keys up in
    // spec.fields, and they do so through a span, which a later push_back could leave dangling.
    for (const FieldRaw& field : raw.fields) {
        if (!is_identifier(field.key, 32, true))
            return Failure(fmt::format("field key `{}` must be lowercase letters, digits and _.", field.key));
        if (std::ranges::find(spec.fields, field.key, &FieldDef::key) != spec.fields.end())
            return Failure(fmt::format("field `{}` appears twice.", field.key));
        if (auto bad = check_text(fmt::format("label of `{}`", field.key), field.label, 60, false))
            return Failure(std::move(*bad));
        const std::optional<FieldKind> kind = field_kind_of(field.kind);
        if (!kind)
            return Failure(fmt::format("field `{}`: kind `{}` is not text, number, password, select or bool.",
                                       field.key, field.kind));
        // A default would put the password in the manifest's own text.
        if (*kind == FieldKind::Password && !field.default_value.empty())
            return Failure(fmt::format("field `{}`: a password can't have a default.", field.key));
        if (*kind == FieldKind::Select && field.options.empty())
            return Failure(fmt::format("field `{}`: a select needs options.", field.key));
        spec.fields.push_back(FieldDef{field.key, field.label, field.default_value, field.placeholder,
                                       field.help, field.options, *kind, field.required});
    }

    for (const ToolRaw& raw_tool : raw.tools) {
        if (!is_identifier(raw_tool.name, 40, true))
            return Failure(
                fmt::format("tool name `{}` must be lowercase letters, digits and _.", raw_tool.name));
        if (std::ranges::find(spec.tools, raw_tool.name, &PluginTool::name) != spec.tools.end())
            return Failure(fmt::format("tool `{}` appears twice.", raw_tool.name));
        if (auto bad = check_text(fmt::format("title of `{}`", raw_tool.name), raw_tool.title, 60, false))
            return Failure(std::move(*bad));
        if (auto bad = check_text(fmt::format("description of `{}`", raw_tool.name), raw_tool.description,
                                  1000, true))
            return Failure(std::move(*bad));
        const std::optional<ToolAccess> access = access_of(raw_tool.access);
        if (!access)
            return Failure(fmt::format("tool `{}`: access `{}` is not read, change or send.", raw_tool.name,
                                       raw_tool.access));
        // Params, schema and request start empty. The compile_params call below fills the schema
        // through its reference and returns the parameters.
        PluginTool tool{raw_tool.name, raw_tool.title, raw_tool.description, *access, {}, Json::object(), {}};
        auto params = compile_params(raw_tool.name, raw_tool.params, tool.schema);
        if (!params) return Failure(std::move(params.error()));
        tool.params = std::move(*params);
        // The parameters must already be in tool.params, since the context views that vector;
        // otherwise an "args." placeholder would be refused as unknown. The temporary context
        // lasts until the call returns, which is as long as it is needed.
        auto request = compile_request(fmt::format("tool `{}`", raw_tool.name), raw_tool.http,
                                       TemplateContext{spec.fields, tool.params}, tool.access);
        if (!request) return Failure(std::move(request.error()));
        tool.request = std::move(*request);
        spec.tools.push_back(std::move(tool));
    }

    if (raw.test) {
        // The context has no parameters, so a placeholder such as "{{args.q}}" fails here; the
        // test can draw on settings only.
        auto test = compile_request("[test]", *raw.test, TemplateContext{spec.fields, {}}, std::nullopt);
        if (!test) return Failure(std::move(test.error()));
        if (test->method != "GET") return Failure(std::string("[test]: the test request must be a GET."));
        spec.test = std::move(*test);
    }

    spec.id = raw.id;
    spec.name = raw.name;
    spec.description = raw.description;
    spec.guide = raw.guide;
    // The hosts are copied rather than moved, because spec.allowed_hosts keeps its own list beside
    // the one in info.
    spec.info = PluginInfo{raw.publisher,   raw.version, spec.allowed_hosts, "", std::move(hash),
                           std::move(path), source};
    return spec;
}

}  // namespace

std::string_view param_type_text(ParamType type) {
    switch (type) {
        case ParamType::String:
            return "string";
        case ParamType::Integer:
            return "integer";
        case ParamType::Number:
            return "number";
        case ParamType::Boolean:
            return "boolean";
    }
    // Reached only by a value outside the four enumerators.
    return "string";
}

std::expected<std::shared_ptr<const PluginConnector>, std::string> compile_plugin(std::string_view text,
                                                                                  std::string hash,
                                                                                  PluginInfo::Source source,
                                                                                  std::string path) {
    auto spec = compile_spec(text, std::move(hash), source, std::move(path));
    if (!spec) return Failure(std::move(spec.error()));
    return std::make_shared<const PluginConnector>(std::move(*spec));
}

// Scans left to right, cutting at each "{{" and the next "}}". For "a {{ args.q }}b" it stores the
// text "a ", trims the inside to "args.q", stores the argument q, and continues after the braces
// to store "b". Empty text gives an empty list. A "}}" with no opening before it is plain text,
// and there is no escape for a literal "{{".
std::expected<Template, std::string> parse_template(std::string_view text, const TemplateContext& context) {
    Template pieces;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find("{{", at);
        if (open == std::string_view::npos) {
            pieces.push_back({TemplatePiece::Kind::Text, std::string(text.substr(at))});
            break;
        }
        if (open > at) pieces.push_back({TemplatePiece::Kind::Text, std::string(text.substr(at, open - at))});
        const std::size_t close = text.find("}}", open + 2);
        // In a format string doubled braces stand for one, so the four written here print as two.
        if (close == std::string_view::npos)
            return Failure(fmt::format("`{}` has a {{{{ without a closing }}}}.", text));
        const std::string_view inner = trim_white(text.substr(open + 2, close - open - 2));
        // The "args." prefix alone decides between parameter and field. Both are looked up at
        // once, so a template that parses names only things its context declares.
        if (inner.starts_with("args.")) {
            const std::string_view name = inner.substr(5);
            if (std::ranges::find(context.params, name, &ParamSpec::name) == context.params.end())
                return Failure(
                    fmt::format("`{{{{{}}}}}` in `{}`: the tool has no parameter `{}`.", inner, text, name));
            pieces.push_back({TemplatePiece::Kind::Arg, std::string(name)});
        } else {
            if (std::ranges::find(context.fields, inner, &FieldDef::key) == context.fields.end())
                return Failure(fmt::format(
                    "`{{{{{}}}}}` in `{}` is neither a field of the connector nor `args.<parameter>`.", inner,
                    text));
            pieces.push_back({TemplatePiece::Kind::Setting, std::string(inner)});
        }
        at = close + 2;
    }
    return pieces;
}

std::expected<std::string, std::string> normalise_allowed_host(std::string_view entry) {
    const std::string host = to_ascii_lower(trim_white(entry));
    // Accepted before the label check, which would refuse its brackets and colons.
    if (host == "[::1]") return host;
    std::string_view rest = host;
    const bool star = rest.starts_with("*.");
    // Only the local view loses the "*."; host keeps it, so the returned pattern still says that
    // it is a wildcard.
    if (star) rest.remove_prefix(2);
    const auto not_a_host = [&] {
        return Failure(fmt::format(
            "`{}` is not a host name (write `example.com` or `*.example.com`, without https:// or a path).",
            host));
    };
    if (rest.empty()) return not_a_host();
    std::size_t labels = 0;
    for (std::string_view left = rest;;) {
        const std::size_t dot = left.find('.');
        const std::string_view label = left.substr(0, dot);
        const bool label_ok = !label.empty() && label.front() != '-' && label.back() != '-' &&
                              std::ranges::all_of(label, [](char c) {
                                  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                              });
        if (!label_ok) return not_a_host();
        ++labels;
        if (dot == std::string_view::npos) break;
        left.remove_prefix(dot + 1);
    }
    // A wildcard needs two labels after the star: "*.example.com" counts 2 and passes, "*.com"
    // counts 1 and is refused. Without a star one label is enough, which lets "localhost" through.
    if (star && labels < 2) return Failure(fmt::format("`{}` would match a whole top-level domain.", host));
    return host;
}

}  // namespace brelin
