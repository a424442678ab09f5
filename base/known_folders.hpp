#pragma once
// The person's Pictures and Documents folders, as the desktop reports them (XDG user directories).

#include <optional>
#include <string>

namespace brelin {

struct KnownFolders {
    std::optional<std::string> pictures;
    std::optional<std::string> documents;
};

// Reads "user-dirs.dirs" from $XDG_CONFIG_HOME (else ~/.config). Without that file, ~/Pictures and
// ~/Documents count when they exist. A folder the desktop does not name (or names as the home folder itself,
// which means "disabled") is left out.
KnownFolders system_known_folders();

}  // namespace brelin
