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

// The refusal text when reading or listing `read_path`, or running `command` (in `command_folder`, else the
// process's folder) would reach a protected database, also where the path names a side file SQLite has not
// made yet or passes a folder that does not exist; none otherwise.
std::optional<std::string> guard_database_files(
    const std::optional<std::filesystem::path>& read_path, const std::optional<std::string>& command,
    const GuardedDatabases& databases,
    const std::optional<std::filesystem::path>& command_folder = std::nullopt);

// The refusal text when writing, making or deleting `path` would land on a protected SQLite database or one
// of its side files, also one SQLite has not made yet (a journal put beside it would be played into it) and
// through links on the way; none otherwise.
std::optional<std::string> guard_database_write(const std::filesystem::path& path,
                                                const GuardedDatabases& databases);

// For a command the guard lets through, what its approval card must say: that it names a folder holding a
// protected SQLite database, or a pattern the shell may match to one of its files (the side files too, also
// before they exist); none otherwise.
std::optional<std::string> database_command_note(
    const std::string& command, const GuardedDatabases& databases,
    const std::optional<std::filesystem::path>& command_folder = std::nullopt);

}  // namespace brelin
