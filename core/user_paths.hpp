#pragma once
// Paths of the person's computer as the model and the apps write them, and the person's shared folders.
//
// Linux reading: a leading "/" is absolute, "~" is the home folder (alone or followed by "/" or "\"), and
// every other text is relative to the home folder. Canonical paths come from realpath. Thread-safe.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "store/records.hpp"

namespace brelin {

// A path inside one of the person's shared folders.
struct FolderPath {
    std::string folder;          // the shared folder's name as configured
    std::filesystem::path root;  // the folder's configured path through resolve_user_path
    std::filesystem::path path;  // `root` with the caller's relative path appended; `root` for no file

    friend bool operator==(const FolderPath&, const FolderPath&) = default;
};

// The text trimmed; "~" is the home folder ("." without one), "~/x" and "~\x" are x under it, an absolute
// path stays, anything else is joined to the home folder. No ".." is resolved or refused. Never fails.
std::filesystem::path resolve_user_path(std::string_view text);

// The shared folder whose name equals the trimmed name, ignoring ASCII letter case; the first match wins.
// Errors: "No shared folders are configured.", "Unknown folder `<name>`. Available: <names joined by ", ">.".
std::expected<Folder, std::string> shared_folder_by_name(std::span<const Folder> folders,
                                                         std::string_view name);

// The path below the root, its components joined by "/"; "" for the root itself.
std::string relative_folder_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The folder's name, "/" and the relative path, or the name alone for the root.
std::string shared_folder_display_path(const FolderPath& target);

// Whether the target still lies inside its shared folder on the real file system: the root canonicalised,
// then the target or its nearest existing parent canonicalised and compared component by component (the root
// itself counts as inside). An entry that exists but cannot be canonicalised (a dangling or looping link) is
// refused, because opening it could create or reach something outside. Run it when a path is parsed and again
// right before it is used: a link can change while an approval waits.
// Errors: "The folder `<name>` is not available: <system error>", "Invalid path.",
// "That path leads outside the shared folder.".
std::expected<void, std::string> check_inside_shared_folder(const FolderPath& target);

// The system's text for a file-system error, with its code: "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& error);

// Where a write to the path lands: links followed, in the folders on the way and at the file itself, also a
// link whose target does not exist yet (the write would make it). Absolute and lexically normal.
std::filesystem::path write_destination(const std::filesystem::path& path);

}  // namespace brelin
