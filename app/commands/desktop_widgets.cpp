// The commands of desktop widgets and app windows: the host page adds a widget (desktop_widget_add), pushes
// its theme (desktop_widget_theme) and answers relayed shared-data calls (desktop_widget_shared_done); the
// window page ("desktop-widget.html") asks for its key once (desktop_widget_hello), loads its app, pins,
// opens in the main window, removes itself and relays its app's calls (desktop_widget_call); and
// app_shortcut_create puts an app into the applications menu or on the desktop.
//
// A window page holds no session token: its key together with the calling window's label is its credential
// (removing the window needs only the label: desktop_widget_remove).
#include "app/desktop_widgets/desktop_widgets.hpp"

#include <fmt/format.h>

#include "app/agent/widget.hpp"
#include "app/approval/approvals.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/guards.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/role_gate.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/desktop_widgets/app_shortcuts.hpp"
#include "app/midi/sessions.hpp"
#include "app/pages/widget_pages.hpp"
#include "app/soundfonts/current.hpp"
#include "app/speech/listing.hpp"
#include "app/speech/offer.hpp"
#include "app/speech/speech_calls.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "app/tools/sysop/parse.hpp"
#include "base/sealed.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/api/server_session.hpp"
#include "core/paths.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kNotInWidget =
    "Not available in a desktop widget: open the app in Brelin for this.";

CommandResult done(const std::expected<void, std::string>& outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return nullptr;
}

// The session check of the window pages, which carry no token.
GuardResult check_widget_session(AppState& state) {
    if (state.api && !state.api->is_signed_in()) return std::string(kSignedOut);
    return vault_locked_check(state);
}

// The registry of the widget windows, or the text that says this run has none.
std::expected<DesktopWidgets*, std::string> widget_registry(const CommandCall& call) {
    DesktopWidgets* widgets = call.app().services.desktop_widgets.get();
    if (!widgets) return std::unexpected(std::string(kNoWidgetWindows));
    return widgets;
}

std::expected<WidgetCaller, std::string> widget_caller(const CommandCall& call, std::string_view key) {
    DesktopWidgets* widgets = TRY(widget_registry(call));
    return widgets->identify(call.window_label, key);
}

CommandResult desktop_widget_add(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task")));
    auto& [task] = args;
    AppState& state = call.app();
    auto app = TRY(current_app_id_now(state, task));
    DesktopWidgets& widgets = *TRY(widget_registry(call));
    const auto app_id = static_cast<std::uint64_t>(app);
    std::optional<std::string> label = widgets.find_open(app_id, false);
    if (!label) {
        auto opened = TRY(open_desktop_widget(state, app_id, std::nullopt, false, false, true));
        widgets.save_widgets();
        label = opened;
    }
    auto windows = widgets.windows();
    if (!windows) return std::unexpected(std::string(kWidgetClosed));
    return done(windows->focus(*label));
}

CommandResult desktop_widget_hello(const CommandCall& call) {
    DesktopWidgets* widgets = TRY(widget_registry(call));
    auto hello = TRY(widgets->hello(call.window_label));
    OrderedJson answer = OrderedJson::object();
    answer["key"] = hello.key;
    answer["app_id"] = hello.app_id;
    answer["pinned"] = hello.pinned;
    answer["app_window"] = hello.app_window;
    answer["stopped"] = hello.stopped;
    return answer;
}

CommandResult desktop_widget_load(const CommandCall& call) {
    auto key = TRY(call.text("key"));
    auto caller = TRY(widget_caller(call, key));
    AppState& state = call.app();
    if (auto refused = check_widget_session(state)) return std::unexpected(*refused);
    auto app = state.store->get(static_cast<std::int64_t>(caller.app_id));
    if (!app) {
        // A deleted app (or one of another library) is no failure of the library.
        if (app.error().is_no_rows()) return std::unexpected(std::string(kAppNotInLibrary));
        return std::unexpected(app.error().text());
    }
    state.widget_pages.forget_widget_pages(caller.task);
    std::string page = state.widget_pages.register_widget_page(caller.task, app->html);
    DesktopWidgets& widgets = *state.services.desktop_widgets;  // the caller was found in it
    widgets.set_page(caller.label, page);
    OrderedJson answer = OrderedJson::object();
    answer["id"] = page;
    answer["title"] = app->title;
    answer["theme"] = widgets.theme();
    return answer;
}

CommandResult desktop_widget_open_in_app(AppServices& services, const CommandCall& call) {
    auto key = TRY(call.text("key"));
    auto caller = TRY(widget_caller(call, key));
    if (services.desktop) {
        services.desktop->restore_main_window();
        services.desktop->emit("main", "deskwidget://open", std::to_string(caller.app_id));
    }
    return nullptr;
}

CommandResult desktop_widget_pin(const CommandCall& call) {
    auto key = call.text("key");
    auto pinned = call.boolean("pinned");
    if (!key) return std::unexpected(key.error());
    if (!pinned) return std::unexpected(pinned.error());
    auto caller = TRY(widget_caller(call, *key));
    DesktopWidgets& widgets = *call.app().services.desktop_widgets;  // the caller was found in it
    auto windows = widgets.windows();
    if (!windows) return std::unexpected(std::string(kWidgetClosed));
    TRY(windows->set_pinned(caller.label, *pinned));
    widgets.set_pinned(caller.label, *pinned);
    widgets.save_widgets();
    return nullptr;
}

// The window's × is the shell's own control on its own page, so the calling window's label is enough (the
// layer sets it, and only the window's own page can call): a page that never got its key can still close.
CommandResult desktop_widget_remove(const CommandCall& call) {
    DesktopWidgets* widgets = call.app().services.desktop_widgets.get();
    if (!widgets || !widgets->entry(call.window_label)) return std::unexpected(std::string(kUnauthorized));
    forget_desktop_widget(call.app(), call.window_label);
    return nullptr;
}

CommandResult desktop_widget_show_main(AppServices& services, const CommandCall& call) {
    if (!call.window_label.starts_with(kWidgetLabelPrefix))
        return std::unexpected(std::string(kUnauthorized));
    if (services.desktop) services.desktop->restore_main_window();
    if (DesktopWidgets* widgets = call.app().services.desktop_widgets.get())
        if (auto windows = widgets->windows()) windows->focus_main_window();
    return nullptr;
}

CommandResult desktop_widget_theme(const CommandCall& call) {
    TRY(read_token_checked(call));
    Json theme = call.raw("theme");
    // Every app page served from now on carries it, so an app is drawn in it from its first frame.
    call.app().widget_pages.set_theme_style(theme_style(theme));
    push_widget_theme(call.app(), std::move(theme));
    return nullptr;
}

CommandResult desktop_widget_shared_done(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("id"), call.optional_text("error")));
    auto& [id, error] = args;
    std::expected<Json, std::string> result = Json(nullptr);
    if (error)
        result = std::unexpected(*error);
    else
        result = call.raw("value");
    if (DesktopWidgets* widgets = call.app().services.desktop_widgets.get())
        widgets->answer_pending(id, std::move(result));
    return nullptr;
}

// ---- the calls of the app inside a widget ----

// The system operations an app may call by name from a widget.
constexpr std::string_view kOperations[] = {
    "read_file",    "write_file",    "list_dir",     "http_request",  "run_command",
    "media_access", "list_folders",  "folder_list",  "folder_search", "folder_read",
    "folder_write", "folder_delete", "vfile_save",   "vfile_list",    "vfile_info",
    "vfile_read",   "vfile_open",    "vfile_export", "vfile_delete",  "list_connectors"};

using CallAnswer = std::expected<Json, std::string>;

// A system operation of the widget's page: the main window first when it will ask for consent, so the card
// is in sight.
asio::awaitable<CallAnswer> widget_operation(AppState& state, WidgetCaller caller, std::string name,
                                             Json args) {
    ConnectorTools* connectors = state.connector_tools.get();
    auto asks_job = [&state, &name, &args, connectors] {
        auto op = parse_sysop(name, args, state.store->folders(), connectors);
        return op && approval_rule(*op, connectors).asks;
    };
    const bool asks = co_await run_blocking_work(state.services, std::move(asks_job));
    if (asks && state.services.desktop) state.services.desktop->restore_main_window();
    co_return co_await widget_agent_call(state, caller.task, caller.page, std::move(name), std::move(args));
}

asio::awaitable<CallAnswer> widget_midi(AppState& state, WidgetCaller caller, std::string method, Json args) {
    std::shared_ptr<Midi> midi = state.services.midi;
    const std::string client = "dw:" + caller.label;
    if (method == "midi_release") {
        if (midi) midi->release_client(client);
        co_return Json(nullptr);
    }
    if (!midi)
        co_return std::unexpected(fmt::format("Command {} cannot run before Brelin has started", method));
    if (method == "midi_access" && state.services.desktop) state.services.desktop->restore_main_window();
    MidiCaller who{client, caller.label, caller.task, caller.page};
    MidiAnswer answer = co_await midi->handle_call(std::move(who), std::move(method), std::move(args));
    if (!answer) co_return std::unexpected(answer.error());
    co_return Json(*answer);
}

asio::awaitable<CallAnswer> widget_call(AppState& state, WidgetCaller caller, std::string key,
                                        std::string method, Json args, std::optional<std::string> language) {
    if (method == "ask") {
        std::string prompt = widget_text(args, "prompt").value_or("");
        auto answer = co_await ask_for_app(state, caller.task, std::move(prompt), widget_text(args, "system"),
                                           language.value_or(""));
        if (!answer) co_return std::unexpected(answer.error());
        co_return Json(std::move(*answer));
    }
    if (method == "shared_list" || method == "shared_op")
        co_return co_await shared_via_main(state, caller.label, std::move(key), std::move(method),
                                           std::move(args));
    if (method == "midi_access" || method == "midi_open" || method == "midi_close" || method == "midi_send" ||
        method == "midi_release")
        co_return co_await widget_midi(state, std::move(caller), std::move(method), std::move(args));
    if (method == "soundfont_current") {
        auto info = current_soundfont_info(state);
        if (!info) co_return std::unexpected(info.error());
        co_return Json::parse(to_json_text(*info));
    }
    if (method == "voices_status") co_return Json(voices_status_impl(state));
    if (method == "voices_say") {
        WidgetSayArgs say = widget_say_args(args);
        auto answer = co_await say_text(state, std::move(say.voice), std::move(say.text), say.speed);
        if (!answer) co_return std::unexpected(answer.error());
        co_return Json(std::move(*answer));
    }
    if (method == "speech_transcribe") {
        WidgetTranscribeArgs heard = widget_transcribe_args(args);
        auto answer = co_await transcribe_pcm(state, std::move(heard.pcm), std::move(heard.lang),
                                              std::move(heard.prompt));
        if (!answer) co_return std::unexpected(answer.error());
        co_return Json(std::move(*answer));
    }
    if (method == "speech_status") co_return Json(speech_status_impl(state));
    if (method == "speech_offer") {
        // The role gate of the IPC entry, which this call (keyed, not tokened) does not pass through.
        if (auto role = role_for_gate(state))
            if (auto refusal = command_refusal(*role, "speech_offer"))
                co_return std::unexpected(std::string(*refusal));
        if (state.services.desktop) state.services.desktop->restore_main_window();
        auto offered = co_await offer_speech_model(state, caller.task);
        if (!offered) co_return std::unexpected(offered.error());
        co_return Json(std::move(*offered));
    }
    if (method == "connector") {
        std::string tool = widget_text(args, "tool").value_or("");
        Json tool_args = args.is_object() && args.contains("args") ? args["args"] : Json(nullptr);
        if (tool == "apps_open") co_return std::unexpected(std::string(kNotInWidget));
        co_return co_await widget_operation(state, std::move(caller), std::move(tool), std::move(tool_args));
    }
    for (std::string_view operation : kOperations)
        if (method == operation)
            co_return co_await widget_operation(state, std::move(caller), std::move(method), std::move(args));
    co_return std::unexpected(std::string(kNotInWidget));
}

asio::awaitable<CommandResult> answer_widget_call(AppState& state, WidgetCaller caller, std::string key,
                                                  std::string method, Json args,
                                                  std::optional<std::string> language) {
    CallAnswer answer = co_await widget_call(state, std::move(caller), std::move(key), std::move(method),
                                             std::move(args), std::move(language));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return OrderedJson(std::move(*answer));
}

void desktop_widget_call(AppServices& services, CommandCall call, CommandReply reply) {
    auto key = call.text("key");
    auto method = call.text("method");
    auto language = call.optional_text("language");
    if (!key) return reply(std::unexpected(key.error()));
    if (!method) return reply(std::unexpected(method.error()));
    if (!call.args.contains("args")) return reply(std::unexpected(call.missing_key("args")));
    if (!language) return reply(std::unexpected(language.error()));
    auto caller = widget_caller(call, *key);
    if (!caller) return reply(std::unexpected(caller.error()));
    if (auto refused = check_widget_session(call.app())) return reply(std::unexpected(*refused));
    run_command_task(services, call.name,
                     answer_widget_call(call.app(), std::move(*caller), std::move(*key), std::move(*method),
                                        call.raw("args"), std::move(*language)),
                     std::move(reply));
}

// ---- shortcuts ----

CommandResult app_shortcut_create(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task"), call.text("name"), call.text("icon"),
                                    call.boolean("startMenu"), call.boolean("desktop")));
    auto& [task, name, icon, start_menu, desktop] = args;
    AppState& state = call.app();
    auto app = TRY(current_app_id_now(state, task));
    auto picture = base64_decode(trim_white(icon));
    if (!picture) return std::unexpected(std::string("The icon is not a picture."));
    ShortcutRequest request{static_cast<std::uint64_t>(app), name, std::move(*picture), start_menu, desktop};
    ShortcutPlaces places;
    std::error_code error;
    places.program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(error.message());
    places.icons = app_home_dir() / "apps";
    places.applications = applications_folder();
    DesktopWidgets* widgets = state.services.desktop_widgets.get();
    if (auto windows = widgets ? widgets->windows() : nullptr) {
        places.desktop = windows->desktop_folder();
        places.trust = [windows](const std::filesystem::path& path) { windows->trust_launcher(path); };
    } else {
        places.desktop = desktop_folder_from_environment();
    }
    auto made = TRY(create_app_shortcuts(request, places));
    return OrderedJson(made);
}

}  // namespace

void register_desktop_widget_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("desktop_widget_add", desktop_widget_add);
    registry.add_deferred("desktop_widget_call", [&services](CommandCall call, CommandReply reply) {
        desktop_widget_call(services, std::move(call), std::move(reply));
    });
    registry.add("desktop_widget_hello", desktop_widget_hello);
    registry.add("desktop_widget_load", desktop_widget_load);
    registry.add("desktop_widget_open_in_app",
                 [&services](const CommandCall& call) { return desktop_widget_open_in_app(services, call); });
    registry.add("desktop_widget_pin", desktop_widget_pin);
    registry.add("desktop_widget_remove", desktop_widget_remove);
    registry.add("desktop_widget_shared_done", desktop_widget_shared_done);
    registry.add("desktop_widget_show_main",
                 [&services](const CommandCall& call) { return desktop_widget_show_main(services, call); });
    registry.add("desktop_widget_theme", desktop_widget_theme);
    registry.add("app_shortcut_create", app_shortcut_create);
}

}  // namespace brelin
