#pragma once
// The error texts the page acts on rather than shows: "unauthorized" (fetch the token again), "signed_out"
// (sign in and retry), "locked" (ask for the vault password). The command guards answer them
// (app/commands/guards.hpp); a turn that finds the server's session gone ends with "signed_out". And the
// refusals of the role gate (app/commands/command_table.hpp), which the model's resolution gives a guest too.

#include <string_view>

namespace brelin {

inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kSignedOut = "signed_out";
inline constexpr std::string_view kLocked = "locked";

// The five refusal texts. The page recognises them by their exact wording.
inline constexpr std::string_view kRefusedModel = "Your account has no access to the model.";
inline constexpr std::string_view kRefusedApps = "Your account cannot change apps.";
inline constexpr std::string_view kRefusedToolsMenu = "Your account cannot use the Tools menu.";
inline constexpr std::string_view kRefusedAdminModel = "Only an administrator can change the model.";
inline constexpr std::string_view kRefusedAdminOnly = "Only an administrator can do that.";

}  // namespace brelin
