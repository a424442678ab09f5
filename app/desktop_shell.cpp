#include "app/desktop_shell.hpp"

#include <mutex>

namespace brelin {
namespace {
std::mutex shell_mutex;
std::shared_ptr<DesktopShell> installed_shell;
}  // namespace

void install_desktop_shell(std::shared_ptr<DesktopShell> shell) {
    std::lock_guard lock(shell_mutex);
    installed_shell = std::move(shell);
}

std::shared_ptr<DesktopShell> desktop_shell() {
    std::lock_guard lock(shell_mutex);
    return installed_shell;
}

}  // namespace brelin
