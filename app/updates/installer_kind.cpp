#include "app/updates/installer_kind.hpp"

#include <cstddef>
#include <string>

namespace brelin {
namespace {

// The marker as the build leaves it: 27 characters that the packaging step finds and overwrites (padded with
// spaces). Read through a volatile so that the compiler never folds the build's own text into the code that
// reads it, and kept by the linker although nothing names it.
extern "C" __attribute__((used)) volatile const char brelin_installer_kind_marker[28] =
    "@@BRELIN_INSTALLER_KIND@@__";

}  // namespace

InstallerKind installer_kind_from_marker(std::string_view marker) {
    while (!marker.empty() && (marker.back() == ' ' || marker.back() == '\0')) marker.remove_suffix(1);
    if (marker == "AppImage") return InstallerKind::appimage;
    if (marker == "deb") return InstallerKind::deb;
    if (marker == "rpm") return InstallerKind::rpm;
    return InstallerKind::unknown;
}

InstallerKind installer_kind() {
    std::string text;
    for (std::size_t i = 0; i < 27; ++i) text.push_back(brelin_installer_kind_marker[i]);
    return installer_kind_from_marker(text);
}

std::string_view installer_kind_name(InstallerKind kind) {
    switch (kind) {
        case InstallerKind::appimage:
            return "AppImage";
        case InstallerKind::deb:
            return "deb";
        case InstallerKind::rpm:
            return "rpm";
        case InstallerKind::unknown:
            break;
    }
    return "unknown";
}

}  // namespace brelin
