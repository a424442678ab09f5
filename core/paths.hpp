#pragma once
// Where the program's own files live: one data folder per user.
//
// The folder is MOXALT_HOME when that is set and not empty (used as given), otherwise "Brelin" under the XDG
// data folder ($XDG_DATA_HOME, else ~/.local/share), otherwise ".". A folder of the older name "MoxAlt"
// beside it is renamed to "Brelin" on the way. Paths are computed afresh on every call (`config_path_text`
// aside) and nothing here creates a folder: each writer creates what it needs. Thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelin {

// MOXALT_HOME as the system gives it, or none when it is unset or empty.
std::optional<std::filesystem::path> home_from_env();

// `base`/"Brelin", after renaming `base`/"MoxAlt" to it when only the older folder exists; none for none.
std::optional<std::filesystem::path> home_under(const std::optional<std::filesystem::path>& base);

// The XDG data folder ($XDG_DATA_HOME when absolute, else $HOME/.local/share), or none without a home.
std::optional<std::filesystem::path> user_data_base();

// The data folder.
std::filesystem::path app_home_dir();

// "config.toml" in the data folder.
std::filesystem::path config_path();

// config_path() as text, for a caller that shows it at every call (the status record). The path is decided by
// MOXALT_HOME, XDG_DATA_HOME and HOME alone (without HOME, by the account's entry), so it is worked out again
// only when one of the three differs from the last call's; a reused text looks at no folder on disk. With
// HOME unset it is worked out at every call.
std::string config_path_text();

// The local library file: "library.sqlite" in the data folder.
std::filesystem::path library_db_path();

// A file beside "config.toml" ("instance.json", "window-state.json", "apps", ...).
std::filesystem::path config_sibling(std::string_view name);

}  // namespace brelin
