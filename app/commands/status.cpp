#include "app/commands/status.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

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

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

OrderedJson user_record(const StatusUser& user) {
    OrderedJson record = OrderedJson::object();
    record["id"] = user.id;
    record["email"] = user.email;
    record["name"] = user.name;
    record["role"] = std::string(role_text(user.role));
    return record;
}

// The six built-in kinds, then every custom provider of the table in its key order.
std::vector<ProviderKind> listed_kinds(const ProviderTable& table) {
    std::vector<ProviderKind> kinds = {ProviderKind::Anthropic,  ProviderKind::OpenAi,
                                       ProviderKind::OpenCodeGo, ProviderKind::Mistral,
                                       ProviderKind::OpenRouter, ProviderKind::Local};
    for (const auto& [id, settings] : table) {
        if (auto kind = llm::parse_provider(id); kind && kind->tag() == ProviderKind::Tag::Custom)
            kinds.push_back(*kind);
    }
    return kinds;
}

// Whether the configured provider has what it needs: a custom one by its exact id, "local" always, a keyed
// one when its key was found.
bool configured_logged_in(const ProviderKind& kind, const std::optional<ProviderKind>& configured,
                          bool configured_has_key) {
    if (!configured || !(kind == *configured)) return false;
    if (kind.tag() == ProviderKind::Tag::Custom || kind.tag() == ProviderKind::Tag::Local) return true;
    return configured_has_key;
}

}  // namespace

OrderedJson status_record(const StatusInputs& in) {
    const Config& config = in.config;
    const ProviderTable& table = config.providers;
    std::optional<ProviderKind> configured =
        config.provider ? llm::parse_provider(*config.provider) : std::optional<ProviderKind>();

    OrderedJson providers = OrderedJson::array();
    for (const ProviderKind& kind : listed_kinds(table)) {
        OrderedJson item = OrderedJson::object();
        item.get_ref<OrderedJson::object_t&>().reserve(10);
        item["id"] = std::string(kind.id());
        item["label"] = provider_display_name(table, kind);
        item["custom"] = kind.tag() == ProviderKind::Tag::Custom;
        item["needs_key"] = provider_needs_key(kind);
        item["logged_in"] = configured_logged_in(kind, configured, in.configured_has_key);
        item["base_url"] = provider_base_url(table, kind);
        item["default_base_url"] = std::string(builtin_base_url(kind));
        item["model"] = text_or_null(provider_model(table, kind));
        item["max_steps"] = effective_max_steps(table, kind);
        // Where the key in use comes from, so the connect card can say it: its environment variable, which
        // wins over a kept key, else none.
        const std::optional<std::string> variable = provider_key_variable(kind);
        item["key_variable"] =
            variable && env_nonempty(variable->c_str()) ? OrderedJson(*variable) : OrderedJson(nullptr);
        providers.push_back(std::move(item));
    }

    // The provider in use: the server's login when it applies, else the configured provider.
    std::optional<ProviderKind> in_use;
    bool logged_in = false;
    std::optional<std::string> model;
    std::optional<std::string> base_url;
    if (in.server_login_applies && in.server_login) {
        const StatusLogin& login = *in.server_login;
        in_use = llm::parse_provider(login.provider);
        if (in_use) {
            logged_in = in_use->tag() == ProviderKind::Tag::Local ||
                        in_use->tag() == ProviderKind::Tag::Custom || login.has_api_key;
            model = non_empty(login.model);
            if (!model && in.role == Role::Administrator) model = provider_model(table, *in_use);
            base_url = login_base_url(login.base_url, table, *in_use);
        }
    } else if (configured) {
        in_use = configured;
        logged_in = configured_logged_in(*configured, configured, in.configured_has_key);
        model = provider_model(table, *configured);
        base_url = provider_base_url(table, *configured);
    }
    const bool ready = logged_in && model.has_value() && base_url && !base_url->empty();

    OrderedJson record = OrderedJson::object();
    // Reserved: the record is read at every page start and settings change, and growing it would copy every
    // member (its key is const) several times.
    record.get_ref<OrderedJson::object_t&>().reserve(48);
    record["version"] = std::string(kAppVersion);
    record["provider"] = in_use ? OrderedJson(std::string(in_use->id())) : OrderedJson(nullptr);
    record["provider_label"] =
        in_use ? OrderedJson(provider_display_name(table, *in_use)) : OrderedJson(nullptr);
    record["model"] = text_or_null(model);
    record["base_url"] = text_or_null(base_url);
    record["effort"] = config.effort;
    record["multitask"] = config.multitask;
    record["auto_fix"] = config.auto_fix;
    record["coach"] = config.coach;
    record["coach_ask"] = config.coach_ask;
    record["coach_clarifier"] = config.coach_clarifier;
    record["stub_app_images"] = config.stub_app_images;
    record["ratings"] = in.library_on_server ? in.server_ratings : true;
    record["chat"] = in.library_on_server ? in.server_chat : true;
    record["mail"] = in.library_on_server && in.signed_in && in.server_mail;
    record["error_reports"] = config.error_reports;
    record["inbox_check_minutes"] = std::clamp<std::uint32_t>(config.inbox_check_minutes, 3, 1440);
    record["web_image_kb"] = std::clamp<std::uint32_t>(config.web_image_kb, 10, 150);
    record["language"] = text_or_null(config.language);
    record["logged_in"] = in_use.has_value() && logged_in;
    record["ready"] = in_use.has_value() && ready;
    record["busy"] = in.busy;
    record["providers"] = std::move(providers);
    record["default_max_steps"] = kDefaultMaxSteps;
    record["official_login"] = in.server_login.has_value();
    record["own_login"] = in.server_login.has_value() && !in.server_login_applies;
    record["server_model"] =
        in.server_login ? text_or_null(non_empty(in.server_login->model)) : OrderedJson(nullptr);
    record["model_from_server"] =
        in.server_login_applies && in.server_login && non_empty(in.server_login->model);
    record["unconfirmed"] = in.unconfirmed;
    if (config.clarifier && in.role == Role::Administrator) {
        OrderedJson clarifier = OrderedJson::object();
        clarifier["name"] = config.clarifier->name;
        clarifier["endpoint"] = config.clarifier->endpoint;
        clarifier["model"] = config.clarifier->model;
        record["own_clarifier"] = std::move(clarifier);
    } else {
        record["own_clarifier"] = nullptr;
    }
    record["clarifier_model"] = text_or_null(in.clarifier_model);
    record["config_path"] = in.config_path;
    record["storage"] = in.storage_kind;
    record["storage_location"] = in.storage_location;
    record["api_url"] = config.storage ? text_or_null(config.storage->api_url) : OrderedJson(nullptr);

    OrderedJson auth = OrderedJson::object();
    auth["required"] = in.library_on_server;
    auth["signed_in"] = in.library_on_server ? in.signed_in : true;
    auth["user"] = in.user ? user_record(*in.user) : OrderedJson(nullptr);
    OrderedJson methods = OrderedJson::array();
    if (in.library_on_server)
        for (const std::string& method : in.signin_methods) methods.push_back(method);
    auth["providers"] = std::move(methods);
    record["auth"] = std::move(auth);

    record["offline"] = in.offline;
    record["has_account"] = in.has_account;
    record["accounts"] = in.accounts;
    if (in.me) {
        OrderedJson me = OrderedJson::object();
        me["name"] = in.me->name;
        me["email"] = in.me->email;
        record["me"] = std::move(me);
    } else {
        record["me"] = nullptr;
    }
    record["role"] = std::string(role_text(in.role));
    return record;
}

}  // namespace brelin

namespace brelin {
namespace {

StatusUser status_user(const AuthUser& user) {
    return StatusUser{user.id, user.email, user.name, user.role};
}

}  // namespace

OrderedJson build_status(AppState& state) {
    StatusInputs in;
    in.config = state.config.get();
    in.role = current_role(state);
    in.library_on_server = state.api != nullptr;
    if (state.api) {
        in.signed_in = state.api->is_signed_in();
        ServerServices services = state.api->services();
        in.server_ratings = services.ratings;
        in.server_chat = services.chat;
        in.server_mail = services.mail;
        in.signin_methods = std::move(services.signin_methods);
    }
    if (auto login = state.model_login.get())
        in.server_login = StatusLogin{login->provider, login->model, login->base_url,
                                      login->api_key.has_value() && !login->api_key->empty()};
    in.server_login_applies = official_model_login(state, in.config).has_value();
    if (in.config.provider) {
        if (auto kind = llm::parse_provider(*in.config.provider); kind && provider_needs_key(*kind))
            in.configured_has_key = provider_key_known(state, *kind);
    }
    in.unconfirmed = unconfirmed_without_model_login(state, in.config);
    in.busy = state.tasks.with([](std::map<std::uint64_t, std::shared_ptr<TaskState>>& tasks) {
        return std::any_of(tasks.begin(), tasks.end(),
                           [](auto& entry) { return task_is_busy(*entry.second); });
    });
    if (std::shared_ptr<ClarifierClient> clarifier = clarifier_login_in_force(state))
        in.clarifier_model = clarifier->model;
    in.config_path = config_path().string();
    in.storage_kind = state.store->kind();
    in.storage_location = state.store->location();
    in.offline = storage_override() == StorageMode::local ||
                 (in.config.storage && in.config.storage->mode == StorageMode::local);

    std::optional<AuthUser> user = state.user.get();
    if (user && (!state.api || in.signed_in)) in.user = status_user(*user);
    if (state.api) {
        if (in.user) in.me = in.user;
    } else if (auto web_user = state.web_user.get()) {
        in.me = status_user(*web_user);
    }
    in.has_account = (state.api && in.signed_in) || state.services.web_app->sign_in.web_token_stored.load();
    in.accounts = state.api != nullptr || state.services.web_app->has_server();
    return status_record(in);
}

}  // namespace brelin
