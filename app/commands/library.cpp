// The library window's listings: pages of apps with search, kinds, categories and sorts, short lists,
// pictures and their fingerprints, categories, the citations of the app on screen and the history of
// requests. Every command reads the library only through the Store, so it works alike on a library file and
// on a server. The listings of many apps and pictures run as tasks: their Store calls are on the pool for
// blocking work.

#include "app/commands/library.hpp"

#include <limits>

#include "app/commands/guarded_args.hpp"
#include "app/commands/library_page.hpp"
#include "app/commands/registrars.hpp"
#include "app/library/app_summaries.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"

namespace brelin {
namespace {

// What `list_app_briefs` answers when no limit is asked.
constexpr std::uint64_t kAllBriefs = 1000000;
// The request history holds this many threads at most.
constexpr std::size_t kPromptThreads = 500;

// Clamps instead of wrapping: 1000000 stays as it is, while 9223372036854775808, one past the
// largest signed value, becomes 9223372036854775807 and not a negative limit.
std::int64_t to_signed(std::uint64_t n) {
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    return n > static_cast<std::uint64_t>(most) ? most : static_cast<std::int64_t>(n);
}

std::expected<AppsQuery, std::string> query_argument(const CommandCall& call) {
    // Only an absent key counts as missing. A key that is present but null goes on to the parser,
    // which decides about it.
    if (!call.args.contains("query")) return std::unexpected(call.missing_key("query"));
    auto query = apps_query_from_page(call.raw("query"));
    if (!query) return std::unexpected(call.invalid_arg("query", query.error()));
    return query;
}

// The `ids` argument: none when it is left out or null (then every picture is asked for).
std::expected<std::optional<std::vector<std::int64_t>>, std::string> ids_argument(const CommandCall& call) {
    if (call.raw("ids").is_null()) return std::nullopt;
    auto ids = TRY(call.optional_i64s("ids"));
    // Wrapped so that an empty list stays different from none: app_thumbs answers an empty object
    // for the first and every picture for the second.
    return std::optional<std::vector<std::int64_t>>(std::move(ids));
}

CommandResult list_apps_page(const CommandCall& call) {
    auto args = TRY(read_authorized(call, query_argument(call)));
    auto page = apps_page_with_fallback(*call.app().store, std::get<0>(args));
    // A command's error is plain text, so the Store's error is flattened here, as in the other
    // commands of this file.
    if (!page) return std::unexpected(page.error().text());
    return apps_page_json(*page);
}

CommandResult list_app_briefs(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.optional_u64("limit")));
    // The default applies only when the limit is left out. A limit of 0 is kept as 0, and one too
    // large for a signed number is clamped.
    auto apps = briefs_with_fallback(*call.app().store, to_signed(std::get<0>(args).value_or(kAllBriefs)));
    if (!apps) return std::unexpected(apps.error().text());
    return app_summaries_json(*apps);
}

CommandResult list_apps(const CommandCall& call) {
    TRY(read_authorized(call));
    // Takes no limit, and answers through the same converter as list_app_briefs, so the page reads
    // both lists the same way.
    auto apps = call.app().store->list_apps();
    if (!apps) return std::unexpected(apps.error().text());
    return app_summaries_json(*apps);
}

// Answers an object keyed by the app's id as text. With ids there is one Store call per id;
// without them a single call fetches all the pictures.
CommandResult app_thumbs(const CommandCall& call) {
    auto args = TRY(read_authorized(call, ids_argument(call)));
    Store& store = *call.app().store;
    OrderedJson out = OrderedJson::object();
    if (const auto& ids = std::get<0>(args)) {
        // An id without a picture is left out, and a repeated one fills the same key again: for 3,
        // 3, 9 with no picture for 9 the answer has the key "3" alone.
        for (std::int64_t id : *ids) {
            auto thumb = store.app_thumb(id);
            // One failing id ends the command, and the pictures gathered so far are dropped, so an
            // answer is never silently incomplete because of a Store error.
            if (!thumb) return std::unexpected(thumb.error().text());
            if (*thumb) out[std::to_string(id)] = std::move(**thumb);
        }
        return out;
    }
    auto thumbs = store.app_thumbs();
    if (!thumbs) return std::unexpected(thumbs.error().text());
    // Moved out of the list, which is not used again, so the picture data is not copied a second
    // time.
    for (AppThumb& thumb : *thumbs) out[std::to_string(thumb.id)] = std::move(thumb.data);
    return out;
}

// Uses the same keys as app_thumbs, so the caller can match a fingerprint to its picture by id. No
// picture data is sent.
CommandResult app_thumb_revs(const CommandCall& call) {
    TRY(read_authorized(call));
    auto revs = call.app().store->app_thumb_revs();
    if (!revs) return std::unexpected(revs.error().text());
    OrderedJson out = OrderedJson::object();
    for (AppRev& rev : *revs) out[std::to_string(rev.id)] = std::move(rev.rev);
    return out;
}

CommandResult list_categories(const CommandCall& call) {
    // Passes its own check, on the token and the vault, where most commands here use
    // read_authorized; app_citations does the same. The lambda borrows the call, which outlives
    // this statement.
    TRY(read_guarded(
        call, [&call](std::string_view token) { return authorize_token_and_vault(call.app(), token); }));
    auto categories = call.app().store->categories();
    if (!categories) return std::unexpected(categories.error().text());
    return OrderedJson(*categories);
}

// The shared end of both category commands, which differ only in how they find the app. The
// Store's own answer is passed on.
CommandResult set_category(AppState& state, std::int64_t app_id, const std::string& category) {
    auto changed = state.store->set_app_category(app_id, category);
    if (!changed) return std::unexpected(changed.error().text());
    return OrderedJson(*changed);
}

CommandResult set_app_category(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.i64("id"), call.text("category")));
    auto& [id, category] = args;
    return set_category(call.app(), id, category);
}

CommandResult set_current_app_category(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task"), call.text("category")));
    auto& [task, category] = args;
    // The task is turned into an app id first. When that fails its error is returned and no
    // category is changed.
    auto app_id = TRY(current_app_id_now(call.app(), task));
    return set_category(call.app(), app_id, category);
}

CommandResult app_citations(const CommandCall& call) {
    auto args = TRY(read_guarded(
        call, [&call](std::string_view token) { return authorize_token_and_vault(call.app(), token); },
        call.u64("task")));
    AppState& state = call.app();
    auto app_id = TRY(current_app_id_now(state, std::get<0>(args)));
    auto meta = state.store->meta(app_id);
    // An app without a meta row is no failure: it goes on with an empty title. Any other Store
    // error ends the command.
    if (!meta && !meta.error().is_no_rows()) return std::unexpected(meta.error().text());
    auto stored = state.store->app_citations(app_id);
    if (!stored) return std::unexpected(stored.error().text());
    // Starts as an empty list, which is also the answer when nothing is stored or the stored text
    // does not parse.
    OrderedJson citations = OrderedJson::array();
    if (*stored) {
        // Only a list counts: anything else the citation tool left behind cites nothing.
        auto parsed = parse_json_ordered(**stored);
        if (parsed && parsed->is_array()) citations = std::move(*parsed);
    }
    OrderedJson out = OrderedJson::object();
    // Tested again because meta may hold the no-rows error let through above; reading the title
    // without the test would be undefined.
    out["title"] = meta ? meta->title : std::string();
    out["citations"] = std::move(citations);
    return out;
}

// The costs become an object keyed by request text, so a text that occurs twice keeps its last
// entry.
OrderedJson prompt_thread_json(const PromptThread& thread) {
    OrderedJson costs = OrderedJson::object();
    for (const auto& [text, cost] : thread.costs) {
        OrderedJson entry = OrderedJson::object();
        entry["ms"] = cost.ms;
        entry["tokens"] = cost.tokens;
        // The key is left out, not set to null, when no model is known.
        if (cost.model) entry["model"] = *cost.model;
        costs[text] = std::move(entry);
    }
    OrderedJson out = OrderedJson::object();
    out["text"] = thread.text;
    out["follow_ups"] = thread.follow_ups;
    out["costs"] = std::move(costs);
    return out;
}

CommandResult get_prompt_threads(const CommandCall& call) {
    TRY(read_authorized(call));
    auto threads = call.app().store->prompt_threads(kPromptThreads);
    if (!threads) return std::unexpected(threads.error().text());
    OrderedJson out = OrderedJson::array();
    for (const PromptThread& thread : *threads) out.push_back(prompt_thread_json(thread));
    return out;
}

CommandResult delete_prompt(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("text"), call.boolean("thread")));
    auto& [text, thread] = args;
    // The flag goes to the Store unchanged, and how much is deleted for the text is decided there.
    auto deleted = call.app().store->delete_prompt(text, thread);
    if (!deleted) return std::unexpected(deleted.error().text());
    return OrderedJson(*deleted);
}

// Named system symbols are drawn only where the platform has them; here the icon keeps its own drawing.
CommandResult sf_symbol(const CommandCall& call) {
    // The name is read only to check it: a call without a valid one gets an error, and any valid
    // name gets null.
    TRY(call.text("name"));
    return OrderedJson(nullptr);
}

}  // namespace

// Also registers the deleting commands, so the caller needs this one call for the whole area. That
// last step is the only use of services here.
void register_library_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("list_apps_page", list_apps_page);
    registry.add("list_app_briefs", list_app_briefs);
    registry.add("list_apps", list_apps);
    registry.add("app_thumbs", app_thumbs);
    registry.add("app_thumb_revs", app_thumb_revs);
    registry.add("list_categories", list_categories);
    registry.add("set_app_category", set_app_category);
    registry.add("set_current_app_category", set_current_app_category);
    registry.add("app_citations", app_citations);
    registry.add("get_prompt_threads", get_prompt_threads);
    registry.add("delete_prompt", delete_prompt);
    registry.add("sf_symbol", sf_symbol);
    register_deleting_commands(registry, services);
}

}  // namespace brelin
