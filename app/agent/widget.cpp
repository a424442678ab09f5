/*
 * Serves the calls that a page shown in a frame makes: running an operation on the system for it,
 * or putting one question to the model. An operation passes the owner check, parsing, the file
 * guard and the person's approval before it runs, and only a successful one can change the task's
 * screen or the record of pictures the app has shown. That record lives in a cache shared through
 * the state and in the Store; the cache's lock guards the entries' fields, while each entry's own
 * mutex keeps its Store writes in order.
 */
#include "app/agent/widget.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/account/model_resolution.hpp"
#include "app/agent/agent_windows.hpp"
#include "app/approval/approvals.hpp"
#include "app/desktop/events.hpp"
#include "app/privacy/privacy_service.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "app/tools/sysop/parse.hpp"
#include "app/tools/sysop/run.hpp"
#include "core/async/async_mutex.hpp"
#include "core/llm/ask.hpp"
#include "core/locked.hpp"
#include "core/privacy/privacy.hpp"
#include "core/screen.hpp"
#include "store/store.hpp"

namespace brelin {

const std::string_view kUnknownFrame = "Unknown widget frame.";

namespace {

using WidgetAnswer = std::expected<Json, std::string>;
using Clock = std::chrono::steady_clock;

// Given whenever the task lock cannot be had at once; a page's call does not wait for a running
// turn to let go of it.
constexpr std::string_view kBusyScreen = "The assistant is working on this screen; try again in a moment.";
constexpr std::string_view kDenied = "The user denied this action.";
constexpr std::uint32_t kAskTokens = 16000;

// The page-side API offers these to the model only: from a frame they are no tool at all. The relay passes a
// connector call's tool name on unchecked, so the check is here.
constexpr std::array<std::string_view, 4> kModelOnly = {"create_presentation", "database_exists",
                                                        "convert_datafile_to_db", "open_url"};

// ---- the shown cache ----

// A page version read from the library stays good this long.
constexpr auto kFresh = std::chrono::seconds(5);
// From this many entries on, a recording drops the entries not checked for kFresh.
constexpr std::size_t kTrimAt = 65;

using ShownCache = ShownEntries;

// Drops the entries nobody uses that were not checked for kFresh (and those of a Store that is gone).
void trim(ShownCache& cache, Clock::time_point now) {
    // Up to 64 entries the cache is left alone, however old they are.
    if (cache.size() < kTrimAt) return;
    // A use count of 1 means the cache alone holds the entry. A recording in progress holds a
    // second pointer, so its entry stays and a parallel recording finds the same mutex. An unused
    // entry last checked exactly 5 seconds ago goes; one checked 4 seconds ago stays.
    std::erase_if(cache, [now](const auto& item) {
        const auto& [key, entry] = item;
        if (key.store.expired()) return true;
        return entry.use_count() == 1 && now - entry->checked_at >= kFresh;
    });
}

// ---- reading calls ----

const Json* member(const Json& object, std::string_view key) {
    // Null for a value that is no object as well as for a missing key, so callers can pass on a
    // page's arguments or a tool's result unchecked. The pointer is good only as long as `object`
    // is.
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The view points into the JSON value and must not outlive it. A member of another type counts as
// missing and is not converted.
std::optional<std::string_view> text_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_ref<const std::string&>());
}

// A whole number that fits a signed 64-bit value.
std::optional<std::int64_t> whole_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto id = get_i64(object, key);
    if (!id) return std::nullopt;
    return *id;
}

// Folds the letters A to Z only and compares all other bytes as they are, independent of the
// locale: "Content-Type" matches "content-type".
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The content type of a web request's answer: the first header named content-type, in any letter case.
std::optional<std::string_view> content_type(const Json& result) {
    const Json* headers = member(result, "headers");
    if (!headers || !headers->is_object()) return std::nullopt;
    // The search ends at the first header of that name: when its value is no text the answer is
    // none, even if another spelling of the name follows.
    for (auto it = headers->begin(); it != headers->end(); ++it) {
        if (!ascii_equal_ignoring_case(it.key(), "content-type")) continue;
        if (!it->is_string()) return std::nullopt;
        return std::string_view(it->get_ref<const std::string&>());
    }
    return std::nullopt;
}

// The id in the result's file comes first, and the one the page asked with is the fallback: a
// result whose file has an image type but no id, with an argument id of 7, gives ShownFile{7}.
// Without an image type or any id there is nothing to record.
std::optional<publish::Shown> stored_picture(const Json& args, const Json& result) {
    const Json* file = member(result, "file");
    if (!file || !publish::is_image_mime(text_member(*file, "mime"))) return std::nullopt;
    std::optional<std::int64_t> id = whole_member(*file, "id");
    if (!id) id = whole_member(args, "id");
    if (!id) return std::nullopt;
    return publish::ShownFile{*id};
}

// Gives the path relative to its folder, which is how the record names the picture.
std::optional<publish::Shown> folder_picture(const Json& result) {
    if (!publish::is_image_mime(text_member(result, "mime"))) return std::nullopt;
    std::optional<std::string_view> folder = text_member(result, "folder");
    std::optional<std::string_view> path = text_member(result, "path");
    if (!folder || !path) return std::nullopt;
    std::string_view inside = *path;
    // The slash check keeps a folder from matching a neighbour whose name merely starts the same.
    // With the folder "/a/pics", "/a/pics/x/y.png" becomes "x/y.png", while "/a/pics2/z.png" and a
    // path that is already relative stay as they are.
    if (inside.size() > folder->size() && inside.starts_with(*folder) && inside[folder->size()] == '/')
        inside.remove_prefix(folder->size() + 1);
    return publish::ShownFolder{std::string(*folder), std::string(inside)};
}

// Records a web picture only for a successful GET asked for as base64 whose answer declares an
// image type. Each condition that fails gives none, which leaves the request's own result
// unaffected.
std::optional<publish::Shown> web_picture(const Json& args, const Json& result) {
    // A missing encoding compares unequal to "base64" and ends here too.
    if (text_member(args, "encoding") != std::optional<std::string_view>("base64")) return std::nullopt;
    std::optional<std::int64_t> status = whole_member(result, "status");
    if (!status || *status < 200 || *status > 299) return std::nullopt;
    // The request counts as a GET when its method is no text, as the request itself does.
    if (std::optional<std::string_view> method = text_member(args, "method");
        method && !ascii_equal_ignoring_case(*method, "GET"))
        return std::nullopt;
    if (!publish::is_image_mime(content_type(result))) return std::nullopt;
    std::optional<std::string_view> url = text_member(args, "url");
    if (!url) return std::nullopt;
    // The address is the one the page asked for, taken from the arguments and not from the answer.
    return publish::ShownWeb{std::string(*url)};
}

// ---- apps_open into a window ----

// The window apps_open may fill now: the next one at most. None when it may go on.
std::optional<std::string> window_refusal(TaskState& task, std::uint32_t n) {
    // An early check, made before the person is asked to approve anything. The lock is released on
    // return, so the screen may still change before the app is placed; open_in_window therefore
    // takes the lock again.
    std::optional<AsyncMutex::Lock> held = task.task_lock.try_lock();
    if (!held) return std::string(kBusyScreen);
    // With 2 extra windows open the next is 3: windows 1 and 2 may be filled again, 3 may be
    // opened, and 4 is refused.
    const std::size_t next = task.conversation(*held).windows.extra.size() + 1;
    if (n > next)
        return fmt::format("Windows are numbered one after another: {} is the next one to open.", next);
    return std::nullopt;
}

// Puts the library app that apps_open answered into window n of the task's screen and saves the windows.
asio::awaitable<std::expected<void, std::string>> open_in_window(AppState& state, TaskState& task,
                                                                 std::uint32_t n, const Json& result) {
    // The app's id comes from the answer of the operation that has just run, not from the page's
    // arguments.
    std::optional<std::int64_t> id = whole_member(result, "id");
    if (!id) co_return std::unexpected(std::string("The app library did not return an id."));
    // Reads the page through the blocking work before the lock is taken, so the screen is not held
    // during the read. The result of marking the app as used is ignored: a failure there does not
    // keep the app from opening.
    auto fetch_job = [&state, id = *id]() -> std::expected<CachedApp, std::string> {
        auto app = state.store->get(id);
        if (!app) {
            if (app.error().is_no_rows())
                return std::unexpected(fmt::format("There is no app #{} in the library.", id));
            return std::unexpected(app.error().text());
        }
        (void)state.store->touch(id);
        return std::move(*app);
    };
    std::expected<CachedApp, std::string> app =
        co_await run_blocking_work(state.services, std::move(fetch_job));
    if (!app) co_return std::unexpected(app.error());
    // Tried again without waiting, because a turn may have begun since window_refusal looked. From
    // here to the save there is no wait, so the windows are changed and saved under one hold of
    // the lock.
    std::optional<AsyncMutex::Lock> held = task.task_lock.try_lock();
    if (!held) co_return std::unexpected(std::string(kBusyScreen));
    Conversation& conversation = task.conversation(*held);
    auto placed = place_app_window(state, task.task, conversation.windows, n,
                                   Window{app->title, std::move(app->html), false}, std::nullopt, app->id);
    if (!placed) co_return std::unexpected(placed.error());
    // Cleared only after the window was placed, so a refused placement leaves the layout name as
    // it was.
    conversation.layout_name.reset();
    save_windows(state, conversation);
    co_return std::expected<void, std::string>{};
}

}  // namespace

// Ties a page id to its task: an id that is unknown and an id that belongs to another task get the
// same error, so a frame cannot act under a task number that is not its own.
std::expected<PageOwner, std::string> frame_page(AppState& state, std::uint64_t task, std::string_view page) {
    std::optional<PageOwner> owner = state.widget_pages.page_owner(page);
    if (!owner || owner->owner != task) return std::unexpected(std::string(kUnknownFrame));
    return *owner;
}

// Picks the reader that knows the shape of the method's result. Other methods give none, and so
// does a result that is no picture.
std::optional<publish::Shown> shown_entry(std::string_view method, const Json& args, const Json& result) {
    if (method == "vfile_read") return stored_picture(args, result);
    if (method == "folder_read") return folder_picture(result);
    if (method == "http_request") return web_picture(args, result);
    return std::nullopt;
}

// Adds one picture to the record of the task's current app. It first looks for a cached entry,
// then reads from the Store what is missing or stale, and at last changes the entry and writes the
// record back. Without a current app, or when the app cannot be read, it ends without recording
// and reports nothing.
asio::awaitable<void> record_shown(AppState& state, std::uint64_t task, publish::Shown shown) {
    std::expected<std::int64_t, std::string> app = current_app_id_now(state, task);
    if (!app) co_return;
    // The Store is part of the key, so app 7 of one library does not share an entry with app 7 of
    // another.
    const ShownKey key{state.store, *app};
    std::shared_ptr<ShownEntry> entry;
    bool fresh = false;
    // Only the pointer and the age are taken under the cache's lock. The copied pointer keeps the
    // entry alive if the cache is trimmed or cleared during the waits below.
    state.shown.with([&](ShownCache& cache) {
        auto found = cache.find(key);
        if (found == cache.end()) return;
        entry = found->second;
        fresh = Clock::now() - entry->checked_at < kFresh;
    });

    // The page version the library holds now, read without the cache's lock.
    std::optional<std::string> version;
    // An entry checked 3 seconds ago skips this read, so a page that loads many pictures in a row
    // does not fetch its own HTML from the Store for each of them. After 5 seconds the page is
    // read again.
    if (!fresh) {
        auto read_job = [&state, id = *app]() -> std::optional<std::string> {
            auto stored = state.store->get(id);
            if (!stored) return std::nullopt;
            return publish::content_key(stored->html);
        };
        version = co_await run_blocking_work(state.services, std::move(read_job));
        if (!version) co_return;
    }
    const std::string meta_key = publish::shown_key(*app);
    // A missing entry is never fresh, so `version` has been read by now; that is what gives the
    // new entry its page version further down.
    if (!entry) {
        auto load_job = [&state, &meta_key] {
            return publish::read_shown_record(state.store->meta_get(meta_key));
        };
        publish::ShownRecord stored = co_await run_blocking_work(state.services, std::move(load_job));
        // Kept only when no other recording made the entry meanwhile.
        entry = state.shown.with([&](ShownCache& cache) {
            std::shared_ptr<ShownEntry>& slot = cache[key];
            if (!slot) {
                slot = std::make_shared<ShownEntry>();
                slot->checked_at = Clock::now();
                slot->record = std::move(stored);
            }
            return slot;
        });
    }

    // Held until the Store write is done. Two recordings for the same app thus change the record
    // and write it in the same order, and an older text cannot replace a newer one. It is taken
    // outside the cache's lock, which is not held across a wait.
    AsyncMutex::Lock writing = co_await entry->writes.lock();
    std::optional<std::string> text = state.shown.with([&](ShownCache& cache) -> std::optional<std::string> {
        const Clock::time_point now = Clock::now();
        // Empty when the entry was fresh; its page version and its age then stay as they were.
        if (version) {
            entry->page_version = *version;
            entry->checked_at = now;
        }
        std::optional<std::string> changed;
        // The text is made only when add_shown reports a change, so showing the same picture again
        // costs no Store write. It is built under the cache's lock, as the record may not be read
        // outside it.
        if (publish::add_shown(entry->record, entry->page_version, std::move(shown)))
            changed = publish::shown_record_text(entry->record);
        // Cannot drop the entry in use here, because `entry` still holds it besides the cache.
        trim(cache, now);
        return changed;
    });
    if (!text) co_return;
    // The Store drops a failed write: what the app showed is a hint, not the person's data.
    auto write_job = [&state, &meta_key, &text] {
        // The job borrows the key and the text from this coroutine, which stays alive because it
        // waits for the job.
        state.store->meta_set(meta_key, *text);
        return true;
    };
    (void)co_await run_blocking_work(state.services, std::move(write_job));
}

// Counts stale entries too, since they are dropped only while a recording trims the cache.
std::size_t shown_cache_size(AppState& state) {
    return state.shown.with([](const ShownCache& cache) { return cache.size(); });
}

// Moves the time of the last check back: an entry checked just now and aged by 5 seconds counts as
// stale, without any waiting.
void age_shown_cache(AppState& state, std::chrono::steady_clock::duration by) {
    state.shown.with([by](ShownCache& cache) {
        for (auto& [key, entry] : cache) entry->checked_at -= by;
    });
}

// The entries are swapped out under the lock and destroyed after it is released. A recording that
// holds an entry finishes on it, and the next one loads the record from the Store again.
void clear_shown_cache(AppState& state) {
    ShownCache gone;
    state.shown.with([&](ShownCache& cache) { std::swap(gone, cache); });
}

// The strings and the arguments are taken by value because the call waits several times, on a
// person among others, and the jobs below borrow them from here.
asio::awaitable<WidgetAnswer> widget_agent_call(AppState& state, std::uint64_t task, std::string page,
                                                std::string method, Json args) {
    std::expected<PageOwner, std::string> owner = frame_page(state, task, page);
    if (!owner) co_return std::unexpected(owner.error());
    // Checked before parsing and approval, so the person is not asked about a tool that a frame
    // may not use.
    for (std::string_view name : kModelOnly)
        if (method == name) co_return std::unexpected(fmt::format("Unknown tool `{}`.", method));
    std::shared_ptr<TaskState> entry = task_state(state, task);

    // apps_open into an extra window: checked before anything runs.
    std::uint32_t window = 0;
    // Window 0, also the default when no number is given, means no extra window: the operation
    // then runs without anything being placed on the screen.
    if (method == "apps_open") {
        std::expected<std::uint32_t, std::string> n = window_number_arg(args, 0);
        if (!n) co_return std::unexpected(n.error());
        if (*n != 0) {
            if (std::optional<std::string> refused = window_refusal(*entry, *n))
                co_return std::unexpected(*refused);
            window = *n;
        }
    }

    ConnectorTools* connectors = state.connector_tools.get();
    // A connector's tool is parsed without the folder list, which saves reading it from the Store;
    // for the other methods the parser gets the library's folders.
    auto parse_job = [&state, &method, &args, connectors] {
        const bool connector_tool = connectors && connectors->find_tool(method);
        const std::vector<Folder> folders = connector_tool ? std::vector<Folder>{} : state.store->folders();
        return parse_sysop(method, args, folders, connectors);
    };
    std::expected<SysOp, std::string> op = co_await run_blocking_work(state.services, std::move(parse_job));
    if (!op) co_return std::unexpected(op.error());

    // The app's code is the model's: what it reads, the model may see on screen, so the same guard holds.
    if (std::optional<std::string> refused = guard_operation_files(state.services.privacy.get(), *op))
        co_return std::unexpected(std::move(*refused));

    // The page holds its own grants: a session answer for it covers no other page and not the model.
    ApprovalAsker asker{"widget", task, page};
    // Asked only once the call has been parsed and has passed the file guard. Nothing has run up
    // to this point, so a denial leaves nothing to undo.
    const bool allowed = co_await request_approval(asker, state, page_events(state), *op);
    if (!allowed) co_return std::unexpected(std::string(kDenied));
    SysOpResult result = co_await run_sysop(*op, state);
    // A failed operation goes back to the page as it is: no picture is recorded and no window is
    // opened.
    if (!result) co_return result;

    // Only the app's own page files what the app shows: an extra window's pictures are not the app's.
    if (owner->window == 0) {
        // The record is finished before the page gets its result, but a failure to record does not
        // change that result.
        if (std::optional<publish::Shown> shown = shown_entry(method, args, *result))
            co_await record_shown(state, task, std::move(*shown));
    }
    if (window != 0) {
        // The placing comes after the run because the app's id is in the result. When it fails,
        // the page gets that error in place of the result, although the operation has run.
        std::expected<void, std::string> shown = co_await open_in_window(state, *entry, window, *result);
        if (!shown) co_return std::unexpected(shown.error());
    }
    co_return result;
}

// Puts a single question to the model and gives back the answer's text. The model is resolved for
// the task, and the question is not added to the task's conversation.
asio::awaitable<std::expected<std::string, std::string>> ask_for_app(AppState& state, std::uint64_t task,
                                                                     std::string prompt,
                                                                     std::optional<std::string> system,
                                                                     std::string language) {
    auto resolve_job = [&state, task] { return resolve_model(state, true, task_state(state, task).get()); };
    std::expected<llm::ModelConnection, std::string> connection =
        co_await run_blocking_work(state.services, std::move(resolve_job));
    if (!connection) co_return std::unexpected(connection.error());

    const std::shared_ptr<PrivacyService> privacy = state.services.privacy;
    // Decided once from the connection's address; the same flag later says whether the answer has
    // to be turned back.
    const bool masked = privacy_applies(privacy.get(), connection->base_url);
    if (masked) {
        // A failed scrub ends the request with its error, so no text goes out unmasked when
        // masking applies.
        if (system) {
            auto scrubbed = privacy->scrub_text(*system);
            if (!scrubbed) co_return std::unexpected(scrubbed.error());
            system = std::move(*scrubbed);
        }
        auto scrubbed = privacy->scrub_text(prompt);
        if (!scrubbed) co_return std::unexpected(scrubbed.error());
        prompt = std::move(*scrubbed);
        // The log gets the texts after masking: a system text "S" and a prompt "P" are logged as
        // "S", an empty line and "P"; without a system text it is the prompt alone.
        const std::string sent = system ? *system + "\n\n" + prompt : prompt;
        privacy->log_model_call(task, "app", "brelin.ask",
                                std::string(connection->provider.id()) + "/" + connection->model, sent);
    }
    // Built after the masking, so it holds the scrubbed form of the page's system text.
    const std::string system_text =
        llm::widget_ask_system(system ? std::optional<std::string_view>(*system) : std::nullopt, language);
    std::expected<std::string, std::string> answer =
        co_await llm::ask_once(*connection, system_text, prompt, kAskTokens, false);
    if (!answer) co_return std::unexpected(answer.error());
    // The page gets the real values back in place of the masked ones; an answer to an unmasked
    // request is passed on unchanged.
    if (masked) co_return privacy->reveal_in_text(*answer);
    co_return std::move(*answer);
}

}  // namespace brelin
