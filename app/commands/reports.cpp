// The page's error reports and the person's feedback. report_error runs in place; send_feedback is a task
// that waits for the maker's server.
#include "app/account/feedback.hpp"
#include "app/account/model_resolution.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/diagnostics/error_reports.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"

namespace brelin {

void register_report_commands(CommandRegistry& registry, AppServices& services) {
    ErrorReporter& reporter = *services.reporter;
    registry.add("report_error", [&reporter](const CommandCall& call) -> CommandResult {
        auto args = TRY(read_token_checked(call, call.text("kind"), call.text("message"),
                                           call.optional_text("stack"), call.optional_text("context")));
        auto& [kind, message, stack, context] = args;
        // Never fails visibly: a report that is not sent is simply dropped.
        reporter.report(kind, message, stack.value_or(""), context.value_or(""));
        return OrderedJson(nullptr);
    });
    registry.add("send_feedback", [](const CommandCall& call) -> CommandResult {
        auto args = TRY(read_token_checked(call, call.u64("stars"), call.text("message")));
        auto& [stars, message] = args;
        AppState& state = call.app();
        const std::string session = state.api ? state.api->session_token() : std::string();
        TRY(send_feedback_to(model_login_server(), session, Feedback{stars, std::move(message)}));
        return OrderedJson(nullptr);
    });
}

}  // namespace brelin
