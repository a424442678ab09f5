#include "app/commands/diagnostics.hpp"
#include "app/commands/prompts.hpp"
#include "app/commands/registry.hpp"
#include "app/debug_log.hpp"
#include "app/error_reports.hpp"

namespace brelin {

void register_session_commands(CommandRegistry& registry);
void register_settings_commands(CommandRegistry& registry);
void register_suggest_commands(CommandRegistry& registry);

// One line per command area. Areas that are not part of the build yet answer "Command X is not available
// yet".
void register_all_commands(CommandRegistry& registry) {
    register_session_commands(registry);
    register_settings_commands(registry);
    register_prompt_commands(registry);
    register_debug_commands(registry, debug_log());
    register_report_commands(registry, error_reporter());
    register_confirmation_commands(registry);
    register_suggest_commands(registry);
}

}  // namespace brelin
