/*
 * Builds the App library's tool list and the note for a tool call's description. Small helpers in
 * the unnamed namespace make the JSON Schema pieces; app_tool_definitions puts them together into
 * one ConnectorTool per tool. describe_app_tool_call stands apart and only reads a value handed to
 * it. Nothing here keeps state or touches the library: the schemas and descriptions say what a
 * caller may send, and rules given only in a description's words are not checked by this code.
 */
#include "core/library_tools.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace brelin {

namespace {

// Both limits are used only in the wording of apps_list's `limit`, which comes out as "Default
// 100, max 1000." The schema itself carries no "maximum", so changing a number here changes what
// the model reads and nothing else in this code.
constexpr int kDefaultListLimit = 100;
constexpr int kMaxListLimit = 1000;

// The braces become a JSON object, not an array, because each inner pair starts with a string. An
// entry that is not such a pair would turn the whole value into an array.
Json id_property() {
    return {{"type", "integer"}, {"description", "The app's id, from apps_list."}};
}

Json version_property() {
    return {{"type", "integer"}, {"description", "A version number from apps_versions."}};
}

Json text_property(std::string_view description) {
    return {{"type", "string"}, {"description", description}};
}

// `properties` maps argument names to their schemas, and `required` lists the names that must be
// given. When that list is empty the "required" key is left out altogether, as for apps_list;
// otherwise it becomes a JSON array of strings.
Json object_schema(Json properties, std::vector<std::string> required) {
    Json schema{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

// The first three parameters are all strings, so swapping two of them still compiles: keep the
// order name, title, description.
ConnectorTool tool(std::string name, std::string title, std::string description, Json schema,
                   ToolAccess access) {
    return ConnectorTool{std::move(name), std::move(title), std::move(description), std::move(schema),
                         access};
}

}  // namespace

// The order of the push_back calls is the order of the returned list. Titles are shared on purpose
// of grouping rather than unique: apps_versions and apps_diff have one in common, as do apps_save
// and apps_restore, so only the name tells two tools apart.
std::vector<ConnectorTool> app_tool_definitions() {
    std::vector<ConnectorTool> tools;
    tools.push_back(tool(
        "apps_list", "Read the app library",
        "List the apps in the library, most recently changed first: id, title, the request chain that "
        "produced "
        "it, size in bytes, number of versions and dates (unix seconds). Optionally filter by words in the "
        "title or request.",
        object_schema({{"query", text_property("Only apps whose title or request contains this text.")},
                       {"limit",
                        {{"type", "integer"},
                         {"description", fmt::format("Most apps to return. Default {}, max {}.",
                                                     kDefaultListLimit, kMaxListLimit)}}}},
                      {}),
        ToolAccess::Read));
    // Only `id` is required here; leaving `version` out is how a caller asks for the current
    // state.
    tools.push_back(tool(
        "apps_get", "Read an app",
        "Get one app: title, request chain and the complete HTML (with its inline CSS and JS). "
        "Pass `version` for an older state instead of the current one.",
        object_schema({{"id", id_property()}, {"version", version_property()}}, {"id"}), ToolAccess::Read));
    tools.push_back(
        tool("apps_versions", "Read an app's history",
             "List the saved versions of an app, newest first: version number, kind (created, "
             "refined, edited, restored), the request behind it, size and lines added and removed.",
             object_schema({{"id", id_property()}}, {"id"}), ToolAccess::Read));
    // Unlike in apps_get, `version` is required: a comparison is of one given version with the one
    // before it, so there is no default to fall back on.
    tools.push_back(
        tool("apps_diff", "Read an app's history",
             "What one version changed compared with the version before it, as lines tagged ' ' "
             "(unchanged), '-' (removed), '+' (added) or '~' (a gap).",
             object_schema({{"id", id_property()}, {"version", version_property()}}, {"id", "version"}),
             ToolAccess::Read));
    // The schema bounds `window` only from below, at 0. That extra windows must be opened one
    // after another is told in words alone. The access is Read, as the description speaks of
    // showing a saved version and not of storing one.
    tools.push_back(tool(
        "apps_open", "Open an app",
        "Show an app from the library on screen, as if the user had opened it from the library, so an edited "
        "app can be tried out. Opens the newest saved version, and only the app itself, not its own extra "
        "windows. `window` picks where: 0 (default) is window 0, the app itself on the left; 1, 2, 3 … are "
        "the "
        "extra windows after it in the grid, which open (or are replaced) in place, like split_ui (windows "
        "are "
        "numbered one after another, so 3 can only be opened after 2). Called by the assistant, the other "
        "windows are left alone. Called from an app through brelin.connector, a window of 1 or more shows "
        "the "
        "app there and the caller stays on screen (an editor uses this to show its edits live); without a "
        "window, with multitasking on the app opens in a new task beside the caller, otherwise it replaces "
        "the "
        "caller, so keep anything to be preserved in brelin.storage.",
        object_schema({{"id", id_property()},
                       {"window",
                        {{"type", "integer"},
                         {"minimum", 0},
                         {"description", "0 = the app itself (default); 1, 2, 3 … = extra windows."}}}},
                      {"id"}),
        ToolAccess::Read));
    // `html` is the whole page, not a patch, and is required together with `id`. `title` and
    // `request` may be left out; a missing title means the old one stays.
    tools.push_back(tool(
        "apps_save", "Change an app",
        "Replace an app's HTML with an edited, complete page and keep the previous state as an older "
        "version. "
        "`request` says what changed (it is added to the app's request chain and shown in its history). Pass "
        "`title` only to rename the app. Returns the new version number and `changed`; when the HTML and "
        "title "
        "are identical to the current ones nothing is saved and `changed` is false.",
        object_schema({{"id", id_property()},
                       {"html", text_property("The complete HTML document.")},
                       {"request", text_property("A short note on what was changed.")},
                       {"title", text_property("A new title. Leave out to keep it.")}},
                      {"id", "html"}),
        ToolAccess::Change));
    // There is no `id` argument, since the app does not exist yet; the description promises the id
    // only as part of the result.
    tools.push_back(tool(
        "apps_create", "Add an app",
        "Add a new app to the library from a complete HTML document. If an app with exactly this HTML "
        "exists, "
        "its id is returned and nothing is added.",
        object_schema({{"title", text_property("A short title.")},
                       {"html", text_property("The complete HTML document.")},
                       {"request", text_property("What the app is for. The library finds it by this text. "
                                                 "Default: the title.")}},
                      {"title", "html"}),
        ToolAccess::Change));
    // Access is Change although an old state comes back, because restoring is described as adding
    // a version, not as moving back to one.
    tools.push_back(
        tool("apps_restore", "Change an app",
             "Make an older version the current app again. Nothing is lost: the restored state is "
             "saved as a new, newest version.",
             object_schema({{"id", id_property()}, {"version", version_property()}}, {"id", "version"}),
             ToolAccess::Change));
    return tools;
}

// The type check has to come before get_ref, which throws when the value is not a string; a null
// or a number therefore gives the empty text. `trimmed` is a view into the string inside
// `request`, so nothing is copied until the note is put together. For example, "  Fix colours "
// becomes "Note: Fix colours".
std::string describe_app_tool_call(const Json& request) {
    if (!request.is_string()) return {};
    std::string_view trimmed = trim_white(request.get_ref<const std::string&>());
    if (trimmed.empty()) return {};
    return "Note: " + first_chars(trimmed, 300);
}

}  // namespace brelin
