#include "app/commands/registrars.hpp"

namespace brelin {

// Areas declared here rather than in registrars.hpp, which every command and test includes.
void register_theme_commands(CommandRegistry& registry, AppServices& services);
void register_design_system_commands(CommandRegistry& registry, AppServices& services);
void register_model_login_commands(CommandRegistry& registry, AppServices& services);
void register_model_listing_commands(CommandRegistry& registry, AppServices& services);
void register_clarifier_login_commands(CommandRegistry& registry, AppServices& services);
void register_desktop_widget_commands(CommandRegistry& registry, AppServices& services);
void register_database_commands(CommandRegistry& registry, AppServices& services);
void register_folder_commands(CommandRegistry& registry, AppServices& services);
// group_call: the groups page's relay to the server.
void register_group_commands(CommandRegistry& registry, AppServices& services);
// The inbox and the sending cards: inbox_list, inbox_thumb, inbox_accept, inbox_decline, send_current_app,
// send_email, notify_inbox.
void register_inbox_commands(CommandRegistry& registry, AppServices& services);
// open_in_system_browser, open_email: a web or mail address in the desktop's program.
void register_link_commands(CommandRegistry& registry, AppServices& services);
// privacy_log, privacy_log_entry, privacy_log_search, privacy_log_clear: the privacy log's window.
void register_privacy_log_commands(CommandRegistry& registry, AppServices& services);
void register_connector_commands(CommandRegistry& registry, AppServices& services);
// publish_status, publish_picture_preview, publish_preview, publish_current_app, publish_set_handle,
// unpublish_page: the publish dialog's commands.
void register_publish_commands(CommandRegistry& registry, AppServices& services);
// The shared data: gun_identity, gun_identity_save (the account's identity), gun_current_app, gun_lookup,
// gun_keep (sharing the app on screen's data), shared_call, shared_call_app (the shared calls of apps).
void register_gun_commands(CommandRegistry& registry, AppServices& services);
// published_pages, current_app_pages: the person's published pages with the apps they came from.
void register_published_page_commands(CommandRegistry& registry, AppServices& services);
// The public gallery: list_public_apps, public_app_thumb, open_public_app, export_gallery_zip.
void register_gallery_commands(CommandRegistry& registry, AppServices& services);
// Ratings, the app on screen against the gallery, reports, blocks and terms.
void register_gallery_rating_commands(CommandRegistry& registry, AppServices& services);
void register_soundfont_commands(CommandRegistry& registry, AppServices& services);
// check_update, can_install_update, install_update: a newer version announced and put in place.
void register_update_commands(CommandRegistry& registry, AppServices& services);
// billing_status, open_billing, store_packs, store_buy: the account's credit.
void register_billing_commands(CommandRegistry& registry, AppServices& services);
// export_my_data: "Download my data".
void register_my_data_commands(CommandRegistry& registry, AppServices& services);
// speech_transcribe, voices_status, voices_say: apps listening and speaking on this computer.
void register_speech_commands(CommandRegistry& registry, AppServices& services);

// One line per command area. Areas that are not part of the build yet answer "Command X is not available
// yet".
void register_all_commands(CommandRegistry& registry, AppServices& services) {
    for (CommandRegistrar area : {register_session_commands,        register_settings_commands,
                                  register_prompt_commands,         register_debug_commands,
                                  register_report_commands,         register_confirmation_commands,
                                  register_suggest_commands,        register_screen_commands,
                                  register_reopen_commands,         register_coach_commands,
                                  register_approval_commands,       register_turn_commands,
                                  register_vfile_commands,          register_vault_commands,
                                  register_midi_commands,           register_theme_commands,
                                  register_design_system_commands,  register_library_commands,
                                  register_versions_commands,       register_app_file_commands,
                                  register_current_app_commands,    register_app_naming_commands,
                                  register_chat_commands,           register_sample_commands,
                                  register_app_window_commands,     register_library_export_commands,
                                  register_page_export_commands,    register_auth_commands,
                                  register_account_commands,        register_model_login_commands,
                                  register_model_listing_commands,  register_clarifier_login_commands,
                                  register_layout_commands,         register_browser_commands,
                                  register_desktop_widget_commands, register_database_commands,
                                  register_folder_commands,         register_group_commands,
                                  register_inbox_commands,          register_link_commands,
                                  register_connector_commands,
                                  register_publish_commands, register_gun_commands,
                                  register_published_page_commands, register_privacy_log_commands,
                                  register_gallery_commands, register_gallery_rating_commands,
                                  register_soundfont_commands,
                                  register_update_commands,         register_billing_commands,
                                  register_my_data_commands,        register_speech_commands})
        area(registry, services);
}

}  // namespace brelin
