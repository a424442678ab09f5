#pragma once
// The guards that open nearly every command, before it reads anything else of its arguments or touches any
// state. Each answers nothing (go on) or the error text the command returns unchanged, one of the sentinels
// of app/state/sentinels.hpp.
//
// Thread-safe. No guard holds a lock when it returns.

#include <optional>
#include <string>
#include <string_view>

#include "app/state/sentinels.hpp"

namespace brelin {

struct AppState;

// Nothing when the guard lets the call through, else its error text.
using GuardResult = std::optional<std::string>;

// The token must equal the session token, byte for byte (compared in constant time): else "unauthorized".
GuardResult check_session_token(const AppState& state, std::string_view token);

// The token, then a signed-in session for a library on a server ("signed_out"), then an unlocked vault
// ("locked").
GuardResult authorize_command(AppState& state, std::string_view token);

// The token, then an unlocked vault; no session check (for commands that work while signed out).
GuardResult authorize_token_and_vault(AppState& state, std::string_view token);

// "locked" when no vault key is held and the vault uses a password; else nothing.
GuardResult vault_locked_check(AppState& state);

}  // namespace brelin
