#pragma once
// The role gate: which roles may not use which commands. It runs for every IPC call before any of the
// command's code or arguments, so a refused call never reaches the command's guard or body. A local library
// gives administrator, whom the gate never refuses; on a server library with nobody signed in the gate
// applies no role at all (the command's own guard answers "signed_out").
//
// Thread-safe: the lists are constant and the role is read afresh for every call.

#include <optional>
#include <span>
#include <string_view>

#include "app/role.hpp"

namespace brelin {

struct AppState;

// The five refusal texts. The page recognises them by their exact wording.
inline constexpr std::string_view kRefusedModel = "Your account has no access to the model.";
inline constexpr std::string_view kRefusedApps = "Your account cannot change apps.";
inline constexpr std::string_view kRefusedToolsMenu = "Your account cannot use the Tools menu.";
inline constexpr std::string_view kRefusedAdminModel = "Only an administrator can change the model.";
inline constexpr std::string_view kRefusedAdminOnly = "Only an administrator can do that.";

// The gate's lists. No name stands in two lists; a name in none is open to every role.
std::span<const std::string_view> guest_model_commands();           // refused to guest
std::span<const std::string_view> guest_app_commands();             // refused to guest
std::span<const std::string_view> tools_menu_commands();            // refused to verified-user and below
std::span<const std::string_view> guest_model_settings_commands();  // refused to guest
std::span<const std::string_view> admin_prompt_commands();          // refused to all but administrator

// The refusal for one command name under a role, or none. Names match byte for byte. Allocates nothing.
std::optional<std::string_view> command_refusal(Role role, std::string_view name);

// The role the gate applies: administrator for a local library; on a server library the signed-in user's
// role, or none when nobody is signed in. Takes the lock of AppState.user briefly.
std::optional<Role> role_for_gate(AppState& state);

}  // namespace brelin
