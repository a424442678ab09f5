// The prompt coach's two commands: `coach_match` (which questions a request should get, from the prompt
// clarifier when one is in force and switched on, else the local match) and `coach_compose` (the picked
// choices turned into the request that is sent). Both are tasks; `coach_match` waits at most 1.5 s for the
// clarifier, then answers the local match. The logic lives in core/coach; this reads arguments and state.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/state.hpp"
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

// Runs on the task's own thread, which may block: the clarifier's wait is bounded by `coach_wait`.
std::optional<coach::Suggestion> run_match(std::string request, std::string lang,
                                           std::chrono::milliseconds wait, coach::CoachMatchSetup setup) {
    asio::io_context io;
    std::optional<coach::Suggestion> answer;
    std::exception_ptr failure;
    asio::co_spawn(io, coach::coach_match(std::move(request), std::move(lang), wait, std::move(setup)),
                   [&](std::exception_ptr error, std::optional<coach::Suggestion> value) {
                       failure = error;
                       answer = std::move(value);
                   });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return answer;
}

CommandResult coach_match(const CommandCall& call) {
    auto args = read_authorized(call, call.text("request"), call.text("lang"), call.optional_u64("waitMs"));
    if (!args) return std::unexpected(std::move(args.error()));
    auto& [request, lang, wait_ms] = *args;
    AppState& state = call.app();
    coach::CoachMatchSetup setup;
    setup.coach_clarifier = state.config.with([](const Config& config) { return config.coach_clarifier; });
    setup.clarifier = clarifier_login_in_force(state);
    setup.http = state.http;
    if (!setup.http) setup.clarifier = nullptr;  // no HTTP client yet: the local match answers
    auto suggestion =
        run_match(std::move(request), std::move(lang), coach::coach_wait(wait_ms), std::move(setup));
    if (!suggestion) return OrderedJson(nullptr);
    return coach::suggestion_json(*suggestion);
}

CommandResult coach_compose(const CommandCall& call) {
    auto args = read_authorized(call, call.text("request"), read_suggestion(call), read_picked(call));
    if (!args) return std::unexpected(std::move(args.error()));
    auto& [request, suggestion, picked] = *args;
    return OrderedJson(coach::coach_compose(request, suggestion, picked));
}

}  // namespace

void register_coach_commands(CommandRegistry& registry, AppServices&) {
    registry.add("coach_match", coach_match);
    registry.add("coach_compose", coach_compose);
}

}  // namespace brelin
