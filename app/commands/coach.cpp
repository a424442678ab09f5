// The prompt coach's two commands: `coach_match` (which questions a request should get, from the prompt
// clarifier when one is in force and switched on, else the local match) and `coach_compose` (the picked
// choices turned into the request that is sent). Both are tasks; `coach_match` is a coroutine on the runtime
// that waits at most 1.5 s for the clarifier, then answers the local match. The logic lives in core/coach;
// this reads arguments and state.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "core/async/runtime.hpp"
#include "core/coach/commands.hpp"

namespace brelin {
namespace {

std::expected<coach::Suggestion, std::string> read_suggestion(const CommandCall& call) {
    const Json& raw = call.raw("suggestion");
    if (raw.is_null()) return std::unexpected(call.missing_key("suggestion"));
    auto suggestion = coach::suggestion_from_json(raw);
    if (!suggestion) return std::unexpected(call.invalid_arg("suggestion", suggestion.error()));
    return suggestion;
}

// `picked`: an array of [question id, choice id] pairs.
std::expected<std::vector<coach::Pick>, std::string> read_picked(const CommandCall& call) {
    const Json& raw = call.raw("picked");
    if (raw.is_null()) return std::unexpected(call.missing_key("picked"));
    if (!raw.is_array()) return std::unexpected(call.invalid_arg("picked", invalid_type(raw, "a sequence")));
    std::vector<coach::Pick> picked;
    for (const auto& pair : raw) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return std::unexpected(
                call.invalid_arg("picked", invalid_type(pair, "a pair of texts (question id, choice id)")));
        }
        picked.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return picked;
}

struct MatchCall {
    std::string request;
    std::string lang;
    std::chrono::milliseconds wait{0};
    coach::CoachMatchSetup setup;
};

// The arguments, the guard, then what the match needs of the state (the settings lock held only to read the
// switch).
std::expected<MatchCall, std::string> read_match_call(const CommandCall& call) {
    auto args =
        TRY(read_authorized(call, call.text("request"), call.text("lang"), call.optional_u64("waitMs")));
    auto& [request, lang, wait_ms] = args;
    AppState& state = call.app();
    MatchCall match{std::move(request), std::move(lang), coach::coach_wait(wait_ms), {}};
    match.setup.coach_clarifier =
        state.config.with([](const Config& config) { return config.coach_clarifier; });
    match.setup.http = state.http;
    match.setup.privacy = state.services.privacy;
    match.setup.debug = state.services.debug_sink;
    // Without the HTTP client (before set-up) the local match answers.
    if (match.setup.http) match.setup.clarifier = clarifier_login_in_force(state);
    return match;
}

asio::awaitable<void> answer_match(MatchCall match, CommandReply reply) {
    auto suggestion = co_await coach::coach_match(std::move(match.request), std::move(match.lang), match.wait,
                                                  std::move(match.setup));
    reply(suggestion ? coach::suggestion_json(*suggestion) : OrderedJson(nullptr));
}

// A coroutine on the runtime, so that waiting for the clarifier holds no thread of the pool (whose threads
// the transfers need); without a runtime (tests) it runs to its end here.
void coach_match(AppServices& services, CommandCall call, CommandReply reply) {
    auto match = read_match_call(call);
    if (!match) {
        reply(std::unexpected(std::move(match.error())));
        return;
    }
    if (services.runtime != nullptr) {
        // The reply answers once; this one only counts when the coroutine ended without answering.
        services.runtime->spawn(answer_match(std::move(*match), reply), [reply](TaskOutcome outcome) {
            if (outcome != TaskOutcome::completed)
                reply(std::unexpected(std::string("coach_match was stopped")));
        });
        return;
    }
    asio::io_context io;
    asio::co_spawn(io, answer_match(std::move(*match), reply), [reply](std::exception_ptr failure) {
        if (failure) reply(std::unexpected(std::string("coach_match was stopped")));
    });
    io.run();
}

CommandResult coach_compose(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("request"), read_suggestion(call), read_picked(call)));
    auto& [request, suggestion, picked] = args;
    return OrderedJson(coach::coach_compose(request, suggestion, picked));
}

}  // namespace

void register_coach_commands(CommandRegistry& registry, AppServices& services) {
    registry.add_deferred("coach_match", [&services](CommandCall call, CommandReply reply) {
        coach_match(services, std::move(call), std::move(reply));
    });
    registry.add("coach_compose", coach_compose);
}

}  // namespace brelin
