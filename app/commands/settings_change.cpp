/*
 * Runs one switch command from guard to answer: the chosen check and the argument read come first,
 * then the config edit, then the optional callback, and last a status record built from the
 * changed state.
 */
#include "app/commands/settings_change.hpp"

#include "app/commands/guarded_args.hpp"
#include "app/commands/guards.hpp"
#include "app/commands/status.hpp"
#include "base/try.hpp"

namespace brelin {

CommandResult change_switch(const CommandCall& call, bool Config::*member, SettingGuard guard,
                            void (*on_saved)(bool)) {
    AppState& state = call.app();
    auto check = [&state, guard](std::string_view token) {
        return guard == SettingGuard::TokenOnly ? check_session_token(state, token)
                                                : authorize_command(state, token);
    };
    auto args = TRY(read_guarded(call, check, call.boolean("enabled")));
    auto [enabled] = args;
    // A failed change returns here, so `on_saved` is not called and no status is built.
    TRY(change_config(state, [&](Config& config) { config.*member = enabled; }));
    if (on_saved != nullptr) on_saved(enabled);
    return build_status(state);
}

}  // namespace brelin
