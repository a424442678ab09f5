// The session and settings commands that the dispatcher answers itself: the session token, the status
// record, how the page before this one ended, and three settings of config.toml.
#include "app/commands/guarded_args.hpp"
#include "app/commands/guards.hpp"
#include "app/commands/prompts.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/settings_change.hpp"
#include "app/commands/status.hpp"
#include "app/diagnostics/error_reports_switch.hpp"
#include "app/state/ended_host_page.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "core/interface_languages.hpp"
#include "core/prompts/saved.hpp"

namespace brelin {
namespace {

CommandResult get_session_token(const CommandCall& call) {
    auto token = call.app().ipc_token.issue();
    if (!token) return std::unexpected(std::string("token already issued"));
    return OrderedJson(std::move(*token));
}

// Asked once by the host page as it starts: how the web process of the page before it ended, or null after a
// normal start; the answer is given once. {"ended": "crashed"} or {"ended": "hung"}, with "page", the id of
// the app page that hung it, when that is known.
CommandResult page_ended(const CommandCall& call) {
    TRY(read_authorized(call));
    auto ended =
        call.app().host_page_ended.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
    std::string hung_page = take_hung_app_page(call.app());
    if (!ended) return OrderedJson(nullptr);
    OrderedJson answer = OrderedJson::object();
    answer["ended"] = *ended == PageEnd::hung ? "hung" : "crashed";
    if (!hung_page.empty()) answer["page"] = std::move(hung_page);
    return answer;
}

WrittenResult get_status(const CommandCall& call) {
    AppState& state = call.app();
    // Readable while signed out of a server library, never with a wrong token.
    auto guard = [&state](std::string_view token) {
        bool signed_out = state.api && !state.api->is_signed_in();
        return signed_out ? check_session_token(state, token) : authorize_command(state, token);
    };
    TRY(read_guarded(call, guard));
    return status_text(state);
}

CommandResult set_error_reports(const CommandCall& call) {
    // The error-report switch follows a saved change at once; it needs only the token, so reports can be
    // turned off while signed out or with the vault locked.
    return change_switch(call, &Config::error_reports, SettingGuard::TokenOnly, set_error_reports_on);
}

CommandResult set_multitask(const CommandCall& call) {
    return change_switch(call, &Config::multitask);
}

CommandResult set_language(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.optional_text("language")));
    auto& [language] = args;
    AppState& state = call.app();
    // Missing, null and empty all clear the choice.
    std::optional<std::string> code;
    if (language && !language->empty()) {
        if (!find_interface_language(*language)) return std::unexpected("Unsupported language: " + *language);
        code = std::move(*language);
    }
    TRY(change_config(state, [&](Config& config) { config.language = code; }));
    return build_status(state);
}

CommandResult list_system_prompts(const CommandCall& call) {
    TRY(read_authorized(call));
    AppPromptHost host(call.app());
    return prompt_list_view(host, std::nullopt);
}

CommandResult set_default_system_prompt(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id")));
    auto& [id] = args;
    AppPromptHost host(call.app());
    TRY(prompts::set_default_prompt(host.prompts_folder(), id));
    return prompt_list_view(host, std::nullopt);
}

}  // namespace

void register_session_commands(CommandRegistry& registry, AppServices&) {
    registry.add("get_session_token", get_session_token);
    registry.add_written("get_status", get_status);
    registry.add("page_ended", page_ended);
    registry.add("set_error_reports", set_error_reports);
    registry.add("set_multitask", set_multitask);
    registry.add("set_language", set_language);
    registry.add("list_system_prompts", list_system_prompts);
    registry.add("set_default_system_prompt", set_default_system_prompt);
}

}  // namespace brelin
