/*
 * Hands a path to the desktop shell's default-program call and puts a readable prefix before its
 * error; a null shell is an error, not a crash.
 */
#include "app/desktop/open_in_explorer.hpp"

#include "app/desktop/desktop_shell.hpp"

namespace brelin {

std::expected<void, std::string> open_in_explorer(DesktopShell* desktop, const std::filesystem::path& path) {
    if (desktop == nullptr) return std::unexpected(std::string("There is no desktop to open the file on."));
    auto opened = desktop->open_with_default_app(path.string());
    if (!opened) return std::unexpected("Could not open the file: " + opened.error());
    return {};
}

}  // namespace brelin
