// The person's shared folders: adding, listing and removing them, and the two pickers of a folder to share
// and of a SQLite database file. The pickers run as tasks: their dialogs wait on the pool for blocking work.

#include "core/folders.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/desktop/dialog_service.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "core/prompts/environment.hpp"
#include "core/user_paths.hpp"
#include "store/store.hpp"

namespace brelin {
namespace fs = std::filesystem;
namespace {

// The list that add_folder, get_folders and remove_folder answer with, read from the store on each
// call. After a change the page therefore gets the whole new list and need not patch its own; with
// no folders it is an empty array, not null.
OrderedJson folders_json(Store& store) {
    OrderedJson list = OrderedJson::array();
    for (const Folder& folder : store.folders()) {
        OrderedJson entry = OrderedJson::object();
        entry["name"] = folder.name;
        entry["path"] = folder.path;
        list.push_back(std::move(entry));
    }
    return list;
}

CommandResult add_folder(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("name"), call.text("path")));
    auto& [name, path] = args;
    auto normalized = TRY(normalize_folder_name(name));
    // The check below and the stored entry both use this resolved form, so what is saved is the
    // folder that was tested, not the text as typed.
    const fs::path resolved = resolve_user_path(path);
    std::error_code error;
    // The overload with an error code does not throw: a path that is missing, unreadable or a
    // plain file all give false and end in the same message.
    if (!fs::is_directory(resolved, error)) return std::unexpected(resolved.string() + " is not a folder.");
    Store& store = *call.app().store;
    if (auto added = store.add_folder(normalized, resolved.string()); !added)
        return std::unexpected(added.error().text());
    return folders_json(store);
}

CommandResult get_folders(const CommandCall& call) {
    TRY(read_authorized(call));
    return folders_json(*call.app().store);
}

CommandResult remove_folder(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("name")));
    auto& [name] = args;
    Store& store = *call.app().store;
    if (auto removed = store.remove_folder(name); !removed) return std::unexpected(removed.error().text());
    return folders_json(store);
}

fs::path profile_start() {
    return fs::path(prompts::profile_dir_or_dot());
}

// Only answers the chosen path; nothing is shared until add_folder is called with it.
CommandResult pick_folder(const CommandCall& call) {
    TRY(read_authorized(call));
    // A null service means that there is no window for a dialog, which is an error, unlike a
    // dialog the person closes.
    DialogService* dialogs = call.app().services.dialogs.get();
    if (dialogs == nullptr) return std::unexpected(std::string("There is no window to show the dialog in."));
    const std::optional<fs::path> chosen = dialogs->choose_folder("Share a folder", profile_start());
    // A closed dialog and a choice without an absolute path both answer null, so the page has one
    // "nothing chosen" case to handle.
    if (!chosen || !chosen->is_absolute()) return OrderedJson(nullptr);
    return OrderedJson(chosen->string());
}

CommandResult pick_database_file(const CommandCall& call) {
    TRY(read_authorized(call));
    DialogService* dialogs = call.app().services.dialogs.get();
    if (dialogs == nullptr) return std::unexpected(std::string("There is no window to show the dialog in."));
    const std::vector<fs::path> chosen = dialogs->open_files(
        "Add a SQLite database", FileFilter{"SQLite database", {"db", "sqlite", "sqlite3", "db3"}},
        profile_start());
    // The dialog may give several files, but only the first counts. The empty test must come
    // first, because front() on an empty vector is undefined.
    if (chosen.empty() || !chosen.front().is_absolute()) return OrderedJson(nullptr);
    return OrderedJson(chosen.front().string());
}

}  // namespace

void register_folder_commands(CommandRegistry& registry, AppServices&) {
    registry.add("add_folder", add_folder);
    registry.add("get_folders", get_folders);
    registry.add("remove_folder", remove_folder);
    registry.add("pick_folder", pick_folder);
    registry.add("pick_database_file", pick_database_file);
}

}  // namespace brelin
