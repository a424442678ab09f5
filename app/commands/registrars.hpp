#pragma once
// Every command area's registrar, with its one signature. An area owns app/commands/<area>.cpp (the window
// commands live in app/platform/window_commands.cpp), adds one line to `register_all_commands` and gives
// each of its commands a name and a handler; its handlers reach the program only through `services`, which
// outlives the dispatcher.

#include "app/commands/registry.hpp"
#include "app/state/services.hpp"

namespace brelin {

using CommandRegistrar = void (*)(CommandRegistry& registry, AppServices& services);

// get_session_token, get_status and the other commands the dispatcher answers itself.
void register_session_commands(CommandRegistry& registry, AppServices& services);
// The switches and other settings of the settings window.
void register_settings_commands(CommandRegistry& registry, AppServices& services);
// The twelve system-prompt and model-tools commands, through `services.prompt_host`.
void register_prompt_commands(CommandRegistry& registry, AppServices& services);
// debug_backlog, debug_clear, debug_peek, over `services.debug_log`.
void register_debug_commands(CommandRegistry& registry, AppServices& services);
// report_error, send_feedback, over `services.reporter`.
void register_report_commands(CommandRegistry& registry, AppServices& services);
// resend_confirmation, check_confirmation, through `web_app_client`.
void register_confirmation_commands(CommandRegistry& registry, AppServices& services);
// The sign-in commands: auth_begin, auth_poll, auth_cancel, auth_password, web_auth_password, check_invite,
// signin_providers, forgot_password, sign_out.
void register_auth_commands(CommandRegistry& registry, AppServices& services);
// The account card's commands: set_avatar, get_avatar, account_usage, delete_account.
void register_account_commands(CommandRegistry& registry, AppServices& services);
// get_suggest_data.
void register_suggest_commands(CommandRegistry& registry, AppServices& services);
// How many apps get_suggest_data gives the message box, the most recently used first: as many as ranking
// weighs against a request. The page scores them at every keystroke, and a library of 100,000 apps sent
// whole took a second and a hundred megabytes at every page start.
inline constexpr std::int64_t kSuggestedApps = 5000;
// The nine commands that arrange a task's windows, through `services.screen` (none registered without it).
void register_screen_commands(CommandRegistry& registry, AppServices& services);
// open_from_cache, through `services.screen` (not registered without it) and `services.runtime`.
void register_reopen_commands(CommandRegistry& registry, AppServices& services);
// The library's listings, pictures, categories and request history, and deleting and restoring apps
// (delete_current_app and undo_delete_app only with `services.screen`).
void register_library_commands(CommandRegistry& registry, AppServices& services);
// The versions of the app open in a task (app_step and app_version_restore only with `services.screen`).
void register_versions_commands(CommandRegistry& registry, AppServices& services);
// coach_match, coach_compose: the prompt coach's questions and the request its picks make.
void register_coach_commands(CommandRegistry& registry, AppServices& services);
// resolve_approval: the person's answer to an approval card.
void register_approval_commands(CommandRegistry& registry, AppServices& services);
// send_message, cancel, close_task, new_conversation, the resolve commands of choices and reviews, and an app
// frame's widget_call and widget_ask.
void register_turn_commands(CommandRegistry& registry, AppServices& services);
// The stored-file commands: adding, browsing, reading, opening, exporting and managing files and folders.
void register_vfile_commands(CommandRegistry& registry, AppServices& services);
// vault_status, vault_unlock, vault_set_password, vault_remove_password, vault_reset.
void register_vault_commands(CommandRegistry& registry, AppServices& services);
// midi_call (for a frame whose page belongs to the calling task) and midi_release, through `services.midi`
// (midi_call cannot run without it).
void register_midi_commands(CommandRegistry& registry, AppServices& services);
// open_app (through `services.screen`; not registered without it), import_app_pick, import_app_save,
// save_app and import_all: app files in and out of the library.
void register_app_file_commands(CommandRegistry& registry, AppServices& services);
// task_app, save_to_cache and the commands on a task's open app (its picture, title, completed mark, copy,
// source, description and sharing); save_current_app_source needs `services.screen`.
void register_current_app_commands(CommandRegistry& registry, AppServices& services);
// suggest_app_name and explain_current_app: the model asked about a task's open app.
void register_app_naming_commands(CommandRegistry& registry, AppServices& services);
// chat_ask, chat_load, chat_clear, chat_delete: the person's questions about what is on screen, and their
// history in the library.
void register_chat_commands(CommandRegistry& registry, AppServices& services);
// open_sample (through `services.screen`; not registered without it) and tutorial_app: the built-in samples
// and the tutorial's page.
void register_sample_commands(CommandRegistry& registry, AppServices& services);
// set_app_mode, the prompts_window_* commands, open_link, open_debug: the program's own windows, through
// `services.desktop`.
void register_app_window_commands(CommandRegistry& registry, AppServices& services);
// browser_open, browser_nav, browser_bounds, browser_visible, browser_close: the in-app browser's view,
// through `services.desktop`.
void register_browser_commands(CommandRegistry& registry, AppServices& services);
// export_app, export_apps_zip, import_apps_zip, export_all, import_local_db: apps and the library in and out
// in bulk, through `services.dialogs`.
void register_library_export_commands(CommandRegistry& registry, AppServices& services);
// export_pdf, export_answer: what a task shows as a document; snapshot_taken: the page's copy of an app.
void register_page_export_commands(CommandRegistry& registry, AppServices& services);
// layout_list, layout_save, layout_save_design, layout_delete, layout_restore, layout_unsaved_tiles,
// layout_import, layout_export, and (through `services.screen`) layout_open and layout_open_design: saved
// layouts of windows.
void register_layout_commands(CommandRegistry& registry, AppServices& services);
// The fifteen "plugin:" commands of the windows; defined by the platform layer, which the shell registers
// besides register_all_commands.
void register_window_commands(CommandRegistry& registry, AppServices& services);

// Every area's registrar but the window commands' (the program's commands without a display).
void register_all_commands(CommandRegistry& registry, AppServices& services);

}  // namespace brelin
