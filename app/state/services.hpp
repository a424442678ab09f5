#pragma once
// The one way commands reach the program's services. The set-up step builds one `AppServices` and the
// application state holds it (`AppState::services`); every command registrar receives it
// (app/commands/registrars.hpp), and test fixtures put their fakes in it. There are no process-global
// getters for what stands here.
//
// Filled once before the dispatcher is made; read-only afterwards, so it is safe to read from any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brelin {

struct AgentServices;
namespace speech {
class SttCache;
}  // namespace speech
namespace voices {
class VoiceCache;
}  // namespace voices
namespace prompts {
class DesignSystems;
class PromptConnectors;
}  // namespace prompts

struct AppState;
class ConnectorDiscovery;
class ConnectorRegistry;
class ConnectorSettings;
class CredentialStore;
class DebugLog;
class DebugSink;
class DesktopShell;
class DesktopWidgets;
class DialogService;
class ErrorReporter;
class ConnectorPrivacyHooks;
class Midi;
class PrivacyService;
class PromptCommandHost;
class ModelCalls;
class Runtime;
class TaskEventQueue;
class TurnPrompts;
class TurnTools;
class UpdateHost;
class ScreenServices;
class SheetImporter;
class SysOpRunner;
class WebAppClientSlot;
class WebViews;

struct AppServices {
    // The debug window's log (app/diagnostics/debug_log.hpp); the process's by default.
    DebugLog* debug_log = nullptr;
    // The error reporter (app/diagnostics/error_reports.hpp); the process's by default.
    ErrorReporter* reporter = nullptr;
    // Where the logic without windows reports its exchanges with the model, its events and its errors
    // (core/debug_sink.hpp): the shell's, over the debug log, the error reporter and the request log
    // (app/diagnostics/shell_debug_sink.hpp). Commands hand it down with what they call (a model connection,
    // the clarifier's calls, the composition's inputs, a turn's tool grants). Null: what it would get is
    // dropped and model requests are numbered 0; tests put a recorder here.
    std::shared_ptr<DebugSink> debug_sink;
    // The windows, as commands may ask things of them; null without a display (tests, before set-up).
    std::shared_ptr<DesktopShell> desktop;
    // Opens one web or mail address with the desktop's handler (app/desktop/external_url.hpp; the platform
    // layer's app/platform/url_opener.hpp), the error being the system's own text; empty without a display,
    // when opening answers that no desktop is available. Tests put a recorder here.
    std::function<std::expected<void, std::string>(const std::string& address)> open_url;
    // The desktop widgets and app windows (app/desktop_widgets/desktop_widgets.hpp), made by the shell; null
    // without a display: opening one answers that there are no windows in this run.
    std::shared_ptr<DesktopWidgets> desktop_widgets;
    // The file dialogs (app/desktop/dialog_service.hpp); null without a display: the commands that need one
    // say so.
    std::shared_ptr<DialogService> dialogs;
    // The platform layer's web views (app/platform/web_views.hpp), owned by the shell: the window commands
    // use them on the main thread. Null without a display.
    WebViews* web_views = nullptr;
    // The operating system's credential store (app/secrets/credentials.hpp); null when there is none (tests,
    // a headless run). Read it with no lock of AppState held, never on the main thread.
    std::shared_ptr<CredentialStore> credentials;
    // The kept client of the maker's server for account services (app/account/web_app_client.hpp).
    std::shared_ptr<WebAppClientSlot> web_app;
    // The host of the system-prompt commands for a state; when empty, the one over the state itself.
    std::function<PromptCommandHost&(AppState&)> prompt_host;
    // The asynchronous runtime; null in tests that run every task where it is started.
    Runtime* runtime = nullptr;
    // What the window commands and the reopening of saved apps use of the agent turns, the app frames and the
    // page's events (app/state/screen_services.hpp); until it is set those commands are not registered.
    std::shared_ptr<ScreenServices> screen;

    // What the agent-side tools use of areas that come later (app/state/agent_services.hpp); null: every
    // member empty.
    std::shared_ptr<AgentServices> agent;

    // The tools and the prompt composition of turns (app/agent/turn_services.hpp); null: the agent's own
    // tools and the composed prompt.
    std::shared_ptr<TurnTools> turn_tools;
    std::shared_ptr<TurnPrompts> turn_prompts;
    // The model calls of turns (app/agent/model_calls.hpp); null: the providers' own clients.
    std::shared_ptr<ModelCalls> model_calls;
    // Puts attached spreadsheets into a database (app/agent/attached_sheets.hpp); null until stored files
    // can do it: the import then fails and the model is told so.
    std::shared_ptr<SheetImporter> sheets;
    // Privacy (app/privacy/privacy_service.hpp): what goes to a remote model masked, what comes back
    // revealed; null until the set-up step makes it: privacy then applies nowhere and texts pass unchanged.
    // Its service works on the application state that holds it.
    std::shared_ptr<PrivacyService> privacy;
    // What the SQL connectors' calls and the connector notes ask of privacy (core/connectors/sql_guard.hpp),
    // made with `privacy`; null: no connection has privacy on and arguments pass unchanged.
    std::shared_ptr<ConnectorPrivacyHooks> connector_privacy;
    // The connectors, built-in and discovered (app/state/connector_registry.hpp): the set-up step makes it
    // with the built-ins; the process's services hold an empty one (no connector at all). Never null.
    std::shared_ptr<ConnectorRegistry> connectors;
    // Reads the connectors folders into `connectors` (app/connectors/discovery.hpp); null: a rescan finds
    // nothing new.
    std::shared_ptr<ConnectorDiscovery> connector_discovery;
    // The connectors' saved settings (app/state/connector_settings.hpp); null until the connector framework
    // is part of the build.
    std::shared_ptr<ConnectorSettings> connector_settings;
    // The one ordered queue of task events (app/desktop/events.hpp); null: each goes out on its sender's
    // thread.
    std::shared_ptr<TaskEventQueue> task_events;
    // The connectors as the system prompt and the tool list see them; null until the connector framework is
    // part of the build (no connectors section, no connector tools).
    std::shared_ptr<prompts::PromptConnectors> prompt_connectors;
    // The design systems; null until themes are part of the build (no design system is ever chosen).
    std::shared_ptr<prompts::DesignSystems> design_systems;
    // Makes an app page self-contained for a frame's source document; empty in tests that show a page as it
    // is.
    std::function<std::string(std::string html)> standalone_page;
    // Stops serving a task's app pages; empty in tests that serve none.
    std::function<void(std::uint64_t task)> forget_widget_pages;
    // The MIDI clients of app frames and desktop widgets (app/midi/sessions.hpp); null until the set-up step
    // installs it (app/midi/setup.hpp): midi_call then answers that it cannot run yet.
    std::shared_ptr<Midi> midi;
    // Closes the MIDI clients of a task's app frames; empty until MIDI is installed.
    std::function<void(std::uint64_t task)> release_task_midi_clients;
    // Which connection addresses the web pictures of a published page may come from
    // (app/publishing/publish_pictures.hpp); empty: the public internet only. Tests let the loopback through.
    std::function<bool(std::string_view address)> picture_address_allowed;
    // The loaded speech-recognition model and voice engine of the process (app/speech/engines.hpp); null
    // until the set-up step installs them: speech_transcribe and voices_say then answer that they cannot run
    // yet. Tests put caches over fake engines here.
    std::shared_ptr<speech::SttCache> speech_recognition;
    std::shared_ptr<voices::VoiceCache> voice_cache;
    // Runs the approved system operations in place of the executor's own families (app/tools/sysop/run.hpp);
    // null: the executor's own. Tests and the page test host put a fake here for families not yet built.
    std::shared_ptr<SysOpRunner> sysops;
    // What installing an update needs of this copy of the program (app/updates/update_host.hpp); null: the
    // build's own. Tests put a host here that records the steps that would replace, start or end a process.
    std::shared_ptr<UpdateHost> update_host;
};

// The services of the process: its debug log and error reporter, an empty account-client slot and an empty
// connector registry; no credential store, no desktop shell and no runtime (the set-up step adds those).
AppServices process_services();

}  // namespace brelin
