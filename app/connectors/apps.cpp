/*
 * Lets tools list, read, compare, save, create and restore the apps of the library.
 * `run_app_library_tool` is the way in: it checks the access setting, then passes the JSON
 * arguments to one function per tool, which validates them, calls the Store and returns JSON or an
 * error text. `AppLibraryConnector` supplies the settings, the tool list and the approval rule but
 * runs no tool itself. `describe_app_library_call` words a call from its arguments alone, without
 * asking the Store.
 */
#include "app/connectors/apps.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "app/library/app_creation.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/connectors/builtins.hpp"
#include "core/library_tools.hpp"
#include "store/store.hpp"

namespace brelin {

namespace {

constexpr std::string_view kAccessKey = "access";
constexpr std::string_view kReadAndWrite = "Read and write";
// Setting values are compared with this exact text, so after a change of wording a saved “Read
// only” would no longer block writing.
constexpr std::string_view kReadOnly = "Read only";
constexpr std::size_t kMaxHtmlBytes = 8'000'000;
constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 1000;

using Result = std::expected<Json, std::string>;

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> integer_value(const Json& value) {
    // Unsigned comes first because a non-negative number also passes `is_number_integer`; read
    // straight as signed, 9223372036854775808 would come out negative. Here it counts as no
    // integer, as do fractions such as 5.0 and numbers sent as text.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Gives a borrowed pointer into `arguments`, null when the key is absent or `arguments` is not an
// object. A key that holds JSON null still gives a pointer, so callers have to check the type.
const Json* member(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return nullptr;
    auto found = arguments.find(key);
    return found == arguments.end() ? nullptr : &*found;
}

std::optional<std::int64_t> integer_arg(const Json& arguments, std::string_view key) {
    const Json* value = member(arguments, key);
    return value ? integer_value(*value) : std::nullopt;
}

// A missing value, one of another type and one too large for 64 signed bits all end in the same
// message.
std::expected<std::int64_t, std::string> required_integer(const Json& arguments, std::string_view key) {
    if (auto n = integer_arg(arguments, key)) return *n;
    return std::unexpected(fmt::format("Missing integer argument `{}`.", key));
}

// A JSON string trimmed; blank or not a string counts as absent.
std::optional<std::string> optional_text(const Json& arguments, std::string_view key) {
    const Json* value = member(arguments, key);
    if (!value || !value->is_string()) return std::nullopt;
    std::string_view trimmed = trim_white(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The page as written (not trimmed).
std::expected<std::string, std::string> html_arg(const Json& arguments) {
    const Json* value = member(arguments, "html");
    if (!value || !value->is_string()) return std::unexpected(std::string("Missing string argument `html`."));
    const auto& html = value->get_ref<const std::string&>();
    // Trimming serves only this test. The size check below counts the bytes of the whole page, and
    // exactly 8,000,000 still pass.
    if (trim_white(html).empty()) return std::unexpected(std::string("`html` is empty."));
    if (html.size() > kMaxHtmlBytes) return std::unexpected(std::string("`html` is too big (limit 8 MB)."));
    return html;
}

std::string no_app(std::int64_t id) {
    return fmt::format("There is no app #{} in the library.", id);
}

std::string no_version(std::int64_t id, std::int64_t version) {
    return fmt::format("App #{} has no version {}.", id, version);
}

// A Store failure: a missing row is what the tool calls not found, anything else the Store's text.
std::string store_failure(const StoreError& error, const std::string& not_found) {
    return error.is_no_rows() ? not_found : error.text();
}

Json app_info_json(const AppInfo& info) {
    return Json{{"id", info.id},
                {"title", info.title},
                {"prompt", info.prompt},
                {"html_bytes", info.html_bytes},
                {"use_count", info.use_count},
                {"created_at", info.created_at},
                {"updated_at", info.updated_at},
                {"last_used_at", info.last_used_at},
                {"versions", info.versions}};
}

Json optional_number(const std::optional<std::uint64_t>& n) {
    return n ? Json(*n) : Json(nullptr);
}

Json diff_json(const VersionDiff& diff) {
    Json lines = Json::array();
    // `tag` is a single char, which Json would store as a number, so it is made a one-letter
    // string first. `old` or `new` is null where the line has no number on that side.
    for (const Line& line : diff.lines)
        lines.push_back(Json{{"tag", std::string(1, line.tag)},
                             {"text", line.text},
                             {"old", optional_number(line.old)},
                             {"new", optional_number(line.new_)}});
    return Json{{"version", diff.version},
                {"against", diff.against ? Json(*diff.against) : Json(nullptr)},
                {"lines", std::move(lines)}};
}

Result list_apps(Store& store, const Json& arguments) {
    std::int64_t limit = kDefaultLimit;
    // A negative or unusable limit is ignored and leaves 100, while anything from zero up is
    // clamped: 0 gives 1, 50 stays 50 and 5000 gives 1000.
    if (auto n = integer_arg(arguments, "limit"); n && *n >= 0)
        limit = std::clamp<std::int64_t>(*n, 1, kMaxLimit);
    const std::string query = optional_text(arguments, "query").value_or(std::string());
    auto infos = store.app_infos(query, limit);
    if (!infos) return std::unexpected(infos.error().text());
    Json apps = Json::array();
    for (const AppInfo& info : *infos) apps.push_back(app_info_json(info));
    // `count` is the number of apps in this answer, after the limit, not the size of the library.
    return Json{{"count", infos->size()}, {"apps", std::move(apps)}};
}

Result get_app(Store& store, const Json& arguments) {
    auto id = TRY(required_integer(arguments, "id"));
    const std::optional<std::int64_t> version = integer_arg(arguments, "version");
    auto app = store.app(id, version);
    // The not-found text follows what was asked: version 3 of app 7 gives “App #7 has no version
    // 3.”, and a call without a usable version gives “There is no app #7 in the library.”
    if (!app)
        return std::unexpected(store_failure(app.error(), version ? no_version(id, *version) : no_app(id)));
    return Json{{"id", id},
                {"version", app->version},
                {"title", app->title},
                {"prompt", app->prompt},
                {"html", app->html}};
}

Result app_versions(Store& store, const Json& arguments) {
    auto id = TRY(required_integer(arguments, "id"));
    auto list = store.versions(id);
    if (!list) return std::unexpected(store_failure(list.error(), no_app(id)));
    return Json(version_list_json(*list));
}

// The `id` and `version` arguments of a version the library has, with its row.
struct VersionArgs {
    std::int64_t id = 0;
    std::int64_t version = 0;
    // The Store's own key for the version, which `version_diff` and `restore_version` are given.
    // Passing `version` there would compile just as well, both being 64-bit integers, but would
    // name the wrong row.
    std::int64_t row = 0;
};

std::expected<VersionArgs, std::string> version_args(Store& store, const Json& arguments) {
    auto id = TRY(required_integer(arguments, "id"));
    auto version = TRY(required_integer(arguments, "version"));
    auto row = store.version_row(id, version);
    if (!row) return std::unexpected(no_version(id, version));
    return VersionArgs{id, version, *row};
}

Result app_diff(Store& store, const Json& arguments) {
    auto target = TRY(version_args(store, arguments));
    auto diff = store.version_diff(target.id, target.row);
    if (!diff) return std::unexpected(store_failure(diff.error(), no_app(target.id)));
    // The Store call can succeed and still bring no diff. That is answered as an unknown app, and
    // only past this check may `**diff` be read.
    if (!*diff) return std::unexpected(no_app(target.id));
    return diff_json(**diff);
}

Result open_app(Store& store, const Json& arguments) {
    auto id = TRY(required_integer(arguments, "id"));
    auto app = store.app(id, std::nullopt);
    if (!app) return std::unexpected(store_failure(app.error(), no_app(id)));
    return Json{{"id", id}, {"title", app->title}};
}

// The app's current version number after a change.
std::expected<std::int64_t, std::string> current_version(Store& store, std::int64_t id) {
    // Read back from the Store rather than counted up, since `edit_app` can succeed with nothing
    // changed.
    auto app = store.app(id, std::nullopt);
    if (!app) return std::unexpected(store_failure(app.error(), no_app(id)));
    return app->version;
}

Result save_app(Store& store, const Json& arguments) {
    auto id = TRY(required_integer(arguments, "id"));
    auto html = TRY(html_arg(arguments));
    // A long request or title is cut, but long HTML is refused by `html_arg`, as a page cut short
    // could no longer work.
    const std::string request =
        first_chars(optional_text(arguments, "request").value_or("Edited in an app"), 300);
    std::optional<std::string> title;
    if (auto given = optional_text(arguments, "title")) title = first_chars(*given, 200);
    auto changed = store.edit_app(id, request, html, title);
    if (!changed) return std::unexpected(store_failure(changed.error(), no_app(id)));
    // `changed` nests three answers: an error, an empty value for an app that is not there, and a
    // flag. A false flag is still a success and is returned with the app's current version.
    if (!*changed) return std::unexpected(no_app(id));
    auto version = TRY(current_version(store, id));
    return Json{{"id", id}, {"version", version}, {"changed", **changed}};
}

Result create_app(AppState& state, const Json& arguments) {
    auto given_title = optional_text(arguments, "title");
    if (!given_title) return std::unexpected(std::string("Missing string argument `title`."));
    const std::string title = first_chars(*given_title, 200);
    auto html = TRY(html_arg(arguments));
    Store& store = *state.store;
    // Looked up before `ensure_can_create_apps`, so HTML the library already holds gives back its
    // existing id with `created` false even when new apps are not allowed. The title and request
    // of the call are then dropped.
    auto existing = store.find_by_html(html);
    if (!existing) return std::unexpected(existing.error().text());
    if (*existing) return Json{{"id", **existing}, {"created", false}};
    TRY(ensure_can_create_apps(state));
    const std::string request = optional_text(arguments, "request").value_or(title);
    auto id = store.insert_app(request, title, html, "editor", "", "");
    if (!id) return std::unexpected(id.error().text());
    return Json{{"id", *id}, {"created", true}};
}

Result restore_app(Store& store, const Json& arguments) {
    auto target = TRY(version_args(store, arguments));
    auto restored = store.restore_version(target.id, target.row);
    if (!restored) return std::unexpected(store_failure(restored.error(), no_app(target.id)));
    if (!*restored) return std::unexpected(no_app(target.id));
    // `restored` repeats the version asked for, while `version` is the app's current number after
    // the restore, so the two can differ.
    auto now = TRY(current_version(store, target.id));
    return Json{{"id", target.id}, {"restored", target.version}, {"version", now}};
}

bool writes(std::string_view tool) {
    // The read-only setting blocks exactly these tools. A new tool that changes the library must
    // be added here, or read-only access will not stop it.
    return tool == "apps_save" || tool == "apps_create" || tool == "apps_restore";
}

std::string kilobytes_of_html(const Json& arguments) {
    const Json* html = member(arguments, "html");
    const std::size_t bytes = html && html->is_string() ? html->get_ref<const std::string&>().size() : 0;
    // Rounds up, so a small page does not show as 0 KB: 1 byte gives 1, 1024 give 1 and 1025 give
    // 2. Missing `html`, or a value that is not text, counts as 0 bytes and gives 0.
    return std::to_string((bytes + 1023) / 1024);
}

}  // namespace

std::string_view AppLibraryConnector::id() const {
    return apps_descriptor().id;
}
std::string_view AppLibraryConnector::name() const {
    return apps_descriptor().name;
}
std::string_view AppLibraryConnector::description() const {
    return apps_descriptor().description;
}
std::string_view AppLibraryConnector::guide() const {
    return apps_descriptor().guide;
}

std::vector<FieldDef> AppLibraryConnector::fields() const {
    FieldDef access;
    access.key = std::string(kAccessKey);
    access.label = "Access";
    // Agrees with `app_library_read_only`, which treats an absent setting as writable; the two
    // have to change together.
    access.default_value = std::string(kReadAndWrite);
    access.help =
        "Read and write lets apps (an editor, an IDE) save changes to your apps as new versions. Read only "
        "lets them look but not save.";
    access.options = {std::string(kReadAndWrite), std::string(kReadOnly)};
    access.kind = FieldKind::Select;
    return {access};
}

std::vector<ConnectorTool> AppLibraryConnector::tools() const {
    return app_tool_definitions();
}

TextTask AppLibraryConnector::test(ConnectorValues) const {
    co_return std::string("The app library is part of Brelin; nothing to connect to.");
}

TextTask AppLibraryConnector::test_connection(ConnectorValues values, std::string) const {
    co_return co_await test(std::move(values));
}

// Refuses every tool, because this interface passes only settings and arguments and not the
// AppState that holds the Store. Tools have to be run through `run_app_library_tool`.
JsonTask AppLibraryConnector::call(std::string tool, ConnectorValues, Json) const {
    co_return std::unexpected(fmt::format("`{}` needs the app library.", tool));
}

std::optional<std::string> AppLibraryConnector::describe_call(std::string_view tool,
                                                              const Json& arguments) const {
    return describe_app_library_call(tool, arguments);
}

bool AppLibraryConnector::skips_approval(const ConnectorValues&, std::string_view, ToolAccess access,
                                         const Json&) const {
    // Only the tool's access class counts: anything but Send runs without asking. The Access
    // setting plays no part here, as `run_app_library_tool` enforces it.
    return access != ToolAccess::Send;
}

bool app_library_read_only(const ConnectorValues& values) {
    auto found = values.find(kAccessKey);
    return found != values.end() && found->second == kReadOnly;
}

std::string describe_app_library_call(std::string_view tool, const Json& arguments) {
    const std::optional<std::int64_t> id = integer_arg(arguments, "id");
    const std::string app = id ? fmt::format("app #{}", *id) : std::string();
    if (tool == "apps_list") return "Look through the app library.";
    if (tool == "apps_get") return fmt::format("Read the HTML of {}.", app);
    if (tool == "apps_versions" || tool == "apps_diff") return fmt::format("Read the history of {}.", app);
    if (tool == "apps_open") {
        // Window 0 and a missing window both get the general sentence below; app 7 with window 2
        // reads “Show app #7 in window 2.”
        if (auto window = integer_arg(arguments, "window"); window && *window >= 1)
            return fmt::format("Show {} in window {}.", app, *window);
        return fmt::format("Show {} on screen. It replaces the current app unless multitasking is on.", app);
    }
    if (tool == "apps_save") {
        const Json* request = member(arguments, "request");
        return fmt::format("Save new HTML ({} KB) as a new version of {}.\n\n{}",
                           kilobytes_of_html(arguments), app,
                           describe_app_tool_call(request ? *request : Json()));
    }
    if (tool == "apps_create") {
        const Json* title = member(arguments, "title");
        // Cut to 120 characters for this sentence only; `create_app` keeps up to 200.
        const std::string cut = title && title->is_string()
                                    ? first_chars(title->get_ref<const std::string&>(), 120)
                                    : std::string();
        return fmt::format("Add the app \"{}\" ({} KB) to the library.", cut, kilobytes_of_html(arguments));
    }
    // 0 stands in for a missing version in this sentence; the call itself is refused by
    // `version_args`.
    if (tool == "apps_restore")
        return fmt::format("Bring back version {} of {} as its newest version.",
                           integer_arg(arguments, "version").value_or(0), app);
    return "Use the app library.";
}

std::expected<Json, std::string> run_app_library_tool(AppState& state, std::string_view tool,
                                                      const ConnectorValues& values, const Json& arguments) {
    // Checked before the tool is chosen, so a writing tool is refused without a look at its
    // arguments. An unknown name does not count as writing and reaches the error at the end.
    if (writes(tool) && app_library_read_only(values))
        return std::unexpected(std::string(
            "The App library connector is read only. Ask the user to set Access to \"Read and write\" in "
            "/connectors."));
    Store& store = *state.store;
    if (tool == "apps_list") return list_apps(store, arguments);
    if (tool == "apps_get") return get_app(store, arguments);
    if (tool == "apps_versions") return app_versions(store, arguments);
    if (tool == "apps_diff") return app_diff(store, arguments);
    if (tool == "apps_open") return open_app(store, arguments);
    if (tool == "apps_save") return save_app(store, arguments);
    // Takes the whole state and not just the Store, because it also has to pass
    // `ensure_can_create_apps`.
    if (tool == "apps_create") return create_app(state, arguments);
    if (tool == "apps_restore") return restore_app(store, arguments);
    return std::unexpected(fmt::format("Unknown app library tool `{}`.", tool));
}

}  // namespace brelin
