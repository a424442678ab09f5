#pragma once
// The diagnostics commands: the debug window's backlog and clearing, the main window's peek at the model's
// stream, the page's error reports and feedback, and the account-confirmation card's two calls.
//
// debug_backlog and debug_clear answer only the window labelled "debug", debug_peek only "main"; any other
// window gets "unauthorized". The registrars take the debug log and the reporter so tests can give fresh
// ones; the program passes the process's (register_all_commands).

#include "app/commands/registry.hpp"

namespace brelin {

class DebugLog;
class ErrorReporter;

// debug_backlog, debug_clear, debug_peek.
void register_debug_commands(CommandRegistry& registry, DebugLog& log);
// report_error, send_feedback.
void register_report_commands(CommandRegistry& registry, ErrorReporter& reporter);
// resend_confirmation, check_confirmation (through web_app_client).
void register_confirmation_commands(CommandRegistry& registry);

}  // namespace brelin
