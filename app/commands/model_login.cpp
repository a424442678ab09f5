// The model-login commands: `login`, `logout` and `use_official_login` (the person's own provider or the
// server's model login), `set_model`, `set_effort` and the question `model_context_window`.
//
// `login`, `logout` and `use_official_login` are tasks on the pool for blocking work, since they write or
// delete a key in the credential store (a D-Bus wait). They run one at a time under a mutex of their own, so
// the key, the settings and the note of stored keys always change together; they read the settings under the
// settings lock and apply their change to the settings in force (never to an earlier copy) with the save, and
// never hold that lock across a credential-store call. `set_model` and `set_effort` make one change under the
// settings lock and touch no key, so they stay on the strand.
#include "app/commands/model_login.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "app/account/model_resolution.hpp"
#include "app/account/web_app_client.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/settings_change.hpp"
#include "app/commands/status.hpp"
#include "app/secrets/credentials.hpp"
#include "app/secrets/secrets.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/llm/provider.hpp"

namespace brelin {
namespace {

using llm::ProviderKind;

constexpr std::string_view kCustomNew = "custom:new";
constexpr std::string_view kNeedsName = "A custom provider needs a name.";
constexpr std::string_view kUnknownProvider = "Unknown provider";
constexpr std::string_view kNeedsBaseUrl = "A custom provider needs a base URL.";
constexpr std::string_view kNoServerLogin = "The server gives you no model login.";
constexpr std::string_view kServerSetsModel = "The server sets the model.";
constexpr std::string_view kLoginFirst = "Type /model-login first.";
constexpr std::array<std::string_view, 5> kEfforts = {"low", "medium", "high", "xhigh", "max"};
constexpr std::uint64_t kMaxStepLimit = 1000;
constexpr std::uint64_t kSmallestWindow = 8192;
constexpr std::uint64_t kLargestWindow = 10'000'000;

// The commands that write or delete a provider's key run one at a time.
std::mutex& model_login_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Typed text with white space trimmed; none when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view inner = trim_white(*text);
    if (inner.empty()) return std::nullopt;
    return std::string(inner);
}

bool is_custom(const ProviderKind& kind) {
    return kind.tag() == ProviderKind::Tag::Custom;
}

// The provider that applies: the server's login when it applies, else the configured provider.
std::optional<ProviderKind> current_provider(AppState& state, const Config& config) {
    if (auto login = official_model_login(state, config)) return llm::parse_provider(login->provider);
    if (config.provider) return llm::parse_provider(*config.provider);
    return std::nullopt;
}

GuardResult refuse_guest(AppState& state) {
    if (current_role(state) == Role::Guest) return std::string(kRefusedModel);
    return std::nullopt;
}

// The guard, then no guest.
GuardResult authorize_model_change(AppState& state, std::string_view token) {
    if (GuardResult refused = authorize_command(state, token)) return refused;
    return refuse_guest(state);
}

template <typename... Args>
std::expected<std::tuple<Args...>, std::string> read_model_change(const CommandCall& call,
                                                                  std::expected<Args, std::string>... args) {
    return read_guarded(
        call, [&call](std::string_view token) { return authorize_model_change(call.app(), token); },
        std::move(args)...);
}

// The note of stored provider keys that the status reads follows every key written or deleted.
void note_key(AppState& state, const ProviderKind& kind, bool stored) {
    state.services.web_app->sign_in.stored_provider_keys.with([&](std::set<std::string, std::less<>>& ids) {
        if (stored)
            ids.insert(std::string(kind.id()));
        else
            ids.erase(std::string(kind.id()));
    });
}

std::expected<void, std::string> delete_provider_key(AppState& state, const ProviderKind& kind) {
    TRY(forget_key(state.services.credentials.get(), kind.id()));
    note_key(state, kind, false);
    return {};
}

// Gives up the person's own provider: the key of `kind` (when given) first, then the choice, and a custom
// provider's settings with it. Answers the status.
CommandResult give_up_provider(AppState& state, const std::optional<ProviderKind>& kind) {
    if (kind) {
        TRY(delete_provider_key(state, *kind));
    }
    auto saved = change_config(state, [&](Config& config) {
        config.provider.reset();
        config.own_login = false;
        config.own_login_any_role = false;
        if (kind && is_custom(*kind)) config.providers.erase(std::string(kind->id()));
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return build_status(state);
}

struct LoginArgs {
    std::string provider;
    std::optional<std::string> api_key;
    std::optional<std::string> base_url;
    std::optional<std::string> name;
    std::optional<std::uint64_t> max_steps;
};

// Where `login` puts the base address. Nothing to change when `base_url` was not given.
std::optional<std::string> refused_base_url(ProviderSettings* entry, const ProviderKind& kind,
                                            const std::optional<std::string>& given) {
    const std::string typed = given ? trimmed_address(*given) : std::string();
    if (is_custom(kind)) {
        if (!typed.empty()) {
            entry->base_url = typed;
            return std::nullopt;
        }
        // An empty or missing value keeps the address the provider already has.
        if (entry->base_url && !trim_white(*entry->base_url).empty()) return std::nullopt;
        return std::string(kNeedsBaseUrl);
    }
    if (!given) return std::nullopt;
    if (typed.empty() || typed == builtin_base_url(kind))
        entry->base_url.reset();
    else
        entry->base_url = typed;
    return std::nullopt;
}

// The settings change of `login`, applied to the settings in force.
std::optional<std::string> apply_login(Config& config, const ProviderKind& kind, const LoginArgs& args) {
    const std::string id(kind.id());
    // The entry is made only when something is written into it.
    ProviderSettings entry = provider_settings(config.providers, kind);
    const bool existed = config.providers.contains(id);
    if (auto refused = refused_base_url(&entry, kind, args.base_url)) return refused;
    bool write = existed || entry.base_url.has_value();
    if (is_custom(kind) && args.name) {
        entry.name = *args.name;
        write = true;
    }
    if (args.max_steps) {
        if (*args.max_steps == 0 || *args.max_steps == kDefaultMaxSteps)
            entry.max_steps.reset();
        else
            entry.max_steps = std::min(*args.max_steps, kMaxStepLimit);
        write = write || entry.max_steps.has_value();
    }
    if (write) config.providers[id] = std::move(entry);
    config.provider = id;
    config.own_login = true;
    config.own_login_any_role = true;
    return std::nullopt;
}

CommandResult login(const CommandCall& call) {
    auto args = TRY(read_model_change(call, call.text("provider"), call.optional_text("apiKey"),
                                      call.optional_text("baseUrl"), call.optional_text("name"),
                                      call.optional_u64("maxSteps")));
    AppState& state = call.app();
    LoginArgs login{std::move(std::get<0>(args)), trimmed(std::get<1>(args)), std::move(std::get<2>(args)),
                    trimmed(std::get<3>(args)), std::get<4>(args)};
    std::lock_guard serial(model_login_mutex());

    if (login.provider == kCustomNew) {
        if (!login.name) return std::unexpected(std::string(kNeedsName));
        login.provider = state.config.with(
            [&](const Config& config) { return custom_provider_id(*login.name, config.providers); });
    }
    auto kind = llm::parse_provider(login.provider);
    if (!kind) return std::unexpected(std::string(kUnknownProvider));

    CredentialStore* store = state.services.credentials.get();
    const std::string variable = provider_key_variable(*kind).value_or("");
    const std::optional<std::string> from_env = provider_env_key(*kind);
    // The environment's key wins over a kept one: a different typed key would be kept and never used, and the
    // same key is used from there without keeping a copy (which works without the keychain too).
    if (login.api_key && from_env && *from_env != *login.api_key)
        return std::unexpected(variable +
                               " in the environment holds another key, and that one is used: start "
                               "Brelin without it to use the key typed here.");
    if (login.api_key && !from_env) {
        if (auto kept = keep_key(store, kind->id(), *login.api_key, variable); !kept)
            return std::unexpected(std::string(kCouldNotStoreKey) + kept.error());
        note_key(state, *kind, true);
    }
    if (provider_needs_key(*kind) && !provider_api_key(store, *kind))
        return std::unexpected(std::string(provider_label(*kind)) + " needs an API key.");

    TRY(try_change_config(state, [&](Config& config) { return apply_login(config, *kind, login); }));
    return build_status(state);
}

CommandResult logout(const CommandCall& call) {
    TRY(read_model_change(call));
    AppState& state = call.app();
    std::lock_guard serial(model_login_mutex());

    // Under the server's login there is nothing of one's own to give up.
    auto [official, kind] = state.config.with([&](const Config& config) {
        return std::pair(official_model_login(state, config).has_value(), current_provider(state, config));
    });
    if (official || !kind) return build_status(state);
    return give_up_provider(state, kind);
}

CommandResult use_official_login(const CommandCall& call) {
    TRY(read_model_change(call));
    AppState& state = call.app();
    std::lock_guard serial(model_login_mutex());

    if (!state.model_login.get()) return std::unexpected(std::string(kNoServerLogin));
    // A custom provider goes whole, its key first; the keys of the built-in providers stay.
    std::optional<ProviderKind> custom =
        state.config.with([](const Config& config) -> std::optional<ProviderKind> {
            auto kind = config.provider ? llm::parse_provider(*config.provider) : std::nullopt;
            if (kind && is_custom(*kind)) return kind;
            return std::nullopt;
        });
    return give_up_provider(state, custom);
}

// The settings change of `set_model`, or its refusal.
std::optional<std::string> apply_model(AppState& state, Config& config, const std::string& model,
                                       std::optional<std::uint64_t> window) {
    if (auto login = official_model_login(state, config)) {
        const bool login_names_model = login->model && !login->model->empty();
        if (login_names_model || current_role(state) != Role::Administrator)
            return std::string(kServerSetsModel);
    }
    auto kind = current_provider(state, config);
    if (!kind) return std::string(kLoginFirst);
    const std::string id(kind->id());
    if (model.empty()) {
        // Clearing the choice keeps the windows; no entry is made just to say there is no model.
        if (auto it = config.providers.find(id); it != config.providers.end()) it->second.model.reset();
        return std::nullopt;
    }
    ProviderSettings& entry = config.providers[id];
    if (window) {
        if (*window == 0)
            entry.context_windows.erase(model);
        else
            entry.context_windows[model] = std::clamp(*window, kSmallestWindow, kLargestWindow);
    }
    entry.model = model;
    return std::nullopt;
}

CommandResult set_model(const CommandCall& call) {
    auto args = TRY(read_model_change(call, call.text("model"), call.optional_u64("contextWindow")));
    auto& [model, window] = args;
    AppState& state = call.app();
    const std::string chosen(trim_white(model));
    auto saved =
        try_change_config(state, [&](Config& config) { return apply_model(state, config, chosen, window); });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return build_status(state);
}

CommandResult set_effort(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("effort")));
    auto& [effort] = args;
    if (std::find(kEfforts.begin(), kEfforts.end(), effort) == kEfforts.end()) {
        std::string text = "Effort must be one of: ";
        for (std::size_t i = 0; i < kEfforts.size(); ++i) text += (i ? ", " : "") + std::string(kEfforts[i]);
        return std::unexpected(std::move(text));
    }
    AppState& state = call.app();
    TRY(change_config(state, [&](Config& config) { config.effort = effort; }));
    return build_status(state);
}

CommandResult model_context_window(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("model")));
    AppState& state = call.app();
    const std::string model(trim_white(std::get<0>(args)));
    Config config = state.config.get();
    auto kind = current_provider(state, config);
    if (!kind) return std::unexpected(std::string(kLoginFirst));
    OrderedJson answer = OrderedJson::object();
    answer["set"] = provider_context_window(config.providers, *kind, model).value_or(0);
    answer["usual"] = llm::default_context_window(*kind, model);
    return answer;
}

}  // namespace

std::string custom_provider_id(std::string_view name, const ProviderTable& providers) {
    std::string lower = unicode_lower(trim_white(name)).value_or(std::string(name));
    std::string slug;
    bool dash = false;
    for (char c : lower) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep) {
            dash = !slug.empty();
            continue;
        }
        if (dash) slug += '-';
        dash = false;
        slug += c;
    }
    if (slug.empty()) slug = "provider";
    std::string id = "custom:" + slug;
    for (int n = 2; providers.contains(id); ++n) id = "custom:" + slug + "-" + std::to_string(n);
    return id;
}

std::string trimmed_address(std::string_view address) {
    address = trim_white(address);
    while (address.ends_with('/')) address.remove_suffix(1);
    return std::string(address);
}

void register_model_login_commands(CommandRegistry& registry, AppServices&) {
    registry.add("login", login);
    registry.add("logout", logout);
    registry.add("use_official_login", use_official_login);
    registry.add("set_model", set_model);
    registry.add("set_effort", set_effort);
    registry.add("model_context_window", model_context_window);
}

}  // namespace brelin
