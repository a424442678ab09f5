#include "app/platform/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/account/web_app_client.hpp"
#include "app/agent/frame_screen.hpp"
#include "app/agent/tabular.hpp"
#include "app/agent/turn_services.hpp"
#include "app/commands/auth.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/registry.hpp"
#include "app/connectors/discovery.hpp"
#include "app/connectors/registry.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/desktop/events.hpp"
#include "app/desktop/window_events.hpp"
#include "app/desktop/winstate.hpp"
#include "app/desktop_widgets/app_shortcuts.hpp"
#include "app/desktop_widgets/desktop_widgets.hpp"
#include "app/diagnostics/debug_log.hpp"
#include "app/diagnostics/error_reports_switch.hpp"
#include "app/diagnostics/shell_debug_sink.hpp"
#include "app/ipc/app_context.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/ipc/ipc_gate.hpp"
#include "app/ipc/page_sessions.hpp"
#include "app/library/looks.hpp"
#include "app/library/vfile_adding.hpp"
#include "app/midi/rtmidi_layer.hpp"
#include "app/midi/setup.hpp"
#include "app/pages/assets.hpp"
#include "app/pages/popups.hpp"
#include "app/pages/standalone_page.hpp"
#include "app/pdf/exporter.hpp"
#include "app/platform/app_windows.hpp"
#include "app/platform/browser_view.hpp"
#include "app/platform/debug_windows.hpp"
#include "app/platform/desktop_widget_windows.hpp"
#include "app/platform/end_signals.hpp"
#include "app/platform/file_dialogs.hpp"
#include "app/platform/gtk_desktop_shell.hpp"
#include "app/platform/gtk_window_ops.hpp"
#include "app/platform/main_loop.hpp"
#include "app/platform/notifications.hpp"
#include "app/platform/pdf_export.hpp"
#include "app/platform/popup_windows.hpp"
#include "app/platform/secret_store.hpp"
#include "app/platform/tray.hpp"
#include "app/platform/url_opener.hpp"
#include "app/platform/web_views.hpp"
#include "app/privacy/privacy_service.hpp"
#include "app/secrets/credentials.hpp"
#include "app/speech/engines.hpp"
#include "app/startup/app_launch.hpp"
#include "app/startup/clarifier_handles.hpp"
#include "app/startup/install_connectors.hpp"
#include "app/startup/server_library.hpp"
#include "app/startup/shutdown.hpp"
#include "app/startup/website_data.hpp"
#include "app/state/state.hpp"
#include "app/vault/vault.hpp"
#include "base/allocator.hpp"
#include "base/file.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/secret_variables.hpp"
#include "base/try.hpp"
#include "core/async/runtime.hpp"
#include "core/child_process.hpp"
#include "core/config.hpp"
#include "core/connectors/sqlserver_client.hpp"
#include "core/data_paths.hpp"
#include "core/debug_sink.hpp"
#include "core/http/client.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/tabular.hpp"
#include "store/client_info.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Everything the running program holds. Made once by run_app, taken down by `tear_down` in the order that
// keeps each part alive while something may still use it; main thread only unless noted.
struct Shell {
    std::vector<std::string> args;  // after the program's path
    std::unique_ptr<AssetStore> assets;
    std::unique_ptr<WindowState> window_state;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<IpcLane> ipc_lane;  // every IPC call, on the one ordered strand of the runtime
    // Calls the main window's page makes while the back end is still being set up, answered in order once
    // it is.
    std::vector<std::pair<IpcRequest, IpcReply>> early_calls;
    std::unique_ptr<AppState> state;
    // The desktop widgets and app windows: the window events reach it before the state exists.
    std::shared_ptr<DesktopWidgets> widgets = std::make_shared<DesktopWidgets>();
    std::unique_ptr<AppLaunchListener> listener;
    std::optional<DataFolderLock> folder_lock;  // held from the start to the very end
    std::shared_ptr<GtkDebugWindows> debug_windows;
    GtkApplication* app = nullptr;
    std::unique_ptr<WebViews> views;
    std::unique_ptr<BrowserView> browser;  // the in-app browser over the main window's page
    std::unique_ptr<Tray> tray;
    std::unique_ptr<EndSignals> end_signals;
    // The start-up's failure window while it is up: an end request answers it as Quit.
    GtkDialog* startup_dialog = nullptr;
    bool set_up = false;
    bool winding_down = false;
    int exit_code = 0;
};

Shell* shell = nullptr;

// The web views while the shell has them; work posted from other threads asks here, since it may run
// after the quit step.
WebViews* live_views() {
    return shell ? shell->views.get() : nullptr;
}

void wind_down_windows();
void restore_main_window();

// ---- the application context, built on a thread with a large stack ----

void* build_context(void*) {
    try {
        shell->assets = std::make_unique<AssetStore>(embedded_assets());
        if (!shell->assets->lookup("/index.html"))
            log_background("the host page is missing from the embedded pages");
        return reinterpret_cast<void*>(1);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "error while building the application context: %s\n", ex.what());
    } catch (...) {
        std::fprintf(stderr, "error while building the application context\n");
    }
    return nullptr;
}

bool build_context_on_big_stack() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int made = pthread_create(&thread, &attr, build_context, nullptr);
    pthread_attr_destroy(&attr);
    if (made != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::exit(1);
    }
    void* result = nullptr;
    pthread_join(thread, &result);
    return result != nullptr;
}

// ---- IPC: every admitted call of our pages ----

// Runs on the main thread; the call itself goes on to the runtime's ordered strand at once.
void deliver_ipc_call(IpcRequest request, IpcReply reply) {
    if (!shell->dispatcher) {
        // The page loads while the back end is set up; its first calls wait for it.
        if (shell->set_up && !shell->winding_down) {
            shell->early_calls.emplace_back(std::move(request), std::move(reply));
            return;
        }
        reply(std::unexpected(unknown_command_text(request.command)));
        return;
    }
    shell->ipc_lane->deliver(shell->state.get(), std::move(request), std::move(reply));
}

// ---- the main window and window events ----

void restore_main_window() {
    GtkWindow* main = shell->views->window(kMainWindow.label);
    if (!main) return;
    GtkWindowOps ops(main);
    shell->window_state->restore_main_window(&ops);
}

void save_main_window_state() {
    if (GtkWindow* main = shell->views->window(kMainWindow.label)) {
        GtkWindowOps ops(main);
        shell->window_state->save_window_state(ops);
    }
}

void on_window_event(const std::string& label, GtkWindow* window, WindowEvent& event) {
    if (event.kind == WindowEventKind::Destroyed && shell->debug_windows) shell->debug_windows->closed(label);
    if (label == kMainWindow.label) {
        switch (event.kind) {
            case WindowEventKind::Moved:
            case WindowEventKind::Resized: {
                GtkWindowOps ops(window);
                shell->window_state->remember_window_placement(ops);
                dock_prompts_window(*shell->views);
                break;
            }
            case WindowEventKind::CloseRequested: {
                GtkWindowOps ops(window);
                shell->window_state->save_window_state(ops);
                // Desktop widgets and app windows keep running: the main window only hides, and the program
                // stays in the tray.
                if (!shell->widgets->empty()) {
                    event.prevent_close = true;
                    close_prompts_window(*shell->views);
                    gtk_widget_hide(GTK_WIDGET(window));
                }
                break;
            }
            case WindowEventKind::Destroyed:
                wind_down_windows();
                break;
        }
        return;
    }
    if (label.starts_with(kWidgetLabelPrefix)) {
        switch (event.kind) {
            case WindowEventKind::Moved:
            case WindowEventKind::Resized:
                record_widget_rect(*shell->widgets, label, widget_window_rect(window));
                break;
            case WindowEventKind::CloseRequested:
                // Forgetting destroys the window, after the task's approvals and pages are dropped; the file
                // is written off the main thread.
                event.prevent_close = true;
                if (shell->state && shell->runtime)
                    shell->runtime->post_blocking(
                        [state = shell->state.get(), label] { forget_desktop_widget(*state, label); });
                break;
            case WindowEventKind::Destroyed:
                break;
        }
    }
    // A desktop widget's MIDI client goes with its window; its ports close on the blocking pool, since
    // closing an input waits for the device's thread.
    if (label.starts_with("deskwidget-") && event.kind == WindowEventKind::Destroyed && shell->state &&
        shell->state->services.midi && shell->runtime)
        shell->runtime->post_blocking(
            [midi = shell->state->services.midi, client = "dw:" + label] { midi->release_client(client); });
    if (label == "prompts" && event.kind == WindowEventKind::Destroyed)
        shell->views->emit(kMainWindow.label, "prompts://closed", "null");
}

// ---- the quit step ----

void wind_down_windows() {
    if (shell->winding_down) return;
    shell->winding_down = true;
    WebViews& views = *shell->views;
    if (shell->browser) shell->browser->close();
    for (const auto& label : views.labels())
        if (is_popup_label(label)) views.destroy(label);
    // The widgets open now are the ones the next start reopens: saved before their windows go, which
    // leaves them in the registry.
    shell->widgets->flush();
    shell->widgets->save_widgets();
    for (const auto& label : views.labels())
        if (label.starts_with(kWidgetLabelPrefix)) views.destroy(label);
    if (app_launch_key_made())
        delete_instance_file_if_ours(instance_file_path(app_home_dir()), app_launch_key());
    views.destroy("prompts");
    save_main_window_state();
    views.destroy("debug");
    // MCP servers and whatever they started end with the program.
    kill_all_child_groups();
    shell->exit_code = 0;
    g_application_quit(G_APPLICATION(shell->app));
}

// ---- the shell as seen by commands ----

ShellParts shell_parts() {
    return {
        .views = live_views,
        .restore_main_window = restore_main_window,
        .save_main_window_state = save_main_window_state,
        .wind_down = wind_down_windows,
        .tray = []() -> Tray* { return shell ? shell->tray.get() : nullptr; },
        .browser = []() -> BrowserView* { return shell ? shell->browser.get() : nullptr; },
        .debug_windows = []() -> GtkDebugWindows* { return shell ? shell->debug_windows.get() : nullptr; },
        .app = []() -> GApplication* { return shell && shell->app ? G_APPLICATION(shell->app) : nullptr; },
    };
}

// ---- the set-up step ----

// Runs on the main thread; the sender already has its "ok", so a failure goes to the debug window.
void open_launched_app(std::int64_t app_id) {
    if (!shell->state || app_id < 0) return;
    auto opened = open_desktop_widget_for_app(*shell->state, static_cast<std::uint64_t>(app_id));
    if (opened) return;
    Json data = Json::object();
    data["app"] = app_id;
    data["error"] = opened.error();
    shell->state->services.debug_log->emit("app_launch", std::move(data));
}

// A local library: "library.sqlite", or a library in memory when the file cannot be opened. The file is
// never touched then, and one line names it, since nothing the person does will be kept.
std::expected<std::shared_ptr<Store>, std::string> open_local_library() {
    std::filesystem::path file = library_db_path();
    auto store = open_sqlite_store(file.string());
    if (store) return std::shared_ptr<Store>(*store);
    log_background("could not open the library " + file.string() + " (" + store.error().text() +
                   "); this run uses a library in memory that is lost at exit");
    auto memory = open_sqlite_store(":memory:");
    if (!memory) return std::unexpected(memory.error().text());
    return std::shared_ptr<Store>(*memory);
}

enum class StartupChoice { try_again, local_library, quit };

// The library server failed at start-up: a window says so instead of a line on standard error, and the
// person chooses to try again, to go on with a library on this computer (when `local_allowed`), or to quit.
enum StartupResponse { kQuit = 1, kLocal, kRetry };

// Runs on the main thread, in a loop of its own, before any other window shows. `report`, when there is
// one, is sent once the window is on its way to the screen: its own wait must not hold the window back.
StartupChoice ask_after_server_failure(const std::string& error, bool local_allowed,
                                       std::optional<ErrorReport> report) {
    using Response = StartupResponse;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                                               "Brelin could not open your library on the server");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "%s\n\n%s", error.c_str(),
        local_allowed ? "Check the connection and try again, or go on with a library kept on this computer."
                      : "Check the connection and try again.");
    gtk_window_set_title(GTK_WINDOW(dialog), "Brelin");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Quit", kQuit);
    if (local_allowed) gtk_dialog_add_button(GTK_DIALOG(dialog), "Use this computer's library", kLocal);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Try again", kRetry);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kRetry);
    if (report)
        g_signal_connect_data(
            dialog, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                auto& waiting = *static_cast<std::optional<ErrorReport>*>(data);
                if (waiting) post_error_report_in_background(*std::exchange(waiting, std::nullopt));
            }),
            new std::optional<ErrorReport>(std::move(report)),
            [](gpointer data, GClosure*) { delete static_cast<std::optional<ErrorReport>*>(data); },
            GConnectFlags(0));
    shell->startup_dialog = GTK_DIALOG(dialog);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    shell->startup_dialog = nullptr;
    gtk_widget_destroy(dialog);
    // The next step blocks this thread: let the window go first, or it would stay on screen, frozen.
    while (gtk_events_pending()) gtk_main_iteration();
    gdk_display_flush(gdk_display_get_default());
    if (response == kRetry) return StartupChoice::try_again;
    if (response == kLocal) return StartupChoice::local_library;
    return StartupChoice::quit;  // the window closed counts as Quit
}

// From now on the library is the local one, as the Mode command would set it: the server address stays, so
// that going back to the server starts from it.
std::expected<void, std::string> use_local_library(Config& config) {
    Config changed = config;
    changed.storage = Storage{StorageMode::local, config.storage ? config.storage->api_url : std::nullopt};
    TRY(save_config(changed));
    config = std::move(changed);
    return {};
}

// The main window and its page come first, hidden: the web and network processes start and the page loads
// while the back end is set up, and the page's calls wait for it (deliver_ipc_call).
std::expected<void, std::string> open_main_window() {
    WebViews& views = *shell->views;
    views.set_window_event_handler(on_window_event);
    views.set_page_restart_handler([](const std::string& label, bool hung, const std::string& busy_frame) {
        if (shell->state)
            renew_session_for_reloaded_page(*shell->state, label, hung ? PageEnd::hung : PageEnd::crashed,
                                            busy_frame);
    });
    // A widget whose page hangs still closes by its ×: the click is seen here, not by the page.
    views.set_unanswered_click_handler([](const std::string& label, double x, double y) {
        auto entry = shell->widgets->entry(label);
        GtkWindow* window = shell->views->window(label);
        if (!entry || entry->app_window || !window ||
            !on_widget_close_button(gtk_widget_get_allocated_width(GTK_WIDGET(window)), x, y))
            return false;
        gtk_window_close(window);
        return true;
    });
    WindowSpec main;
    main.label = std::string(kMainWindow.label);
    main.url = std::string(kHostPageOrigin) + "/" + std::string(kMainWindow.page);
    main.title = std::string(kMainWindow.title);
    main.width = kMainWindow.width;
    main.height = kMainWindow.height;
    main.min_width = kMainWindow.min_width;
    main.min_height = kMainWindow.min_height;
    main.visible = false;
    main.menu_bar = true;
    if (!views.create(main)) return std::unexpected(std::string("the main window could not be created"));
    shell->debug_windows->opened(main.label);
    gtk_application_add_window(shell->app, views.window(kMainWindow.label));
    views.set_new_window_handler(main.label, [&views](WebKitWebView* opener, WebKitNavigationAction* action) {
        return open_popup_window(views, opener, action);
    });
    return {};
}

// Brelin's mark as a file in the data folder for the tray host, written when missing or different (another
// build's mark). A PNG picture: where no tray host runs, the toolkit draws the icon itself, and an SVG would
// load an SVG renderer into the program for it. Empty when it cannot be written: the tray then shows a
// generic icon.
std::filesystem::path tray_icon_file() {
    auto mark = shell->assets ? shell->assets->lookup("/brand/brelin-mark.png") : std::nullopt;
    if (!mark) return {};
    const std::filesystem::path file = app_home_dir() / "icons" / "brelin.png";
    // Earlier builds wrote the mark as SVG under the same name, which the icon lookup could still find.
    std::error_code ignored;
    std::filesystem::remove(file.parent_path() / "brelin.svg", ignored);
    if (auto kept = read_regular_file(file, 1 << 20); kept && *kept == *mark) return file;
    if (!create_private_folders(file.parent_path())) return {};
    if (!write_file_atomic(file, *mark, {.mode = 0644, .durability = Durability::rename_only})) return {};
    return file;
}

std::expected<void, std::string> setup_app() {
    shell->debug_windows = std::make_shared<GtkDebugWindows>(live_views);
    debug_log().activate(shell->debug_windows);
    // Made before the state: the program's services hold it once the state exists.
    std::shared_ptr<DebugSink> debug_sink = make_shell_debug_sink();
    if (auto opened = open_main_window(); !opened) return opened;
    // The runtime's threads start once the page is loading: nothing before needs them, and starting them
    // first held back the web process's start.
    shell->runtime = Runtime::start();

    // The shell's runtime lives as long as the process: the built-in connectors' file work goes to its pool.
    auto connectors = std::make_shared<ConnectorRegistry>(builtin_connectors(shell->runtime.get()));
    auto discovery = std::make_shared<ConnectorDiscovery>(connectors);
    // The connectors folders are read before the settings file, so its connector settings find them.
    discovery->scan();
    Config config = load_config();
    set_error_reports_on(config.error_reports);

    std::shared_ptr<Store> store;
    std::optional<ServerLibrary> server;
    CredentialStore* credentials = nullptr;
    std::shared_ptr<CredentialStore> keychain;
    if (!keychain_disabled()) {
        keychain = make_secret_service_store();
        credentials = keychain.get();
    }
    bool local = effective_storage_mode(config) == StorageMode::local;
    std::shared_ptr<ReportSession> report_session;
    while (!local) {
        if (!report_session) {
            report_session = std::make_shared<ReportSession>();
            set_up_server_error_reports(report_session);
        }
        auto opened = open_server_library(load_config(), credentials, &shell->runtime->io());
        if (opened) {
            server = std::move(*opened);
            store = server->store;
            report_session->set_client(server->client);
            break;
        }
        // "--host-api" asks for the server in so many words: then no local library is offered.
        const bool local_allowed = storage_override() != StorageMode::api;
        const StartupChoice choice =
            ask_after_server_failure(opened.error(), local_allowed, startup_error_report(opened.error()));
        if (choice == StartupChoice::quit) return std::unexpected(opened.error());
        if (choice == StartupChoice::local_library) {
            auto switched = use_local_library(config);
            if (!switched) return std::unexpected("the settings could not be saved: " + switched.error());
            local = true;
        }
    }
    if (local) {
        auto opened = open_local_library();
        if (!opened) {
            report_startup_error(opened.error());
            return std::unexpected("the library could not be opened: " + opened.error());
        }
        store = std::move(*opened);
    }

    shell->state =
        std::make_unique<AppState>(new_uuid(), std::move(config), store, server ? server->client : nullptr);
    if (server) {
        *shell->state->user.lock() = server->user;
        *shell->state->model_login.lock() = server->model_login;
        *shell->state->server_clarifier.lock() = server->clarifier;
        shell->state->unconfirmed.store(server->unconfirmed);
    }

    // One HTTP client for every model call; its transfers run on the runtime's event loop.
    auto http = http::Client::open(http::shared_client_options(&shell->runtime->io()));
    if (!http) return std::unexpected("the HTTP client could not be set up: " + http.error());
    shell->state->http = std::move(*http);

    AppServices& services = shell->state->services;
    services.debug_sink = std::move(debug_sink);
    services.credentials = keychain;
    services.connectors = std::move(connectors);
    services.connector_discovery = std::move(discovery);
    // Before the window shows: the credential store may wait on D-Bus (a keyring's unlock prompt). Signed out
    // of a library server, the vault stays closed: its key lives with the account's library.
    if (!server || server->user) open_vault(*shell->state);
    services.web_app->set_event_loop(&shell->runtime->io());
    // Before the window shows, like the vault: whether sessions and keys are stored, and who is signed in to
    // the web-app service, so the status answer never waits on the credential store.
    set_up_sign_in_state(*shell->state);
    install_own_clarifier(*shell->state);
    services.open_url = make_gtk_url_opener([]() -> GtkWindow* {
        WebViews* views = live_views();
        return views ? views->window("main") : nullptr;
    });
    services.desktop = make_gtk_desktop_shell(shell_parts());
    services.dialogs = make_gtk_dialogs([]() -> GtkWindow* {
        WebViews* views = live_views();
        return views ? views->window("main") : nullptr;
    });
    services.web_views = shell->views.get();
    services.runtime = shell->runtime.get();
    // The first ranking reads the request chains of thousands of apps; it is done now, off the main
    // thread, rather than when the person types their first request.
    // The library's index of words too, when it is stale as a whole (the first start after the index came
    // in): searches meanwhile hold every app to the rule.
    shell->runtime->post_blocking([store = shell->state->store] { store->warm_up_ranking(); });
    services.task_events = std::make_shared<TaskEventQueue>(shell->runtime->ordered_strand());
    install_turn_services(services);
    services.agent->exporter = make_page_exporter(services);
    services.design_systems = make_prompt_design_systems(*shell->state);
    install_connectors(*shell->state);
    set_path_roots();
    // A data file's import cut short (a crash, a kill) leaves its hidden copy, as large as the database.
    shell->runtime->post_blocking([folder = data_paths().databases] { remove_unfinished_saves(folder); });
    services.sheets = make_sheet_importer();
    install_privacy(*shell->state, registry_privacy(*shell->state));
    MidiServices midi = midi_services(*shell->state);
    midi.layer = make_rtmidi_layer(MidiSystem::alsa);
    install_midi(*shell->state, std::move(midi));
    install_speech_engines(*shell->state);
    // App pages: the window commands and reopening show them in the host page's frames.
    services.screen = make_frame_screen(*shell->state);
    services.forget_widget_pages = [state = shell->state.get()](std::uint64_t task) {
        state->widget_pages.forget_widget_pages(task);
    };
    services.standalone_page = [](std::string html) { return standalone_page(html); };
    shell->views->serve_app_pages(shell->state.get(),
                                  [runtime = shell->runtime.get()](std::function<void()> work) {
                                      runtime->post_blocking(std::move(work));
                                  });
    services.desktop_widgets = shell->widgets;
    shell->widgets->configure(desktop_widget_files(),
                              make_gtk_widget_windows(live_views, [](const std::string& label) {
                                  if (shell->debug_windows) shell->debug_windows->opened(label);
                              }));
    shell->dispatcher =
        TRY(make_dispatcher(*shell->runtime, services, register_window_commands, post_to_main));
    shell->ipc_lane = std::make_unique<IpcLane>(shell->runtime->ordered_strand(), *shell->dispatcher);

    shell->tray = Tray::make({.show = restore_main_window, .quit = wind_down_windows}, tray_icon_file());

    auto listener = AppLaunchListener::start(
        instance_file_path(app_home_dir()), app_launch_key(),
        [](std::int64_t id) { post_to_main([id] { open_launched_app(id); }); },
        [] {
            post_to_main([] {
                if (live_views()) restore_main_window();
            });
        });
    if (listener) shell->listener = std::move(*listener);

    // The saved widgets come back; a start at log-in with widgets open leaves the main window hidden, and
    // "--app" shows only the app's own window.
    const std::size_t open = reopen_saved_widgets(*shell->state);
    const bool autostart =
        std::find(shell->args.begin(), shell->args.end(), std::string("--autostart")) != shell->args.end();
    if (autostart && open > 0) return {};
    if (auto app_id = find_app_argument(shell->args); app_id && *app_id >= 0)
        if (open_desktop_widget_for_app(*shell->state, static_cast<std::uint64_t>(*app_id))) return {};
    restore_main_window();
    return {};
}

// The pages' storage lives in the data folder. Earlier builds left it in WebKit's default place, named after
// the program in the XDG data folder and shared by every data folder: the default data folder takes it over
// once; a folder chosen with MOXALT_HOME leaves it there for the default one.
WebsiteDataFolders website_data_in_data_folder() {
    WebsiteDataFolders folders = website_data_folders(app_home_dir());
    if (!home_from_env()) {
        const std::filesystem::path old_place =
            std::filesystem::path(g_get_user_data_dir()) / std::string(kExecutableName);
        if (auto moved = move_website_data(old_place, folders.data); !moved) {
            log_background("could not move the web pages' data into the data folder: " + moved.error());
            // This run keeps to the old place rather than start with nothing; the next start tries again.
            folders.data = old_place;
        }
    }
    return folders;
}

// A request to end the program: the quit step once there are windows, else the application ends.
void end_requested() {
    if (shell->startup_dialog) {
        gtk_dialog_response(shell->startup_dialog, kQuit);
        return;
    }
    if (shell->views) {
        wind_down_windows();
    } else {
        g_application_quit(G_APPLICATION(shell->app));
    }
}

void on_startup(GApplication* app, gpointer) {
    g_application_hold(app);
    auto views = WebViews::make(
        *shell->assets, deliver_ipc_call,
        [](std::string_view command) {
            return shell && shell->state ? raw_body_cap(command, *shell->state) : std::nullopt;
        },
        website_data_in_data_folder());
    if (!views) {
        std::fprintf(stderr, "error while running MoxAlt: %s\n", views.error().c_str());
        shell->exit_code = 1;
        g_application_quit(app);
        return;
    }
    shell->views = std::move(*views);
    shell->browser = std::make_unique<BrowserView>(
        app_home_dir() / "browser", [](std::string_view event, std::string payload) {
            if (shell && shell->views) shell->views->emit(kMainWindow.label, event, payload);
        });
    shell->end_signals = std::make_unique<EndSignals>(end_requested);
}

// The blocks only the start needed, freed now, go back once the page has long been on screen.
constexpr guint kStartSettledSeconds = 10;

// An app or widget window opened later (an "--app" launch, a shortcut) takes a spare web view whose web
// process already runs: made once the start has drawn when the person has app shortcuts or widgets (else
// once a first window has opened), and again right after each window, so that the next one, even one
// opened a second later, finds one (its process starts while the app draws).
constexpr auto kSpareAfterStart = std::chrono::seconds(3);
constexpr auto kSpareAfterUse = std::chrono::milliseconds(100);

void let_go_of_start_up() {
    const bool app_windows_expected = !shell->widgets->empty() || app_shortcuts_exist();
    shell->views->keep_spare_view(app_windows_expected, kSpareAfterStart, kSpareAfterUse);
    g_timeout_add_seconds(
        kStartSettledSeconds,
        [](gpointer) -> gboolean {
            // A trim of a large heap takes milliseconds: not on the thread that draws.
            if (shell && shell->runtime) shell->runtime->post_blocking([] { give_back_memory(); });
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void on_activate(GApplication*, gpointer) {
    if (!shell->views) return;
    if (shell->set_up) {
        restore_main_window();
        return;
    }
    shell->set_up = true;
    std::expected<void, std::string> result;
    try {
        result = setup_app();
    } catch (const std::exception& ex) {
        result = std::unexpected(std::string(ex.what()));
    }
    auto early = std::exchange(shell->early_calls, {});
    if (!result) {
        std::fprintf(stderr, "error while running MoxAlt: set-up failed: %s\n", result.error().c_str());
        shell->exit_code = 1;
        g_application_quit(G_APPLICATION(shell->app));
        return;
    }
    for (auto& [request, reply] : early) deliver_ipc_call(std::move(request), std::move(reply));
    let_go_of_start_up();
}

// A second start that could not reach the running instance says so where a person sees it, not only on
// standard error (a start from the menu has none). Nothing more without a display.
void say_already_running(const std::filesystem::path& home) {
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(nullptr, nullptr)) return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_CLOSE, "Brelin is already running");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog),
        "It did not answer this start. If its window stays hidden, end it (for example in the system "
        "monitor) and start Brelin again.\n\nData folder: %s",
        home.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(kProductName).c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// The end of the process's life, after the main loop: nothing may be destroyed while something running
// can still reach it. The hand-over stops taking launches; the back end goes in its safe order; last the
// windows.
void tear_down() {
    shell->end_signals.reset();
    shell->listener.reset();
    if (shell->views) shell->views->serve_app_pages(nullptr, {});
    shut_down_back_end(shell->runtime.get(), shell->dispatcher, shell->state);
    shell->ipc_lane.reset();
    shell->tray.reset();
    shell->views.reset();
    shell->runtime.reset();
    if (shell->app) g_object_unref(shell->app);
    shell->app = nullptr;
    shell->folder_lock.reset();
}

}  // namespace

int run_app(int argc, char** argv) {
    // First of all, on the only thread: nothing this process starts, directly or through a library (the web
    // engine's processes among them), may inherit a key.
    take_secret_variables();
    // Before anything reads a key: a command the model runs (as this user) must not read our environment
    // or memory through /proc.
    if (auto hidden = hide_process_from_children(); !hidden)
        log_background("this process could not be hidden from its children: " + errno_text(hidden.error()));
    tune_allocator();
    static Shell the_shell;
    shell = &the_shell;
    shell->args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    // "--help" answers on standard output and starts nothing: no lock, no window, no hand-over.
    if (std::ranges::any_of(shell->args,
                            [](const std::string& arg) { return arg == "--help" || arg == "-h"; })) {
        std::fputs(
            "Usage: brelin [--app ID] [--host-local | --host-api] [--autostart]\n"
            "\n"
            "  --app ID      open the saved app ID in a window of its own (a running Brelin opens it)\n"
            "  --host-local  keep the library on this computer\n"
            "  --host-api    keep the library on the Brelin server\n"
            "  --autostart   started at log-in: with apps on the desktop, the main window stays hidden\n"
            "  --help, -h    print this and exit\n",
            stdout);
        return 0;
    }

    // One live instance per data folder: a second process hands its app over, or ends, and never takes over
    // the folder's "instance.json" and files. With the lock in hand no instance lives to take the app; a
    // folder whose lock cannot be made (read-only) is used as before, with the hand-over tried first.
    std::filesystem::path home = app_home_dir();
    auto lock = DataFolderLock::take(home);
    // Started again by our own restart: the old instance holds the folder until its quit step ends.
    if (std::getenv(kRestartedFromVariable) != nullptr) {
        for (int tries = 0; tries < 150 && !lock && lock.error() == DataFolderLock::Refusal::held; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            lock = DataFolderLock::take(home);
        }
        ::unsetenv(kRestartedFromVariable);
    }
    // "--app N" hands its app over; a plain start asks the running instance to show its main window.
    if (!lock) {
        const auto app_id = find_app_argument(shell->args);
        const auto instance = instance_file_path(home);
        if (app_id ? hand_over_app_launch(instance, *app_id) : hand_over_show_main(instance)) return 0;
    }
    if (!lock && lock.error() == DataFolderLock::Refusal::held) {
        std::fprintf(stderr, "moxalt: Brelin is already running with the data folder %s\n", home.c_str());
        say_already_running(home);
        return 1;
    }
    if (lock) shell->folder_lock = std::move(*lock);

    set_client_info(platform_text());
    prepare_sqlserver_environment();  // changes the environment: before any other thread starts
    choose_web_renderer();            // likewise
    tune_script_compilers();          // likewise
    if (!build_context_on_big_stack()) return 101;
    shell->window_state = std::make_unique<WindowState>(window_state_path(app_home_dir()));

    // Window placement needs X11; Wayland does not let a program place its windows.
    gdk_set_allowed_backends("x11,*");
    g_set_prgname(std::string(kExecutableName).c_str());
    g_set_application_name(std::string(kProductName).c_str());
    // Our own hand-over decides about second instances, so the application is not unique on the bus.
    shell->app = gtk_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_NON_UNIQUE);
    connect_guarded<on_activate>(shell->app, "activate", nullptr);
    connect_guarded<on_startup>(shell->app, "startup", nullptr);
    char* no_args[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(shell->app), 1, no_args);
    tear_down();
    if (status != 0) {
        std::fprintf(stderr, "error while running MoxAlt\n");
        return status;
    }
    return shell->exit_code;
}

}  // namespace brelin
