// The settings commands: switches and numbers of config.toml, start at log-in, the tray's texts, and the
// clean-ups of the library.
#include <algorithm>

#include "app/approval/approvals.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/guards.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/settings_change.hpp"
#include "app/commands/status.hpp"
#include "app/desktop/autostart.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/library/open_copies.hpp"
#include "app/library/vfile_adding.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "store/files.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

struct SwitchSetting {
    std::string_view command;
    bool Config::*member;
};

constexpr SwitchSetting kSwitches[] = {
    {"set_auto_fix", &Config::auto_fix},
    {"set_coach", &Config::coach},
    {"set_coach_ask", &Config::coach_ask},
    {"set_coach_clarifier", &Config::coach_clarifier},
    {"set_stub_app_images", &Config::stub_app_images},
};

CommandHandler switch_handler(bool Config::*member) {
    return [member](const CommandCall& call) { return change_switch(call, member); };
}

// A number setting brought into its range (never refused), saved, answered with the status record.
template <typename Number>
CommandHandler number_handler(std::string_view key, Number Config::*member, Number low, Number high) {
    return [key, member, low, high](const CommandCall& call) -> CommandResult {
        auto args = TRY(read_authorized(call, call.u32(key)));
        auto [value] = args;
        AppState& state = call.app();
        Number clamped = std::clamp<Number>(value, low, high);
        TRY(change_config(state, [&](Config& config) { config.*member = clamped; }));
        return build_status(state);
    };
}

// The settings view: the window grid's columns and what the library says of itself.
OrderedJson settings_view(AppState& state) {
    std::uint64_t columns = state.config.with([](const Config& config) { return config.window_columns; });
    Store& library = *state.store;
    std::vector<std::string> hosts = library.allowed_hosts();
    auto count = library.count_apps();
    // The same limit the adding commands apply, in mebibytes.
    double max_upload_mb = static_cast<double>(upload_limit(state)) / 1048576.0;
    OrderedJson view = OrderedJson::object();
    view["window_columns"] = columns;
    view["saved_apps"] = count ? *count : std::int64_t{0};
    view["library_path"] = library.location();
    view["storage"] = library.kind();
    view["allowed_hosts"] = std::move(hosts);
    view["max_upload_mb"] = max_upload_mb;
    return view;
}

CommandResult get_settings(const CommandCall& call) {
    TRY(read_authorized(call));
    return settings_view(call.app());
}

CommandResult set_window_columns(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("columns")));
    auto [columns] = args;
    AppState& state = call.app();
    std::uint64_t clamped = std::clamp<std::uint64_t>(columns, 1, 20);
    TRY(change_config(state, [&](Config& config) { config.window_columns = clamped; }));
    return settings_view(state);
}

// Deletes every app of the library (with what goes with an app); stored files, folders, allowed hosts and the
// library's settings stay.
CommandResult clear_library(const CommandCall& call) {
    TRY(read_authorized(call));
    AppState& state = call.app();
    if (auto cleared = state.store->clear_apps(); !cleared) return std::unexpected(cleared.error().text());
    return settings_view(state);
}

CommandResult revoke_host(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("host")));
    auto& [host] = args;
    AppState& state = call.app();
    state.store->remove_host(host);
    forget_allowed_host(state, host);
    return settings_view(state);
}

// Every stored file's id (top level first, then folder by folder) and every file folder, nested ones
// included.
struct FileInventory {
    std::vector<std::int64_t> file_ids;
    std::vector<VFolder> folders;
};

std::expected<FileInventory, std::string> file_inventory(Store& library) {
    FileInventory inventory;
    auto folders = library.vfolders();
    if (!folders) return std::unexpected(folders.error().text());
    inventory.folders = std::move(*folders);
    auto top = library.vfile_folder(std::nullopt);
    if (!top) return std::unexpected(top.error().text());
    for (const VFile& file : *top) inventory.file_ids.push_back(file.id);
    for (const VFolder& folder : inventory.folders) {
        auto inside = library.vfile_folder(folder.id);
        if (!inside) return std::unexpected(inside.error().text());
        for (const VFile& file : *inside) inventory.file_ids.push_back(file.id);
    }
    return inventory;
}

OrderedJson file_counts(const FileInventory& inventory) {
    OrderedJson counts = OrderedJson::object();
    counts["files"] = static_cast<std::uint64_t>(inventory.file_ids.size());
    counts["folders"] = static_cast<std::uint64_t>(inventory.folders.size());
    return counts;
}

// A task: the dispatcher runs it on the pool for blocking work.
CommandResult count_files(const CommandCall& call) {
    TRY(read_authorized(call));
    std::shared_ptr<Store> library = call.app().store;
    auto inventory = TRY(file_inventory(*library));
    return file_counts(inventory);
}

// Deletes every stored file and file folder, then the opened copies of the deleted files. What was deleted
// before a failure stays deleted; a file or folder another call removed meanwhile is not an error.
CommandResult clear_files(const CommandCall& call) {
    TRY(read_authorized(call));
    std::shared_ptr<Store> library = call.app().store;
    auto inventory = TRY(file_inventory(*library));
    // Deleting a top-level folder deletes the folders and files inside it.
    for (const VFolder& folder : inventory.folders) {
        if (folder.parent_id) continue;
        if (auto deleted = library->vfolder_delete(folder.id); !deleted)
            return std::unexpected(deleted.error().text());
    }
    auto top = library->vfile_folder(std::nullopt);
    if (!top) return std::unexpected(top.error().text());
    for (const VFile& file : *top) {
        if (auto deleted = library->vfile_delete(file.id); !deleted)
            return std::unexpected(deleted.error().text());
    }
    for (std::int64_t id : inventory.file_ids) remove_open_copies(id);
    auto left = TRY(file_inventory(*library));
    return file_counts(left);
}

// The tray's two texts follow the page's language, also while signed out or with the vault locked.
CommandResult set_tray_labels(AppServices& services, const CommandCall& call) {
    auto token_only = [&call](std::string_view token) { return check_session_token(call.app(), token); };
    auto args = TRY(read_guarded(call, token_only, call.text("show"), call.text("quit")));
    auto& [show, quit] = args;
    // Without a desktop (tests, a headless run) there is no tray to relabel.
    if (services.desktop) services.desktop->set_tray_labels(std::move(show), std::move(quit));
    return nullptr;
}

CommandResult get_run_at_startup(const CommandCall& call) {
    TRY(read_authorized(call));
    auto enabled = Autostart::for_this_user().is_enabled();
    return enabled.value_or(false);
}

CommandResult set_run_at_startup(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.boolean("enabled")));
    auto [enabled] = args;
    Autostart autostart = Autostart::for_this_user();
    auto changed = enabled ? autostart.enable() : autostart.disable();
    if (!changed) return std::unexpected("Could not change how Brelin starts: " + changed.error());
    auto now = TRY(autostart.is_enabled());
    return now;
}

}  // namespace

void register_settings_commands(CommandRegistry& registry, AppServices& services) {
    for (const SwitchSetting& setting : kSwitches)
        registry.add(setting.command, switch_handler(setting.member));
    registry.add("set_inbox_check_minutes",
                 number_handler<std::uint32_t>("minutes", &Config::inbox_check_minutes, 3, 1440));
    registry.add("set_web_image_kb", number_handler<std::uint32_t>("kb", &Config::web_image_kb, 10, 150));
    registry.add("get_settings", get_settings);
    registry.add("set_window_columns", set_window_columns);
    registry.add("clear_library", clear_library);
    registry.add("revoke_host", revoke_host);
    registry.add("set_tray_labels",
                 [&services](const CommandCall& call) { return set_tray_labels(services, call); });
    registry.add("get_run_at_startup", get_run_at_startup);
    registry.add("count_files", count_files);
    registry.add("clear_files", clear_files);
    registry.add("set_run_at_startup", set_run_at_startup);
}

}  // namespace brelin
