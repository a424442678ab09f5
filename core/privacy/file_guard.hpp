#pragma once
// Keeps the model from reading around a database connector's privacy setting: no direct read of a protected
// SQLite file or of its side files ("-wal", "-shm", "-journal", which hold its rows too), compared by
// canonical path and by file identity (so a symbolic link, a hard link or a bind mount counts as the file; a
// copy does not); and no command that runs a protected database's command-line client or names such a file,
// by name (through quotes and escapes too), through a link, or through a glob the shell would expand to it.
// Blocking (it resolves paths and expands globs); thread-safe.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

// What the guard needs of the connectors.
struct GuardedDatabases {
    std::function<bool(std::string_view connector)> privacy_on;      // "sqlite", "postgres", "sqlserver"
    std::function<std::string(std::string_view connector)> display;  // the connector's name as people see it
    std::vector<std::filesystem::path> sqlite_files;                 // the SQLite connector's database files
};

// The refusal text when using `read_path` (reading, listing, writing or deleting it), or running `command`
// (in `command_folder`, else the process's folder) would reach a protected database; none otherwise (also
// when a path cannot be resolved: the operation then reports its own error).
std::optional<std::string> guard_database_files(
    const std::optional<std::filesystem::path>& read_path, const std::optional<std::string>& command,
    const GuardedDatabases& databases,
    const std::optional<std::filesystem::path>& command_folder = std::nullopt);

// For a command the guard lets through, what its approval card must say: that it names a folder holding a
// protected SQLite database, or a pattern the shell may match to one of its files (the side files too, also
// before they exist); none otherwise.
std::optional<std::string> database_command_note(
    const std::string& command, const GuardedDatabases& databases,
    const std::optional<std::filesystem::path>& command_folder = std::nullopt);

}  // namespace brelin
