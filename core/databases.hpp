#pragma once
// Finding one of the person's SQLite databases by name for the model: among the SQLite connector's files and,
// recursively, in every shared folder. Blocking (run on the pool for blocking work); thread-safe.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "store/records.hpp"

namespace brelin {

// The file name of `path` equals `name` (ASCII case-insensitive), or, when `name` has no database extension
// (sqlite, sqlite3, db, db3, s3db), equals `name` + "." + one of them.
bool database_name_matches(const std::filesystem::path& path, std::string_view name);

// `name` without a final "." and database extension.
std::string strip_database_extension(std::string_view name);

// {"exists", "name", "connector": [{"path", "on_disk"}], "folders": [{"folder", "path"}], "truncated"} and,
// when nothing exists, "note" telling the model what to do instead of hunting for the file.
Json find_database(std::string_view name, std::span<const std::filesystem::path> connector_files,
                   std::span<const Folder> shared_folders);

}  // namespace brelin
