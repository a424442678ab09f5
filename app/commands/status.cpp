/*
 * Answers what state the app is in, in two stages: `status_inputs` gathers the facts from the live
 * state, and `status_record` turns that plain value into an ordered JSON record. Because the
 * second stage works from the gathered value, `status_text` can keep its last text and return it
 * while the inputs compare equal; `build_status` takes the same path without keeping anything. A
 * new member that depends on a changing fact must therefore get that fact through the inputs and
 * their comparison, or the kept text would go stale.
 */
#include "app/commands/status.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/account/model_resolution.hpp"
#include "app/account/web_app_client.hpp"
#include "app/commands/registry.hpp"
#include "app/secrets/credentials.hpp"
#include "app/state/state.hpp"
#include "base/version.hpp"
#include "core/clarifier/client.hpp"
#include "core/llm/provider.hpp"
#include "core/paths.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

using llm::ProviderKind;

// Treats an empty text like a missing one, so that callers have a single case to test.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// An object's members appended in the order given. The keys are fixed and distinct, so the search for an
// existing key that `operator[]` makes before each insertion (a scan of the members before it, a key string
// made for each) is only cost: the record is answered at every page start and settings change.
class Members {
  public:
    // The JSON value must already be an object, since `get_ref` throws on another type, and it
    // must outlive this writer, which holds a reference into it. The count only reserves room: a
    // wrong one costs memory or a reallocation, not a member.
    Members(OrderedJson& object, std::size_t count) : list_(object.get_ref<OrderedJson::object_t&>()) {
        list_.reserve(count);
    }

    // Appends without looking for the key, so a key added twice would appear twice in the output.
    // Callers must keep the keys distinct.
    template <typename Value>
    void add(std::string_view key, Value&& value) {
        list_.emplace_back(std::string(key), OrderedJson(std::forward<Value>(value)));
    }

  private:
    OrderedJson::object_t& list_;
};

OrderedJson user_record(const StatusUser& user) {
    OrderedJson record = OrderedJson::object();
    Members members(record, 4);
    members.add("id", user.id);
    members.add("email", user.email);
    members.add("name", user.name);
    members.add("role", role_text(user.role));
    return record;
}

// The six built-in kinds, then every custom provider of the table in its key order.
std::vector<ProviderKind> listed_kinds(const ProviderTable& table) {
    std::vector<ProviderKind> kinds = {ProviderKind::Anthropic,  ProviderKind::OpenAi,
                                       ProviderKind::OpenCodeGo, ProviderKind::Mistral,
                                       ProviderKind::OpenRouter, ProviderKind::Local};
    for (const auto& [id, settings] : table) {
        // An id that does not parse is left out, and so is one of a built-in kind, which would
        // otherwise be listed twice: once from the fixed list above and once from the table.
        if (auto kind = llm::parse_provider(id); kind && kind->tag() == ProviderKind::Tag::Custom)
            kinds.push_back(*kind);
    }
    return kinds;
}

// Whether the configured provider has what it needs: a custom one by its exact id, "local" always, a keyed
// one when its key was found.
bool configured_logged_in(const ProviderKind& kind, const std::optional<ProviderKind>& configured,
                          bool configured_has_key) {
    // Only the configured provider can count as logged in; any other one in the list gets false,
    // even if a key for it exists.
    if (!configured || !(kind == *configured)) return false;
    if (kind.tag() == ProviderKind::Tag::Custom || kind.tag() == ProviderKind::Tag::Local) return true;
    return configured_has_key;
}

}  // namespace

// Two views of the providers go into one record. The `providers` list describes each kind by the
// app's own config, while the top-level `provider`, `model` and `base_url` may come from the
// server's login. The two can rightly differ, for example when the list shows no provider as
// logged in and the record itself is ready.
OrderedJson status_record(const StatusInputs& in) {
    const Config& config = in.config;
    const ProviderTable& table = config.providers;
    // An id in the config that cannot be parsed ends up the same as no provider at all.
    std::optional<ProviderKind> configured =
        config.provider ? llm::parse_provider(*config.provider) : std::optional<ProviderKind>();

    const std::vector<ProviderKind> kinds = listed_kinds(table);
    OrderedJson providers = OrderedJson::array();
    providers.get_ref<OrderedJson::array_t&>().reserve(kinds.size());
    for (const ProviderKind& kind : kinds) {
        OrderedJson item = OrderedJson::object();
        Members members(item, 11);
        members.add("id", kind.id());
        members.add("label", provider_display_name(table, kind));
        members.add("custom", kind.tag() == ProviderKind::Tag::Custom);
        members.add("needs_key", provider_needs_key(kind));
        members.add("logged_in", configured_logged_in(kind, configured, in.configured_has_key));
        members.add("base_url", provider_base_url(table, kind));
        members.add("default_base_url", builtin_base_url(kind));
        members.add("model", text_or_null(provider_model(table, kind)));
        members.add("max_steps", effective_max_steps(table, kind));
        // Where the key in use comes from, so the connect card can say it: its environment variable, which
        // wins over a kept key, else none.
        std::optional<std::string> variable = provider_key_variable(kind);
        // The environment is not read here: `status_inputs` has already collected the variables
        // that are set. A provider whose variable is not among them gets null, as does one that
        // has no variable.
        const bool set = variable && std::ranges::find(in.key_variables, *variable) != in.key_variables.end();
        members.add("key_variable", set ? OrderedJson(std::move(*variable)) : OrderedJson(nullptr));
        providers.push_back(std::move(item));
    }

    // The provider in use: the server's login when it applies, else the configured provider.
    std::optional<ProviderKind> in_use;
    // These starting values stand when there is no login and no configured provider, or when the
    // login's provider cannot be parsed. The record then has a null provider and is neither logged
    // in nor ready.
    bool logged_in = false;
    std::optional<std::string> model;
    std::optional<std::string> base_url;
    // Once the server's login applies, the configured provider is not consulted, even if the
    // login's provider id cannot be parsed.
    if (in.server_login_applies && in.server_login) {
        const StatusLogin& login = *in.server_login;
        in_use = llm::parse_provider(login.provider);
        if (in_use) {
            // A local or custom provider counts as logged in without a key; the others need the
            // login to carry one.
            logged_in = in_use->tag() == ProviderKind::Tag::Local ||
                        in_use->tag() == ProviderKind::Tag::Custom || login.has_api_key;
            model = non_empty(login.model);
            // Only an administrator falls back to the model in the app's own table. For other
            // roles a login without a model leaves the model null, which also keeps `ready` false.
            if (!model && in.role == Role::Administrator) model = provider_model(table, *in_use);
            base_url = login_base_url(login.base_url, table, *in_use);
        }
    } else if (configured) {
        in_use = configured;
        logged_in = configured_logged_in(*configured, configured, in.configured_has_key);
        model = provider_model(table, *configured);
        base_url = provider_base_url(table, *configured);
    }
    // Ready takes all three: a login, a model and an address that is not empty. Being logged in
    // with a model but an empty `base_url` gives false.
    const bool ready = logged_in && model.has_value() && base_url && !base_url->empty();

    OrderedJson record = OrderedJson::object();
    Members members(record, 41);
    members.add("version", kAppVersion);
    members.add("provider", in_use ? OrderedJson(in_use->id()) : OrderedJson(nullptr));
    members.add("provider_label",
                in_use ? OrderedJson(provider_display_name(table, *in_use)) : OrderedJson(nullptr));
    members.add("model", text_or_null(model));
    members.add("base_url", text_or_null(base_url));
    members.add("effort", config.effort);
    members.add("multitask", config.multitask);
    members.add("auto_fix", config.auto_fix);
    members.add("coach", config.coach);
    members.add("coach_ask", config.coach_ask);
    members.add("coach_clarifier", config.coach_clarifier);
    members.add("stub_app_images", config.stub_app_images);
    // With a local library there is no server to switch ratings or chat off, so both are true.
    // Mail is the reverse: it takes a server, a signed-in user and the server's consent.
    members.add("ratings", in.library_on_server ? in.server_ratings : true);
    members.add("chat", in.library_on_server ? in.server_chat : true);
    members.add("mail", in.library_on_server && in.signed_in && in.server_mail);
    members.add("error_reports", config.error_reports);
    // Limits only what is reported; the config keeps its number. A stored 1 is reported as 3 and
    // 2000 as 1440, and for the next member 5 becomes 10 and 500 becomes 150.
    members.add("inbox_check_minutes", std::clamp<std::uint32_t>(config.inbox_check_minutes, 3, 1440));
    members.add("web_image_kb", std::clamp<std::uint32_t>(config.web_image_kb, 10, 150));
    members.add("language", text_or_null(config.language));
    members.add("logged_in", in_use.has_value() && logged_in);
    members.add("ready", in_use.has_value() && ready);
    members.add("busy", in.busy);
    members.add("providers", std::move(providers));
    members.add("default_max_steps", kDefaultMaxSteps);
    members.add("official_login", in.server_login.has_value());
    // True when the server offers a login that is not being applied; `official_login` above is
    // true whenever one is offered.
    members.add("own_login", in.server_login.has_value() && !in.server_login_applies);
    members.add("server_model",
                in.server_login ? text_or_null(non_empty(in.server_login->model)) : OrderedJson(nullptr));
    // The optional model counts as a yes or no here: true only when an applied login names a model
    // that is not empty.
    members.add("model_from_server",
                in.server_login_applies && in.server_login && non_empty(in.server_login->model));
    members.add("unconfirmed", in.unconfirmed);
    // The clarifier's details are given to administrators; another role gets null even when one is
    // configured.
    if (config.clarifier && in.role == Role::Administrator) {
        OrderedJson clarifier = OrderedJson::object();
        Members of_clarifier(clarifier, 3);
        of_clarifier.add("name", config.clarifier->name);
        of_clarifier.add("endpoint", config.clarifier->endpoint);
        of_clarifier.add("model", config.clarifier->model);
        members.add("own_clarifier", std::move(clarifier));
    } else {
        members.add("own_clarifier", nullptr);
    }
    members.add("clarifier_model", text_or_null(in.clarifier_model));
    members.add("config_path", in.config_path);
    members.add("storage", in.storage_kind);
    members.add("storage_location", in.storage_location);
    members.add("api_url", config.storage ? text_or_null(config.storage->api_url) : OrderedJson(nullptr));

    OrderedJson auth = OrderedJson::object();
    Members of_auth(auth, 4);
    of_auth.add("required", in.library_on_server);
    // A local library needs no sign-in, so this is true there, next to `required` being false.
    of_auth.add("signed_in", in.library_on_server ? in.signed_in : true);
    of_auth.add("user", in.user ? user_record(*in.user) : OrderedJson(nullptr));
    OrderedJson methods = OrderedJson::array();
    if (in.library_on_server)
        for (const std::string& method : in.signin_methods) methods.push_back(method);
    of_auth.add("providers", std::move(methods));
    members.add("auth", std::move(auth));

    members.add("offline", in.offline);
    members.add("has_account", in.has_account);
    members.add("accounts", in.accounts);
    if (in.me) {
        OrderedJson me = OrderedJson::object();
        Members of_me(me, 2);
        of_me.add("name", in.me->name);
        of_me.add("email", in.me->email);
        members.add("me", std::move(me));
    } else {
        members.add("me", nullptr);
    }
    members.add("role", role_text(in.role));
    return record;
}

}  // namespace brelin

namespace brelin {
namespace {

// Copies just these four fields, so a change to anything else in the account's data does not make
// the inputs differ.
StatusUser status_user(const AuthUser& user) {
    return StatusUser{user.id, user.email, user.name, user.role};
}

// Order matters in places: the config and `signed_in` are read early because later steps decide by
// them, and `in.user` must be settled before `me` is taken from it.
StatusInputs status_inputs(AppState& state) {
    StatusInputs in;
    // Read once and used for the decisions below, so they rest on the same config even if a
    // setting changes meanwhile.
    in.config = state.config.get();
    in.role = current_role(state);
    in.library_on_server = state.api != nullptr;
    // Without a server API these fields keep the values `StatusInputs` starts with.
    if (state.api) {
        in.signed_in = state.api->is_signed_in();
        ServerServices services = state.api->services();
        in.server_ratings = services.ratings;
        in.server_chat = services.chat;
        in.server_mail = services.mail;
        in.signin_methods = std::move(services.signin_methods);
    }
    // The login's key is reduced to whether there is one, with an empty key counting as none; its
    // text goes into neither the inputs nor the record.
    if (auto login = state.model_login.get())
        in.server_login = StatusLogin{login->provider, login->model, login->base_url,
                                      login->api_key.has_value() && !login->api_key->empty()};
    in.server_login_applies = official_model_login(state, in.config).has_value();
    if (in.config.provider) {
        // The key is looked up only for a provider that needs one. `configured_logged_in` does not
        // consult the flag for a local or custom provider.
        if (auto kind = llm::parse_provider(*in.config.provider); kind && provider_needs_key(*kind))
            in.configured_has_key = provider_key_known(state, *kind);
    }
    in.unconfirmed = unconfirmed_without_model_login(state, in.config);
    // One busy task is enough. The map is examined inside the callback, because `with` lends it
    // out only for that call.
    in.busy = state.tasks.with([](std::map<std::uint64_t, std::shared_ptr<TaskState>>& tasks) {
        return std::any_of(tasks.begin(), tasks.end(),
                           [](auto& entry) { return task_is_busy(*entry.second); });
    });
    if (std::shared_ptr<ClarifierClient> clarifier = clarifier_login_in_force(state))
        in.clarifier_model = clarifier->model;
    in.config_path = config_path_text();
    in.storage_kind = state.store->kind();
    in.storage_location = state.store->location();
    // Either source is enough: an override to local storage, or local mode in the config. An
    // override to something else does not cancel a local mode set in the config.
    in.offline = storage_override() == StorageMode::local ||
                 (in.config.storage && in.config.storage->mode == StorageMode::local);

    std::optional<AuthUser> user = state.user.get();
    // With a server, a remembered user counts only while signed in; without one, the remembered
    // user is taken as it is.
    if (user && (!state.api || in.signed_in)) in.user = status_user(*user);
    // With a server, `me` is the signed-in user or nobody, and the web account is not looked at.
    // The web account's user serves only when there is no server API.
    if (state.api) {
        if (in.user) in.me = in.user;
    } else if (auto web_user = state.web_user.get()) {
        in.me = status_user(*web_user);
    }
    // Two ways to have an account: being signed in to the server's library, or having a stored web
    // token.
    in.has_account = (state.api && in.signed_in) || state.services.web_app->sign_in.web_token_stored.load();
    in.accounts = state.api != nullptr || state.services.web_app->has_server();
    // Walks the same kinds that `status_record` lists, so each variable it will look for has been
    // tested here. A variable that is set but empty is not recorded.
    for (const ProviderKind& kind : listed_kinds(in.config.providers)) {
        std::optional<std::string> variable = provider_key_variable(kind);
        if (variable && env_nonempty(variable->c_str())) in.key_variables.push_back(std::move(*variable));
    }
    return in;
}

// The last text written and the inputs it was written from. A text serves any later call whose inputs are
// equal, from whichever state they were read: the record depends on nothing else.
struct WrittenStatus {
    // Kept whole rather than as a digest, so a match means that the inputs are really equal.
    StatusInputs inputs;
    std::string text;
};

}  // namespace

OrderedJson build_status(AppState& state) {
    return status_record(status_inputs(state));
}

// Gathers the inputs at every call and saves only the building and writing of the JSON. Gathering
// happens before the lock is taken, so a caller does not hold up others while it reads the state.
std::string status_text(AppState& state) {
    static std::mutex lock;
    static std::optional<WrittenStatus> last;
    StatusInputs inputs = status_inputs(state);
    {
        std::lock_guard held(lock);
        // The text is copied out while the lock is held, because another thread may replace `last`
        // as soon as it is released.
        if (last && last->inputs == inputs) return last->text;
    }
    // Written without the lock. Two threads that both find the kept text outdated may each write
    // one; the later to lock leaves its own, and each returns the text of its own inputs.
    std::string text = to_json_text(status_record(inputs));
    std::lock_guard held(lock);
    // Inputs and text are replaced together, so the pair stays matched. The text is copied because
    // it is still to be returned, while the inputs are no longer needed and are moved.
    last = WrittenStatus{std::move(inputs), text};
    return text;
}

}  // namespace brelin
