// The public gallery's commands: one page of the listing (list_public_apps), a card's picture
// (public_app_thumb), a stranger's app copied into the library and opened (open_public_app), and the whole
// gallery saved as one ZIP of app files (export_gallery_zip).
//
// A public app is someone else's page: it is stored and shown only as an app page in a frame of its own
// origin; its title, request chain and owner's name reach the page as data. Server work runs on the pool for
// blocking work, except the pictures, which are awaited on the runtime (a gallery asks for dozens at once).
#include "app/commands/gallery.hpp"

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <cmath>
#include <filesystem>
#include <set>

#include "app/account/gallery_clients.hpp"
#include "app/agent/reopen_app.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/windows.hpp"
#include "app/desktop/dialog_service.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/ids.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/api/public_calls.hpp"
#include "core/api/rating_calls.hpp"
#include "core/appfile.hpp"
#include "core/apps_archive.hpp"
#include "core/publishing/page_files.hpp"
#include "core/publishing/thumb.hpp"
#include "core/publishing/today.hpp"
#include "core/zip_archive.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// The separator includes its two spaces, five bytes in UTF-8, so an arrow without spaces around it
// does not split a prompt. request_chain, open_public_app and gallery_archive_entries all cut at
// it and must agree on it.
constexpr std::string_view kArrow = " \u2192 ";
constexpr std::string_view kCopiedNote = "Copied from a shared app. It is in your library now.";
constexpr std::string_view kEmptyGalleryText = "The gallery has no public apps.";
const FileFilter kZipFilter{"Zip file", {"zip"}};

// ---- list_public_apps ----

// The query as an object of its keys, or as an array of its values in their order (at most eight).
std::expected<api::PublicQuery, std::string> read_public_query(const CommandCall& call) {
    // The order is part of the array form: position 0 is the limit, 1 the cursor, up to 7 for
    // hide_mine. The code below addresses values by these positions, so a key that moves here must
    // move there too.
    static constexpr std::array<std::string_view, 8> kKeys = {"limit",  "cursor", "q",    "category",
                                                              "design", "owner",  "sort", "hide_mine"};
    const Json& raw = call.raw("query");
    // Pointers into the call's own JSON, null where a key or position was not given. Both forms
    // end up here, so the checks below are written once: [20, null, "clock"] and {"limit": 20,
    // "q": "clock"} give the same query.
    std::array<const Json*, 8> values{};
    if (raw.is_object()) {
        // Looks up only the known keys; other keys of the object are ignored without an error.
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            auto it = raw.find(std::string(kKeys[i]));
            if (it != raw.end()) values[i] = &*it;
        }
    } else if (raw.is_array()) {
        if (raw.size() > kKeys.size())
            return std::unexpected(call.invalid_arg("query", "a query has at most 8 values"));
        for (std::size_t i = 0; i < raw.size(); ++i) values[i] = &raw[i];
    } else if (!raw.is_null()) {
        // Null is let through and leaves all eight values unset, so the query keeps its defaults.
        return std::unexpected(call.invalid_arg("query", "expected an object or an array"));
    }
    api::PublicQuery query;
    // A missing value and an explicit null both become an empty text; a value of another type is
    // an error that names its key.
    auto text = [&](std::size_t i) -> std::expected<std::string, std::string> {
        if (values[i] == nullptr || values[i]->is_null()) return std::string();
        if (!values[i]->is_string())
            return std::unexpected(call.invalid_arg("query", std::string(kKeys[i]) + " must be a text"));
        return values[i]->get<std::string>();
    };
    if (values[0] != nullptr && !values[0]->is_null()) {
        // Only whole numbers parsed without a sign pass: -1 and 20.0 are both refused. The value
        // has no upper bound here.
        if (!values[0]->is_number_unsigned())
            return std::unexpected(call.invalid_arg("query", "limit must be a whole number, not negative"));
        query.limit = values[0]->get<std::uint64_t>();
    }
    // Shifted by one against the keys: key i goes to texts[i - 1], so "q" at 2 lands in texts[1].
    // The first slot is null because the cursor at key 1 is handled apart and must not be written
    // through it.
    std::array<std::string*, 6> texts = {nullptr,       &query.q,     &query.category,
                                         &query.design, &query.owner, &query.sort};
    for (std::size_t i = 1; i <= 6; ++i) {
        auto value = TRY(text(i));
        if (i == 1) {
            // The cursor is optional in the query, so an empty text leaves it unset, which asks
            // for the first page, where the other texts are simply stored empty.
            if (!value.empty()) query.cursor = std::move(value);
        } else {
            *texts[i - 1] = std::move(value);
        }
    }
    if (values[7] != nullptr && !values[7]->is_null()) {
        if (!values[7]->is_boolean())
            return std::unexpected(call.invalid_arg("query", "hide_mine must be true or false"));
        query.hide_mine = values[7]->get<bool>();
    }
    return query;
}

CommandResult list_public_apps(const CommandCall& call) {
    TRY(read_vault_checked(call));
    auto query = TRY(read_public_query(call));
    auto page = TRY(fetch_gallery_page(call.app(), query));
    return gallery_page_json(page);
}

// ---- public_app_thumb ----

asio::awaitable<CommandResult> public_app_thumb(AppServices& services, AppState& state, std::string owner,
                                                std::int64_t id) {
    // The kept client answers at once; only its first making waits on the network, on the blocking pool.
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    std::expected<std::shared_ptr<api::ApiClient>, std::string> client =
        std::unexpected(std::string(kNoAccountServerText));
    if (state.api || services.web_app->holds_client()) {
        client = web_app_client(state);
    } else {
        client = co_await run_blocking_work(services, [&state] { return web_app_client(state); });
    }
    // The starting error value is overwritten in both branches above, so what is tested here is
    // the result of web_app_client itself.
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto thumb = co_await api::get_public_app_thumb(*client, std::move(owner), id);
    if (!thumb) co_return std::unexpected(std::move(thumb.error()));
    // A successful read without a picture answers null; only a failed call is an error.
    co_return text_or_null(*thumb);
}

// ---- open_public_app ----

struct PublicAppRequest {
    std::uint64_t task = 0;
    std::string owner;
    std::int64_t id = 0;
    // The listed chain of requests, uncut. Its first piece becomes the copy's own prompt, and the
    // pieces together are kept as its shared prompts.
    std::string prompt;
    // Stored as "by" beside the chain; empty when the page sent none.
    std::string by;
    // As the page sent it; thumb_data_url decides whether it can be stored.
    std::optional<std::string> thumb;
    // Handed to reopen_saved_app; the branch for a signed-out person does not use it.
    std::optional<std::uint64_t> window;
};

// The chain of requests of a listed prompt: its pieces between " → ", trimmed, empty ones dropped.
std::vector<std::string> request_chain(std::string_view prompt) {
    std::vector<std::string> chain;
    for (;;) {
        // When no arrow is left, `at` is npos and substr takes the whole rest, so the last piece
        // goes through the same lines before the loop ends. "A →  → B" gives "A", then an empty
        // piece that is dropped, then "B".
        const std::size_t at = prompt.find(kArrow);
        std::string_view piece = trim_white(prompt.substr(0, at));
        if (!piece.empty()) chain.emplace_back(piece);
        if (at == std::string_view::npos) break;
        // Skips the piece and the whole separator, so each round shortens the text and the loop
        // must end.
        prompt.remove_prefix(at + kArrow.size());
    }
    return chain;
}

// The copy in the library: the app with the very same page, else a new one with the public app's windows;
// then its picture, origin and request chain (written for a found copy too, outcomes not checked). Blocking.
std::expected<std::int64_t, std::string> store_public_copy(Store& store, const PublicAppRequest& request,
                                                           const CachedApp& app, const std::string& first,
                                                           const std::vector<std::string>& chain) {
    // The page's HTML is the identity: opening the same public app twice leads to one library
    // record. A found record keeps its title, prompt and windows.
    auto found = store.find_by_html(app.html);
    if (!found) return std::unexpected(found.error().text());
    std::int64_t id = 0;
    // Two layers: the outer one says whether the lookup worked, the inner one whether a record
    // matched.
    if (*found) {
        id = **found;
    } else {
        auto added = store.insert_app(first, app.title, app.html, "shared", "", "");
        if (!added) return std::unexpected(added.error().text());
        id = *added;
        if (auto kept = store.set_windows(id, app.windows); !kept)
            return std::unexpected(kept.error().text());
    }
    // Without a usable picture nothing is written, so a found copy keeps the one it has.
    if (auto picture = thumb_data_url(request.thumb)) (void)store.set_app_thumb(id, picture);
    // Written as owner, slash, id, such as "u7/42". public_app_behind in gallery_ratings.cpp reads
    // this key and splits it at the first slash to find which public app a library copy stands
    // for, so key and format must change in both places.
    store.meta_set("origin." + std::to_string(id), request.owner + "/" + std::to_string(request.id));
    // An empty chain writes nothing, so a chain stored earlier for a found copy stays.
    if (!chain.empty()) {
        OrderedJson shared = OrderedJson::object();
        shared["by"] = request.by;
        shared["prompts"] = chain;
        store.meta_set("shared_prompts." + std::to_string(id), to_json_text(shared));
    }
    return id;
}

// Records which public app is on screen, for the rating bar when there is no library record to go
// by. The shared pointer keeps the task's state alive while this waits for the lock, and the
// conversation can only be reached with that lock in hand.
asio::awaitable<void> remember_gallery_app(AppState& state, std::uint64_t task, GalleryApp shown) {
    std::shared_ptr<TaskState> entry = task_state(state, task);
    AsyncMutex::Lock held = co_await entry->task_lock.lock();
    entry->conversation(held).gallery_app = std::move(shown);
}

asio::awaitable<CommandResult> open_public_app(AppServices& services, AppState& state,
                                               PublicAppRequest request) {
    // Asked before any network work, so a task in the middle of something is refused at once
    // instead of after a download.
    if (task_is_busy(*task_state(state, request.task))) co_return std::unexpected(std::string(kStillWorking));
    // Owner and id are copied into the job, which may outlive this coroutine; only the application
    // state is held by reference.
    auto fetch_job = [&state, owner = request.owner,
                      id = request.id]() -> std::expected<std::optional<CachedApp>, std::string> {
        auto client = TRY(web_app_client(state, signed_in_client(state)));
        return api::get_public_app(*client, owner, id);
    };
    auto fetched = co_await run_blocking_work(services, std::move(fetch_job));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // The call worked but the app is not there: it was withdrawn after the page listed it, which
    // gets its own message.
    if (!*fetched) co_return std::unexpected(std::string(api::kNoLongerPublicText));
    CachedApp app = std::move(**fetched);
    const std::vector<std::string> chain = request_chain(request.prompt);
    // Takes the text before the first arrow, or the whole prompt without one. A prompt that begins
    // with the separator gives an empty piece, and the title steps in below, so the copy has a
    // prompt unless both are empty.
    std::string first(trim_white(std::string_view(request.prompt).substr(0, request.prompt.find(kArrow))));
    if (first.empty()) first = app.title;
    // Built now because `app` is moved away further down, while the answer is needed at the end of
    // both branches.
    OpenedApp opened{app.title, first, ""};
    GalleryApp shown{request.owner, request.id};

    // Only a configured server without a session takes this branch. With no server set, state.api
    // is null and the copy goes to the store like that of a signed-in person.
    if (state.api && !state.api->is_signed_in()) {
        // Nothing can be stored: shown in a fresh conversation without a library record.
        std::shared_ptr<TaskState> entry = task_state(state, request.task);
        // Returns with the task's lock already taken. It stays held until this branch ends, so
        // nothing else can change the new conversation while it is being filled.
        AsyncMutex::Lock held = co_await start_fresh_conversation(state, request.task);
        Conversation& conversation = entry->conversation(held);
        conversation.requests = {first};
        show_saved_app(state, request.task, conversation, app.title, app.html, std::move(app.windows), false,
                       SavedAppStory{first, "public_" + new_moxalt_id(), "opened from the public gallery",
                                     "Opened a shared app."},
                       "Opened from the gallery of shared apps.");
        // Set directly, since this branch still holds the lock; remember_gallery_app would wait
        // for that same lock.
        conversation.gallery_app = std::move(shown);
        co_return opened_app_json(opened);
    }

    // The job owns copies: a cancelled wait leaves it running after this frame is gone.
    auto store_job = [&state, request, app, first, chain] {
        return store_public_copy(*state.store, request, app, first, chain);
    };
    auto id = co_await run_blocking_work(services, std::move(store_job));
    if (!id) co_return std::unexpected(std::move(id.error()));
    // The downloaded record gets the library's id before it is shown, so that later lookups for
    // the app on screen go to the stored copy.
    app.id = *id;
    auto done = co_await reopen_saved_app(*services.screen, state, request.task, std::move(app), first,
                                          std::string(kCopiedNote), request.window);
    if (!done) co_return std::unexpected(std::move(done.error()));
    // Runs only after the reopening succeeded, so an app that did not come on screen is not
    // remembered as the shown one. It takes the lock itself.
    co_await remember_gallery_app(state, request.task, std::move(shown));
    co_return opened_app_json(opened);
}

// ---- export_gallery_zip ----

asio::awaitable<CommandResult> export_gallery_zip(AppServices& services, AppState& state) {
    // The place is asked for before anything is read, so closing the dialog costs no download of
    // the gallery.
    DialogAnswer chosen =
        co_await save_file_dialog(state, "Export gallery", "Brelin gallery.zip", kZipFilter);
    if (!chosen) co_return std::unexpected(chosen.error());
    // An error means the dialog could not do its work; an empty choice means the person closed it,
    // which answers null without a message.
    if (!*chosen) co_return OrderedJson(nullptr);
    const fs::path path = **chosen;
    auto read_job = [&state] { return gallery_archive_entries(state); };
    // All entries are read before the file is touched. A failed read or an exceeded limit ends the
    // export here, with nothing written at the chosen path.
    auto entries = co_await run_blocking_work(services, std::move(read_job));
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    if (entries->empty()) co_return std::unexpected(std::string(kEmptyGalleryText));
    // Counted before the entries are moved into the write job, which leaves the vector here
    // without them.
    const std::size_t count = entries->size();
    auto write_job = [path, entries = std::move(*entries)]() -> std::expected<void, std::string> {
        if (auto zipped = write_zip_file(path, entries); !zipped)
            return std::unexpected("Could not export: " + zipped.error());
        return {};
    };
    auto written = co_await run_blocking_work(services, std::move(write_job));
    if (!written) co_return std::unexpected(std::move(written.error()));
    OrderedJson answer = OrderedJson::object();
    // File names on disk need not be valid UTF-8, but JSON text must be, so the path is converted
    // for the answer. The file itself was written under the unconverted path.
    answer["path"] = utf8_lossy(path.native());
    answer["n"] = count;
    co_return answer;
}

}  // namespace

std::expected<GalleryPage, std::string> fetch_gallery_page(AppState& state, const api::PublicQuery& query) {
    auto client = TRY(web_app_client(state));
    auto page = TRY(api::fetch_public_apps(*client, query));
    // Braces evaluate from left to right, and both flags are read from the very client that
    // fetched the page, so they describe the same server and session.
    return GalleryPage{std::move(page), client->ratings, client->is_signed_in()};
}

std::expected<std::vector<ZipFileEntry>, std::string> gallery_archive_entries(AppState& state,
                                                                              GalleryExportLimits limits) {
    auto client = TRY(web_app_client(state));
    // Shared by the limits on apps and bytes, so both give the same message, which names both
    // figures.
    auto too_large = [&limits] {
        return std::unexpected(fmt::format(
            "The gallery is too large to export in one file (more than {} apps or {}). Nothing was saved.",
            limits.apps, publish::megabytes_text(limits.bytes)));
    };
    std::vector<api::PublicApp> apps;
    api::PublicQuery query;
    // At 100 a page, full pages pass the default limit of 10,000 apps on page 101, long before 500
    // pages. The page limit is there for short or empty pages that still bring a new cursor each
    // time.
    query.limit = 100;
    // A cursor seen before ends the reading: a server repeating itself cannot keep the export going.
    std::set<std::string> seen;
    for (std::size_t pages = 1;; ++pages) {
        auto page = TRY(api::fetch_public_apps(*client, query));
        std::ranges::move(page.apps, std::back_inserter(apps));
        // Tested before the end of the listing is looked at, so the last page counts too. Exactly
        // 10,000 apps pass; one more fails the whole export, as a cut-off archive would look
        // complete.
        if (apps.size() > limits.apps) return too_large();
        // No cursor is the normal end. A repeated one also ends the loop without an error, and the
        // apps read so far are exported.
        if (!page.next || !seen.insert(*page.next).second) break;
        // Reached only when a further new cursor exists, so a listing that ends exactly on the
        // last allowed page still succeeds.
        if (pages == limits.pages)
            return std::unexpected(
                std::string("The gallery's listing did not come to an end, so it cannot be exported. Nothing "
                            "was saved."));
        // The set took its own copy of the cursor above, so it can be moved here. The rest of the
        // query stays the same from page to page.
        query.cursor = std::move(page.next);
    }
    // Read once, so all entries carry the same date even when the export runs past midnight.
    const std::string today = today_utc_date();
    // Shared by all entries: each name given out is remembered here, so two apps with the same
    // title get different files in the archive.
    std::set<std::string> used;
    std::vector<ZipFileEntry> entries;
    std::uint64_t bytes = 0;
    for (const api::PublicApp& listed : apps) {
        // One request per app, one after the other. A failure ends the export through TRY, while
        // an app that is gone is skipped and takes neither a name nor any of the byte budget.
        auto app = TRY(api::get_public_app(*client, listed.owner, listed.id));
        if (!app) continue;  // withdrawn since the listing
        // Only the first request goes into the file's header, cut the same way as in
        // open_public_app. "A → B" gives "A"; without an arrow find gives npos and the whole
        // prompt is taken.
        const std::string prompt(
            trim_white(std::string_view(listed.prompt).substr(0, listed.prompt.find(kArrow))));
        std::string name = unique_html_name(used, app->title);
        std::string text = app_file_text(Meta{app->title, prompt, today}, app->html);
        // Counts the full file texts with their headers, but not the names. A total of exactly
        // 536,870,912 bytes, the default, still passes.
        bytes += text.size();
        if (bytes > limits.bytes) return too_large();
        entries.push_back({std::move(name), std::move(text)});
    }
    return entries;
}

OrderedJson public_app_json(const api::PublicApp& app) {
    OrderedJson out = OrderedJson::object();
    out["owner"] = app.owner;
    out["owner_name"] = app.owner_name;
    out["mine"] = app.mine;
    out["id"] = app.id;
    out["title"] = app.title;
    out["prompt"] = app.prompt;
    out["updated"] = app.updated;
    out["created_at"] = app.created_at;
    // JSON has no way to write NaN or infinity, so such a value is turned into null before it gets
    // into the record.
    out["rating"] = std::isfinite(app.rating) ? OrderedJson(app.rating) : OrderedJson(nullptr);
    out["ratings"] = app.ratings;
    out["thumb_rev"] = text_or_null(app.thumb_rev);
    // The key is left out altogether, unlike "thumb_rev" or "category", which are present as null.
    // A reader must test for the key itself here and for "description".
    if (app.thumb) out["thumb"] = *app.thumb;
    out["category"] = text_or_null(app.category);
    out["design_system"] = text_or_null(app.design_system);
    if (app.description) out["description"] = *app.description;
    return out;
}

OrderedJson gallery_page_json(const GalleryPage& gallery) {
    OrderedJson out = OrderedJson::object();
    OrderedJson apps = OrderedJson::array();
    // Keeps the server's order; an empty page gives an empty array, so "apps" can be walked
    // without a check.
    for (const api::PublicApp& app : gallery.page.apps) apps.push_back(public_app_json(app));
    out["apps"] = std::move(apps);
    out["next"] = text_or_null(gallery.page.next);
    out["total"] = gallery.page.total;
    out["all"] = gallery.page.all;
    out["mine"] = gallery.page.mine;
    out["designs"] = gallery.page.designs;
    out["ratings"] = gallery.ratings;
    out["can_report"] = gallery.can_report;
    return out;
}

OrderedJson app_rating_json(const api::AppRating& rating) {
    OrderedJson out = OrderedJson::object();
    out["user_id"] = rating.user_id;
    out["user_name"] = rating.user_name;
    out["stars"] = rating.stars;
    out["comment"] = rating.comment;
    out["updated"] = rating.updated;
    out["mine"] = rating.mine;
    return out;
}

void register_gallery_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("list_public_apps", list_public_apps);
    // The arguments are read before the task starts, so a bad call is answered at once and makes
    // no request. The coroutine takes the owner by value because it goes on after this function
    // has returned and `call` is gone.
    registry.add_deferred("public_app_thumb", [&services](CommandCall call, CommandReply reply) {
        auto args = read_vault_checked(call, call.text("owner"), call.i64("id"));
        if (!args) return reply(std::unexpected(args.error()));
        auto& [owner, id] = *args;
        run_command_task(services, call.name, public_app_thumb(services, call.app(), std::move(owner), id),
                         std::move(reply));
    });
    // open_public_app dereferences services.screen to show the stored copy, so without a screen
    // the command is not registered at all.
    if (services.screen) {
        registry.add_deferred("open_public_app", [&services](CommandCall call, CommandReply reply) {
            auto args = read_vault_checked(call, call.u64("task"), call.text("owner"), call.i64("id"),
                                           call.text("prompt"), call.optional_text("by"),
                                           call.optional_text("thumb"), call.optional_u64("window"));
            if (!args) return reply(std::unexpected(args.error()));
            auto& [task, owner, id, prompt, by, thumb, window] = *args;
            // Fields are filled by position, so this order must match the struct's. A missing "by"
            // becomes an empty text, while the picture and the window stay optional.
            PublicAppRequest request{
                task, std::move(owner), id, std::move(prompt), by.value_or(""), std::move(thumb), window};
            run_command_task(services, call.name, open_public_app(services, call.app(), std::move(request)),
                             std::move(reply));
        });
    }
    registry.add_deferred("export_gallery_zip", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call);
        if (!args) return reply(std::unexpected(args.error()));
        run_command_task(services, call.name, export_gallery_zip(services, call.app()), std::move(reply));
    });
}

}  // namespace brelin
