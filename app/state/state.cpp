/*
 * Keeps one shared state object per page task, made on first request, and works out the role and
 * the clarifier that calls run with. Callers reach a task through task_state() and its
 * conversation through a lock of that task's mutex: current_app_id_now() gives up at once if the
 * lock is taken, while require_current_app() suspends until it is free. The session token sits
 * behind a lock of its own, so issuing, matching and renewing may overlap.
 * clarifier_login_in_force() builds on current_role() and attaches the privacy log before it hands
 * a client out.
 */
#include "app/state/state.hpp"

#include <cassert>

#include "app/state/privacy_vault.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "core/clarifier/client.hpp"
#include "core/json.hpp"
#include "core/privacy/privacy.hpp"

namespace brelin {

const std::string_view kStillWorking = "Still working on the previous request. Press Esc to stop it.";
const std::string_view kNoAppOpen = "Open or build an app first.";

Conversation& TaskState::conversation(const AsyncMutex::Lock& held) {
    // A lock of another task's mutex has the same type, so this check ties the lock to this task.
    // With NDEBUG it is compiled out.
    assert(held.holds(task_lock));
    (void)held;
    return conversation_;
}

void TaskState::start_new_conversation(const AsyncMutex::Lock& held) {
    conversation(held) = Conversation{};
    // The id has its own lock, so a reader without the task lock can still see the old id after
    // the conversation is emptied.
    id.set(new_moxalt_id());
}

SessionToken::SessionToken(std::string first) : value_(Value{std::move(first), false}) {}

std::optional<std::string> SessionToken::issue() {
    // One step under the lock: of two first calls at once exactly one gets the token.
    return value_.with([](Value& value) -> std::optional<std::string> {
        if (value.issued) return std::nullopt;
        value.issued = true;
        return value.token;
    });
}

bool SessionToken::matches(std::string_view token) const {
    // The length is not secret (every token is a UUID); the bytes are compared in constant time.
    return value_.with(
        [&](const Value& value) { return !value.token.empty() && equal_constant_time(token, value.token); });
}

std::string SessionToken::current() const {
    return value_.with([](const Value& value) { return value.token; });
}

void SessionToken::renew(std::string fresh) {
    // Token and flag change in one step, so no caller sees the new token with the old flag; false
    // lets issue() succeed once more.
    value_.set(Value{std::move(fresh), false});
}

AppState::AppState(std::string session_token, Config settings, std::shared_ptr<Store> library,
                   std::shared_ptr<ServerSession> server)
    : ipc_token(std::move(session_token)),
      store(std::move(library)),
      api(std::move(server)),
      config(std::move(settings)) {
    join_vault_key_changes(vault, privacy);
}

std::shared_ptr<TaskState> task_state(AppState& state, std::uint64_t task) {
    auto tasks = state.tasks.lock();
    // An unknown number inserts a null pointer, which is filled before the map's lock is released,
    // so two first callers for one task share one object. The returned copy keeps the task alive
    // after that.
    std::shared_ptr<TaskState>& entry = (*tasks)[task];
    if (!entry) entry = std::make_shared<TaskState>(task, new_moxalt_id());
    return entry;
}

bool task_is_busy(TaskState& task) {
    auto turn = task.turn.lock();
    return turn->has_value() && !(*turn)->finished();
}

std::expected<std::int64_t, std::string> current_app_id_now(AppState& state, std::uint64_t task) {
    std::shared_ptr<TaskState> entry = task_state(state, task);
    // Declared after entry, so the lock is released before the task can be destroyed. A holder of
    // any kind, not just a turn, leads to kStillWorking.
    std::optional<AsyncMutex::Lock> held = entry->task_lock.try_lock();
    if (!held) return std::unexpected(std::string(kStillWorking));
    const std::optional<CurrentApp>& app = entry->conversation(*held).current_app;
    if (!app) return std::unexpected(std::string(kNoAppOpen));
    return app->id;
}

asio::awaitable<std::expected<std::int64_t, std::string>> require_current_app(AppState& state,
                                                                              std::uint64_t task) {
    std::shared_ptr<TaskState> entry = task_state(state, task);
    // The coroutine frame owns entry while it is suspended here, so the mutex outlives the wait.
    AsyncMutex::Lock held = co_await entry->task_lock.lock();
    const std::optional<CurrentApp>& app = entry->conversation(held).current_app;
    if (!app) co_return std::unexpected(std::string(kNoAppOpen));
    co_return app->id;
}

Role current_role(AppState& state) {
    if (!state.api) return Role::Administrator;
    auto user = state.user.lock();
    return *user ? (*user)->role : Role::Guest;
}

namespace {

// What the prompt clarifier sends to a remote model while privacy is on goes into the privacy log.
void log_clarifier_request(PrivacyService& privacy, std::string_view endpoint, std::string_view model,
                           std::string_view source, const Json& body) {
    if (!privacy.model_privacy_applies(endpoint)) return;
    std::string sent;
    try {
        sent = to_json_text(body);
    } catch (const std::exception&) {
        // A body that cannot be written (text that is not UTF-8) is logged empty.
    }
    privacy.log_model_call(0, "clarifier", source, "clarifier/" + std::string(model), sent);
}

}  // namespace

void fill_clarifier_log(AppState& state, ClarifierClient& client) {
    std::shared_ptr<PrivacyService> service = state.services.privacy;
    if (!service) {
        // Drops a hook set by an earlier call, when there was still a service.
        client.log_hook.set(nullptr);
        return;
    }
    client.log_hook.set(std::make_shared<const ClarifierLogHook>(
        [privacy = std::weak_ptr<PrivacyService>(service)](std::string_view endpoint, std::string_view model,
                                                           std::string_view source, const Json& body) {
            if (std::shared_ptr<PrivacyService> held = privacy.lock())
                log_clarifier_request(*held, endpoint, model, source, body);
        }));
}

std::shared_ptr<ClarifierClient> clarifier_login_in_force(AppState& state) {
    std::shared_ptr<ClarifierClient> own = state.clarifier.get();
    std::shared_ptr<ClarifierClient> server = state.server_clarifier.get();
    // A non-administrator with a client of their own still gets the server's, or null when the
    // server gave none.
    std::shared_ptr<ClarifierClient> chosen =
        own && current_role(state) == Role::Administrator ? own : server;
    // Its requests are logged by this state's privacy service.
    if (chosen) fill_clarifier_log(state, *chosen);
    return chosen;
}

}  // namespace brelin
