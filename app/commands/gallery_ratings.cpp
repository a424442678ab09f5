// What people say about the gallery's apps and what they agree to: the ratings of a public app and the
// person's own (list_app_ratings, rate_public_app), the app on screen against the gallery
// (current_app_public, current_app_rating: the rating bar), reports and blocks (report_public_app,
// block_person, blocked_people) and the terms of use (terms_state, agree_to_terms).
//
// Nothing of it is kept here: the server keeps and judges ratings, reports, blocks and agreements, and the
// values pass on as the page sends them. Server work runs where the task runs (the pool for blocking work);
// the task lock is held only to copy the task's app out.
#include <asio/awaitable.hpp>

#include "app/account/gallery_clients.hpp"
#include "app/account/site.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/gallery.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/ids.hpp"
#include "base/try.hpp"
#include "core/api/account_calls.hpp"
#include "core/api/public_calls.hpp"
#include "core/api/rating_calls.hpp"
#include "core/api/shared_calls.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kRatingsNeedServerText = "Ratings need a Brelin server.";
constexpr std::string_view kRatingsOffText = "Ratings are turned off on this server.";
constexpr std::string_view kSignInToAgreeText = "Sign in to agree to the Terms of Service.";

// ---- ratings ----

CommandResult list_app_ratings(const CommandCall& call) {
    auto args = TRY(read_vault_checked(call, call.text("owner"), call.i64("id")));
    const auto& [owner, id] = args;
    std::shared_ptr<api::ApiClient> client = signed_in_client(call.app());
    // Signed out, or a server without ratings, gives an empty list: for reading, that is the same
    // as nobody having rated. Only a failed request is an error.
    if (!client || !client->ratings) return OrderedJson::array();
    auto ratings = TRY(api::get_app_ratings(*client, owner, id));
    OrderedJson out = OrderedJson::array();
    for (const api::AppRating& rating : ratings) out.push_back(app_rating_json(rating));
    return out;
}

CommandResult rate_public_app(const CommandCall& call) {
    auto args =
        read_authorized(call, call.text("owner"), call.i64("id"), call.i64("stars"), call.text("comment"));
    if (!args) return std::unexpected(std::move(args.error()));
    const auto& [owner, id, stars, comment] = *args;
    AppState& state = call.app();
    // Unlike reading, rating is something the person asked for, so each obstacle has its own error
    // text. The pointer is tested first because the client for the call comes from the library
    // server.
    if (!state.api) return std::unexpected(std::string(kRatingsNeedServerText));
    std::shared_ptr<api::ApiClient> client = library_api_client(state);
    if (!client) return std::unexpected(std::string("The library server's client cannot make this call."));
    if (!client->ratings) return std::unexpected(std::string(kRatingsOffText));
    // Stars and comment go on unchanged, and the server's refusal comes back as this command's
    // error. Success answers null, so the page has to ask again for the new figures.
    TRY(api::put_app_rating(*client, owner, id, stars, comment));
    return OrderedJson(nullptr);
}

// ---- the app on screen ----

struct TaskApps {
    // The library id of the current app; the lookups of its origin and its public state go by
    // this.
    std::optional<std::int64_t> current;
    // The public app last opened from the gallery, which stands in when there is no library id.
    std::optional<GalleryApp> gallery;
};

// Both values are copied under one lock, so they describe the same moment of the conversation. The
// lock is let go when this returns, before its callers start their slow work on the pool.
asio::awaitable<TaskApps> task_apps(AppState& state, std::uint64_t task) {
    std::shared_ptr<TaskState> entry = task_state(state, task);
    AsyncMutex::Lock held = co_await entry->task_lock.lock();
    const Conversation& conversation = entry->conversation(held);
    TaskApps apps;
    if (conversation.current_app) apps.current = conversation.current_app->id;
    apps.gallery = conversation.gallery_app;
    co_return apps;
}

asio::awaitable<CommandResult> current_app_public(AppServices& services, AppState& state,
                                                  std::uint64_t task) {
    const TaskApps apps = co_await task_apps(state, task);
    // Null means no stored app is on screen, which differs from false, a stored app that is not
    // public.
    if (!apps.current) co_return OrderedJson(nullptr);
    auto job = [&state, id = *apps.current] { return state.store->app_public(id); };
    auto shown = co_await run_blocking_work(services, std::move(job));
    if (!shown) co_return std::unexpected(shown.error().text());
    co_return OrderedJson(*shown);
}

struct RatedApp {
    std::string owner;
    std::int64_t id = 0;
    // True only for an app the person published; the name of its owner is then not looked up.
    bool own = false;
};

// The public app behind the app on screen, for a signed-in person; none when there is none to show.
std::optional<RatedApp> public_app_behind(Store& store, api::ApiClient& client, const TaskApps& apps) {
    // Without a library id only the remembered gallery app can be meant. With one, that memory is
    // ignored and the stored record decides.
    if (!apps.current) {
        if (!apps.gallery) return std::nullopt;
        return RatedApp{apps.gallery->owner, apps.gallery->id, false};
    }
    // The origin is asked before the public state, so a copy from the gallery leads to the ratings
    // of the app it was copied from, even if the person has made the copy public as well.
    if (auto origin = store.meta_get("origin." + std::to_string(*apps.current))) {
        // Reads what store_public_copy wrote: "u7/42" gives owner "u7" and id 42. An origin
        // without a slash or with no decimal id ends the search; it does not fall through to
        // treating the app as the person's own.
        const std::size_t slash = origin->find('/');
        if (slash == std::string::npos) return std::nullopt;
        auto id = read_decimal_id(std::string_view(*origin).substr(slash + 1));
        if (!id) return std::nullopt;
        return RatedApp{origin->substr(0, slash), *id, false};
    }
    // No origin means the app was not copied from the gallery, so it has ratings only if the
    // person published it under its own id.
    auto shared = store.app_public(*apps.current);
    if (!shared || !*shared) return std::nullopt;
    // A public app is addressed by owner and id, and the owner here is the person, whose user id
    // only the server can tell. This request is made last, once the app is known to be public.
    auto me = api::get_auth_me(client);
    if (!me || !*me) return std::nullopt;
    return RatedApp{(*me)->id, *apps.current, true};
}

// Gives both ways of finding a rating, signed in or not, the same keys, so the page need not know
// which one answered.
OrderedJson current_rating_json(const RatedApp& app, double rating, std::int64_t ratings,
                                const std::optional<api::AppRating>& mine,
                                const std::optional<std::string>& owner_name) {
    OrderedJson out = OrderedJson::object();
    out["owner"] = app.owner;
    out["id"] = app.id;
    out["rating"] = rating;
    out["ratings"] = ratings;
    out["mine"] = mine ? app_rating_json(*mine) : OrderedJson(nullptr);
    out["own"] = app.own;
    out["owner_name"] = text_or_null(owner_name);
    return out;
}

// Signed in: the mean and count from the ratings themselves. Every failure shows nothing. Blocking.
OrderedJson signed_in_rating(Store& store, api::ApiClient& client, const TaskApps& apps) {
    const std::optional<RatedApp> app = public_app_behind(store, client, apps);
    if (!app) return nullptr;
    auto ratings = api::get_app_ratings(client, app->owner, app->id);
    if (!ratings) return nullptr;
    double sum = 0;
    std::optional<api::AppRating> mine;
    for (const api::AppRating& rating : *ratings) {
        sum += static_cast<double>(rating.stars);
        // Keeps the first rating marked as the person's own; the sum still includes it.
        if (rating.mine && !mine) mine = rating;
    }
    // Stars of 5, 4 and 3 give 12 / 3 = 4. Without ratings the mean is set to 0, because 0 / 0
    // would be NaN, which JSON cannot hold.
    const double mean = ratings->empty() ? 0 : sum / static_cast<double>(ratings->size());
    std::optional<std::string> owner_name;
    if (!app->own) {
        auto info = api::get_public_app_info(client, app->owner, app->id);
        // The name is an extra: when this lookup fails, the figures are still answered and only
        // "owner_name" is null.
        if (info && *info) owner_name = (*info)->owner_name;
    }
    return current_rating_json(*app, mean, static_cast<std::int64_t>(ratings->size()), mine, owner_name);
}

// Nobody signed in: the figures of the shown gallery app's public information. Blocking.
CommandResult anonymous_rating(AppState& state, const GalleryApp& shown) {
    // The null client says that no session is to be used. Failures in this function are passed on
    // as errors, where signed_in_rating turns them into null.
    auto client = TRY(web_app_client(state, nullptr));
    if (!client->ratings) return OrderedJson(nullptr);
    auto info = TRY(api::get_public_app_info(*client, shown.owner, shown.id));
    // The app is no longer public, so there is nothing to show.
    if (!info) return OrderedJson(nullptr);
    // Mean and count are the server's own figures here, as the single ratings are not read. There
    // is no rating of one's own without a session.
    return current_rating_json(RatedApp{shown.owner, shown.id, false}, info->rating, info->ratings,
                               std::nullopt, info->owner_name);
}

asio::awaitable<CommandResult> current_app_rating(AppServices& services, AppState& state,
                                                  std::uint64_t task) {
    const TaskApps apps = co_await task_apps(state, task);
    // A session is looked for first, since only it can find ratings for library copies and the
    // person's own apps.
    if (std::shared_ptr<api::ApiClient> client = signed_in_client(state)) {
        if (!client->ratings) co_return OrderedJson(nullptr);
        // The job holds its own reference to the client and its own copy of the apps, so it can
        // finish even if this coroutine stops waiting for it.
        auto job = [store = state.store, client, apps]() -> CommandResult {
            return signed_in_rating(*store, *client, apps);
        };
        co_return co_await run_blocking_work(services, std::move(job));
    }
    // Without a session only the app remembered from the gallery can be rated; the library is not
    // searched for an origin. No server set also means no rating bar.
    if (!state.api || !apps.gallery) co_return OrderedJson(nullptr);
    auto job = [&state, shown = *apps.gallery] { return anonymous_rating(state, shown); };
    co_return co_await run_blocking_work(services, std::move(job));
}

// ---- reports and blocks ----

CommandResult report_public_app(const CommandCall& call) {
    auto args = TRY(read_vault_checked(call, call.text("owner"), call.i64("id"), call.text("reason"),
                                       call.text("message"), call.optional_text("userId")));
    const auto& [owner, id, reason, message, user_id] = args;
    auto client = TRY(moderation_client(call.app()));
    // An absent user id is sent as an empty text.
    TRY(api::post_app_report(*client, owner, id, reason, message, user_id.value_or("")));
    return OrderedJson(nullptr);
}

// "/v1/blocks/" and the person as one path segment; a person holding "..", "?" or "#" is no groups call.
std::expected<std::string, std::string> block_path(std::string_view user) {
    // In an address "?" starts the query, "#" the fragment and ".." climbs a level, so such a
    // person could turn the call to another path. The search is for the characters anywhere, so
    // "a..b" is refused too.
    for (std::string_view refused : {"..", "?", "#"})
        if (user.find(refused) != std::string_view::npos)
            return std::unexpected(std::string(api::kNotGroupsCallText));
    auto segment = TRY(api::address_segment(user));
    return "/v1/blocks/" + segment;
}

CommandResult block_person(const CommandCall& call) {
    auto args = TRY(read_vault_checked(call, call.text("user"), call.boolean("block")));
    const auto& [user, block] = args;
    auto client = TRY(moderation_client(call.app()));
    auto path = TRY(block_path(user));
    // Blocking and unblocking use the same path and differ only in the method. Neither sends a
    // body.
    TRY(api::groups_call(*client, block ? "PUT" : "DELETE", path, std::nullopt));
    return OrderedJson(nullptr);
}

CommandResult blocked_people(const CommandCall& call) {
    TRY(read_vault_checked(call));
    auto client = TRY(moderation_client(call.app()));
    auto answer = TRY(api::groups_call(*client, "GET", "/v1/blocks", std::nullopt));
    return OrderedJson(answer);
}

// ---- terms ----

CommandResult terms_state(const CommandCall& call) {
    TRY(read_vault_checked(call));
    AppState& state = call.app();
    auto client = TRY(web_app_client(state, signed_in_client(state)));
    // Agreement belongs to an account, so without a session there is no state to tell, and the
    // answer is null rather than an error.
    if (!client->is_signed_in()) return OrderedJson(nullptr);
    auto terms = TRY(api::get_terms_state(*client));
    // The server answered but has no terms state to give. The page sees null again, which is not
    // the same as "agreed" being false.
    if (!terms) return OrderedJson(nullptr);
    OrderedJson out = OrderedJson::object();
    out["agreed"] = terms->agreed;
    return out;
}

CommandResult agree_to_terms(const CommandCall& call) {
    TRY(read_vault_checked(call));
    AppState& state = call.app();
    auto client = TRY(web_app_client(state, signed_in_client(state)));
    // Here the missing session is an error, unlike in terms_state: the person pressed to agree,
    // and a silent null would look as if it had been recorded.
    if (!client->is_signed_in()) return std::unexpected(std::string(kSignInToAgreeText));
    TRY(api::put_terms_agreement(*client));
    return OrderedJson(nullptr);
}

}  // namespace

// The two commands about the app on screen are deferred because they must await the task's lock.
// The others need no task and are plain functions that return their answer directly.
void register_gallery_rating_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("list_app_ratings", list_app_ratings);
    registry.add("rate_public_app", rate_public_app);
    registry.add_deferred("current_app_public", [&services](CommandCall call, CommandReply reply) {
        // Even a single argument comes back as a tuple, hence the get<0> below. The task number is
        // copied into the coroutine, so it does not depend on `args` after this returns.
        auto args = read_vault_checked(call, call.u64("task"));
        if (!args) return reply(std::unexpected(args.error()));
        run_command_task(services, call.name, current_app_public(services, call.app(), std::get<0>(*args)),
                         std::move(reply));
    });
    registry.add_deferred("current_app_rating", [&services](CommandCall call, CommandReply reply) {
        auto args = read_vault_checked(call, call.u64("task"));
        if (!args) return reply(std::unexpected(args.error()));
        run_command_task(services, call.name, current_app_rating(services, call.app(), std::get<0>(*args)),
                         std::move(reply));
    });
    registry.add("report_public_app", report_public_app);
    registry.add("block_person", block_person);
    registry.add("blocked_people", blocked_people);
    registry.add("terms_state", terms_state);
    registry.add("agree_to_terms", agree_to_terms);
}

}  // namespace brelin
