// The person's own prompt clarifier: `clarifier_login` (tries the service with one test question before
// anything is kept, then keeps the typed key, the settings and the client, in that order) and
// `clarifier_logout` (deletes them in the same order). Administrators only.
//
// Both are tasks, and they run one at a time: an async lock is held from the reading of the saved settings
// to the swap of the client, across the test request, so the settings, the key and the client in the state
// always describe the same clarifier. The credential store and the settings file are reached on the pool
// for blocking work; the test request waits on the runtime without holding a thread.
#include "app/commands/clarifier_login.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/settings_change.hpp"
#include "app/commands/status.hpp"
#include "app/privacy/privacy_service.hpp"
#include "app/secrets/credentials.hpp"
#include "app/secrets/secrets.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/async/async_mutex.hpp"
#include "core/clarifier/client.hpp"

namespace brelin {
namespace {

constexpr std::string_view kFillIn = "Fill in the name, address and model.";
constexpr std::string_view kAddressChanged = "The address changed: enter the API key again.";
constexpr std::string_view kEnterKey = "Enter the API key.";
constexpr std::string_view kCouldNotConnect = "Could not connect: ";
constexpr std::string_view kPurposeLogin = "login";

std::atomic<std::chrono::milliseconds::rep> test_limit_ms{10'000};

AsyncMutex& clarifier_commands_lock() {
    static AsyncMutex mutex;
    return mutex;
}

struct ClarifierForm {
    ClarifierSettings settings;
    std::optional<std::string> api_key;  // typed, trimmed, not empty
};

bool web_address(std::string_view endpoint) {
    for (std::string_view scheme : {"https://", "http://"})
        if (endpoint.starts_with(scheme) && endpoint.size() > scheme.size()) return true;
    return false;
}

std::expected<ClarifierForm, std::string> read_form(std::string_view name,
                                                    const std::optional<std::string>& key,
                                                    std::string_view endpoint, std::string_view model) {
    ClarifierForm form;
    form.settings = {std::string(trim_white(name)), clarifier_endpoint(endpoint),
                     std::string(trim_white(model))};
    if (form.settings.name.empty() || form.settings.endpoint.empty() || form.settings.model.empty())
        return std::unexpected(std::string(kFillIn));
    if (!web_address(form.settings.endpoint)) return std::unexpected(std::string(kClarifierAddressRefusal));
    if (key && !trim_white(*key).empty()) form.api_key = std::string(trim_white(*key));
    return form;
}

GuardResult refuse_all_but_administrator(AppState& state) {
    if (current_role(state) != Role::Administrator) return std::string(kRefusedAdminModel);
    return std::nullopt;
}

// The service's own words: a refusal's detail without the status number before it.
std::string failure_words(const llm::SideCallFailure& failure) {
    auto detail = [](std::string_view text) {
        std::size_t colon = text.find(": ");
        bool status =
            colon != std::string_view::npos && colon > 0 &&
            std::all_of(text.begin(), text.begin() + colon, [](char c) { return c >= '0' && c <= '9'; });
        return std::string(status ? text.substr(colon + 2) : text);
    };
    if (auto* failed = std::get_if<llm::SideCallFailure::Failed>(&failure.value))
        return detail(failed->detail);
    if (auto* refused = std::get_if<llm::SideCallFailure::AccountRefused>(&failure.value))
        return detail(refused->detail);
    if (auto* rejected = std::get_if<llm::SideCallFailure::Rejected>(&failure.value))
        return detail(rejected->detail);
    return llm::call_failure_text(failure);
}

nlohmann::json test_question(const std::string& model) {
    return {
        {"model", model},
        {"state", {{"request", "a timer"}, {"language", "en"}}},
        {"questions", {{"check", {{"type", "noul"}, {"instructions", "Is this a request for an app?"}}}}}};
}

bool answers_as_expected(const nlohmann::json& answer) {
    if (!answer.is_object()) return false;
    auto answers = answer.find("answers");
    if (answers == answer.end() || !answers->is_object()) return false;
    auto check = answers->find("check");
    if (check == answers->end() || !check->is_object()) return false;
    auto noul = check->find("noul");
    return noul != check->end() && noul->is_number();
}

// Keeps the typed key, then the settings, then the client; blocks on the credential store and the disk.
CommandResult keep_clarifier(AppState& state, const ClarifierSettings& settings, const std::string& key,
                             const std::optional<std::string>& typed) {
    // The environment's own key is used from there: no copy is kept (and none can be without the keychain).
    if (typed && env_nonempty(kClarifierKeyVariable.data()) != *typed) {
        if (auto kept =
                keep_key(state.services.credentials.get(), kClarifierEntry, *typed, kClarifierKeyVariable);
            !kept)
            return std::unexpected(std::string(kCouldNotStoreKey) + kept.error());
    }
    auto saved = change_config(state, [&](Config& config) { config.clarifier = settings; });
    // The settings in force name the new clarifier even when the file could not be written, so the client
    // follows them.
    state.clarifier.set(std::make_shared<ClarifierClient>(settings.endpoint, key, settings.model));
    if (!saved) return std::unexpected(std::move(saved.error()));
    return build_status(state);
}

// Deletes the key, then the settings, then the client; blocks on the credential store and the disk.
CommandResult forget_clarifier(AppState& state) {
    TRY(forget_key(state.services.credentials.get(), kClarifierEntry));
    auto saved = change_config(state, [](Config& config) { config.clarifier.reset(); });
    // From now on the server's clarifier applies, when it handed one out.
    state.clarifier.set(nullptr);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return build_status(state);
}

asio::awaitable<CommandResult> log_in(AppServices& services, AppState* state, ClarifierForm form) {
    AsyncMutex::Lock held = co_await clarifier_commands_lock().lock();
    std::optional<ClarifierSettings> saved =
        state->config.with([](const Config& config) { return config.clarifier; });
    std::string key;
    if (form.api_key) {
        key = *form.api_key;
    } else {
        if (saved && saved->endpoint != form.settings.endpoint)
            co_return std::unexpected(std::string(kAddressChanged));
        // Without saved settings only the environment's key counts, never an entry a login left behind.
        auto look_up = [state, has_saved = saved.has_value()] {
            return has_saved ? clarifier_key(state->services.credentials.get())
                             : env_nonempty(kClarifierKeyVariable.data());
        };
        std::optional<std::string> found = co_await run_blocking_work(services, std::move(look_up));
        if (!found) co_return std::unexpected(std::string(kEnterKey));
        key = std::move(*found);
    }

    // The shared client is made by the set-up step before any command runs.
    if (!state->http) co_return std::unexpected(std::string(kCouldNotConnect) + "no HTTP client");
    const ClarifierSettings& settings = form.settings;
    auto tried = std::make_shared<ClarifierClient>(settings.endpoint, key, settings.model);
    nlohmann::json question = test_question(settings.model);
    fill_clarifier_log(*state, *tried);
    clarifier_log(*tried, kPurposeLogin, question);
    auto answer = co_await clarifier_post(std::chrono::milliseconds(test_limit_ms.load()), state->http, tried,
                                          std::move(question));
    if (!answer) co_return std::unexpected(std::string(kCouldNotConnect) + failure_words(answer.error()));
    if (!answers_as_expected(*answer)) {
        co_return std::unexpected(std::string(kCouldNotConnect) + systemone_url(settings.endpoint) +
                                  " did not answer as the API expects");
    }

    // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
    auto keep = [state, settings, key, typed = form.api_key] {
        return keep_clarifier(*state, settings, key, typed);
    };
    CommandResult kept = co_await run_blocking_work(services, std::move(keep));
    co_return kept;
}

void clarifier_login(AppServices& services, CommandCall call, CommandReply reply) {
    auto args = read_authorized(call, call.text("name"), call.optional_text("apiKey"), call.text("endpoint"),
                                call.text("model"));
    if (!args) return reply(std::unexpected(std::move(args.error())));
    AppState& state = call.app();
    if (GuardResult refused = refuse_all_but_administrator(state))
        return reply(std::unexpected(std::move(*refused)));
    auto& [name, key, endpoint, model] = *args;
    auto form = read_form(name, key, endpoint, model);
    if (!form) return reply(std::unexpected(std::move(form.error())));
    run_command_task(services, call.name, log_in(services, &state, std::move(*form)), std::move(reply));
}

asio::awaitable<CommandResult> log_out(AppServices& services, AppState* state) {
    AsyncMutex::Lock held = co_await clarifier_commands_lock().lock();
    auto forget = [state] { return forget_clarifier(*state); };
    CommandResult forgotten = co_await run_blocking_work(services, std::move(forget));
    co_return forgotten;
}

void clarifier_logout(AppServices& services, CommandCall call, CommandReply reply) {
    auto args = read_authorized(call);
    if (!args) return reply(std::unexpected(std::move(args.error())));
    AppState& state = call.app();
    if (GuardResult refused = refuse_all_but_administrator(state))
        return reply(std::unexpected(std::move(*refused)));
    run_command_task(services, call.name, log_out(services, &state), std::move(reply));
}

}  // namespace

std::string clarifier_endpoint(std::string_view typed) {
    auto without_slashes = [](std::string_view text) {
        while (text.ends_with('/')) text.remove_suffix(1);
        return text;
    };
    std::string_view endpoint = without_slashes(trim_white(typed));
    if (endpoint.ends_with("/v1")) endpoint = without_slashes(endpoint.substr(0, endpoint.size() - 3));
    return std::string(endpoint);
}

void set_clarifier_test_limit(std::chrono::milliseconds limit) {
    test_limit_ms.store(limit.count());
}

void register_clarifier_login_commands(CommandRegistry& registry, AppServices& services) {
    registry.add_deferred("clarifier_login", [&services](CommandCall call, CommandReply reply) {
        clarifier_login(services, std::move(call), std::move(reply));
    });
    registry.add_deferred("clarifier_logout", [&services](CommandCall call, CommandReply reply) {
        clarifier_logout(services, std::move(call), std::move(reply));
    });
}

}  // namespace brelin
