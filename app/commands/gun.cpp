// The page's shared data (tasks; their server calls block the pool).
//
// The identity: which account it is, where the relay is, and the account's key pair, kept in step between
// this computer's credential store and the server's copy, whose copy wins. The pair is made by the page;
// here it is only carried and kept. Its private members go only to the account's own server and back to
// the host page, never into a text.
//
// Sharing an app's data: the app on screen with its identifier, rules and received space; another person's
// public keys by address; asking the server to keep a space. The back end never reads inside a space.
//
// The shared calls of apps: which space an app's data lives in (its received space, its published page's
// space) or, for an app never published, its local draft's identifier and rules. The space comes from the
// library's metadata and the person's own site only, never from the app's call, so an app cannot name
// another space to write into.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "app/account/site.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/secrets/secrets.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/api/account_calls.hpp"
#include "core/api/shared_calls.hpp"
#include "core/locked.hpp"
#include "core/shared/declaration.hpp"
#include "core/sharing/inbox.hpp"
#include "core/text/ascii_case.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kNotKeyPairText = "That is not a key pair.";
constexpr std::string_view kNotSpaceText = "That is not a shared-data space.";
constexpr std::string_view kAppGoneText = "That app is no longer in the library.";
constexpr std::size_t kMaxSpaceIdBytes = 64;
constexpr std::array<const char*, 4> kPairMembers = {"pub", "priv", "epub", "epriv"};

// The account signed in on the sharing client's server.
std::expected<AuthUser, std::string> signed_in_account(api::ApiClient& client) {
    auto user = TRY(api::get_auth_me(client));
    if (!user) return std::unexpected(std::string(kSignInToShareText));
    return std::move(*user);
}

std::optional<Json> local_pair(CredentialStore* credentials, const std::string& entry) {
    std::optional<std::string> stored = read_named_secret(credentials, entry);
    if (!stored || stored->empty()) return std::nullopt;
    auto pair = parse_json(*stored);
    if (!pair) return std::nullopt;
    return std::move(*pair);
}

// The owner record: nothing reads it back here, and its failure is no failure of the command.
void note_owner(Store& store, const std::string& account, const Json& pair) {
    if (!pair.is_object()) return;
    auto pub = pair.find("pub");
    if (pub != pair.end() && pub->is_string())
        store.meta_set("gun-owner:" + account, pub->get<std::string>());
}

CommandResult gun_identity(const CommandCall& call) {
    TRY(read_authorized(call));
    AppState& state = call.app();
    auto client = TRY(share_client(state));
    auto account = signed_in_account(*client);
    if (!account) return std::unexpected(std::move(account.error()));

    OrderedJson out = OrderedJson::object();
    out["account"] = account->id;
    if (!client->gun_relay) {
        out["relay"] = nullptr;
        out["arbiter"] = nullptr;
        out["pair"] = nullptr;
        return out;
    }
    CredentialStore* credentials = state.services.credentials.get();
    const std::string entry = gun_pair_entry(client->base_url, account->id);
    std::optional<Json> local = local_pair(credentials, entry);
    auto server = TRY(api::get_gun_pair(*client));

    std::optional<Json> pair;
    if (server) {
        if (!local || *local != *server) {
            TRY(store_named_secret(credentials, entry, to_json_text(*server)));
        }
        pair = std::move(*server);
    } else if (local) {
        TRY(api::put_gun_key(*client, *local));
        pair = std::move(*local);
    }
    if (pair) note_owner(*state.store, account->id, *pair);
    out["relay"] = *client->gun_relay;
    out["arbiter"] = text_or_null(client->gun_arbiter);
    out["pair"] = pair ? OrderedJson(*pair) : OrderedJson(nullptr);
    return out;
}

CommandResult gun_identity_save(const CommandCall& call) {
    TRY(read_authorized(call));
    AppState& state = call.app();
    auto client = TRY(share_client(state));
    const Json& given = call.raw("pair");
    Json pair = Json::object();
    for (const char* member : kPairMembers) {
        auto it = given.is_object() ? given.find(member) : given.end();
        if (!given.is_object() || it == given.end() || !it->is_string())
            return std::unexpected(std::string(kNotKeyPairText));
        pair[member] = *it;
    }
    auto account = TRY(signed_in_account(*client));
    TRY(api::put_gun_key(*client, pair));
    const std::string entry = gun_pair_entry(client->base_url, account.id);
    TRY(store_named_secret(state.services.credentials.get(), entry, to_json_text(pair)));
    note_owner(*state.store, account.id, pair);
    return OrderedJson(nullptr);
}

// A space's identifier as the page's rules name spaces: 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool is_space_id(std::string_view uid) {
    if (uid.empty() || uid.size() > kMaxSpaceIdBytes) return false;
    return std::ranges::all_of(uid, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

// The app's title and page; kAppGoneText for an app no longer in the library, else the library's text.
std::expected<CachedApp, std::string> library_app(Store& store, std::int64_t app_id) {
    auto app = store.get(app_id);
    if (!app)
        return std::unexpected(app.error().is_no_rows() ? std::string(kAppGoneText) : app.error().text());
    return std::move(*app);
}

CommandResult gun_current_app(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task")));
    AppState& state = call.app();
    auto app_id = TRY(current_app_id_now(state, std::get<0>(args)));
    Store& store = *state.store;
    auto app = TRY(library_app(store, app_id));
    std::optional<OrderedJson> rules = shared::parse(app.html);
    auto uid = app_shared_uid(store, app_id);
    if (!uid) return std::unexpected(std::move(uid.error()));
    OrderedJson out = OrderedJson::object();
    out["uid"] = *uid;
    out["title"] = app.title;
    out["shared"] = rules ? std::move(*rules) : OrderedJson(nullptr);
    out["space"] = text_or_null(store.meta_get(gun_space_key(app_id)));
    return out;
}

// The person's keys go only to the host page that asked; nothing of them is logged.
CommandResult gun_lookup(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("email")));
    auto client = TRY(share_client(call.app()));
    auto person = TRY(api::get_gun_keys(*client, trim_white(std::get<0>(args))));
    return person ? OrderedJson(*person) : OrderedJson(nullptr);
}

CommandResult gun_keep(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("uid")));
    const std::string& uid = std::get<0>(args);
    if (!is_space_id(uid)) return std::unexpected(std::string(kNotSpaceText));
    auto client = TRY(share_client(call.app()));
    TRY(api::post_gun_space(*client, uid));
    return OrderedJson(nullptr);
}

// ---- the shared calls of apps ----

OrderedJson space_answer(std::string owner, std::string uid) {
    OrderedJson gun = OrderedJson::object();
    gun["owner"] = std::move(owner);
    gun["uid"] = std::move(uid);
    OrderedJson out = OrderedJson::object();
    out["gun"] = std::move(gun);
    return out;
}

// A stored "<owner>/<uid>" as the space answer (split at the first "/"); a value without "/" is no space.
std::optional<OrderedJson> stored_space(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::size_t slash = value->find('/');
    if (slash == std::string::npos) return std::nullopt;
    return space_answer(value->substr(0, slash), value->substr(slash + 1));
}

// The slug of each app's published page, by app id, as the shared calls last confirmed it, for the life of
// the process: it spares those frequent calls the "published-app:" read.
Locked<std::map<std::int64_t, std::string>>& published_slugs() {
    static Locked<std::map<std::int64_t, std::string>> slugs;
    return slugs;
}

// The slug of the app's published page while its "published:" key still names the app: a page another app
// has since taken over, or a stale entry, never counts. The cache's lock is never held across a library
// read, which may be a request to a library server.
std::optional<std::string> published_slug(Store& store, std::int64_t app_id) {
    const std::string id_text = std::to_string(app_id);
    auto names_app = [&](const std::string& slug) {
        return store.meta_get(published_meta_key(slug)) == id_text;
    };
    std::optional<std::string> cached =
        published_slugs().with([app_id](auto& slugs) -> std::optional<std::string> {
            auto it = slugs.find(app_id);
            return it == slugs.end() ? std::nullopt : std::optional(it->second);
        });
    if (cached && names_app(*cached)) return cached;
    std::optional<std::string> slug = store.meta_get(published_app_key(app_id));
    if (!slug) return std::nullopt;
    const bool confirmed = names_app(*slug);
    published_slugs().with([&](auto& slugs) {
        if (confirmed)
            slugs[app_id] = *slug;
        else
            slugs.erase(app_id);
    });
    return confirmed ? slug : std::nullopt;
}

// An app without a space: its records live in the page's local draft under the app's identifier, with the
// collections its page declares (none when the declaration is not valid, which then names its fault).
CommandResult unpublished_space(Store& store, std::int64_t app_id) {
    auto app = library_app(store, app_id);
    if (!app) return std::unexpected(std::move(app.error()));
    auto uid = TRY(app_shared_uid(store, app_id));
    OrderedJson out = OrderedJson::object();
    out["unpublished"] = true;
    out["app"] = uid;
    out["collections"] = OrderedJson::object();
    if (std::optional<OrderedJson> rules = shared::parse(app->html)) {
        if (auto error = rules->find("error"); error != rules->end())
            out["error"] = *error;
        else if (auto collections = rules->find("collections"); collections != rules->end())
            out["collections"] = *collections;
    }
    return out;
}

// Where the app's data lives: the stored space of its published page or the space it was received with;
// else its published page's space on the person's site (asked once, then stored); else its local draft.
CommandResult app_space(AppState& state, std::int64_t app_id) {
    Store& store = *state.store;
    const std::optional<std::string> slug = published_slug(store, app_id);
    std::optional<std::string> stored;
    if (slug) stored = store.meta_get(published_gun_key(*slug));
    if (!stored) stored = store.meta_get(gun_space_key(app_id));
    if (auto space = stored_space(stored)) return std::move(*space);
    if (!slug) return unpublished_space(store, app_id);

    // Signed out, or a server without a relay: the draft, without the sign-in text.
    auto client = publish_client(state);
    if (!client || !(*client)->gun_relay) return unpublished_space(store, app_id);
    auto site = TRY(fetch_site_info(**client));
    auto page =
        std::ranges::find_if(site.pages, [&](const api::SitePage& p) { return ascii_iequal(p.slug, *slug); });
    if (page == site.pages.end() || !page->gun) return unpublished_space(store, app_id);
    store.meta_set(published_gun_key(*slug), page->gun->owner + "/" + page->gun->uid);
    return space_answer(page->gun->owner, page->gun->uid);
}

// `method` and `args` are the app's own call, which the page answers itself: they must be there, but the
// answer depends on the app alone.
std::expected<std::string, std::string> app_call_args(const CommandCall& call) {
    auto method = call.text("method");
    if (!method) return method;
    if (!call.args.contains("args")) return std::unexpected(call.missing_key("args"));
    return method;
}

asio::awaitable<CommandResult> shared_call(AppServices& services, AppState& state, std::uint64_t task) {
    auto app_id = co_await require_current_app(state, task);
    if (!app_id) co_return std::unexpected(std::move(app_id.error()));
    co_return co_await run_blocking_work(services, [&state, id = *app_id] { return app_space(state, id); });
}

CommandResult shared_call_app(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.i64("appId"), app_call_args(call)));
    return app_space(call.app(), std::get<0>(args));
}

}  // namespace

void register_gun_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("gun_identity", gun_identity);
    registry.add("gun_identity_save", gun_identity_save);
    registry.add("gun_current_app", gun_current_app);
    registry.add("gun_lookup", gun_lookup);
    registry.add("gun_keep", gun_keep);
    registry.add_deferred("shared_call", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.u64("task"), app_call_args(call));
        if (!args) return reply(std::unexpected(std::move(args.error())));
        run_command_task(services, call.name, shared_call(services, call.app(), std::get<0>(*args)),
                         std::move(reply));
    });
    registry.add("shared_call_app", shared_call_app);
}

}  // namespace brelin
