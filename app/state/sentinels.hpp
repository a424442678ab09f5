#pragma once
// The error texts the page acts on rather than shows: "unauthorized" (fetch the token again), "signed_out"
// (sign in and retry), "locked" (ask for the vault password). The command guards answer them
// (app/commands/guards.hpp); a turn that finds the server's session gone ends with "signed_out".

#include <string_view>

namespace brelin {

inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kSignedOut = "signed_out";
inline constexpr std::string_view kLocked = "locked";

}  // namespace brelin
