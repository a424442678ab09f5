#pragma once
// The person's shared folders as the model's folder tools and the database lookup read them: folder names,
// listing one directory, searching below one, and the record of a directory entry.
//
// Listing and searching never follow a symbolic link: links are reported as files and never entered, and
// every directory of a search is opened from its parent without following a link, so one swapped in while
// the walk runs is not entered either. Blocking (run on the pool for blocking work); thread-safe.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/user_paths.hpp"

namespace brelin {

// Most entries a search reads before it stops as truncated.
inline constexpr std::uint64_t kMaxSearchEntries = 200'000;

// Trimmed and lower-cased; letters, digits and "_" kept, every run of anything else one "-", none at either
// end. Empty: "Give the folder a name using letters or digits.".
std::expected<std::string, std::string> normalize_folder_name(std::string_view name);

// True without extensions; else the path's extension, lower-cased, is one of them (given lower-case, no dot).
bool extension_allowed(const std::filesystem::path& path, std::span<const std::string> extensions);

// {"path" (below `root`, "/"-joined), "name", "is_dir" (a directory that is no link), "size" (0 for a
// directory), "modified" (seconds since 1970, null before)}.
Json folder_entry(const std::filesystem::path& root, const std::filesystem::path& path,
                  const struct stat& info);

// {"folder", "path", "entries", "total", "truncated"}: the target directory's entries, directories first,
// then by lower-cased name; links and directories always, files when their extension is allowed. The error is
// the system's text.
std::expected<Json, std::string> list_shared_folder(const FolderPath& location,
                                                    std::span<const std::string> extensions,
                                                    std::size_t limit);

// {"folder", "results", "truncated"}: the entries below the target whose path from the root holds every word
// of `query` (lower-cased), sorted by path; directories only with `include_dirs`. Unreadable directories and
// entries are passed over.
Json search_shared_folder(const FolderPath& location, std::string_view query,
                          std::span<const std::string> extensions, bool include_dirs, std::size_t limit);

}  // namespace brelin
