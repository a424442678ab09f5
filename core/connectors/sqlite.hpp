#pragma once
// The SQLite connector ("sqlite"): the person's own SQLite files, listed in its "paths" setting. The blocking
// work (choosing the file a call names, opening it, the schema, query and execute tools, the connection test)
// and the connector object that runs it on the pool for blocking work.
//
// A connection opened here reaches no file but the chosen one: ATTACH, DETACH and VACUUM INTO are refused,
// extensions cannot be loaded, the connection is in defensive mode and trusts no schema code.
//
// Thread-safe: pure functions over their arguments; each call opens and closes its own connection.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/connectors/connector.hpp"
#include "core/json.hpp"

struct sqlite3;

namespace brelin {

// The configured database files in the order written, and whether missing ones may be created.
struct SqliteDatabases {
    std::vector<std::filesystem::path> files;
    bool create = false;
};

// The folders the connector's paths are judged against.
struct SqliteRoots {
    std::filesystem::path home;       // the person's home folder
    std::filesystem::path databases;  // the data folder's "databases" folder (empty: none)
};
// The home folder ($HOME, else ".") and the data folder's "databases".
SqliteRoots sqlite_roots();

// The value of `key` trimmed, or the empty text.
std::string setting_text(const ConnectorValues& values, std::string_view key);
// "~", "~/…", "~\…" and relative paths start in `home`; absolute paths stay.
std::filesystem::path expand_home_in(std::string_view path, const std::filesystem::path& home);
// The non-empty, trimmed pieces of a text split at ";".
std::vector<std::string> path_entries(std::string_view text);

// The database list of the values, or "No database files are configured.".
std::expected<SqliteDatabases, std::string> configured_db_paths(const ConnectorValues& values,
                                                                const std::filesystem::path& home);
// Whether `path` lies inside `folder` (both resolved, links followed; the path no folder).
bool path_within(const std::filesystem::path& folder, const std::filesystem::path& path);
// The file a call's "database" argument names (the first by default), or the refusal listing the names.
std::expected<std::filesystem::path, std::string> choose_database_file(const SqliteDatabases& databases,
                                                                       const Json& arguments);

struct SqliteCloser {
    void operator()(sqlite3* db) const;
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
std::expected<SqliteHandle, std::string> open_sqlite_database(const std::filesystem::path& file, bool create,
                                                              bool write);

// One tool call's JSON result or error text; `origins` gathers each result column's "table.column".
std::expected<Json, std::string> run_sqlite_tool(const SqliteDatabases& databases, std::string_view tool,
                                                 const Json& arguments, bool origins);
// "Opened {path} ({n} tables)." for the first file, or the failure text.
std::expected<std::string, std::string> sqlite_test_database(const SqliteDatabases& databases);

// Its file work runs on `runtime`'s blocking pool (null: where the call is awaited); the runtime must outlive
// every call.
class SqliteConnector final : public Connector {
  public:
    explicit SqliteConnector(Runtime* runtime = nullptr) : runtime_(runtime) {}

    std::string_view id() const override;
    std::string_view name() const override;
    std::string_view description() const override;
    std::string_view guide() const override;
    std::vector<FieldDef> fields() const override;
    std::vector<ConnectorTool> tools() const override;
    // Folds the older keys "path" and "more_paths" into "paths".
    void on_values(ConnectorValues& values) const override;
    std::optional<std::string> check(const ConnectorValues& values) const override;
    TextTask test(ConnectorValues values) const override;
    JsonTask call(std::string tool, ConnectorValues values, Json arguments) const override;
    std::optional<std::string> describe_call(std::string_view tool, const Json& arguments) const override;
    // Calls on a file of the "attached" folder, and reads of a file in the databases folder, need no asking.
    bool skips_approval(const ConnectorValues& values, std::string_view tool, ToolAccess access,
                        const Json& arguments) const override;

  private:
    Runtime* runtime_;
};

}  // namespace brelin
