#pragma once
// The person's databases: SQLite files made from stored CSV and Excel files, kept in the databases folder of
// the data folder with "sources.json" (which stored file each was made from), offered to the model through
// the SQLite connector. Everything here blocks (files, SQLite, the library): commands run it on the pool for
// blocking work. Thread-safe.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace brelin {

struct AppState;
class ConnectorSettings;
class Store;

// The stored file a database was made from.
struct DatabaseSource {
    std::int64_t file_id = 0;
    std::string file_name;
    friend bool operator==(const DatabaseSource&, const DatabaseSource&) = default;
};
using DatabaseSources = std::map<std::string, DatabaseSource>;

// "sources.json" in the databases folder (after the path roots are set).
std::filesystem::path sources_path();
// The table; a missing, unreadable or malformed file reads as an empty table.
DatabaseSources read_sources();
// Inserts or replaces the entry, written whole through a private temporary file; a failed write is ignored.
void record_source(const std::string& database, std::int64_t file_id, const std::string& file_name);

// A name made safe for a file: its last path component, trimmed; letters and digits of any script, space,
// "(", ")", "-", "." and "_" kept, everything else "_".
std::string safe_database_name(std::string_view name);

// The path of one of the person's databases: a plain name ending in ".sqlite" (any case) of a regular file
// (never a link) in the databases folder; else "That database no longer exists.".
std::expected<std::filesystem::path, std::string> database_path(std::string_view name);

// Makes sure the SQLite connector offers the database (appending it to "paths" with "; ") and is on.
std::expected<void, std::string> add_database_to_sqlite_connector(ConnectorSettings& connectors,
                                                                  const std::filesystem::path& path);

// A database from a stored CSV or Excel file: {"name", "path", "tables"} or, when the name is taken and
// `replace` is false, {"exists": true, "name", "suggestion"}.
std::expected<OrderedJson, std::string> datafile_to_database(Store& store, ConnectorSettings* connectors,
                                                             std::int64_t file_id,
                                                             std::optional<std::string> name, bool replace);

// Builds the database again from the stored file it was made from.
std::expected<OrderedJson, std::string> database_recreate(Store& store, ConnectorSettings* connectors,
                                                          std::string_view name);
// Records another stored file as the database's source; the database is not touched.
std::expected<void, std::string> database_relink(Store& store, std::string_view name, std::int64_t file_id);
// Removes the file, its source entry and its connector path, in that order.
std::expected<void, std::string> database_delete(ConnectorSettings* connectors, std::string_view name);
// Every database of the folder with its size, time, tables and source, sorted by name.
OrderedJson databases_list(Store& store);

// Removes a database file from the SQLite connector's "paths" (";"-separated; written back joined with
// "; "), keeping every other setting of the connector. Nothing is written when the path is not listed; the
// settings are cleared when nothing else is left. The connectors' error texts come back unchanged.
std::expected<void, std::string> update_sqlite_connector_paths(ConnectorSettings& connectors,
                                                               const std::filesystem::path& path);

}  // namespace brelin
