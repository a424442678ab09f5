#include "app/app_creation.hpp"

#include "app/state.hpp"

namespace brelin {

const std::string_view kCannotCreateApps =
    "Your account cannot create new apps. Open one from /discover to use or change it.";

std::expected<void, std::string> ensure_can_create_apps(AppState& state) {
    if (current_role(state) == Role::Guest) return std::unexpected(std::string(kCannotCreateApps));
    return {};
}

}  // namespace brelin
