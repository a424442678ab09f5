// Apps out of the library and into it in bulk: one app as an app file (export_app), several in an apps
// archive (export_apps_zip), the pages of any ZIP archive as apps (import_apps_zip), the whole library as a
// library file (export_all), and another library file merged in (import_local_db).
//
// The tasks wait for their dialogs without holding a thread and do their file and Store work on the pool for
// blocking work. Every file is written beside its place and renamed into it: a failed export leaves no part
// of a file and keeps an earlier one whole.
#include "app/commands/library_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <asio/awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "app/approval/approvals.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/desktop/desktop_shell.hpp"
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
#include "core/apps_archive.hpp"
#include "core/paths.hpp"
#include "core/publishing/today.hpp"
#include "core/zip_archive.hpp"
#include "store/store.hpp"
#include "store/text.hpp"
#include "store/transfer.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoLongerThere = "That app is no longer in the library.";
const FileFilter kAppFileFilter{"Brelin app", {"html"}};
const FileFilter kZipFilter{"Zip file", {"zip"}};
const FileFilter kMergeFilter{"SQLite database", {"sqlite", "db"}};
const FileFilter kDatabaseFilter{"SQLite database", {"sqlite"}};

std::string path_text(const fs::path& path) {
    return utf8_lossy(path.native());
}

// ---- export_app, export_apps_zip ----

struct LibraryApp {
    std::string title;
    std::string prompt;
    std::string page;
};

// The owner's live app with its stored request (empty without one); none when it is not there. Blocking.
std::expected<std::optional<LibraryApp>, std::string> read_library_app(Store& store, std::int64_t id) {
    auto app = store.get(id);
    if (!app) {
        if (app.error().is_no_rows()) return std::nullopt;
        return std::unexpected(app.error().text());
    }
    auto meta = store.meta(id);
    if (!meta && !meta.error().is_no_rows()) return std::unexpected(meta.error().text());
    return LibraryApp{std::move(app->title), meta ? std::move(meta->prompt) : std::string(),
                      std::move(app->html)};
}

// The file opens alone in a browser: it carries the styles and the page kit the page uses.
std::string app_file_of(const LibraryApp& app, const std::string& today) {
    return app_file_text(Meta{app.title, app.prompt, today}, app_file_page(app.page));
}

asio::awaitable<CommandResult> export_app(AppServices& services, AppState& state, std::int64_t id) {
    auto read_job = [&state, id] { return read_library_app(*state.store, id); };
    auto app = co_await run_blocking_work(services, std::move(read_job));
    if (!app) co_return std::unexpected(app.error());
    if (!*app) co_return std::unexpected(std::string(kNoLongerThere));
    DialogAnswer chosen =
        co_await save_file_dialog(state, "Export app", app_html_file_name((*app)->title), kAppFileFilter);
    if (!chosen) co_return std::unexpected(chosen.error());
    if (!*chosen) co_return OrderedJson(nullptr);
    const fs::path path = **chosen;
    // The work owns what it uses: a cancelled wait leaves it running after this frame is gone.
    auto write_job = [path, text = app_file_of(**app, today_utc_date())] {
        return write_exported_file(path, text);
    };
    auto written = co_await run_blocking_work(services, std::move(write_job));
    if (!written) co_return std::unexpected(written.error());
    co_return OrderedJson(path_text(path));
}

// The archive's entries, in the order of the ids (an id given twice gives two entries); apps that are not
// there are left out. Blocking.
std::expected<std::vector<ZipFileEntry>, std::string> archive_entries(Store& store,
                                                                      const std::vector<std::int64_t>& ids) {
    const std::string today = today_utc_date();
    std::set<std::string> used;
    std::vector<ZipFileEntry> entries;
    for (std::int64_t id : ids) {
        auto app = TRY(read_library_app(store, id));
        if (!app) continue;
        std::string name = unique_html_name(used, app->title);
        entries.push_back({std::move(name), app_file_of(*app, today)});
    }
    return entries;
}

asio::awaitable<CommandResult> export_apps_zip(AppServices& services, AppState& state,
                                               std::vector<std::int64_t> ids) {
    if (ids.empty()) co_return std::unexpected(std::string("Pick at least one app."));
    // Every app is read before the dialog shows: a Store error or an empty choice needs no dialog.
    auto read_job = [&state, ids = std::move(ids)] { return archive_entries(*state.store, ids); };
    auto entries = co_await run_blocking_work(services, std::move(read_job));
    if (!entries) co_return std::unexpected(entries.error());
    if (entries->empty()) co_return std::unexpected(std::string("Those apps are no longer in the library."));
    DialogAnswer chosen = co_await save_file_dialog(state, "Export apps", "Brelin apps.zip", kZipFilter);
    if (!chosen) co_return std::unexpected(chosen.error());
    if (!*chosen) co_return OrderedJson(nullptr);
    const fs::path path = **chosen;
    auto write_job = [path, entries = std::move(*entries)]() -> std::expected<void, std::string> {
        if (auto zipped = write_zip_file(path, entries); !zipped)
            return std::unexpected("Could not export: " + zipped.error());
        return {};
    };
    auto written = co_await run_blocking_work(services, std::move(write_job));
    if (!written) co_return std::unexpected(written.error());
    co_return OrderedJson(path_text(path));
}

// ---- import_apps_zip ----

constexpr std::string_view kNotAZip = "This is not a zip file, or it is damaged.";

enum class PageTaken { added, present, blank };

struct TakenPage {
    PageTaken taken = PageTaken::blank;
    std::int64_t app = 0;  // an added app
    std::string request;   // its request
};

// One page of the archive into the library: added, found there, or nothing but white space. The request of
// an added app is recorded by the caller, once the import is not cancelled. Blocking.
std::expected<TakenPage, std::string> take_archive_page(AppState& state, std::string_view text,
                                                        const std::string& stem) {
    ParsedAppFile file = parse_app_file(text);
    if (trim_white(file.page).empty()) return TakenPage{};
    const Meta meta = file.meta.value_or(Meta{});
    ScreenPage page;
    page.title = app_title(meta.title, file.page, stem);
    const std::string_view request = trim_white(meta.prompt);
    page.request = request.empty() ? page.title : std::string(request);
    page.page = std::move(file.page);
    auto app = TRY(ensure_app_for_html(state, page));
    if (!app.added) return TakenPage{PageTaken::present};
    return TakenPage{PageTaken::added, app.id, std::move(page.request)};
}

// Records the requests of the apps added and links each to its app.
std::expected<void, std::string> record_requests(
    Store& store, const std::vector<std::pair<std::int64_t, std::string>>& added) {
    for (const auto& [app, request] : added) {
        auto prompt = store.log_prompt(request);
        if (!prompt) return std::unexpected(prompt.error().text());
        if (auto linked = store.link_prompt(*prompt, app, false); !linked)
            return std::unexpected(linked.error().text());
    }
    return {};
}

}  // namespace

std::expected<void, std::string> write_exported_file(const fs::path& path, std::string_view bytes) {
    AtomicWrite how;
    how.mode = 0644;
    how.keep_mode = true;
    how.through_symlink = true;
    if (auto written = write_file_atomic(path, bytes, how); !written)
        return std::unexpected("Could not export: " + written.error().text());
    return {};
}

std::expected<ArchiveImportAnswer, std::string> import_apps_archive(AppState& state, const fs::path& path,
                                                                    const ArchiveImport& how) {
    // The size is the opened file's own, so the file that is read is the one that was measured.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::unexpected("Could not open the file: " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotAZip));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxAppsArchiveBytes)
        return std::unexpected("That file is too large (" + std::to_string(st.st_size) + " bytes).");
    auto archive = ZipArchive::open_file(std::move(fd));
    if (!archive) return std::unexpected(std::string(kNotAZip));

    // The pages to read, decided by name and kind before any byte of an entry is read. A link's content is
    // the path it points to, never a page.
    struct Page {
        std::uint64_t index;
        std::uint64_t claimed;
        std::string stem;
    };
    ZipImportCounts counts;
    std::vector<Page> pages;
    std::uint64_t claimed_total = 0;
    const std::uint64_t n = (*archive)->count();
    for (std::uint64_t i = 0; i < n; ++i) {
        auto entry = TRY((*archive)->entry(i));
        ArchiveEntryName name = classify_archive_entry(entry.raw_name);
        if (name.kind == ArchiveEntryKind::unsafe ||
            (name.kind == ArchiveEntryKind::page && (*archive)->is_symlink(i))) {
            ++counts.skipped;
            continue;
        }
        if (name.kind != ArchiveEntryKind::page) continue;
        if (pages.size() >= how.max_pages)
            return std::unexpected("That zip file holds more than " + std::to_string(how.max_pages) +
                                   " pages.");
        pages.push_back({i, entry.size, std::move(name.stem)});
        claimed_total += std::min(entry.size, kMaxArchivePageBytes + 1);
    }
    // What the pages may add is capped before anything is added; a page that unpacks to more than its
    // entry claims is skipped below, so the claims bound what is added.
    if (claimed_total > how.max_pages_bytes) {
        return std::unexpected("The pages in that zip file come to more than " +
                               std::to_string(how.max_pages_bytes) + " bytes.");
    }
    if (!how.confirmed && (pages.size() > kAskAboveArchivePages || claimed_total > kAskAboveArchiveBytes))
        return ArchiveQuestion{pages.size(), claimed_total};

    std::vector<std::pair<std::int64_t, std::string>> added;
    // A cancelled import takes out what it added; an error keeps it, each app with its request.
    auto cancel = [&]() -> std::string {
        for (const auto& entry : added) (void)state.store->delete_app(entry.first);
        return std::string(kArchiveImportCancelled);
    };
    auto stop = [&](std::string error) -> std::string {
        if (auto recorded = record_requests(*state.store, added); !recorded) return recorded.error();
        return error;
    };
    std::uint64_t done = 0;
    for (const Page& page : pages) {
        if (how.cancelled && how.cancelled->load()) return std::unexpected(cancel());
        if (how.progress) how.progress(done, pages.size());
        ++done;
        // An entry the reader cannot open (encrypted, an unknown method) ends the import with its text.
        if (auto readable = (*archive)->check_readable(page.index); !readable)
            return std::unexpected(stop(readable.error()));
        const std::uint64_t bound = std::min(page.claimed, kMaxArchivePageBytes);
        auto bytes = (*archive)->read(page.index, bound);
        if (!bytes || bytes->size() > bound) {
            ++counts.skipped;
            continue;
        }
        auto taken = take_archive_page(state, utf8_lossy(*bytes), page.stem);
        if (!taken) return std::unexpected(stop(taken.error()));
        switch (taken->taken) {
            case PageTaken::added:
                ++counts.added;
                added.emplace_back(taken->app, std::move(taken->request));
                break;
            case PageTaken::present:
                ++counts.present;
                break;
            case PageTaken::blank:
                ++counts.skipped;
                break;
        }
    }
    if (how.cancelled && how.cancelled->load()) return std::unexpected(cancel());
    if (how.progress) how.progress(done, pages.size());
    TRY(record_requests(*state.store, added));
    if (counts == ZipImportCounts{}) return std::unexpected(std::string("That zip file has no apps in it."));
    return counts;
}

namespace {

OrderedJson counts_json(const ZipImportCounts& counts) {
    OrderedJson answer = OrderedJson::object();
    answer["added"] = counts.added;
    answer["present"] = counts.present;
    answer["skipped"] = counts.skipped;
    return answer;
}

// The archive imports running now, each with its flag, so that Cancel reaches every one of them.
class RunningImports {
  public:
    std::shared_ptr<std::atomic<bool>> start() {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex_);
        running_.insert(flag);
        return flag;
    }
    void end(const std::shared_ptr<std::atomic<bool>>& flag) {
        std::lock_guard lock(mutex_);
        running_.erase(flag);
    }
    bool cancel_all() {
        std::lock_guard lock(mutex_);
        for (const auto& flag : running_) flag->store(true);
        return !running_.empty();
    }

  private:
    std::mutex mutex_;
    std::set<std::shared_ptr<std::atomic<bool>>> running_;
};

RunningImports& running_imports() {
    static RunningImports imports;
    return imports;
}

// How far an import is, for the page's progress: at most about ten times a second, and its end.
class ImportProgress {
  public:
    explicit ImportProgress(AppState& state) : state_(state) {}
    void operator()(std::uint64_t done, std::uint64_t total) {
        const auto now = std::chrono::steady_clock::now();
        if (done < total && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        if (!state_.services.desktop) return;
        OrderedJson payload = OrderedJson::object();
        payload["done"] = done;
        payload["total"] = total;
        state_.services.desktop->emit("main", "apps_import://progress", to_json_text(payload));
    }

  private:
    AppState& state_;
    std::chrono::steady_clock::time_point last_{};
};

// Without `path`, the person picks the archive. An import large enough to ask about answers
// {"ask": {"path", "pages", "bytes"}}; the page asks and calls again with the path and `confirmed`.
asio::awaitable<CommandResult> import_apps_zip(AppServices& services, AppState& state,
                                               std::optional<std::string> given, bool confirmed) {
    if (auto allowed = ensure_can_create_apps(state); !allowed) co_return std::unexpected(allowed.error());
    fs::path path;
    if (given) {
        path = fs::path(*given);
    } else {
        DialogAnswer chosen = co_await open_file_dialog(state, "Import apps", kZipFilter);
        if (!chosen) co_return std::unexpected(chosen.error());
        if (!*chosen) co_return OrderedJson(nullptr);
        path = **chosen;
    }
    auto cancelled = running_imports().start();
    auto import_job = [&state, path, confirmed, cancelled] {
        ArchiveImport how;
        how.confirmed = confirmed;
        how.cancelled = cancelled.get();
        how.progress = ImportProgress(state);
        auto answer = import_apps_archive(state, path, how);
        running_imports().end(cancelled);
        return answer;
    };
    auto answer = co_await run_blocking_work(services, std::move(import_job));
    if (!answer) co_return std::unexpected(answer.error());
    if (const auto* question = std::get_if<ArchiveQuestion>(&*answer)) {
        OrderedJson ask = OrderedJson::object();
        ask["path"] = path_text(path);
        ask["pages"] = question->pages;
        ask["bytes"] = question->bytes;
        OrderedJson out = OrderedJson::object();
        out["ask"] = std::move(ask);
        co_return out;
    }
    co_return counts_json(std::get<ZipImportCounts>(*answer));
}

// ---- export_all, import_local_db ----

asio::awaitable<CommandResult> export_all(AppServices& services, AppState& state) {
    DialogAnswer chosen =
        co_await save_file_dialog(state, "Export database", "moxalt-export.sqlite", kDatabaseFilter);
    if (!chosen) co_return std::unexpected(chosen.error());
    if (!*chosen) co_return OrderedJson(nullptr);
    const fs::path path = **chosen;
    // The Store refuses its own file (and its -wal and -shm): the live library is never written over.
    auto export_job = [&state, path]() -> std::expected<void, std::string> {
        if (auto done = state.store->export_to(path.string()); !done)
            return std::unexpected("Could not export: " + done.error().text());
        return {};
    };
    auto exported = co_await run_blocking_work(services, std::move(export_job));
    if (!exported) co_return std::unexpected(exported.error());
    co_return OrderedJson(path_text(path));
}

// The folder of the local library when it exists (even for a library on a server), else Documents or the
// home folder.
fs::path merge_start_folder() {
    std::error_code ec;
    fs::path folder = library_db_path().parent_path();
    if (fs::is_directory(folder, ec)) return folder;
    return documents_or_profile();
}

asio::awaitable<CommandResult> import_local_db(AppServices& services, AppState& state) {
    if (auto allowed = ensure_can_create_apps(state); !allowed) co_return std::unexpected(allowed.error());
    if (!services.dialogs) co_return std::unexpected(std::string(kNoDialogWindow));
    auto dialog_job = [dialogs = services.dialogs] {
        return dialogs->open_files("Add another Brelin database to the library", kMergeFilter,
                                   merge_start_folder());
    };
    auto chosen = co_await run_blocking_work(services, std::move(dialog_job));
    if (chosen.empty()) co_return OrderedJson(nullptr);
    const fs::path path = chosen.front();
    auto merge_job = [&state, path]() -> std::expected<OrderedJson, std::string> {
        auto report = state.store->merge(path.string());
        if (!report) return std::unexpected("Could not import: " + report.error().text());
        // What was granted or cached for the library before the merge may no longer hold.
        clear_session_grants(state);
        if (state.services.connector_settings) state.services.connector_settings->invalidate_cache();
        open_vault(state);
        return merge_summary_to_json(*report);
    };
    auto merged = co_await run_blocking_work(services, std::move(merge_job));
    if (!merged) co_return std::unexpected(merged.error());
    co_return std::move(*merged);
}

}  // namespace

void register_library_export_commands(CommandRegistry& registry, AppServices& services) {
    registry.add_deferred("export_app", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.i64("id"));
        if (!args) return reply(std::unexpected(args.error()));
        auto& [id] = *args;
        run_command_task(services, call.name, export_app(services, call.app(), id), std::move(reply));
    });
    registry.add_deferred("export_apps_zip", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.u64s("ids"));
        if (!args) return reply(std::unexpected(args.error()));
        auto& [wanted] = *args;
        std::vector<std::int64_t> ids(wanted.begin(), wanted.end());
        run_command_task(services, call.name, export_apps_zip(services, call.app(), std::move(ids)),
                         std::move(reply));
    });
    registry.add_deferred("import_apps_zip", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.optional_text("path"), call.optional_boolean("confirmed"));
        if (!args) return reply(std::unexpected(args.error()));
        auto& [path, confirmed] = *args;
        run_command_task(services, call.name,
                         import_apps_zip(services, call.app(), std::move(path), confirmed.value_or(false)),
                         std::move(reply));
    });
    registry.add("import_apps_cancel", [](const CommandCall& call) -> CommandResult {
        TRY(read_authorized(call));
        return OrderedJson(running_imports().cancel_all());
    });
    registry.add_deferred("export_all", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call);
        if (!args) return reply(std::unexpected(args.error()));
        run_command_task(services, call.name, export_all(services, call.app()), std::move(reply));
    });
    registry.add_deferred("import_local_db", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call);
        if (!args) return reply(std::unexpected(args.error()));
        run_command_task(services, call.name, import_local_db(services, call.app()), std::move(reply));
    });
}

}  // namespace brelin
