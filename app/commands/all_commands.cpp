#include "app/commands/prompts.hpp"
#include "app/commands/registry.hpp"

namespace brelin {

void register_session_commands(CommandRegistry& registry);
void register_settings_commands(CommandRegistry& registry);

// One line per command area. Areas that are not part of the build yet answer "Command X is not available
// yet".
void register_all_commands(CommandRegistry& registry) {
    register_session_commands(registry);
    register_settings_commands(registry);
    register_prompt_commands(registry);
}

}  // namespace brelin
