#pragma once
// The session's notification service as seen on D-Bus: whether anybody would show a notification, and
// whether it reads a body as markup. Blocks on the session bus (short time-outs): never call it on the main
// thread.

#include <optional>

#include "app/desktop/desktop_shell.hpp"

namespace brelin {

std::optional<DesktopShell::NotificationService> session_notification_service();

}  // namespace brelin
