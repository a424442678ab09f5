/*
 * Turns the person's settings, their keys and a model login from the server into one connection
 * that a model call can use. It comes together in resolve_model, which takes the server's login
 * when official_model_login yields one and otherwise the person's own provider, key and model. The
 * small provider functions look in the settings table by provider id and fall back to built-in
 * values. note_stored_provider_keys fills a set of ids that provider_key_known reads later, so
 * that this question needs no credential store.
 */
#include "app/account/model_resolution.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/account/web_app_client.hpp"
#include "app/state/sentinels.hpp"
#include "app/state/state.hpp"
#include "base/ids.hpp"
#include "base/unicode.hpp"

namespace brelin {
namespace {

using Tag = llm::ProviderKind::Tag;

// Missing text and text of only white space count alike, so a cleared settings field gets the same
// fallback as one never set.
bool blank(const std::optional<std::string>& text) {
    return !text || trim_ascii_white(*text).empty();
}

std::string without_trailing_slashes(std::string_view address) {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return std::string(address);
}

}  // namespace

bool provider_needs_key(const llm::ProviderKind& kind) {
    switch (kind.tag()) {
        case Tag::Anthropic:
        case Tag::OpenAi:
        case Tag::OpenCodeGo:
        case Tag::Mistral:
        case Tag::OpenRouter:
            return true;
        // A key found for these is still passed on by resolve_model; only its absence is
        // tolerated.
        case Tag::Local:
        case Tag::Custom:
            return false;
    }
    return false;
}

std::string_view provider_label(const llm::ProviderKind& kind) {
    switch (kind.tag()) {
        case Tag::Anthropic:
            return "Anthropic (Claude)";
        case Tag::OpenAi:
            return "OpenAI";
        case Tag::OpenCodeGo:
            return "OpenCode Go";
        case Tag::Mistral:
            return "Mistral";
        case Tag::OpenRouter:
            return "OpenRouter";
        case Tag::Local:
            return "Local (Ollama, LM Studio, llama.cpp)";
        case Tag::Custom:
            return "Custom OpenAI-compatible";
    }
    return "";
}

std::string_view builtin_base_url(const llm::ProviderKind& kind) {
    switch (kind.tag()) {
        case Tag::Anthropic:
            return "https://api.anthropic.com";
        case Tag::OpenAi:
            return "https://api.openai.com/v1";
        case Tag::OpenCodeGo:
            return "https://opencode.ai/zen/go/v1";
        case Tag::Mistral:
            return "https://api.mistral.ai/v1";
        case Tag::OpenRouter:
            return "https://openrouter.ai/api/v1";
        case Tag::Local:
            return "http://127.0.0.1:1234/v1";
        case Tag::Custom:
            return "";
    }
    return "";
}

std::optional<std::string> provider_key_variable(const llm::ProviderKind& kind) {
    switch (kind.tag()) {
        case Tag::Anthropic:
            return "ANTHROPIC_API_KEY";
        case Tag::OpenAi:
            return "OPENAI_API_KEY";
        case Tag::OpenCodeGo:
            return "OPENCODE_API_KEY";
        case Tag::Mistral:
            return "MISTRAL_API_KEY";
        case Tag::OpenRouter:
            return "OPENROUTER_API_KEY";
        case Tag::Local:
            // Not of the custom form: a custom provider named "Local" owns MOXALT_LOCAL_API_KEY.
            return std::string(kLocalKeyVariable);
        case Tag::Custom: {
            // Cuts off the 7 characters of "custom:"; the min keeps remove_prefix within range
            // when the id is shorter than that.
            std::string_view slug = kind.id();
            slug.remove_prefix(std::min(slug.size(), std::string_view("custom:").size()));
            // Dashes become underscores and ASCII small letters become capitals, while other
            // characters stay: "custom:my-llm" gives MOXALT_MY_LLM_API_KEY. An empty slug gives
            // MOXALT_CUSTOM_API_KEY.
            std::string name = "MOXALT_";
            for (char c : slug.empty() ? std::string_view("custom") : slug)
                name += c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
            return name + "_API_KEY";
        }
    }
    return std::nullopt;
}

ProviderSettings provider_settings(const ProviderTable& table, const llm::ProviderKind& kind) {
    auto it = table.find(std::string(kind.id()));
    return it == table.end() ? ProviderSettings{} : it->second;
}

// A blank setting counts as none. Only Anthropic then still yields a model, so with any other
// provider resolve_model may find none.
std::optional<std::string> provider_model(const ProviderTable& table, const llm::ProviderKind& kind) {
    auto it = table.find(std::string(kind.id()));
    if (it != table.end() && !blank(it->second.model)) return it->second.model;
    if (kind.tag() == Tag::Anthropic) return std::string(kDefaultAnthropicModel);
    return std::nullopt;
}

// The person's address goes before the built-in one, and both lose their trailing slashes. A
// custom provider has no built-in address, so without a setting the result is empty.
std::string provider_base_url(const ProviderTable& table, const llm::ProviderKind& kind) {
    auto it = table.find(std::string(kind.id()));
    if (it != table.end() && !blank(it->second.base_url))
        return without_trailing_slashes(*it->second.base_url);
    return without_trailing_slashes(builtin_base_url(kind));
}

std::optional<std::uint64_t> provider_context_window(const ProviderTable& table,
                                                     const llm::ProviderKind& kind, std::string_view model) {
    auto it = table.find(std::string(kind.id()));
    if (it == table.end()) return std::nullopt;
    const auto& windows = it->second.context_windows;
    // The model is trimmed for the lookup because provider_model returns the setting as it was
    // typed, blanks included.
    auto window = windows.find(std::string(trim_ascii_white(model)));
    if (window == windows.end()) return std::nullopt;
    return window->second;
}

std::string provider_display_name(const ProviderTable& table, const llm::ProviderKind& kind) {
    // A name in the table is honoured for custom providers alone; the others keep their fixed
    // label.
    if (kind.tag() == Tag::Custom) {
        auto it = table.find(std::string(kind.id()));
        if (it != table.end() && !blank(it->second.name)) return *it->second.name;
    }
    return std::string(provider_label(kind));
}

std::uint64_t effective_max_steps(const ProviderTable& table, const llm::ProviderKind& kind) {
    auto it = table.find(std::string(kind.id()));
    if (it == table.end() || !it->second.max_steps) return kDefaultMaxSteps;
    // A stored 0 becomes 1 and a stored 5000 becomes 1000; only a missing value takes the default.
    return std::clamp<std::uint64_t>(*it->second.max_steps, 1, 1000);
}

CredentialEntry provider_keychain_entry(const llm::ProviderKind& kind) {
    return CredentialEntry{std::string(kCredentialService), std::string(kind.id())};
}

std::optional<std::string> provider_env_key(const llm::ProviderKind& kind) {
    auto variable = provider_key_variable(kind);
    return variable ? env_nonempty(variable->c_str()) : std::nullopt;
}

std::optional<std::string> provider_api_key(CredentialStore* store, const llm::ProviderKind& kind) {
    // The environment wins, and the credential store is then not read at all.
    if (auto key = provider_env_key(kind)) return key;
    return read_credential(store, provider_keychain_entry(kind));
}

// Answers from the environment and the remembered ids without reading the credential store, so it
// is only as fresh as that set. It is also false for a provider that needs no key, which is why
// official_model_login tests keyless first.
bool provider_key_known(AppState& state, const llm::ProviderKind& kind) {
    if (!provider_needs_key(kind)) return false;
    if (provider_env_key(kind)) return true;
    return state.services.web_app->sign_in.stored_provider_keys.with(
        [&](const std::set<std::string, std::less<>>& ids) { return ids.contains(kind.id()); });
}

void note_stored_provider_keys(AppState& state) {
    // The set is built aside during the store reads and then put in place whole, so a provider
    // whose key is gone drops out too. Only the five providers that need a key are asked about.
    std::set<std::string, std::less<>> found;
    for (llm::ProviderKind kind :
         {llm::ProviderKind::Anthropic, llm::ProviderKind::OpenAi, llm::ProviderKind::OpenCodeGo,
          llm::ProviderKind::Mistral, llm::ProviderKind::OpenRouter}) {
        if (read_credential(state.services.credentials.get(), provider_keychain_entry(kind)))
            found.insert(std::string(kind.id()));
    }
    state.services.web_app->sign_in.stored_provider_keys.set(std::move(found));
}

std::string login_base_url(const std::optional<std::string>& login_base, const ProviderTable& table,
                           const llm::ProviderKind& kind) {
    // Without an address in the login, the person's own address for that provider applies before
    // the built-in one.
    if (login_base && !login_base->empty()) return without_trailing_slashes(*login_base);
    return provider_base_url(table, kind);
}

std::string model_login_server() {
    Config fresh = load_config();
    Storage storage = storage_or_default(fresh);
    // An override of the storage mode beats the configured mode, but the address still comes from
    // the settings. In api mode with a blank address the default server is used.
    StorageMode place = storage_override().value_or(storage.mode);
    if (place == StorageMode::api && !blank(storage.api_url)) return *storage.api_url;
    return std::string(DEFAULT_SERVER_URL);
}

namespace {

constexpr std::string_view kConfirmFirst =
    "Confirm your email address first: open the link we mailed you when you created your account.";
constexpr std::string_view kNoProvider = "No provider configured. Type /model-login to choose one.";
constexpr std::string_view kNoModel = "No model selected. Type /model to pick one.";
constexpr std::string_view kServerSetsNoModel =
    "The server sets no model for your account. Ask an administrator.";

bool keyless(const llm::ProviderKind& kind) {
    return !provider_needs_key(kind);
}

bool non_empty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

}  // namespace

std::optional<std::string> call_conversation_id(bool wanted, TaskState* task) {
    if (!wanted) return std::nullopt;
    // Calls made for one task share its id; a call outside a task gets a new id each time.
    if (task != nullptr) return task->id.get();
    return new_moxalt_id();
}

// Yields the server's login unless the person's own provider takes precedence. That needs all of
// these: own_login switched on, a provider that parses, a role that may use it, and a provider
// that is keyless or has a known key. If one is missing, the server's login is used and no error
// is raised.
std::optional<ModelLogin> official_model_login(AppState& state, const Config& config) {
    std::optional<ModelLogin> login = state.model_login.get();
    if (!login) return std::nullopt;
    Role role = current_role(state);
    bool own_applies = [&] {
        if (!config.own_login || !config.provider) return false;
        auto kind = llm::parse_provider(*config.provider);
        if (!kind) return false;
        // An administrator needs no further setting, a guest is never allowed, and the other roles
        // depend on own_login_any_role.
        bool allowed = role == Role::Administrator || (role != Role::Guest && config.own_login_any_role);
        if (!allowed) return false;
        return keyless(*kind) || provider_key_known(state, *kind);
    }();
    if (own_applies) return std::nullopt;
    return login;
}

// A login that names no model does not count as in use, although resolve_model still takes its
// provider and key.
bool official_login_in_use(AppState& state, const Config& config) {
    auto login = official_model_login(state, config);
    return login && non_empty(login->model);
}

// Tells whether to ask for the email confirmation before looking at the provider. The flag alone
// is not enough: a server login rules it out, and an administrator whose own provider parses can
// carry on.
bool unconfirmed_without_model_login(AppState& state, const Config& config) {
    if (!state.unconfirmed.load()) return false;
    if (state.model_login.with([](const std::optional<ModelLogin>& login) { return login.has_value(); }))
        return false;
    if (current_role(state) != Role::Administrator) return true;
    return !config.provider || !llm::parse_provider(*config.provider);
}

std::expected<llm::ModelConnection, std::string> resolve_model(AppState& state, bool require_model,
                                                               TaskState* task) {
    Role role = current_role(state);
    // Guests are turned away before the settings are copied or a key is read.
    if (role == Role::Guest) return std::unexpected(std::string(kRefusedModel));
    // A copy of the settings: the credential store is read below with no lock held.
    Config config = state.config.get();
    const ProviderTable& table = config.providers;

    llm::ModelConnection connection;
    connection.effort = config.effort;
    connection.client = state.http;
    connection.debug = state.services.debug_sink;

    // Once the server's login applies, this block settles the call: its errors are returned and do
    // not fall through to the person's own provider.
    if (auto login = official_model_login(state, config)) {
        auto kind = llm::parse_provider(login->provider);
        if (!kind) return std::unexpected("The model login " + login->name + " names an unknown provider.");
        // The key comes from the login alone. The person's own key for the same provider is not
        // used in its place, and a missing key is an error only where the provider needs one.
        std::optional<std::string> key;
        if (login->api_key && !login->api_key->empty())
            key = login->api_key;
        else if (!keyless(*kind))
            return std::unexpected("The model login " + login->name + " has no API key.");
        // Only an administrator's own settings fill in for a model the login leaves out. Other
        // roles are told to ask an administrator, since their own choice of model would not be
        // used here.
        std::optional<std::string> model;
        if (login->model && !login->model->empty())
            model = login->model;
        else if (role == Role::Administrator)
            model = provider_model(table, *kind);
        if (require_model && !model)
            return std::unexpected(std::string(role == Role::Administrator ? kNoModel : kServerSetsNoModel));
        connection.provider = *kind;
        connection.base_url = login_base_url(login->base_url, table, *kind);
        // The model can be empty only when the caller passed require_model as false.
        connection.model = model.value_or("");
        connection.api_key = std::move(key);
        connection.session = call_conversation_id(kind->tag() == llm::ProviderKind::Tag::OpenCodeGo, task);
        bool login_names_model = login->model && !login->model->empty();
        // The login's window belongs to the login's model, and 0 means none was given. If a login
        // has a window of 200000 but no model, the administrator's own model is filled in and its
        // window comes from the settings table, not the 200000.
        connection.context_window = login->context_window != 0 && login_names_model
                                        ? std::optional<std::uint64_t>(login->context_window)
                                        : provider_context_window(table, *kind, connection.model);
        return connection;
    }

    // Asked before the provider and key, so the person hears about the unconfirmed address and not
    // about a missing provider.
    if (unconfirmed_without_model_login(state, config)) return std::unexpected(std::string(kConfirmFirst));
    auto kind = config.provider ? llm::parse_provider(*config.provider) : std::nullopt;
    if (!kind) return std::unexpected(std::string(kNoProvider));
    auto key = provider_api_key(state.services.credentials.get(), *kind);
    if (!keyless(*kind) && !key)
        return std::unexpected("Not logged in to " + provider_display_name(table, *kind) +
                               ". Type /model-login.");
    auto model = provider_model(table, *kind);
    if (require_model && !model) return std::unexpected(std::string(kNoModel));
    connection.provider = *kind;
    connection.base_url = provider_base_url(table, *kind);
    connection.model = model.value_or("");
    connection.api_key = std::move(key);
    connection.session = call_conversation_id(kind->tag() == llm::ProviderKind::Tag::OpenCodeGo, task);
    connection.context_window = provider_context_window(table, *kind, connection.model);
    return connection;
}

}  // namespace brelin
