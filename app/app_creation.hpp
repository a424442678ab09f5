#pragma once
// Who may add apps to the library: every role but a guest, who can only open and use apps that exist.
//
// Thread-safe.

#include <expected>
#include <string>
#include <string_view>

namespace brelin {

struct AppState;

// "Your account cannot create new apps. Open one from /discover to use or change it."
extern const std::string_view kCannotCreateApps;

// Nothing, or kCannotCreateApps when the role in force is guest.
std::expected<void, std::string> ensure_can_create_apps(AppState& state);

}  // namespace brelin
