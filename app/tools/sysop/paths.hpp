#pragma once
// The path, name and list rules of the system operations: paths inside a shared folder, the two segment rules
// of stored-file and presentation names, comma lists of tags, and a connector's tool by name. Paths of the
// computer and the shared-folder look-up are core/user_paths. Thread-safe.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/tools/sysop/connector_tools.hpp"
#include "core/json.hpp"
#include "core/user_paths.hpp"
#include "store/records.hpp"

namespace brelin {

// The shared folder by its name, then the relative path walked from its root: "\" separates like "/", "."
// is skipped, and "..", a leading "/" or a drive letter ("X:") are refused; the result must lie inside the
// folder on the real file system (check_inside_shared_folder). Errors: those of shared_folder_by_name and of
// the containment check, and "Paths must be relative to the folder, without `..`.".
std::expected<FolderPath, std::string> folder_relative_path(std::span<const Folder> folders,
                                                            std::string_view folder_name,
                                                            std::string_view relative);

inline constexpr std::string_view kProcessEntryRefusal =
    "This path leads into a process's private entries in /proc, which are never read or written.";

// True when the path, followed link by link (`..` and doubled slashes as the system takes them), reaches
// into any process's or thread's own entries of the process file system: "/proc/<id>", "self",
// "thread-self" and all below them (environ, mem, cmdline, fd/, task/<id>/…), also where that file system
// is mounted elsewhere. They hold a process's keys, its open files and its memory. /proc's other files
// (cpuinfo, meminfo) stay open.
bool reaches_process_secrets(const std::filesystem::path& path);
// The same for a file or folder already open: true when `fd` is such an entry wherever its path led (a link
// may have been swapped in between the check of its path and its opening).
bool opened_process_entry(int fd);
// True when the path, followed link by link, reaches into /proc or another mount of the process file system.
bool reaches_proc(const std::filesystem::path& path);

// The characters that reorder how text around them is shown (U+202A–U+202E, U+2066–U+2069, U+200E, U+200F,
// U+061C): in a name they make a ".exe" show as a ".txt".
bool is_bidi_control(char32_t c);

// The error of a text argument that holds a NUL character (every key of `keys`), or a control character or
// a bidi control (the keys of `names`, every name and path an operation takes); none when all are clean.
// Only texts are looked at.
std::optional<std::string> bad_characters(const Json& args, std::span<const std::string_view> keys,
                                          std::span<const std::string_view> names);

// The stored-file name rule, for a name already turned to "/" and trimmed of "/": true when a segment is ".",
// "..", empty or white space only.
bool has_bad_segment(std::string_view name);

// The presentation name rule: true when a segment is empty or "..".
bool has_empty_or_parent_segment(std::string_view name);

// Each text split at ",", each piece trimmed and lower-cased; empty pieces and repeats dropped, first
// appearance kept.
std::vector<std::string> split_comma_list(std::span<const std::string> texts);

// The connector tool of exactly this name; none without connectors or without a match.
std::optional<ConnectorToolMatch> find_connector_tool(ConnectorTools* connectors, std::string_view name);

}  // namespace brelin
