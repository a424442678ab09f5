#pragma once
// How this copy of the program was installed. The packaging step (scripts/package.sh, through
// scripts/mark-installer-kind.py) overwrites a 27-character marker in the executable with the kind of package
// it makes; a build that no packaging step marked is of an unknown kind and never replaces itself.
//
// Thread-safe: the marker is constant while the program runs. This file needs nothing else of the program,
// so the packaging tests build it into a small probe of their own.

#include <string_view>

namespace brelin {

enum class InstallerKind { unknown, appimage, deb, rpm };

// The kind a marker text names ("AppImage", "deb", "rpm", padded with spaces or NULs); every other text,
// the Windows kinds among them, is unknown on this system.
InstallerKind installer_kind_from_marker(std::string_view marker);

// This executable's kind, from its marker.
InstallerKind installer_kind();

// "AppImage", "deb", "rpm" or "unknown".
std::string_view installer_kind_name(InstallerKind kind);

}  // namespace brelin
