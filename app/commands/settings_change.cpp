#include "app/commands/settings_change.hpp"

#include "app/commands/guards.hpp"
#include "app/commands/status.hpp"

namespace brelin {

CommandResult change_switch(const CommandCall& call, bool Config::*member, SettingGuard guard,
                            void (*on_saved)(bool)) {
    auto token = call.text("token");
    if (!token) return std::unexpected(token.error());
    auto enabled = call.boolean("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    AppState& state = call.app();
    auto refused = guard == SettingGuard::TokenOnly ? check_session_token(state, *token)
                                                    : authorize_command(state, *token);
    if (refused) return std::unexpected(*refused);
    auto saved = change_config(state, [&](Config& config) { config.*member = *enabled; });
    if (!saved) return std::unexpected(saved.error());
    if (on_saved != nullptr) on_saved(*enabled);
    return build_status(state);
}

}  // namespace brelin
