#pragma once
// Who may add apps to the library, and the one guarded way commands add a new app: every role but a guest,
// who can only open and use apps that exist.
//
// Thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brelin {

struct AppState;

// "Your account cannot create new apps. Open one from /discover to use or change it."
extern const std::string_view kCannotCreateApps;

// Nothing, or kCannotCreateApps when the role in force is guest.
std::expected<void, std::string> ensure_can_create_apps(AppState& state);

// Adds a new app after ensure_can_create_apps, labelled with the configured provider and its model (both
// empty when no known provider is configured); a blank request is stored as the title. The new id, the
// refusal, or the Store's text ("no rows" for its not-found error). Calls the Store: run it where blocking
// is allowed, with no lock held.
std::expected<std::int64_t, std::string> insert_app_checked(AppState& state, const std::string& request,
                                                            const std::string& title,
                                                            const std::string& html);

}  // namespace brelin
