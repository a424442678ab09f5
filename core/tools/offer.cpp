#include "core/tools/offer.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/unicode.hpp"
#include "base/utf8_cut.hpp"
#include "core/tools/catalogue.hpp"

namespace brelin::tools {
namespace {

struct Label {
    std::string_view name;
    std::string_view label;
};

constexpr std::array<Label, 63> kLabels{{
    {"render_ui", "Building the interface…"},
    {"render_openui", "Building the interface…"},
    {"split_ui", "Arranging the windows…"},
    {"read_window", "Reading a window…"},
    {"create_theme", "Designing the theme…"},
    {"create_design_system", "Writing the design system…"},
    {"get_design_system", "Reading the design system…"},
    {"set_citations", "Recording the sources…"},
    {"read_reference_app", "Reading the app you named…"},
    {"request_tools", "Looking for a tool…"},
    {"find_tools", "Looking for a tool…"},
    {"read_file", "Reading files…"},
    {"list_dir", "Reading files…"},
    {"write_file", "Writing a file…"},
    {"open_url", "Opening the page…"},
    {"http_request", "Fetching from the web…"},
    {"run_command", "Running a command…"},
    {"list_folders", "Looking through a folder…"},
    {"folder_list", "Looking through a folder…"},
    {"folder_search", "Searching a folder…"},
    {"folder_read", "Reading a file…"},
    {"folder_write", "Saving a file…"},
    {"folder_delete", "Deleting a file…"},
    {"vfile_save", "Storing a file…"},
    {"vfile_list", "Looking through stored files…"},
    {"vfile_info", "Looking through stored files…"},
    {"vfile_read", "Reading a stored file…"},
    {"vfile_open", "Opening a stored file…"},
    {"vfile_export", "Exporting a stored file…"},
    {"vfile_delete", "Deleting a stored file…"},
    {"create_presentation", "Building the presentation…"},
    {"export_pdf", "Printing the app to PDF…"},
    {"export_png", "Taking a picture of the app…"},
    {"database_exists", "Looking for the database…"},
    {"convert_datafile_to_db", "Creating the database…"},
    {"invites_list", "Reading the invite codes…"},
    {"invites_show", "Reading the invite codes…"},
    {"invites_create", "Making invite codes…"},
    {"invites_revoke", "Withdrawing invite codes…"},
    {"invites_revoke_code", "Withdrawing invite codes…"},
    {"apps_list", "Looking through your apps…"},
    {"apps_get", "Reading an app…"},
    {"apps_open", "Opening a saved app…"},
    {"apps_versions", "Looking through an app's history…"},
    {"apps_diff", "Looking through an app's history…"},
    {"apps_save", "Saving the app…"},
    {"apps_create", "Adding an app to the library…"},
    {"apps_restore", "Restoring an older version…"},
    {"email_list_folders", "Checking your email…"},
    {"email_list_messages", "Checking your email…"},
    {"email_search", "Searching your email…"},
    {"email_read_message", "Reading an email…"},
    {"email_mark", "Updating an email…"},
    {"email_send", "Sending an email…"},
    {"sqlite_schema", "Reading the database structure…"},
    {"postgres_schema", "Reading the database structure…"},
    {"sqlserver_schema", "Reading the database structure…"},
    {"sqlite_query", "Querying the database…"},
    {"postgres_query", "Querying the database…"},
    {"sqlserver_query", "Querying the database…"},
    {"sqlite_execute", "Changing the database…"},
    {"postgres_execute", "Changing the database…"},
    {"sqlserver_execute", "Changing the database…"},
}};

constexpr std::string_view kRenderUi = "render_ui";
constexpr std::string_view kRenderOpenUi = "render_openui";
constexpr std::array<std::string_view, 6> kFolderTools{"list_folders", "folder_list",  "folder_search",
                                                       "folder_read",  "folder_write", "folder_delete"};

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string trimmed(std::string_view text) {
    return std::string(trim_white(text));
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view p) { return text.starts_with(p); });
}

}  // namespace

std::string_view tool_status_text(std::string_view tool_name) {
    for (const Label& entry : kLabels) {
        if (entry.name == tool_name) return entry.label;
    }
    return "Working…";
}

void pick_render_tool(std::vector<llm::ToolDef>& tools, bool prefer_openui) {
    const bool has_openui =
        std::ranges::any_of(tools, [](const llm::ToolDef& t) { return t.name == kRenderOpenUi; });
    const std::string_view chosen = prefer_openui && has_openui ? kRenderOpenUi : kRenderUi;
    const std::string_view other = chosen == kRenderUi ? kRenderOpenUi : kRenderUi;
    std::erase_if(tools, [&](const llm::ToolDef& t) { return t.name == other; });
    if (std::ranges::any_of(tools, [&](const llm::ToolDef& t) { return t.name == chosen; })) return;
    // Only render_ui can be missing here; it is always offered.
    for (llm::ToolDef& def : tool_definitions()) {
        if (def.name == kRenderUi) {
            tools.push_back(std::move(def));
            return;
        }
    }
}

bool drop_folder_tools(std::vector<llm::ToolDef>& tools, std::size_t shared_folder_count) {
    if (shared_folder_count != 0) return false;
    const std::size_t removed = std::erase_if(tools, [](const llm::ToolDef& t) {
        return std::ranges::find(kFolderTools, std::string_view(t.name)) != kFolderTools.end();
    });
    return removed > 0;
}

std::optional<ExtractedPage> html_from_answer(std::string_view answer) {
    const std::string lowered = ascii_lowered(answer);

    // A fenced block; once a fence is seen the other forms are not tried.
    if (const std::size_t fence = lowered.find("```html"); fence != std::string::npos) {
        const std::size_t line_end = answer.find('\n', fence);
        if (line_end == std::string_view::npos) return std::nullopt;
        const std::size_t start = line_end + 1;
        const std::size_t close = lowered.find("```", start);
        if (close == std::string::npos) return std::nullopt;
        std::string html = trimmed(answer.substr(start, close - start));
        if (html.size() < 21) return std::nullopt;
        std::string around(answer.substr(0, fence));
        around.append(answer.substr(close + 3));
        return ExtractedPage{std::move(html), trimmed(around)};
    }

    // The whole answer is a document.
    const std::string_view lowered_view(lowered);
    if (starts_with_any(trim_white(lowered_view), {"<!doctype html", "<html"})) {
        return ExtractedPage{trimmed(answer), std::string()};
    }

    // A document after a preface: only the first line that looks like markup is tried.
    std::size_t line_start = 0;
    while (line_start <= lowered_view.size()) {
        std::size_t line_end = lowered_view.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = lowered_view.size();
        const std::string_view line = lowered_view.substr(line_start, line_end - line_start);
        const std::string_view body = trim_white(line);
        if (starts_with_any(body, {"<!doctype html", "<html", "<style", "<div", "<main", "<section"})) {
            const std::size_t from = line_start + static_cast<std::size_t>(body.data() - line.data());
            std::string html = trimmed(answer.substr(from));
            if (html.size() > 200 && html.back() == '>' && html.find("</") != std::string::npos) {
                return ExtractedPage{std::move(html), trimmed(answer.substr(0, from))};
            }
            return std::nullopt;
        }
        if (line_end == lowered_view.size()) break;
        line_start = line_end + 1;
    }
    return std::nullopt;
}

std::string truncate_with_note(std::string_view text, std::size_t budget) {
    if (text.size() <= budget) return std::string(text);
    const std::size_t keep = utf8_cut(text, budget);
    std::string out(text.substr(0, keep));
    out += "\n…[truncated ";
    out += std::to_string(text.size() - keep);
    out += " bytes]";
    return out;
}

}  // namespace brelin::tools
