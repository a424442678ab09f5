/*
 * Checks a parsed "mcp.toml" and builds the connector from it. `load_mcp_manifest` calls
 * `read_mcp_manifest`, which has the document parsed into raw values, checks them in a fixed order
 * and stops at the first failure, so the user sees one message at a time. Fields are checked
 * before the references in arguments and environment values, because those are looked up among the
 * fields. Only after the last check are the remaining values copied into the manifest.
 */
#include "app/connectors/mcp/manifest.hpp"

#include <fmt/format.h>

#include <map>

#include "base/unicode.hpp"
#include "core/connectors/plugin/discover.hpp"

namespace brelin {

namespace {

// Returns the error text, or nothing when the text passes. Blankness is judged on the trimmed text
// but length on the text as given, so surrounding spaces count; length is in decoded characters,
// so 40 letters "é" fit a limit of 40 despite taking 80 bytes.
std::optional<std::string> check_mcp_text(std::string_view text, std::string_view label, std::size_t max) {
    if (trim_white(text).empty()) return fmt::format("{} is empty.", label);
    if (utf8_decode(text).size() > max) return fmt::format("{} is longer than {} characters.", label, max);
    return std::nullopt;
}

// Searches by the text `field_kind_text` gives, so the spellings live in one place. A new kind
// must be added to this list before a manifest can use it.
std::optional<FieldKind> kind_of(std::string_view word) {
    for (FieldKind kind :
         {FieldKind::Text, FieldKind::Number, FieldKind::Password, FieldKind::Select, FieldKind::Bool})
        if (field_kind_text(kind) == word) return kind;
    return std::nullopt;
}

// The first reference in `text` that names no field, trimmed.
std::optional<std::string> unknown_reference(std::string_view text, const std::vector<FieldRaw>& fields) {
    std::size_t at = 0;
    while (true) {
        const std::size_t open = text.find("{{", at);
        if (open == std::string_view::npos) return std::nullopt;
        const std::size_t close = text.find("}}", open + 2);
        // An opening "{{" that is never closed is ordinary text, not an error.
        if (close == std::string_view::npos) return std::nullopt;
        // In "--key={{key}}" `open` is 6 and `close` is 11, so the name is the 3 characters from
        // position 8, and the search resumes at 13.
        const std::string_view name = trim_white(text.substr(open + 2, close - open - 2));
        // An empty "{{}}" gives an engaged optional holding "", which is still a failure: callers
        // must test the optional, not the string.
        if (std::ranges::find(fields, name, &FieldRaw::key) == fields.end()) return std::string(name);
        at = close + 2;
    }
}

}  // namespace

bool is_manifest_key(std::string_view text, std::size_t max) {
    return is_identifier(text, max, true);
}

std::expected<McpManifest, std::string> read_mcp_manifest(std::string_view text, std::string hash,
                                                          PluginInfo::Source source, std::string path) {
    auto raw = read_mcp_document(text);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (!is_manifest_key(raw->id, 24))
        return std::unexpected(
            fmt::format("id `{}` must be lowercase letters, digits and _ (at most 24).", raw->id));
    if (auto bad = check_mcp_text(raw->name, "name", 40)) return std::unexpected(std::move(*bad));
    if (auto bad = check_mcp_text(raw->description, "description", 300))
        return std::unexpected(std::move(*bad));
    if (auto bad = check_mcp_text(raw->command, "command", 300)) return std::unexpected(std::move(*bad));
    // Not run through `check_mcp_text`, because a guide may be blank; a replacement is built from
    // the description below.
    if (utf8_decode(raw->guide).size() > 2000)
        return std::unexpected(std::string("guide is longer than 2000 characters."));

    McpManifest manifest;
    std::vector<std::string> seen;
    for (const FieldRaw& field : raw->fields) {
        if (!is_manifest_key(field.key, 40))
            return std::unexpected(
                fmt::format("field key `{}` must be lowercase letters, digits and _.", field.key));
        // Keys must be unique since references and entered values find their field by key alone.
        if (std::ranges::find(seen, field.key) != seen.end())
            return std::unexpected(fmt::format("field `{}` appears twice.", field.key));
        seen.push_back(field.key);
        const std::optional<FieldKind> kind = kind_of(field.kind);
        if (!kind)
            return std::unexpected(fmt::format("field `{}`: unknown kind `{}`.", field.key, field.kind));
        if (auto bad = check_mcp_text(field.label, fmt::format("label of `{}`", field.key), 60))
            return std::unexpected(std::move(*bad));
        manifest.fields.push_back(FieldDef{field.key, field.label, field.default_value, field.placeholder,
                                           field.help, field.options, *kind, field.required});
    }
    for (const std::string& arg : raw->args)
        if (auto name = unknown_reference(arg, raw->fields))
            return std::unexpected(fmt::format("`{{{{{}}}}}` is not one of the fields.", *name));
    for (const auto& [key, value] : raw->env)
        if (auto name = unknown_reference(value, raw->fields))
            return std::unexpected(fmt::format("`{{{{{}}}}}` is not one of the fields.", *name));
    for (const auto& [key, value] : raw->env)
        if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos)
            return std::unexpected(fmt::format("`{}` is not a name for an environment variable.", key));

    manifest.id = raw->id;
    manifest.name = raw->name;
    manifest.description = raw->description;
    // The description "Reads mail" with a blank guide gives "Reads mail (an MCP server).". The
    // description was found not blank above, so the sentence has a subject.
    manifest.guide = trim_white(raw->guide).empty()
                         ? fmt::format("{} (an MCP server).", trim_white(raw->description))
                         : raw->guide;
    manifest.command = raw->command;
    manifest.args = raw->args;
    manifest.env.assign(raw->env.begin(), raw->env.end());
    manifest.info.publisher = raw->publisher;
    manifest.info.version = raw->version;
    manifest.info.command = raw->command;
    // Joined for display from the raw arguments, so references stay as "{{key}}" and entered
    // values do not appear. `describe_call` shows this text; the launch uses `manifest.args`,
    // where the boundaries between arguments are kept.
    for (const std::string& arg : raw->args) manifest.info.command += " " + arg;
    manifest.info.hash = std::move(hash);
    manifest.info.path = std::move(path);
    manifest.info.source = source;
    return manifest;
}

std::expected<std::shared_ptr<McpConnector>, std::string> load_mcp_manifest(std::string_view text,
                                                                            std::string hash,
                                                                            PluginInfo::Source source,
                                                                            std::string path) {
    auto manifest = read_mcp_manifest(text, std::move(hash), source, std::move(path));
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    // Nothing is launched here: the connector starts with the default timings and an empty tool
    // list until its first successful start.
    return std::make_shared<McpConnector>(std::move(*manifest));
}

}  // namespace brelin
