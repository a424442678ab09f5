#include "core/mcp/tools.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/unicode.hpp"
#include "core/tools/offer.hpp"

namespace brelin {

namespace {

constexpr std::size_t kNameBytes = 64;
constexpr std::size_t kStemBytes = 60;
constexpr std::size_t kTitleBytes = 60;
constexpr std::size_t kDescriptionBytes = 2000;
constexpr std::size_t kResultBytes = 204800;

bool is_taken(const std::vector<std::string>& taken, std::string_view name) {
    return std::ranges::find(taken, name) != taken.end();
}

// A name distinct from those taken. Appending "_x" settles most clashes; names that already agree in their
// first 60 bytes get numbered ("_x2", "_x3", …) so that the listing always ends.
std::string distinct_name(std::string name, const std::vector<std::string>& taken) {
    while (is_taken(taken, name)) {
        if (name.size() < kStemBytes) {
            name += "_x";
            continue;
        }
        const std::string stem = name.substr(0, kStemBytes);
        if (!is_taken(taken, stem + "_x")) return stem + "_x";
        for (std::size_t n = 2;; ++n) {
            const std::string suffix = "_x" + std::to_string(n);
            std::string candidate = stem.substr(0, std::min(kStemBytes, kNameBytes - suffix.size())) + suffix;
            if (!is_taken(taken, candidate)) return candidate;
        }
    }
    return name;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const std::string* text_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string_view intern_text(std::string_view text) {
    static std::mutex mutex;
    static auto* table = new std::unordered_set<std::string>;  // lives as long as the process
    std::lock_guard lock(mutex);
    return *table->emplace(text).first;
}

std::string mcp_tool_name(std::string_view connector, std::string_view tool) {
    std::string name(connector);
    name += '_';
    for (const char32_t c : utf8_decode(tool)) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        name += keep ? static_cast<char>(c) : '_';
    }
    if (name.size() > kNameBytes) name.resize(kNameBytes);
    return name;
}

std::optional<McpTool> parse_mcp_tool(std::string_view connector, const Json& entry,
                                      std::vector<std::string>& taken) {
    const std::string* server_name = text_member(entry, "name");
    if (!server_name) return std::nullopt;
    McpTool tool;
    tool.server_name = *server_name;
    std::string name = distinct_name(mcp_tool_name(connector, *server_name), taken);
    taken.push_back(name);

    const Json* annotations = member(entry, "annotations");
    if (annotations && annotations->is_object()) {
        const Json* hint = member(*annotations, "readOnlyHint");
        tool.read_only = hint && hint->is_boolean() && hint->get<bool>();
    }
    const std::string* title = annotations ? text_member(*annotations, "title") : nullptr;
    if (!title) title = text_member(entry, "title");
    if (!title) title = server_name;
    const std::string* description = text_member(entry, "description");

    const Json* schema = member(entry, "inputSchema");
    if (schema && schema->is_object()) {
        tool.input_schema = *schema;
        if (!tool.input_schema.contains("type")) tool.input_schema["type"] = "object";
    } else {
        tool.input_schema = Json{{"type", "object"}, {"properties", Json::object()}};
    }
    tool.name = intern_text(name);
    tool.title = intern_text(tools::truncate_with_note(*title, kTitleBytes));
    tool.description =
        intern_text(tools::truncate_with_note(description ? *description : "", kDescriptionBytes));
    return tool;
}

std::expected<Json, std::string> mcp_tool_result(const Json& answer) {
    std::string joined;
    bool any = false;
    auto add = [&](std::string_view piece) {
        if (piece.empty()) return;
        if (any) joined += '\n';
        joined += piece;
        any = true;
    };
    if (const Json* content = member(answer, "content"); content && content->is_array()) {
        for (const Json& element : *content) {
            const std::string* type = text_member(element, "type");
            if (!type) continue;
            if (*type == "text") {
                if (const std::string* text = text_member(element, "text")) add(*text);
            } else if (*type == "image") {
                add("[image not shown]");
            } else if (*type == "audio") {
                add("[audio not shown]");
            } else if (*type == "resource") {
                const Json* resource = member(element, "resource");
                if (!resource) continue;
                if (const Json* text = member(*resource, "text")) {
                    if (text->is_string()) add(text->get_ref<const std::string&>());
                } else if (const std::string* uri = text_member(*resource, "uri")) {
                    add(*uri);
                }
            } else if (*type == "resource_link") {
                if (const std::string* uri = text_member(element, "uri")) add(*uri);
            }
        }
    }
    const Json* is_error = member(answer, "isError");
    if (is_error && is_error->is_boolean() && is_error->get<bool>()) {
        if (!any) return std::unexpected(std::string("The tool failed."));
        return std::unexpected(tools::truncate_with_note(joined, kResultBytes));
    }
    if (!any) {
        if (const Json* structured = member(answer, "structuredContent")) return *structured;
    }
    return Json(tools::truncate_with_note(joined, kResultBytes));
}

}  // namespace brelin
