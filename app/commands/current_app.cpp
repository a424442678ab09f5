// The commands on the app open in a task: which app a task shows, putting what it shows into the library, and
// reading or changing the open app's picture, title, completed mark, description, source and sharing, or
// copying it under a new name.
//
// The synchronous commands never wait for a running turn: they only try the task lock (current_app_id_now)
// and then work on the id they read. current_app_completed waits for the lock; save_current_app_source does
// its Store work without it and waits for it only to reopen the app.

#include <fmt/format.h>

#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/screen_arg.hpp"
#include "app/commands/windows.hpp"
#include "app/library/app_creation.hpp"
#include "app/pages/screen_page.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/pretty/html_source.hpp"
#include "core/publishing/thumb.hpp"
#include "store/store.hpp"
#include "store/text.hpp"

namespace brelin {
namespace {

// Maps a task to the id of the app it shows, then runs a library operation on that id. The task
// lock is not kept during the library work, so the app can be deleted in between; read_failure and
// changed turn that case into one common message. Most handlers are a single read or write, while
// copying and saving the source chain several, where a later step depends on the id or version an
// earlier one produced. Only saving the source replaces the task's conversation; the other changes
// leave it as it is.
constexpr std::string_view kNotInLibrary = "That app is no longer in the library.";

std::unexpected<std::string> not_in_library() {
    return std::unexpected(std::string(kNotInLibrary));
}

// A Store read that found no row reads as the app being gone; other failures keep their own text.
std::unexpected<std::string> read_failure(const StoreError& error) {
    return error.is_no_rows() ? not_in_library() : std::unexpected(error.text());
}

// A Store write that tells whether a live app was changed.
std::expected<void, std::string> changed(const StoreResult<bool>& outcome) {
    if (!outcome) return read_failure(outcome.error());
    // False means the write ran but matched no live app, for example one deleted after its id was
    // read. It gets the same text as a read that found no row.
    if (!*outcome) return not_in_library();
    return {};
}

// Callers must go on with the returned text, not with the typed one, as cleaning may have altered
// it. A title with nothing left after cleaning is refused.
std::expected<std::string, std::string> cleaned_name(std::string_view title) {
    std::string cleaned = app_title(title, "", "");
    if (cleaned.empty()) return std::unexpected(std::string("The name cannot be empty."));
    return cleaned;
}

// Tells three cases apart: an app's id, null when the task shows no app, and the error "busy" when
// the lock is taken.
CommandResult task_app(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task")));
    auto& [task] = args;
    std::shared_ptr<TaskState> entry = task_state(call.app(), task);
    // The lock has to be held until the answer is built, because app below refers into the
    // conversation it guards.
    std::optional<AsyncMutex::Lock> held = entry->task_lock.try_lock();
    if (!held) return std::unexpected(std::string("busy"));
    const std::optional<CurrentApp>& app = entry->conversation(*held).current_app;
    return app ? OrderedJson(app->id) : OrderedJson(nullptr);
}

CommandResult save_to_cache(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task"), screen_arg(call, "screen")));
    auto& [task, screen] = args;
    // The page is read first, so a task or screen that yields none ends the command before the
    // library is touched.
    auto page = TRY(current_screen_page(call.app(), task, screen));
    auto app = TRY(ensure_app_for_html(call.app(), page));
    OrderedJson out = OrderedJson::object();
    out["title"] = page.title;
    out["added"] = app.added;
    return out;
}

CommandResult set_current_app_thumb(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task"), call.text("thumb")));
    auto& [task, thumb] = args;
    // Checked before the task is looked up. Here a bad picture is an error, since it is all the
    // command was asked to store; set_current_app_public drops one quietly instead.
    if (!is_thumb_data_url(thumb)) return std::unexpected(std::string("That screenshot cannot be saved."));
    auto id = TRY(current_app_id_now(call.app(), task));
    TRY(changed(call.app().store->set_app_thumb(id, thumb)));
    return OrderedJson(nullptr);
}

CommandResult rename_current_app(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task"), call.text("title")));
    auto& [task, title] = args;
    auto name = TRY(cleaned_name(title));
    auto id = TRY(current_app_id_now(call.app(), task));
    TRY(changed(call.app().store->set_app_title(id, name)));
    // Answers the name as stored, so the page can show that instead of what was typed.
    return OrderedJson(name);
}

CommandResult set_current_app_completed(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task"), call.boolean("completed")));
    auto& [task, completed] = args;
    auto id = TRY(current_app_id_now(call.app(), task));
    TRY(changed(call.app().store->set_app_completed(id, completed)));
    return OrderedJson(completed);
}

asio::awaitable<CommandResult> current_app_completed(AppServices& services, AppState& state,
                                                     std::uint64_t task) {
    auto id = co_await require_current_app(state, task);
    // Having no app to ask about is not an error here: the answer is simply "not completed". The
    // synchronous commands pass such a failure on.
    if (!id) co_return OrderedJson(false);
    // The id is copied into the job, which runs outside this coroutine. The state is held by
    // reference and must outlive the job.
    auto read_job = [&state, app = *id] { return state.store->app_completed(app); };
    auto completed = co_await run_blocking_work(services, std::move(read_job));
    if (!completed) co_return std::unexpected(completed.error().text());
    co_return OrderedJson(*completed);
}

// The open app's saved windows, citations and picture onto its copy, stopping at the first failure, which is
// only logged: the copy itself is made.
void copy_app_extras(Store& store, std::int64_t from, std::int64_t to, const Windows& windows) {
    // The steps sit in a lambda so that each can leave with its own error and be logged in one
    // place. If the citations fail, the windows are already on the copy and the picture is not
    // tried.
    auto copy = [&]() -> std::expected<void, std::string> {
        if (auto set = store.set_windows(to, windows); !set) return std::unexpected(set.error().text());
        auto citations = store.app_citations(from);
        if (!citations) return std::unexpected(citations.error().text());
        // Two levels: the outer result tells whether the read worked, the inner one whether the
        // app has citations. Having none is normal and leaves the copy without them.
        if (*citations) {
            if (auto set = store.set_app_citations(to, **citations); !set)
                return std::unexpected(set.error().text());
        }
        auto thumb = store.app_thumb(from);
        if (!thumb) return std::unexpected(thumb.error().text());
        if (*thumb) {
            if (auto set = store.set_app_thumb(to, *thumb); !set) return std::unexpected(set.error().text());
        }
        return {};
    };
    if (auto done = copy(); !done)
        log_line_with("MoxAlt: ",
                      fmt::format("copied app {} as {} without all its extras: {}", from, to, done.error()));
}

CommandResult duplicate_current_app(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task"), call.text("title")));
    auto& [task, title] = args;
    AppState& state = call.app();
    auto name = cleaned_name(title);
    if (!name) return std::unexpected(name.error());
    auto id = current_app_id_now(state, task);
    if (!id) return std::unexpected(id.error());
    // Two reads are needed: this one supplies the page and its windows, the next the title and the
    // prompt.
    auto open = state.store->get(*id);
    if (!open) return read_failure(open.error());
    auto meta = state.store->meta(*id);
    if (!meta) return read_failure(meta.error());
    // Letter case and surrounding white space don't make a name different: for an app titled
    // "Budget ", "BUDGET" is refused and "Budget 2" passes. Only the open app's title is compared,
    // not the rest of the library.
    if (unicode_lower(*name) == unicode_lower(trim_white(meta->title)))
        return std::unexpected(std::string("Give the copy a different name."));
    // The copy must exist before its extras, which are stored under its new id. From here on a
    // failure of the extras no longer fails the command.
    auto copy = TRY(insert_app_checked(state, meta->prompt, *name, open->html));
    copy_app_extras(*state.store, *id, copy, open->windows);
    OrderedJson out = OrderedJson::object();
    out["id"] = copy;
    out["title"] = *name;
    return out;
}

CommandResult current_app_source(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task")));
    auto& [task] = args;
    auto id = TRY(current_app_id_now(call.app(), task));
    auto app = call.app().store->app(id, std::nullopt);
    if (!app) return read_failure(app.error());
    // Formatting applies to the answer only; the stored page is not rewritten by being viewed.
    return OrderedJson(pretty::format_html_source(app->html));
}

// The fresh conversation after a saved edit: the app as now stored, its request head and the version reached.
struct EditedApp {
    CachedApp app;
    std::string request;
    // Taken from the app as read back after the save; the note in the new conversation quotes it.
    std::int64_t version = 0;
};

// Saves the edited page; none when nothing changed. Blocking.
std::expected<std::optional<EditedApp>, std::string> save_edited_source(AppState& state, std::int64_t id,
                                                                        const std::string& html) {
    Store& store = *state.store;
    // The result has three layers, and each check below makes the next dereference valid: the
    // write failed, the app is gone, or the page is the same as before and no version was added.
    auto saved = store.edit_app(id, "Edited the code", html, std::nullopt);
    if (!saved) return std::unexpected(saved.error().text());
    if (!*saved) return not_in_library();
    if (!**saved) return std::optional<EditedApp>();
    // Read again after the save, so the conversation starts from what the library holds and not
    // from the text that was sent.
    auto content = store.app(id, std::nullopt);
    if (!content) return read_failure(content.error());
    auto app = store.get(id);
    if (!app) return read_failure(app.error());
    // The prompt only supplies the request text. If it can't be read, that text stays empty and
    // the saved edit is still opened.
    auto meta = store.meta(id);
    std::string request = meta ? request_head(meta->prompt) : std::string();
    return std::optional<EditedApp>(EditedApp{std::move(*app), std::move(request), content->version});
}

asio::awaitable<CommandResult> save_current_app_source(AppServices& services, AppState& state,
                                                       std::uint64_t task, std::string html) {
    // Code made only of white space is refused before the task is looked at, so it can't replace a
    // working page.
    if (trim_white(html).empty()) co_return std::unexpected(std::string("The code cannot be empty."));
    auto id = current_app_id_now(state, task);
    if (!id) co_return std::unexpected(id.error());
    // The job owns the html and the id, so nothing it uses depends on this coroutine's locals. The
    // save runs on a blocking thread and leaves the coroutine's own thread free.
    auto save_job = [&state, app = *id, html = std::move(html)] {
        return save_edited_source(state, app, html);
    };
    auto edited = co_await run_blocking_work(services, std::move(save_job));
    if (!edited) co_return std::unexpected(edited.error());
    // Null tells the page that nothing changed. The conversation is kept, as there is no new
    // version to open.
    if (!*edited) co_return OrderedJson(nullptr);
    EditedApp& done = **edited;
    // Must be filled before done.app is moved from below, since it copies the title for the
    // answer.
    OpenedApp opened{done.app.title, done.request, ""};
    std::string note =
        fmt::format("Your changes to the code are saved as version {}, now the current app.", done.version);
    co_await reopen_in_fresh_conversation(*services.screen, state, task, std::move(done.app), done.request,
                                          std::move(note));
    co_return opened_app_json(opened);
}

CommandResult current_app_description(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task")));
    auto& [task] = args;
    auto id = TRY(current_app_id_now(call.app(), task));
    Store& store = *call.app().store;
    auto description = store.app_description(id);
    if (!description) return std::unexpected(description.error().text());
    // A stored description wins over the prompt, even when it is empty. Without one, the trimmed
    // head of the original request stands in.
    if (*description) return OrderedJson(**description);
    auto meta = store.meta(id);
    // A missing app gives an empty text here instead of the usual message; other failures are
    // still reported.
    if (!meta)
        return meta.error().is_no_rows() ? OrderedJson("")
                                         : CommandResult(std::unexpected(meta.error().text()));
    return OrderedJson(std::string(trim_white(request_head(meta->prompt))));
}

CommandResult set_current_app_public(const CommandCall& call) {
    auto args =
        TRY(read_authorized(call, call.u64("task"), call.boolean("public"), call.optional_text("thumb"),
                            call.optional_boolean("prompts"), call.optional_text("description")));
    auto& [task, make_public, thumb, prompts, description] = args;
    AppState& state = call.app();
    // Without a server connection there is nobody to share with, so switching sharing off is
    // refused too.
    if (!state.api)
        return std::unexpected(
            std::string("Sharing needs a Brelin server: this library is only on this computer."));
    // Only sharing is barred to guests; the test lets them take an app back.
    if (make_public && current_role(state) == Role::Guest)
        return std::unexpected(std::string("Your account cannot share apps."));
    auto id = TRY(current_app_id_now(state, task));
    Store& store = *state.store;
    // Goes first because it also tells whether the app still exists; the settings after it are
    // written only for an app that does.
    TRY(changed(store.set_app_public(id, make_public)));
    // Ending the sharing leaves the prompts setting, description and picture as they were.
    if (!make_public) return OrderedJson(false);
    // Leaving out "prompts" means false, so sharing again without it hides prompts that were
    // public before. A description left out keeps the stored one.
    if (auto set = store.set_app_prompts_public(id, prompts.value_or(false)); !set)
        return std::unexpected(set.error().text());
    if (description) {
        if (auto set = store.set_app_description(id, *description); !set)
            return std::unexpected(set.error().text());
    }
    // A picture that fails the test is dropped, and a failed write of it is not the sharing's failure.
    if (auto picture = thumb_data_url(std::move(thumb))) (void)store.set_app_thumb(id, *picture);
    return OrderedJson(true);
}

}  // namespace

void register_current_app_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("task_app", task_app);
    registry.add("save_to_cache", save_to_cache);
    registry.add("set_current_app_thumb", set_current_app_thumb);
    registry.add("rename_current_app", rename_current_app);
    registry.add("set_current_app_completed", set_current_app_completed);
    // Deferred because it may have to wait for a running turn. The handler only reads the
    // arguments, and the task then gives the reply.
    registry.add_deferred("current_app_completed", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.u64("task"));
        if (!args) return reply(std::unexpected(args.error()));
        auto& [task] = *args;
        run_command_task(services, call.name, current_app_completed(services, call.app(), task),
                         std::move(reply));
    });
    registry.add("duplicate_current_app", duplicate_current_app);
    registry.add("current_app_source", current_app_source);
    // The save dereferences services.screen to reopen the app, so without a screen the command is
    // not registered at all.
    if (services.screen) {
        registry.add_deferred("save_current_app_source", [&services](CommandCall call, CommandReply reply) {
            auto args = read_authorized(call, call.u64("task"), call.text("html"));
            if (!args) return reply(std::unexpected(args.error()));
            auto& [task, html] = *args;
            run_command_task(services, call.name,
                             save_current_app_source(services, call.app(), task, std::move(html)),
                             std::move(reply));
        });
    }
    registry.add("current_app_description", current_app_description);
    registry.add("set_current_app_public", set_current_app_public);
}

}  // namespace brelin
