// App files: opening an app file or any HTML file into the library and the task (`open_app`), importing one
// under a keyword (`import_app_pick`, `import_app_save`), saving what a task shows as an app file
// (`save_app`) and replacing the whole library with a library file (`import_all`).
//
// The tasks wait for their dialogs without holding a thread and do their file and Store work on the pool for
// blocking work; no task lock is held while the person chooses.

#include <asio/awaitable.hpp>

#include "app/approval/approvals.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/screen_arg.hpp"
#include "app/commands/windows.hpp"
#include "app/desktop/dialog_service.hpp"
#include "app/library/app_creation.hpp"
#include "app/pages/screen_page.hpp"
#include "app/pages/standalone_page.hpp"
#include "app/state/blocking.hpp"
#include "app/state/connector_settings.hpp"
#include "app/state/state.hpp"
#include "app/vault/vault.hpp"
#include "base/file.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/appfile.hpp"
#include "core/publishing/today.hpp"
#include "store/store.hpp"
#include "store/text.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// (Built outside the coroutines: g++ 12 cannot keep a braced list's array in a coroutine frame.)
const FileFilter kAppFileFilter{"Brelin app", {"html", "htm"}};
const FileFilter kHtmlFileFilter{"HTML file", {"html", "htm"}};
const FileFilter kSaveAppFilter{"Brelin app", {"html"}};
const FileFilter kLibraryFileFilter{"SQLite database", {"sqlite", "db"}};

std::string path_text(const fs::path& path) {
    return utf8_lossy(path.native());
}

// The title an app file gives its app: its header's, else its page's, else its file name's.
std::string file_app_title(const AppFileRead& file) {
    return app_title(file.meta.title, file.page, file.stem);
}

// ---- open_app ----

struct OpenedFile {
    CachedApp app;
    std::string request;
};

// The file read and its page found in the library or added to it. Blocking.
std::expected<OpenedFile, std::string> take_app_file(AppState& state, const fs::path& path) {
    auto file = read_app_file(path);
    if (!file) return std::unexpected(file.error());
    std::string request = trim_white(file->meta.prompt).empty() ? file->stem : file->meta.prompt;
    std::string title = file_app_title(*file);
    auto found = state.store->find_by_html(file->page);
    if (!found) return std::unexpected(found.error().text());
    std::int64_t id = 0;
    if (*found) {
        id = **found;
    } else {
        TRY(ensure_can_create_apps(state));
        auto added = state.store->insert_app(request, title, file->page, "file", "", "");
        if (!added) return std::unexpected(added.error().text());
        id = *added;
    }
    return OpenedFile{CachedApp{id, std::move(title), std::move(file->page), {}}, std::move(request)};
}

// The task was not busy when the command began (checked once, before the dialog).
asio::awaitable<CommandResult> open_app(AppServices& services, AppState& state, std::uint64_t task) {
    DialogAnswer chosen = co_await open_file_dialog(state, "Open app", kAppFileFilter);
    if (!chosen) co_return std::unexpected(chosen.error());
    if (!*chosen) co_return OrderedJson(nullptr);
    const fs::path path = **chosen;
    auto take_job = [&state, path] { return take_app_file(state, path); };
    auto opened = co_await run_blocking_work(services, std::move(take_job));
    if (!opened) co_return std::unexpected(opened.error());
    const std::string note = "Opened `" + path_text(path.filename()) + "`. It is in your library now.";
    OpenedApp answer{opened->app.title, opened->request, path_text(path)};
    co_await reopen_in_fresh_conversation(*services.screen, state, task, std::move(opened->app),
                                          std::move(opened->request), note);
    co_return opened_app_json(answer);
}

// ---- import_app_pick, import_app_save ----

asio::awaitable<CommandResult> import_app_pick(AppServices& services, AppState& state) {
    DialogAnswer chosen = co_await open_file_dialog(state, "Import app", kHtmlFileFilter);
    if (!chosen) co_return std::unexpected(chosen.error());
    if (!*chosen) co_return OrderedJson(nullptr);
    const fs::path path = **chosen;
    auto read_job = [path] { return read_app_file(path); };
    auto file = co_await run_blocking_work(services, std::move(read_job));
    if (!file) co_return std::unexpected(file.error());
    OrderedJson picked = OrderedJson::object();
    picked["path"] = path_text(path);
    picked["title"] = file_app_title(*file);
    picked["prompt"] = file->meta.prompt;
    co_return picked;
}

bool has_html_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == ".html" || ext == ".htm";
}

CommandResult import_app_save(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("path"), call.text("keyword")));
    auto& [path_arg, keyword_arg] = args;
    AppState& state = call.app();
    const std::string keyword(trim_white(keyword_arg));
    if (keyword.empty()) return std::unexpected(std::string("Enter a keyword."));
    const fs::path path(path_arg);
    if (!has_html_extension(path)) return std::unexpected(std::string("Pick an HTML file."));
    auto file = TRY(read_app_file(path));
    ScreenPage page{file_app_title(file), keyword, std::move(file.page)};
    auto app = TRY(ensure_app_for_html(state, page));
    Store& store = *state.store;
    if (!app.added) {
        if (auto set = store.set_prompt(app.id, keyword, page.title); !set)
            return std::unexpected(set.error().text());
    }
    auto prompt = store.log_prompt(keyword);
    if (!prompt) return std::unexpected(prompt.error().text());
    if (auto linked = store.link_prompt(*prompt, app.id, false); !linked)
        return std::unexpected(linked.error().text());
    return OrderedJson(page.title);
}

// ---- save_app ----

// Writes beside the chosen file and renames into place: a failed save leaves no part of a file and keeps an
// earlier one whole.
std::expected<void, std::string> write_app_file(const fs::path& path, std::string_view text) {
    AtomicWrite how;
    how.mode = 0644;
    how.keep_mode = true;
    how.through_symlink = true;
    if (auto written = write_file_atomic(path, text, how); !written)
        return std::unexpected("Could not save: " + written.error().text());
    return {};
}

asio::awaitable<CommandResult> save_app(AppServices& services, AppState& state, std::uint64_t task,
                                        Screen screen) {
    // (Each job is a named local: g++ 12 destroys a temporary that holds a co_await twice.)
    auto ensure_job = [&state, task, screen]() -> std::expected<ScreenPage, std::string> {
        auto page = current_screen_page(state, task, screen);
        if (!page) return page;
        TRY(ensure_app_for_html(state, *page));
        return page;
    };
    auto ensured = co_await run_blocking_work(services, std::move(ensure_job));
    if (!ensured) co_return std::unexpected(ensured.error());
    DialogAnswer chosen =
        co_await save_file_dialog(state, "Save app", app_html_file_name(ensured->title), kSaveAppFilter);
    if (!chosen) co_return std::unexpected(chosen.error());
    if (!*chosen) co_return OrderedJson(nullptr);
    const fs::path path = **chosen;
    // The file opens alone in a browser: it carries the styles and the page kit the page uses.
    std::string text =
        app_file_text(Meta{ensured->title, ensured->request, today_utc_date()}, app_file_page(ensured->page));
    // The work owns what it uses: a cancelled wait leaves it running after this frame is gone.
    auto write_job = [path, text = std::move(text)] { return write_app_file(path, text); };
    auto written = co_await run_blocking_work(services, std::move(write_job));
    if (!written) co_return std::unexpected(written.error());
    co_return OrderedJson(path_text(path));
}

// ---- import_all ----

asio::awaitable<CommandResult> import_all(AppServices& services, AppState& state) {
    if (auto allowed = ensure_can_create_apps(state); !allowed) co_return std::unexpected(allowed.error());
    DialogAnswer chosen = co_await open_file_dialog(state, "Import database", kLibraryFileFilter);
    if (!chosen) co_return std::unexpected(chosen.error());
    if (!*chosen) co_return OrderedJson(nullptr);
    const fs::path path = **chosen;
    auto replace_job = [&state, path]() -> std::expected<void, std::string> {
        if (auto done = state.store->replace(path.string()); !done)
            return std::unexpected("Could not import: " + done.error().text());
        // What was kept for the old library does not hold for the new one.
        clear_session_grants(state);
        if (state.services.connector_settings) state.services.connector_settings->invalidate_cache();
        open_vault(state);
        return {};
    };
    auto replaced = co_await run_blocking_work(services, std::move(replace_job));
    if (!replaced) co_return std::unexpected(replaced.error());
    co_return OrderedJson(path_text(path));
}

}  // namespace

void register_app_file_commands(CommandRegistry& registry, AppServices& services) {
    if (services.screen) {
        registry.add_deferred("open_app", [&services](CommandCall call, CommandReply reply) {
            auto args = read_authorized(call, call.u64("task"));
            if (!args) return reply(std::unexpected(args.error()));
            auto& [task] = *args;
            if (task_is_busy(*task_state(call.app(), task)))
                return reply(std::unexpected(std::string(kStillWorking)));
            run_command_task(services, call.name, open_app(services, call.app(), task), std::move(reply));
        });
    }
    registry.add_deferred("import_app_pick", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call);
        if (!args) return reply(std::unexpected(args.error()));
        run_command_task(services, call.name, import_app_pick(services, call.app()), std::move(reply));
    });
    registry.add("import_app_save", import_app_save);
    registry.add_deferred("save_app", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.u64("task"), screen_arg(call, "screen"));
        if (!args) return reply(std::unexpected(args.error()));
        auto& [task, screen] = *args;
        run_command_task(services, call.name, save_app(services, call.app(), task, std::move(screen)),
                         std::move(reply));
    });
    registry.add_deferred("import_all", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call);
        if (!args) return reply(std::unexpected(args.error()));
        run_command_task(services, call.name, import_all(services, call.app()), std::move(reply));
    });
}

}  // namespace brelin
