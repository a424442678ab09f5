// The commands on the program's own windows and the system around them: moving the library between this
// computer and a library server (and restarting), the prompts panel beside the main window, opening a link in
// the browser and the debug window. The windows themselves are the desktop shell's
// (app/desktop/desktop_shell.hpp).
#include <memory>
#include <string>

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/status.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/desktop/external_url.hpp"
#include "app/pages/prompts_window.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/api/api_client.hpp"
#include "core/async/runtime.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "core/web/address.hpp"
#include "core/web/url.hpp"

namespace brelin {
namespace {

constexpr std::string_view kServerAddressExample =
    "Enter the server address as a web address, e.g. https://brelin.example.com";
constexpr std::string_view kNoDesktop = "There are no windows in this run.";

CommandResult done(const std::expected<void, std::string>& outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return nullptr;
}

// The server's address as typed, without the white space around it and the "/" at its end; none when it is
// no absolute http or https address with a host.
std::optional<std::string> clean_server_address(std::string_view typed) {
    std::string_view text = trim_white(typed);
    while (text.ends_with('/')) text.remove_suffix(1);
    auto url = web::parse_url(text);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return std::nullopt;
    return std::string(text);
}

// Only the session token while a server library has nobody signed in, so that a signed-out person can still
// move the library; the full guard otherwise.
GuardResult app_mode_guard(AppState& state, std::string_view token) {
    if (state.api && !state.api->is_signed_in()) return check_session_token(state, token);
    return authorize_command(state, token);
}

CommandResult set_app_mode(const CommandCall& call, AppServices& services) {
    AppState& state = call.app();
    auto args = TRY(read_guarded(
        call, [&state](std::string_view token) { return app_mode_guard(state, token); }, call.text("mode"),
        call.text("url")));
    auto& [mode, url] = args;

    const Storage current = state.config.get().storage.value_or(Storage{});
    // The library is on this computer and no server was ever named (a first run without a server): only the
    // setting changes, and nothing restarts (a restart would drop what is on screen and the typed request).
    const bool already_here =
        mode == "local" && state.api == nullptr && (!current.api_url || current.api_url->empty());
    Storage wanted;
    if (mode == "web") {
        auto address = clean_server_address(url);
        if (!address) return std::unexpected(std::string(kServerAddressExample));
        auto server =
            api::connect_api_server(*address, {}, services.runtime ? &services.runtime->io() : nullptr);
        if (!server) return std::unexpected(server.error());
        wanted = Storage{StorageMode::api, *address};
    } else if (mode == "local") {
        // The address stays, so that going back to a server starts from it.
        wanted = Storage{StorageMode::local, current.api_url};
    } else {
        return std::unexpected(std::string("Unknown mode."));
    }

    {
        // A copy is changed and saved; the settings in memory take it only once it is on disk.
        auto config = state.config.lock();
        Config changed = *config;
        if (changed.storage.value_or(Storage{}) != wanted && !already_here) {
            changed.own_login = false;
            changed.own_login_any_role = false;
        }
        changed.storage = wanted;
        TRY(save_config(changed));
        *config = std::move(changed);
    }

    if (already_here) return build_status(state);
    DesktopShell* desktop = services.desktop.get();
    if (desktop == nullptr)
        return std::unexpected(std::string("Could not restart: ") + std::string(kNoDesktop));
    if (auto started = desktop->start_new_instance(); !started)
        return std::unexpected("Could not restart: " + started.error());
    desktop->quit();
    return nullptr;
}

CommandResult prompts_window_open(const CommandCall& call, AppServices& services, PromptsWindow& window) {
    TRY(read_authorized(call));
    std::string content = to_json_text(call.raw("content"));
    window.replace_content(content);
    if (!services.desktop) return std::unexpected(std::string("No main window."));
    return done(services.desktop->open_prompts_window(std::move(content)));
}

// The prompts window's own commands answer only that window.
constexpr std::string_view kUnauthorized = "unauthorized";

bool from_prompts_window(const CommandCall& call) {
    return call.window_label == "prompts";
}

CommandResult prompts_window_load(const CommandCall& call, AppServices& services, PromptsWindow& window) {
    if (!from_prompts_window(call)) return std::unexpected(std::string(kUnauthorized));
    OrderedJson answer = OrderedJson::object();
    auto content = parse_json_ordered(window.content());
    answer["content"] = content ? std::move(*content) : OrderedJson(nullptr);
    answer["transparent"] = services.desktop && services.desktop->prompts_window_transparent();
    return answer;
}

CommandResult prompts_window_show(const CommandCall& call, AppServices& services) {
    if (!from_prompts_window(call)) return std::unexpected(std::string(kUnauthorized));
    if (!services.desktop) return std::unexpected(std::string(kNoDesktop));
    return done(services.desktop->show_prompts_window());
}

CommandResult prompts_window_close(const CommandCall& call, AppServices& services) {
    if (!from_prompts_window(call)) return std::unexpected(std::string(kUnauthorized));
    if (services.desktop) services.desktop->close_prompts_window();
    return nullptr;
}

CommandResult prompts_window_dismiss(const CommandCall& call, AppServices& services) {
    TRY(read_token_checked(call));
    if (services.desktop) services.desktop->dismiss_prompts_window();
    return nullptr;
}

CommandResult open_link(const CommandCall& call, AppServices& services) {
    auto args = TRY(read_token_checked(call, call.text("url")));
    auto& [text] = args;
    auto address = TRY(web::normalize_address(text));
    if (address.scheme != "https") return std::unexpected(std::string("Only https links can be opened."));
    return done(open_external_url(services, address.href));
}

CommandResult open_debug(const CommandCall& call, AppServices& services) {
    TRY(read_authorized(call));
    if (!services.desktop) return std::unexpected(std::string(kNoDesktop));
    return done(services.desktop->open_debug_window());
}

}  // namespace

void register_app_window_commands(CommandRegistry& registry, AppServices& services) {
    auto with = [&services](CommandResult (*handler)(const CommandCall&, AppServices&)) {
        return [&services, handler](const CommandCall& call) { return handler(call, services); };
    };
    registry.add("set_app_mode", with(set_app_mode));
    // The content the prompts window shows, shared by the two commands that write and read it.
    auto window = std::make_shared<PromptsWindow>();
    auto with_window = [&services,
                        window](CommandResult (*handler)(const CommandCall&, AppServices&, PromptsWindow&)) {
        return [&services, window, handler](const CommandCall& call) {
            return handler(call, services, *window);
        };
    };
    registry.add("prompts_window_open", with_window(prompts_window_open));
    registry.add("prompts_window_load", with_window(prompts_window_load));
    registry.add("prompts_window_show", with(prompts_window_show));
    registry.add("prompts_window_close", with(prompts_window_close));
    registry.add("prompts_window_dismiss", with(prompts_window_dismiss));
    registry.add("open_link", with(open_link));
    registry.add("open_debug", with(open_debug));
}

}  // namespace brelin
