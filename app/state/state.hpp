#pragma once
// The application's shared state, built once by the set-up step and shared by every command, and the state
// of each task of the page.
//
// Thread-safe. Each changeable part sits behind a lock of its own (`Locked`), held only to read, copy or
// replace its value, never across a network call, a disk wait or an await. Take one lock after the other.
// One exception: writing config.toml holds the lock of `config` across the write, and only `change_config`
// (app/state/config_change.hpp) does that.
// The only nestings allowed: `tasks` before a task's `turn`; `config` before `model_login`, `user` and a
// task's `id`. Never the reverse.
//
// Areas that keep more in the state (the page registry, connectors) add their members here as they arrive.

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/state/approval_records.hpp"
#include "app/state/media_grants.hpp"
#include "app/state/page_store.hpp"
#include "app/state/questions.hpp"
#include "app/state/services.hpp"
#include "app/state/shown_records.hpp"
#include "app/state/snapshot_requests.hpp"
#include "app/state/vault_state.hpp"
#include "core/api/server_records.hpp"
#include "core/api/server_session.hpp"
#include "core/async/async_mutex.hpp"
#include "core/async/task.hpp"
#include "core/config.hpp"
#include "core/connectors/settings_cache.hpp"
#include "core/llm/conversation.hpp"
#include "core/locked.hpp"
#include "core/privacy/privacy_state.hpp"
#include "store/role.hpp"
#include "store/windows.hpp"

namespace brelin {

class Store;
class ConnectorTools;
class ClarifierClient;
namespace http {
class Client;
}

// The app open in a task.
struct CurrentApp {
    std::int64_t id = 0;
    std::string title;

    bool operator==(const CurrentApp&) const = default;
};

// A public app of the gallery, as the server knows it.
struct GalleryApp {
    std::string owner;  // the owner's account id
    std::int64_t id = 0;

    bool operator==(const GalleryApp&) const = default;
};

// What a task keeps of its conversation. Read and changed only while holding the task lock. The turn, the
// layouts and the tools add the members they need.
struct Conversation {
    // The library id of the request being answered, when it was logged.
    std::optional<std::int64_t> current_prompt;
    // The library id of the conversation's first logged request.
    std::optional<std::int64_t> root_prompt;
    // The person's requests in this conversation, oldest first; the last is the current one.
    std::vector<std::string> requests;
    std::optional<CurrentApp> current_app;
    // The messages of the conversation with the model, oldest first.
    std::vector<llm::ChatMessage> messages;
    // The task's screen: the app in window 0 and the extra windows around it.
    Windows windows;
    // The name of the saved layout on screen, until something changes what a window shows or where it stands.
    std::optional<std::string> layout_name;
    // The page's language code for this task.
    std::string language;
    // Where the next new window goes.
    std::optional<Place> next_place;
    // The saved apps named with "/like-app" that the conversation builds like.
    std::vector<std::int64_t> like_apps;
    // The Scholar and OpenUI modes the conversation keeps once chosen.
    bool scholar = false;
    bool office = false;
    // The route of the conversation is settled (the clarifier is not asked again).
    bool route_settled = false;
    // The tools given to the conversation, in the order first given.
    std::vector<std::string> tools_used;
    // A text for the next request that opening an app in a window clears.
    std::optional<std::string> window_note;
    // The public app of the gallery this conversation opened; the rating bar rates it.
    std::optional<GalleryApp> gallery_app;
};

// Task numbers from here up belong to desktop widgets and app windows (2^50 + n); below it, the host page's.
inline constexpr std::uint64_t kWidgetTaskBase = 1ull << 50;

// One task of the page, kept by the page's task number.
class TaskState {
  public:
    TaskState(std::uint64_t task_number, std::string task_id) : task(task_number), id(std::move(task_id)) {}
    TaskState(const TaskState&) = delete;
    TaskState& operator=(const TaskState&) = delete;

    // The page's task number.
    const std::uint64_t task;
    // "moxalt-" + a UUID; a new one for each new conversation.
    Locked<std::string> id;
    // The task's running work (a turn or a prompt test), while one is stored.
    Locked<std::optional<TaskHandle>> turn;
    // The task lock: held by the running turn for long stretches; guards the conversation.
    AsyncMutex task_lock;

    // The conversation, for the holder of the task lock.
    Conversation& conversation(const AsyncMutex::Lock& held);
    // A fresh id and an empty conversation; the task number and its place in AppState stay.
    void start_new_conversation(const AsyncMutex::Lock& held);

  private:
    Conversation conversation_;
};

// The host page's session token: a random UUID, handed out once. The shell renews it only when it reloads
// the main window's page itself after that page's web process ended: the new page gets the new token, and
// the old one stops working. Thread-safe.
class SessionToken {
  public:
    explicit SessionToken(std::string first);
    // The token, for its first asker since it was made or renewed; none after that.
    std::optional<std::string> issue();
    // Whether `token` is the token in force (compared in constant time; an empty token never matches).
    bool matches(std::string_view token) const;
    // The token in force, for the back end's own calls.
    std::string current() const;
    // A fresh token replaces the old one, to be handed out once more.
    void renew(std::string fresh);

  private:
    struct Value {
        std::string token;
        bool issued = false;
    };
    mutable Locked<Value> value_;
};

// How the host page's web process ended, when the shell loaded the page again.
enum class PageEnd { crashed, hung };

struct AppState {
    AppState(std::string session_token, Config settings, std::shared_ptr<Store> library,
             std::shared_ptr<ServerSession> server);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The session token: a random UUID made at start, renewed only by the shell's reload after a crash.
    SessionToken ipc_token;
    // The library; guards its own state.
    const std::shared_ptr<Store> store;
    // Present exactly when the library lives on a server; fixed at start.
    const std::shared_ptr<ServerSession> api;

    Locked<Config> config;
    Locked<std::map<std::uint64_t, std::shared_ptr<TaskState>>> tasks;
    // How the host page's last web process ended, until the page loaded after it asks (page_ended).
    Locked<std::optional<PageEnd>> host_page_ended;
    // The person signed in to the library server.
    Locked<std::optional<AuthUser>> user;
    // The person signed in to the maker's server for account services while the library stays local.
    Locked<std::optional<AuthUser>> web_user;
    // The model login the server handed out; emptied at sign-out.
    Locked<std::optional<ModelLogin>> model_login;
    // The prompt clarifier the server handed out, and the person's own.
    Locked<std::shared_ptr<ClarifierClient>> server_clarifier;
    Locked<std::shared_ptr<ClarifierClient>> clarifier;
    VaultState vault;
    // The privacy file and its open store, behind the privacy lock (core/privacy/privacy_state.hpp): taken
    // before the vault's locks, never after them.
    SharedPrivacy privacy;
    // The account signed in to the maker's server has not confirmed its e-mail address.
    std::atomic<bool> unconfirmed{false};
    // The shared HTTP client of the model calls (shared_client_options(), transfers on the runtime's event
    // loop). Set once by the set-up step before any command runs; read-only afterwards.
    std::shared_ptr<http::Client> http;
    // The program's services (app/state/services.hpp): the process's until the set-up step puts in its own,
    // before the dispatcher is made; tests put their fakes here.
    AppServices services = process_services();
    // What the app frames showed, per app of the library (app/state/shown_records.hpp); never held across a
    // Store call or a wait.
    Locked<ShownEntries> shown;

    // Approval requests waiting for the person, by request id. Taken before `session_grants` when both are
    // held; never held across a Store call or a wait.
    Locked<std::map<std::string, PendingApproval, std::less<>>> approvals;
    // The "session" decisions of the open tasks; never stored.
    Locked<std::set<SessionGrant>> session_grants;
    // The library's always-allowed hosts: absent until first needed, then loaded from the Store and kept.
    Locked<std::optional<std::set<std::string, std::less<>>>> allowed_hosts;
    // When media_access last allowed the microphone and the camera (read by the permission hook).
    MediaGrants media_grants;
    // The pages of the apps on screen and the preview slot, served by the widget scheme.
    WidgetPageStore widget_pages;
    // The connectors' tools for the system operations; null until the connector framework installs them
    // (set once before any command runs).
    std::shared_ptr<ConnectorTools> connector_tools;
    // Every connector's stored record, kept for 30 s (app/connectors/registry.hpp).
    ConnectorSettingsCache connector_cache;
    // The questions turns wait on: choices among saved apps, tool reviews and prompt-part reviews.
    QuestionMap<ChoiceAnswer> choices;
    QuestionMap<ToolReviewAnswer> tool_reviews;
    QuestionMap<PartReviewAnswer> part_reviews;
    // The requests waiting for a snapshot of an app on screen (app/pdf/snapshots.hpp).
    PendingSnapshots snapshots;
};

// The task's state, made on first use. Never fails.
std::shared_ptr<TaskState> task_state(AppState& state, std::uint64_t task);

// True while the task has work stored that has not ended.
bool task_is_busy(TaskState& task);

// "Still working on the previous request. Press Esc to stop it."
extern const std::string_view kStillWorking;
// "Open or build an app first."
extern const std::string_view kNoAppOpen;

// The id of the app open in the task, without waiting: kStillWorking while the task lock is held,
// kNoAppOpen when no app is open.
std::expected<std::int64_t, std::string> current_app_id_now(AppState& state, std::uint64_t task);

// Waits for the task lock, then gives the id of the app open in the task or kNoAppOpen.
asio::awaitable<std::expected<std::int64_t, std::string>> require_current_app(AppState& state,
                                                                              std::uint64_t task);

// The role calls run with: administrator for a local library; on a server library the signed-in user's
// role, or guest when nobody is signed in.
Role current_role(AppState& state);

// The prompt clarifier calls use: the person's own for an administrator when one is set, else the
// server's (possibly none).
// Gives `client` the clarifier log of the state's privacy service (none while there is no service). The
// hook holds the service weakly, so a client outliving the state logs nothing.
void fill_clarifier_log(AppState& state, ClarifierClient& client);

std::shared_ptr<ClarifierClient> clarifier_login_in_force(AppState& state);

}  // namespace brelin
