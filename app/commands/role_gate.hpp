#pragma once
// The role gate: which roles may not use which commands. It runs for every IPC call before any of the
// command's code or arguments, so a refused call never reaches the command's guard or body. A local library
// gives administrator, whom the gate never refuses; on a server library with nobody signed in the gate
// applies no role at all (the command's own guard answers "signed_out").
//
// The lists are the gate column of the command table (app/commands/command_table.hpp).
//
// Thread-safe: the table is constant and the role is read afresh for every call.

#include <optional>
#include <string_view>

#include "app/commands/command_table.hpp"
#include "store/role.hpp"

namespace brelin {

struct AppState;

// The refusal for one command name under a role, or none. Names match byte for byte. Allocates nothing.
std::optional<std::string_view> command_refusal(Role role, std::string_view name);

// The role the gate applies: administrator for a local library; on a server library the signed-in user's
// role, or none when nobody is signed in. Takes the lock of AppState.user briefly.
std::optional<Role> role_for_gate(AppState& state);

}  // namespace brelin
