#include "app/ipc/role_gate.hpp"

#include <algorithm>
#include <iterator>

namespace brelin {
namespace {

constexpr std::string_view kGuestModel[] = {
    "send_message",        "widget_ask", "coach_match", "coach_compose", "suggest_app_name",
    "explain_current_app", "chat_ask",   "chat_load",   "chat_clear",    "chat_delete",
};

constexpr std::string_view kGuestApp[] = {
    "import_app_pick",
    "import_app_save",
    "open_app",
    "save_to_cache",
    "save_app",
    "export_app",
    "export_apps_zip",
    "import_apps_zip",
    "export_pdf",
    "export_answer",
    "app_version_restore",
    "save_current_app_source",
    "app_step",
    "set_current_app_thumb",
    "duplicate_current_app",
    "set_current_app_completed",
    "delete_custom_theme",
    "set_custom_theme_public",
    "save_design_system",
    "delete_design_system",
    "set_design_system_choice",
    "set_design_system_public",
    "copy_design_system",
    "use_public_design_system",
    "publish_set_handle",
    "publish_current_app",
    "publish_picture_preview",
    "send_current_app",
    "send_email",
    "inbox_accept",
    "database_delete",
    "database_recreate",
    "database_relink",
    "delete_prompt",
    "set_default_system_prompt",
};

constexpr std::string_view kToolsMenu[] = {
    "open_debug",
    "debug_backlog",
    "debug_clear",
    "set_multitask",
    "soundfont_download",
    "soundfont_cancel",
    "soundfont_use",
    "soundfont_delete",
    "soundfont_add_url",
    "soundfont_add_file",
    "speech_download",
    "speech_offer",
    "speech_cancel",
    "speech_use",
    "speech_use_system_voices",
    "speech_delete",
    "speech_add_link",
    "speech_add_file",
    "vfiles_browse",
    "vfiles_add",
    "vfiles_move",
    "vfiles_import_folder",
    "vfolder_create",
    "vfolder_rename",
    "vfolder_remove",
    "vfile_export_ui",
    "vfile_open_ui",
    "vfile_convert_heic",
    "vfile_remove",
    "vfile_update",
    "vfile_create_database",
    "add_folder",
    "remove_folder",
    "pick_folder",
    "approve_connector_plugin",
    "clear_connector",
    "save_connector",
    "set_connector_enabled",
    "test_connector",
    "rescan_connectors",
    "pick_database_file",
    "privacy_log",
    "privacy_log_entry",
    "privacy_log_search",
    "privacy_log_clear",
    "vault_set_password",
    "vault_remove_password",
    "vault_reset",
    "export_all",
    "import_all",
    "import_local_db",
    "deleted_apps",
    "restore_deleted_app",
    "purge_deleted_app",
    "purge_all_deleted_apps",
};

constexpr std::string_view kGuestModelSettings[] = {
    "login",           "logout",           "set_model",  "model_context_window", "use_official_login",
    "clarifier_login", "clarifier_logout", "set_effort",
};

constexpr std::string_view kAdminPrompt[] = {
    "create_system_prompt",    "copy_system_prompt", "rename_system_prompt", "delete_system_prompt",
    "set_prompt_mode",         "set_prompt_parts",   "set_model_tools",      "set_model_tools_review",
    "set_prompt_parts_review", "test_prompts",
};

enum class GateList : unsigned char {
    GuestModel,
    GuestApp,
    ToolsMenu,
    GuestModelSettings,
    AdminPrompt,
    AdminOnly
};

struct GatedName {
    std::string_view name;
    GateList list;
};

// Every gated name with its list, sorted by name, so the gate is one binary search over constant data.
constexpr GatedName kGated[] = {
    {"add_folder", GateList::ToolsMenu},
    {"app_step", GateList::GuestApp},
    {"app_version_restore", GateList::GuestApp},
    {"approve_connector_plugin", GateList::ToolsMenu},
    {"chat_ask", GateList::GuestModel},
    {"chat_clear", GateList::GuestModel},
    {"chat_delete", GateList::GuestModel},
    {"chat_load", GateList::GuestModel},
    {"clarifier_login", GateList::GuestModelSettings},
    {"clarifier_logout", GateList::GuestModelSettings},
    {"clear_connector", GateList::ToolsMenu},
    {"coach_compose", GateList::GuestModel},
    {"coach_match", GateList::GuestModel},
    {"copy_design_system", GateList::GuestApp},
    {"copy_system_prompt", GateList::AdminPrompt},
    {"create_system_prompt", GateList::AdminPrompt},
    {"database_delete", GateList::GuestApp},
    {"database_recreate", GateList::GuestApp},
    {"database_relink", GateList::GuestApp},
    {"debug_backlog", GateList::ToolsMenu},
    {"debug_clear", GateList::ToolsMenu},
    {"delete_custom_theme", GateList::GuestApp},
    {"delete_design_system", GateList::GuestApp},
    {"delete_prompt", GateList::GuestApp},
    {"delete_system_prompt", GateList::AdminPrompt},
    {"deleted_apps", GateList::ToolsMenu},
    {"duplicate_current_app", GateList::GuestApp},
    {"explain_current_app", GateList::GuestModel},
    {"export_all", GateList::ToolsMenu},
    {"export_answer", GateList::GuestApp},
    {"export_app", GateList::GuestApp},
    {"export_apps_zip", GateList::GuestApp},
    {"export_gallery_zip", GateList::AdminOnly},
    {"export_pdf", GateList::GuestApp},
    {"import_all", GateList::ToolsMenu},
    {"import_app_pick", GateList::GuestApp},
    {"import_app_save", GateList::GuestApp},
    {"import_apps_zip", GateList::GuestApp},
    {"import_local_db", GateList::ToolsMenu},
    {"inbox_accept", GateList::GuestApp},
    {"login", GateList::GuestModelSettings},
    {"logout", GateList::GuestModelSettings},
    {"model_context_window", GateList::GuestModelSettings},
    {"open_app", GateList::GuestApp},
    {"open_debug", GateList::ToolsMenu},
    {"pick_database_file", GateList::ToolsMenu},
    {"pick_folder", GateList::ToolsMenu},
    {"privacy_log", GateList::ToolsMenu},
    {"privacy_log_clear", GateList::ToolsMenu},
    {"privacy_log_entry", GateList::ToolsMenu},
    {"privacy_log_search", GateList::ToolsMenu},
    {"publish_current_app", GateList::GuestApp},
    {"publish_picture_preview", GateList::GuestApp},
    {"publish_set_handle", GateList::GuestApp},
    {"purge_all_deleted_apps", GateList::ToolsMenu},
    {"purge_deleted_app", GateList::ToolsMenu},
    {"remove_folder", GateList::ToolsMenu},
    {"rename_system_prompt", GateList::AdminPrompt},
    {"rescan_connectors", GateList::ToolsMenu},
    {"restore_deleted_app", GateList::ToolsMenu},
    {"save_app", GateList::GuestApp},
    {"save_connector", GateList::ToolsMenu},
    {"save_current_app_source", GateList::GuestApp},
    {"save_design_system", GateList::GuestApp},
    {"save_to_cache", GateList::GuestApp},
    {"send_current_app", GateList::GuestApp},
    {"send_email", GateList::GuestApp},
    {"send_message", GateList::GuestModel},
    {"set_connector_enabled", GateList::ToolsMenu},
    {"set_current_app_completed", GateList::GuestApp},
    {"set_current_app_thumb", GateList::GuestApp},
    {"set_custom_theme_public", GateList::GuestApp},
    {"set_default_system_prompt", GateList::GuestApp},
    {"set_design_system_choice", GateList::GuestApp},
    {"set_design_system_public", GateList::GuestApp},
    {"set_effort", GateList::GuestModelSettings},
    {"set_model", GateList::GuestModelSettings},
    {"set_model_tools", GateList::AdminPrompt},
    {"set_model_tools_review", GateList::AdminPrompt},
    {"set_multitask", GateList::ToolsMenu},
    {"set_prompt_mode", GateList::AdminPrompt},
    {"set_prompt_parts", GateList::AdminPrompt},
    {"set_prompt_parts_review", GateList::AdminPrompt},
    {"soundfont_add_file", GateList::ToolsMenu},
    {"soundfont_add_url", GateList::ToolsMenu},
    {"soundfont_cancel", GateList::ToolsMenu},
    {"soundfont_delete", GateList::ToolsMenu},
    {"soundfont_download", GateList::ToolsMenu},
    {"soundfont_use", GateList::ToolsMenu},
    {"speech_add_file", GateList::ToolsMenu},
    {"speech_add_link", GateList::ToolsMenu},
    {"speech_cancel", GateList::ToolsMenu},
    {"speech_delete", GateList::ToolsMenu},
    {"speech_download", GateList::ToolsMenu},
    {"speech_offer", GateList::ToolsMenu},
    {"speech_use", GateList::ToolsMenu},
    {"speech_use_system_voices", GateList::ToolsMenu},
    {"suggest_app_name", GateList::GuestModel},
    {"test_connector", GateList::ToolsMenu},
    {"test_prompts", GateList::AdminPrompt},
    {"use_official_login", GateList::GuestModelSettings},
    {"use_public_design_system", GateList::GuestApp},
    {"vault_remove_password", GateList::ToolsMenu},
    {"vault_reset", GateList::ToolsMenu},
    {"vault_set_password", GateList::ToolsMenu},
    {"vfile_convert_heic", GateList::ToolsMenu},
    {"vfile_create_database", GateList::ToolsMenu},
    {"vfile_export_ui", GateList::ToolsMenu},
    {"vfile_open_ui", GateList::ToolsMenu},
    {"vfile_remove", GateList::ToolsMenu},
    {"vfile_update", GateList::ToolsMenu},
    {"vfiles_add", GateList::ToolsMenu},
    {"vfiles_browse", GateList::ToolsMenu},
    {"vfiles_import_folder", GateList::ToolsMenu},
    {"vfiles_move", GateList::ToolsMenu},
    {"vfolder_create", GateList::ToolsMenu},
    {"vfolder_remove", GateList::ToolsMenu},
    {"vfolder_rename", GateList::ToolsMenu},
    {"widget_ask", GateList::GuestModel},
};

constexpr bool sorted_and_unique() {
    for (std::size_t i = 1; i < std::size(kGated); ++i)
        if (!(kGated[i - 1].name < kGated[i].name)) return false;
    return true;
}
static_assert(sorted_and_unique());
static_assert(std::size(kGated) == 119);

const GatedName* find_gated(std::string_view name) {
    auto it = std::lower_bound(std::begin(kGated), std::end(kGated), name,
                               [](const GatedName& entry, std::string_view key) { return entry.name < key; });
    if (it == std::end(kGated) || it->name != name) return nullptr;
    return &*it;
}

}  // namespace

std::span<const std::string_view> guest_model_commands() {
    return kGuestModel;
}
std::span<const std::string_view> guest_app_commands() {
    return kGuestApp;
}
std::span<const std::string_view> tools_menu_commands() {
    return kToolsMenu;
}
std::span<const std::string_view> guest_model_settings_commands() {
    return kGuestModelSettings;
}
std::span<const std::string_view> admin_prompt_commands() {
    return kAdminPrompt;
}

std::optional<std::string_view> command_refusal(Role role, std::string_view name) {
    if (role == Role::Administrator) return std::nullopt;
    const GatedName* gated = find_gated(name);
    if (gated == nullptr) return std::nullopt;
    const bool guest = role == Role::Guest;
    // No name stands in two lists, so the order of the checks only decides which roles each list refuses.
    switch (gated->list) {
        case GateList::GuestModel:
            return guest ? std::optional(kRefusedModel) : std::nullopt;
        case GateList::GuestApp:
            return guest ? std::optional(kRefusedApps) : std::nullopt;
        case GateList::ToolsMenu:
            return role >= Role::VerifiedUser ? std::optional(kRefusedToolsMenu) : std::nullopt;
        case GateList::GuestModelSettings:
            return guest ? std::optional(kRefusedModel) : std::nullopt;
        case GateList::AdminPrompt:
            return kRefusedAdminModel;
        case GateList::AdminOnly:
            return kRefusedAdminOnly;
    }
    return std::nullopt;
}

}  // namespace brelin
