// Reopening a saved app: `open_from_cache` and the step behind it. The task lock is held from looking at the
// screen to showing the app, so nothing sees the task in between (an emptied screen, a reset conversation).

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/windows.hpp"
#include "app/state/ended_host_page.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "core/async/runtime.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kNotInLibrary = "That app is no longer in the library.";
constexpr std::string_view kArrow = " \u2192 ";

// Runs a step on the runtime, or where it is started when there is none (tests).
template <typename Step, typename Done>
void start_step(AppServices& services, Step step, Done done) {
    if (services.runtime) {
        asio::co_spawn(services.runtime->executor(), std::move(step), std::move(done));
        return;
    }
    asio::io_context here;
    asio::co_spawn(here, std::move(step), std::move(done));
    here.run();
}

// The app of an ended page's task in the task that takes its place, with the conversation it had: its
// requests, the model's messages and its extra windows, shown again as they were.
asio::awaitable<std::expected<void, std::string>> continue_conversation(ScreenServices& services,
                                                                        AppState& state, std::uint64_t task,
                                                                        CachedApp app, Conversation kept) {
    std::shared_ptr<TaskState> entry = task_state(state, task);
    AsyncMutex::Lock held = co_await entry->task_lock.lock();
    Conversation& conversation = entry->conversation(held);
    conversation = std::move(kept);
    conversation.current_app = CurrentApp{app.id, app.title};
    OrderedJson render = OrderedJson::object();
    render["id"] = services.register_widget_page(task, app.html);
    render["title"] = app.title;
    render["cached"] = true;
    render["keep"] = false;
    render["app"] = app.id;
    services.emit_task_event(task, "agent://render", std::move(render));
    for (std::uint32_t n = 1; n <= conversation.windows.extra.size(); ++n)
        services.emit_split(task, conversation.windows, n);
    OrderedJson done = OrderedJson::object();
    done["text"] = "";
    done["rendered"] = true;
    done["cached"] = true;
    services.emit_task_event(task, "agent://done", std::move(done));
    co_return std::expected<void, std::string>{};
}

void open_from_cache(AppServices& app_services, CommandCall call, CommandReply reply) {
    const std::shared_ptr<ScreenServices>& services = app_services.screen;
    auto args = read_authorized(call, call.u64("task"), call.i64("id"), call.optional_u64("window"),
                                call.optional_u64("from"));
    if (!args) return reply(std::unexpected(args.error()));
    auto& [task, id, window, from] = *args;
    AppState& state = call.app();
    if (task_is_busy(*task_state(state, task))) return reply(std::unexpected(std::string(kStillWorking)));
    // A task of the command runs on the pool for blocking work: the Store is called here, before any lock.
    auto saved = fetch_saved_app(state, id);
    if (!saved) return reply(std::unexpected(saved.error()));
    OpenedApp opened{saved->app.title, saved->request, ""};
    // The page loaded after its web process ended names the task of the ended page this one takes the place
    // of: its conversation goes on here when it was kept and still shows this app.
    std::optional<Conversation> kept = from ? take_kept_conversation(state, *from) : std::nullopt;
    if (kept && !(kept->current_app && kept->current_app->id == id)) kept.reset();
    // The completion handler keeps the services alive until the step has ended.
    start_step(app_services,
               kept ? continue_conversation(*services, state, task, std::move(saved->app), std::move(*kept))
                    : reopen_saved_app(*services, state, task, std::move(saved->app),
                                       std::move(saved->request), "Opened from your library.", window),
               [services, reply, opened = std::move(opened)](std::exception_ptr failure,
                                                             std::expected<void, std::string> done) {
                   if (failure) {
                       log_background("open_from_cache: the app could not be shown");
                       return reply(std::unexpected(std::string("Could not open the app.")));
                   }
                   if (!done) return reply(std::unexpected(done.error()));
                   reply(opened_app_json(opened));
               });
}

// The fresh conversation's only request, the kept screen (if any) back in place, then the app shown.
void show_in_fresh_conversation(ScreenServices& services, AppState& state, TaskState& entry,
                                const AsyncMutex::Lock& held, CachedApp app, const std::string& request,
                                const std::string& note, std::optional<Windows> kept) {
    Conversation& fresh = entry.conversation(held);
    fresh.requests = {request};
    if (kept) fresh.windows = std::move(*kept);
    services.show_reopened_app(state, entry.task, fresh, std::move(app), request, note);
}

}  // namespace

std::expected<SavedApp, std::string> fetch_saved_app(AppState& state, std::int64_t id) {
    auto app = state.store->get(id);
    if (!app)
        return std::unexpected(app.error().is_no_rows() ? std::string(kNotInLibrary) : app.error().text());
    auto meta = state.store->meta(id);
    return SavedApp{std::move(*app), meta ? request_head(meta->prompt) : std::string()};
}

asio::awaitable<AsyncMutex::Lock> start_fresh_conversation(AppState& state, std::uint64_t task) {
    std::shared_ptr<TaskState> entry = task_state(state, task);
    AsyncMutex::Lock held = co_await entry->task_lock.lock();
    entry->start_new_conversation(held);
    co_return held;
}

asio::awaitable<void> reopen_in_fresh_conversation(ScreenServices& services, AppState& state,
                                                   std::uint64_t task, CachedApp app, std::string request,
                                                   std::string note) {
    std::shared_ptr<TaskState> entry = task_state(state, task);
    AsyncMutex::Lock held = co_await start_fresh_conversation(state, task);
    show_in_fresh_conversation(services, state, *entry, held, std::move(app), request, note, std::nullopt);
}

OrderedJson opened_app_json(const std::optional<OpenedApp>& opened) {
    if (!opened) return OrderedJson(nullptr);
    OrderedJson out = OrderedJson::object();
    out["title"] = opened->title;
    out["prompt"] = opened->prompt;
    out["path"] = opened->path;
    return out;
}

std::string request_head(std::string_view chain) {
    return std::string(chain.substr(0, chain.find(kArrow)));
}

asio::awaitable<std::expected<void, std::string>> reopen_saved_app(ScreenServices& services, AppState& state,
                                                                   std::uint64_t task, CachedApp app,
                                                                   std::string request, std::string note,
                                                                   std::optional<std::uint64_t> window) {
    std::shared_ptr<TaskState> entry = task_state(state, task);
    AsyncMutex::Lock held = co_await entry->task_lock.lock();
    Conversation& conversation = entry->conversation(held);
    const std::size_t count = conversation.windows.extra.size();
    std::optional<Windows> kept;
    if (window && count >= 1 && *window <= count) {
        if (*window >= 1) {
            co_return services.open_app_in_window(state, task, conversation, std::move(app),
                                                  static_cast<std::uint32_t>(*window), request, false);
        }
        kept = std::move(conversation.windows);
        kept->pending.reset();
        for (Window& extra : kept->extra) extra.shell = true;
    }
    // The id is renewed under the same hold, so nothing sees the emptied screen of the keep route.
    entry->start_new_conversation(held);
    show_in_fresh_conversation(services, state, *entry, held, std::move(app), request, note, std::move(kept));
    co_return std::expected<void, std::string>{};
}

void reopen_app_by_id(AppServices& app_services, AppState& state, std::uint64_t task, std::int64_t app_id,
                      std::string note, std::function<void(std::expected<OpenedApp, std::string>)> done) {
    auto saved = fetch_saved_app(state, app_id);
    if (!saved) return done(std::unexpected(std::move(saved.error())));
    OpenedApp opened{saved->app.title, saved->request, ""};
    std::shared_ptr<ScreenServices> services = app_services.screen;
    start_step(app_services,
               reopen_in_fresh_conversation(*services, state, task, std::move(saved->app),
                                            std::move(saved->request), std::move(note)),
               [services, done = std::move(done), opened = std::move(opened)](std::exception_ptr failure) {
                   if (failure) {
                       log_background("the app could not be shown again");
                       return done(std::unexpected(std::string("Could not open the app.")));
                   }
                   done(opened);
               });
}

void register_reopen_commands(CommandRegistry& registry, AppServices& services) {
    if (!services.screen) return;
    registry.add_deferred("open_from_cache", [&services](CommandCall call, CommandReply reply) {
        open_from_cache(services, std::move(call), std::move(reply));
    });
}

}  // namespace brelin
