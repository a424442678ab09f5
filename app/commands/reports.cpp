// The page's error reports and the person's feedback. report_error runs in place; send_feedback is a task
// that waits for the maker's server.
#include "app/commands/diagnostics.hpp"
#include "app/commands/guards.hpp"
#include "app/error_reports.hpp"
#include "app/feedback.hpp"
#include "app/model_resolution.hpp"
#include "app/state.hpp"

namespace brelin {

void register_report_commands(CommandRegistry& registry, ErrorReporter& reporter) {
    registry.add(
        CommandEntry::in_place("report_error", [&reporter](const CommandCall& call) -> CommandResult {
            auto token = call.text("token");
            if (!token) return std::unexpected(token.error());
            auto kind = call.text("kind");
            if (!kind) return std::unexpected(kind.error());
            auto message = call.text("message");
            if (!message) return std::unexpected(message.error());
            auto stack = call.optional_text("stack");
            if (!stack) return std::unexpected(stack.error());
            auto context = call.optional_text("context");
            if (!context) return std::unexpected(context.error());
            if (auto refused = check_session_token(call.app(), *token))
                return std::unexpected(std::move(*refused));
            // Never fails visibly: a report that is not sent is simply dropped.
            reporter.report(*kind, *message, stack->value_or(""), context->value_or(""));
            return OrderedJson(nullptr);
        }));
    registry.add(CommandEntry::task("send_feedback", [](const CommandCall& call) -> CommandResult {
        auto token = call.text("token");
        if (!token) return std::unexpected(token.error());
        auto stars = call.u64("stars");
        if (!stars) return std::unexpected(stars.error());
        auto message = call.text("message");
        if (!message) return std::unexpected(message.error());
        AppState& state = call.app();
        if (auto refused = check_session_token(state, *token)) return std::unexpected(std::move(*refused));
        const std::string session = state.api ? state.api->session_token() : std::string();
        auto sent = send_feedback_to(model_login_server(), session, Feedback{*stars, std::move(*message)});
        if (!sent) return std::unexpected(std::move(sent.error()));
        return OrderedJson(nullptr);
    }));
}

}  // namespace brelin
