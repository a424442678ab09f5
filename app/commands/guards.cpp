/*
 * Decides whether a command may run; the token is compared first, so a caller with a wrong one
 * learns nothing of the sign-in or the vault.
 */
#include "app/commands/guards.hpp"

#include "app/state/state.hpp"
#include "app/vault/vault.hpp"

namespace brelin {

GuardResult check_session_token(const AppState& state, std::string_view token) {
    if (!state.ipc_token.matches(token)) return std::string(kUnauthorized);
    return std::nullopt;
}

GuardResult vault_locked_check(AppState& state) {
    // The key itself never leaves the callback, only whether one is held.
    const bool key_held = state.vault.key.with([](const auto& key) { return key.has_value(); });
    if (!key_held && vault_uses_password(state)) return std::string(kLocked);
    return std::nullopt;
}

GuardResult authorize_command(AppState& state, std::string_view token) {
    if (GuardResult refused = check_session_token(state, token)) return refused;
    // A null `api` skips this check, so a library without a server needs no sign-in.
    if (state.api && !state.api->is_signed_in()) return std::string(kSignedOut);
    return vault_locked_check(state);
}

GuardResult authorize_token_and_vault(AppState& state, std::string_view token) {
    if (GuardResult refused = check_session_token(state, token)) return refused;
    return vault_locked_check(state);
}

}  // namespace brelin
