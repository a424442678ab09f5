/*
 * Runs the three SQLite tools and the connection test against the database files named in the
 * settings. A call turns the settings into a list of files and starts a job that owns its data;
 * the job picks one file, opens a fresh connection, prepares and binds one statement, steps
 * through it and builds the JSON answer. No connection is kept between calls, so change counts and
 * the last rowid belong to a single call. Errors travel up as text in std::expected. Whether a
 * call may skip approval is decided apart from running it, by the folder the chosen file lies in.
 */
#include "core/connectors/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <asio/error.hpp>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/sealed.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/async/blocking_work.hpp"
#include "core/connectors/builtins.hpp"
#include "core/connectors/sql.hpp"
#include "core/paths.hpp"
#include "core/privacy/connection_privacy.hpp"

namespace brelin {

namespace {

constexpr std::string_view kNoDatabases = "No database files are configured.";
constexpr std::string_view kOtherFiles =
    "Only the chosen database file can be used: ATTACH, DETACH and VACUUM INTO are not allowed.";
// Tables come before views because 'table' sorts before 'view'. schema_listing reads the result by
// position: name is 0, type is 1.
constexpr std::string_view kSchemaTables =
    "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite_%' "
    "ORDER BY type, name";
constexpr std::string_view kCountTables =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
constexpr std::string_view kQueryDescription =
    "Run ONE read-only statement (SELECT, WITH, VALUES, EXPLAIN, PRAGMA) and get the rows as objects keyed "
    "by "
    "column name. Use `?` placeholders with `params`. Integers and reals come back as numbers, text as "
    "strings, binary as base64 strings.";
constexpr std::string_view kExecuteDescription =
    "Run ONE statement that changes data or structure (INSERT, UPDATE, DELETE, CREATE TABLE, …). Returns "
    "rows_affected and last_insert_rowid (a statement with RETURNING returns its rows). Use `?` placeholders "
    "with `params`. Never delete or drop anything the user did not ask for.";
constexpr std::string_view kReadKeywords[] = {"select", "with", "values", "explain", "pragma"};

// Folds only A to Z, so "App.DB" equals "app.db", while letters outside ASCII must match byte for
// byte and the locale plays no part.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A path without a file name, such as one ending in a slash, is shown whole, so that the list in
// an error text has no blank entry.
std::string shown_name(const std::filesystem::path& file) {
    return utf8_lossy(file.has_filename() ? file.filename().string() : file.string());
}

// Whether the connection's authorizer refused a statement that would reach another file.
struct Guard {
    // Set by authorize() and not cleared again, so it holds for the rest of the connection's life.
    bool refused = false;
};

// SQLite calls this while it compiles a statement. SQLITE_DENY makes the compilation fail with a
// general message, so the reason is noted in the Guard, where OpenDb::error() finds it.
int authorize(void* data, int action, const char* first, const char*, const char*, const char*) {
    auto* guard = static_cast<Guard*>(data);
    // Plain VACUUM attaches an unnamed temporary database; VACUUM INTO and ATTACH name a file.
    if ((action == SQLITE_ATTACH && first != nullptr && *first != '\0') || action == SQLITE_DETACH) {
        guard->refused = true;
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

// The open connection with its guard, which lives as long as the connection.
struct OpenDb {
    SqliteHandle db;
    // On the heap because SQLite keeps a raw pointer to it: moving the OpenDb out of open_guarded
    // leaves that address unchanged.
    std::unique_ptr<Guard> guard;

    // Call it right after the step that failed, since sqlite3_errmsg describes the latest call on
    // the connection.
    std::string error() const {
        if (guard->refused) return std::string(kOtherFiles);
        return sqlite3_errmsg(db.get());
    }
};

std::expected<OpenDb, std::string> open_guarded(const std::filesystem::path& file, bool create, bool write) {
    auto db = open_sqlite_database(file, create, write);
    if (!db) return std::unexpected(std::move(db.error()));
    OpenDb open{std::move(*db), std::make_unique<Guard>()};
    // Installed before the connection is handed out, so the statements a caller prepares pass
    // through authorize().
    sqlite3_set_authorizer(open.db.get(), authorize, open.guard.get());
    return open;
}

struct StmtCloser {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// One statement, refusing a second one after it.
std::expected<Stmt, std::string> prepare_one(const OpenDb& open, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(open.db.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
        return std::unexpected(open.error());
    Stmt stmt(raw);
    // SQLite compiles only the first statement and leaves `tail` just past it, so the rest is
    // compiled as well. In "SELECT 1; -- done" the rest yields no statement and passes; in "SELECT
    // 1; SELECT 2" it yields one and is refused. A rest that does not compile counts as a second
    // statement too.
    const std::size_t used = static_cast<std::size_t>(tail - sql.data());
    if (used < sql.size()) {
        sqlite3_stmt* next = nullptr;
        const std::string_view rest = sql.substr(used);
        const int rc =
            sqlite3_prepare_v2(open.db.get(), rest.data(), static_cast<int>(rest.size()), &next, nullptr);
        Stmt second(next);
        if (rc != SQLITE_OK || second) return std::unexpected(std::string("Multiple statements provided"));
    }
    // Text made only of white space or comments compiles without an error but yields no statement.
    if (!stmt) return std::unexpected(std::string("`sql` is empty."));
    return stmt;
}

int bind_value(sqlite3_stmt* stmt, int index, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return sqlite3_bind_null(stmt, index);
        case Json::value_t::boolean:
            // SQLite has no boolean type, so true is bound as 1 and false as 0.
            return sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0);
        case Json::value_t::number_integer:
            return sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            const auto n = value.get<std::uint64_t>();
            // SQLite integers are signed and 64 bits wide. 9223372036854775807 is still bound
            // exactly; from 9223372036854775808 on the value becomes a double, which can round it.
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(n));
            return sqlite3_bind_double(stmt, index, static_cast<double>(n));
        }
        case Json::value_t::number_float:
            return sqlite3_bind_double(stmt, index, value.get<double>());
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        default: {
            // An array or object is bound as its JSON text. SQLITE_TRANSIENT makes SQLite copy the
            // text during the call, which is needed because this string is gone when the function
            // returns.
            const std::string text = to_json_text(value);
            return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
    }
}

std::expected<void, std::string> bind_params(const OpenDb& open, sqlite3_stmt* stmt,
                                             const std::vector<Json>& params) {
    // This is the highest parameter number, so a statement that uses ?1 twice needs one value.
    // SQLite treats an unbound parameter as NULL without an error, so a missing value has to be
    // caught here.
    const int needed = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(needed) != params.size())
        return std::unexpected(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                           params.size(), needed));
    // SQLite numbers parameters from 1, the vector from 0.
    for (int i = 0; i < needed; ++i)
        if (bind_value(stmt, i + 1, params[static_cast<std::size_t>(i)]) != SQLITE_OK)
            return std::unexpected(open.error());
    return {};
}

Json cell_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(stmt, i);
        case SQLITE_FLOAT: {
            const double value = sqlite3_column_double(stmt, i);
            // JSON has no infinity, so a cell such as 9e999 becomes null.
            return std::isfinite(value) ? Json(value) : Json();
        }
        case SQLITE_TEXT: {
            // The text is fetched before its size, because sqlite3_column_text may convert the
            // cell and sqlite3_column_bytes then gives the length of the converted text. Passing
            // the size keeps what follows an embedded NUL byte.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
            return utf8_lossy(std::string_view(text == nullptr ? "" : text, size));
        }
        case SQLITE_BLOB: {
            // SQLite returns a null pointer for a blob of length zero; it becomes an empty string,
            // so it stays distinct from a NULL cell.
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
            return base64_encode(std::span<const std::uint8_t>(bytes, bytes == nullptr ? 0 : size));
        }
        default:
            return Json();
    }
}

// Reads names and types for the schema listing. NULL becomes an empty string, and the text ends at
// its first NUL byte.
std::string column_text(sqlite3_stmt* stmt, int i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    return text == nullptr ? std::string() : utf8_lossy(text);
}

// Binds, steps and collects the rows of a statement that returns columns.
std::expected<Json, std::string> collect_rows(const OpenDb& open, sqlite3_stmt* stmt, const SqlArgs& args,
                                              bool origins) {
    const int count = sqlite3_column_count(stmt);
    std::vector<std::string> names;
    std::optional<std::vector<Json>> sources;
    if (origins) sources.emplace();
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        names.push_back(name == nullptr ? std::string() : utf8_lossy(name));
        if (!sources) continue;
        // One entry is added per column, in step with `names`. `SELECT name AS n, 1 FROM people`
        // gives "people.name" and null: an alias still leads to its source column, an expression
        // has none.
        const char* table = sqlite3_column_table_name(stmt, i);
        const char* column = sqlite3_column_origin_name(stmt, i);
        sources->push_back(table && column ? Json(utf8_lossy(fmt::format("{}.{}", table, column))) : Json());
    }
    // Values must be bound before the first step; once a statement is running, SQLite refuses to
    // bind.
    TRY(bind_params(open, stmt, args.params));
    RowCollector collector(std::move(names), std::move(sources), args.limit);
    while (true) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(open.error());
        std::vector<Json> cells;
        cells.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) cells.push_back(cell_value(stmt, i));
        // The statement is left unfinished here. run_query just lets it be finalized, while
        // run_execute resets it before it reads the counts.
        if (!collector.push_row(std::move(cells))) break;
    }
    return sql_result(std::move(collector));
}

std::expected<Json, std::string> schema_listing(const std::filesystem::path& file) {
    auto open = open_guarded(file, false, false);
    if (!open) return std::unexpected(std::move(open.error()));
    auto list = prepare_one(*open, kSchemaTables);
    if (!list) return std::unexpected(std::move(list.error()));
    std::vector<std::pair<std::string, std::string>> objects;
    for (int rc; (rc = sqlite3_step(list->get())) != SQLITE_DONE;) {
        if (rc != SQLITE_ROW) return std::unexpected(open->error());
        objects.emplace_back(column_text(list->get(), 0), column_text(list->get(), 1));
    }
    Json tables = Json::array();
    for (const auto& [name, type] : objects) {
        std::string quoted;
        for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        auto info = prepare_one(*open, fmt::format("PRAGMA table_info(\"{}\")", quoted));
        if (!info) return std::unexpected(std::move(info.error()));
        Json columns = Json::array();
        for (int rc; (rc = sqlite3_step(info->get())) != SQLITE_DONE;) {
            if (rc != SQLITE_ROW) return std::unexpected(open->error());
            // table_info gives the name in column 1, the type in 2, the not-null flag in 3 and the
            // position within the primary key in 5, counted from 1, with 0 for a column outside
            // it. The second column of a two-column key has 2 there, hence `> 0`.
            columns.push_back(Json{{"name", column_text(info->get(), 1)},
                                   {"type", column_text(info->get(), 2)},
                                   {"nullable", sqlite3_column_int64(info->get(), 3) == 0},
                                   {"primary_key", sqlite3_column_int64(info->get(), 5) > 0}});
        }
        tables.push_back(Json{{"schema", nullptr},
                              {"name", name},
                              {"type", type == "view" ? "VIEW" : "TABLE"},
                              {"columns", std::move(columns)}});
    }
    return Json{{"tables", std::move(tables)}};
}

// Checks the arguments and the first keyword before the file is opened, so a malformed call does
// not touch it. The connection is opened read-only and without `create`, so a missing file is an
// error here.
std::expected<Json, std::string> run_query(const std::filesystem::path& file, const Json& arguments,
                                           bool origins) {
    auto args = parse_sql_args(arguments);
    if (!args) return std::unexpected(std::move(args.error()));
    if (auto read = check_read_statement(args->sql, kReadKeywords); !read)
        return std::unexpected(std::move(read.error()));
    auto open = open_guarded(file, false, false);
    if (!open) return std::unexpected(std::move(open.error()));
    auto stmt = prepare_one(*open, args->sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // Catches a write behind a permitted keyword: `WITH t AS (SELECT 1) DELETE FROM people` passes
    // the keyword check, but SQLite does not count it as read-only. It must be asked before the
    // first step.
    if (!sqlite3_stmt_readonly(stmt->get()))
        return std::unexpected(
            std::string("`query` only runs reads. To change data or structure use `execute`."));
    return collect_rows(*open, stmt->get(), *args, origins);
}

// There is no keyword check here, so a SELECT runs too and returns its rows. `create` matters only
// when the file is missing.
std::expected<Json, std::string> run_execute(const std::filesystem::path& file, bool create,
                                             const Json& arguments, bool origins) {
    auto open = open_guarded(file, create, true);
    if (!open) return std::unexpected(std::move(open.error()));
    auto args = parse_sql_args(arguments);
    if (!args) return std::unexpected(std::move(args.error()));
    auto stmt = prepare_one(*open, args->sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    sqlite3* db = open->db.get();
    Json result = Json::object();
    // The columns decide the path, not the keyword: an INSERT with RETURNING has columns and gives
    // rows, one without has none and is only stepped to its end.
    if (sqlite3_column_count(stmt->get()) > 0) {
        auto rows = collect_rows(*open, stmt->get(), *args, origins);
        if (!rows) return std::unexpected(std::move(rows.error()));
        // Ends the statement, so that its changes are counted even when the collector stopped early.
        if (sqlite3_reset(stmt->get()) != SQLITE_OK) return std::unexpected(open->error());
        result = std::move(*rows);
    } else {
        TRY(bind_params(*open, stmt->get(), args->params));
        for (int rc; (rc = sqlite3_step(stmt->get())) != SQLITE_DONE;)
            if (rc != SQLITE_ROW) return std::unexpected(open->error());
    }
    // Inserting three rows into an ordinary table gives 3 and the rowid of the third. Rows changed
    // by triggers or foreign key actions are not in the count.
    result["rows_affected"] = sqlite3_changes64(db);
    result["last_insert_rowid"] = sqlite3_last_insert_rowid(db);
    return result;
}

}  // namespace

// Unlike sqlite3_close, this accepts a connection that still has an open statement and finishes
// closing once that statement is finalized.
void SqliteCloser::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

SqliteRoots sqlite_roots() {
    // An unset or empty HOME falls back to ".", the current folder.
    const char* home = std::getenv("HOME");
    return SqliteRoots{std::filesystem::path(home != nullptr && *home != '\0' ? home : "."),
                       app_home_dir() / "databases"};
}

// A missing key reads the same as a blank value, so callers only test for empty.
std::string setting_text(const ConnectorValues& values, std::string_view key) {
    auto found = values.find(key);
    return found == values.end() ? std::string() : std::string(trim_white(found->second));
}

// With the home folder /home/me, "~/a.db" and "a.db" both give /home/me/a.db, and "/srv/a.db"
// stays as it is. "~other/a.db" gets no special treatment and counts as a relative path.
std::filesystem::path expand_home_in(std::string_view path, const std::filesystem::path& home) {
    const std::string_view trimmed = trim_white(path);
    if (trimmed == "~") return home;
    if (trimmed.starts_with("~/") || trimmed.starts_with("~\\")) return home / std::string(trimmed.substr(2));
    const std::filesystem::path given{std::string(trimmed)};
    if (given.is_absolute()) return given;
    return home / given;
}

// Blank pieces are dropped: "a.db; ;b.db;" gives "a.db" and "b.db", and an empty text gives an
// empty list.
std::vector<std::string> path_entries(std::string_view text) {
    std::vector<std::string> entries;
    while (true) {
        const std::size_t end = text.find(';');
        const std::string_view piece = trim_white(text.substr(0, end));
        if (!piece.empty()) entries.emplace_back(piece);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return entries;
}

// A successful result holds at least one file; choose_database_file and sqlite_test_database rely
// on that when they take front(). Whether the files exist is not checked here.
std::expected<SqliteDatabases, std::string> configured_db_paths(const ConnectorValues& values,
                                                                const std::filesystem::path& home) {
    SqliteDatabases databases;
    for (const std::string& entry : path_entries(setting_text(values, "paths")))
        databases.files.push_back(expand_home_in(entry, home));
    if (databases.files.empty()) return std::unexpected(std::string(kNoDatabases));
    databases.create = setting_text(values, "create") == "true";
    return databases;
}

bool path_within(const std::filesystem::path& folder, const std::filesystem::path& path) {
    if (folder.empty() || path.empty()) return false;
    std::error_code error;
    // canonical() resolves links and ".." and fails for a path that does not exist, so a missing
    // file answers false, as other errors do.
    const std::filesystem::path root = std::filesystem::canonical(folder, error);
    if (error) return false;
    const std::filesystem::path file = std::filesystem::canonical(path, error);
    if (error || std::filesystem::is_directory(file, error)) return false;
    // Compares whole path parts rather than text, so /data/db2/a.db does not count as lying within
    // /data/db.
    auto at = file.begin();
    for (const auto& part : root) {
        if (at == file.end() || *at != part) return false;
        ++at;
    }
    return true;
}

std::expected<std::filesystem::path, std::string> choose_database_file(const SqliteDatabases& databases,
                                                                       const Json& arguments) {
    std::string_view wanted;
    if (arguments.is_object()) {
        auto found = arguments.find("database");
        if (found != arguments.end() && found->is_string())
            wanted = trim_white(found->get_ref<const std::string&>());
    }
    // A missing, blank or non-string `database` means the first configured file, so the order in
    // the settings matters.
    if (wanted.empty()) return databases.files.front();
    // File names are tried over the whole list before full paths. With /a/x.db and /b/x.db
    // configured, "x.db" gives the first, and the second is reached as "/b/x.db".
    for (const auto& file : databases.files)
        if (ascii_equal_ignoring_case(utf8_lossy(file.filename().string()), wanted)) return file;
    for (const auto& file : databases.files)
        if (ascii_equal_ignoring_case(utf8_lossy(file.string()), wanted)) return file;
    std::string names;
    for (const auto& file : databases.files) {
        if (!names.empty()) names += ", ";
        names += shown_name(file);
    }
    return std::unexpected(fmt::format("`{}` is not one of the configured databases: {}.", wanted, names));
}

std::expected<SqliteHandle, std::string> open_sqlite_database(const std::filesystem::path& file, bool create,
                                                              bool write) {
    // Leaves out SQLite's lock around the connection, so one connection must not be used by two
    // threads at once. Each job opens its own.
    int flags = SQLITE_OPEN_NOMUTEX;
    // `create` counts only together with `write`, so a read does not make a file.
    if (write && create) {
        // The error is dropped because a folder that could not be made lets sqlite3_open_v2 fail
        // below, and that failure is reported.
        std::error_code ignored;
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    } else {
        std::error_code error;
        if (!std::filesystem::exists(file, error))
            return std::unexpected(
                fmt::format("The database file {} does not exist.", utf8_lossy(file.string())));
        flags |= write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    // Takes ownership before the result code is checked: SQLite usually hands back a connection
    // even when opening fails, and it must still be closed. The pointer is null when no memory
    // could be had for it, and then only sqlite3_errstr can give a text.
    SqliteHandle db(raw);
    if (rc != SQLITE_OK)
        return std::unexpected(std::string(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
    // The person's file is data, not code: no extensions, no schema functions with side effects, and no
    // writes to the file's internals through SQL.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Waits up to 5000 milliseconds for a lock held by another connection before a statement fails
    // as busy.
    sqlite3_busy_timeout(db.get(), 5000);
    // Foreign key enforcement is a setting of the connection, not of the file, so it is switched
    // on at each open.
    sqlite3_exec(db.get(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    return db;
}

std::expected<Json, std::string> run_sqlite_tool(const SqliteDatabases& databases, std::string_view tool,
                                                 const Json& arguments, bool origins) {
    auto file = choose_database_file(databases, arguments);
    if (!file) return std::unexpected(std::move(file.error()));
    if (tool == "sqlite_schema") return schema_listing(*file);
    if (tool == "sqlite_query") return run_query(*file, arguments, origins);
    if (tool == "sqlite_execute") return run_execute(*file, databases.create, arguments, origins);
    return std::unexpected(fmt::format("Unknown SQLite tool `{}`.", tool));
}

// Tries only the first file and opens it read-only, so a missing file fails the test even when
// `create` is on. Opening alone does not read the file; the count does, and so shows up a file
// that is not a database.
std::expected<std::string, std::string> sqlite_test_database(const SqliteDatabases& databases) {
    const std::filesystem::path& file = databases.files.front();
    auto open = open_guarded(file, false, false);
    if (!open) return std::unexpected(std::move(open.error()));
    auto stmt = prepare_one(*open, kCountTables);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // count(*) gives exactly one row, so anything other than SQLITE_ROW is an error.
    if (sqlite3_step(stmt->get()) != SQLITE_ROW) return std::unexpected(open->error());
    return fmt::format("Opened {} ({} tables).", utf8_lossy(file.string()),
                       sqlite3_column_int64(stmt->get(), 0));
}

// The connector.

namespace {

// The connector's texts come from this entry, so a table without it ends the program rather than
// leaving them empty.
const ConnectorDescriptor& descriptor() {
    for (const ConnectorDescriptor& d : mail_and_sql_descriptors())
        if (d.id == kSqliteConnector) return d;
    std::abort();
}

// Runs the file work on the pool; a job that fails by throwing answers with a text (a cancelled wait still
// ends the call).
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_job(Runtime* runtime, Fn job) {
    try {
        co_return co_await run_blocking_work(runtime, std::move(job));
    } catch (const std::system_error& error) {
        // A cancellation must go on as an exception: as a text it would look like a failed query.
        // The std::system_error handler has to stand before the one for std::exception, its base
        // class, or this test would not be reached.
        if (error.code() == asio::error::operation_aborted) throw;
        co_return std::unexpected(fmt::format("The database work failed: {}", error.what()));
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("The database work failed: {}", error.what()));
    }
}

}  // namespace

std::string_view SqliteConnector::id() const {
    return descriptor().id;
}
std::string_view SqliteConnector::name() const {
    return descriptor().name;
}
std::string_view SqliteConnector::description() const {
    return descriptor().description;
}
std::string_view SqliteConnector::guide() const {
    return descriptor().guide;
}

std::vector<FieldDef> SqliteConnector::fields() const {
    std::vector<FieldDef> fields(2);
    fields[0].key = "paths";
    fields[0].label = "Database files";
    fields[0].required = true;
    fields[0].placeholder = "~/data/app.db; D:\\notes.db";
    fields[0].help =
        "Separate files with semicolons. Relative paths start in your home folder. Apps can only open files "
        "listed here.";
    fields[1].key = "create";
    fields[1].label = "Create missing files";
    fields[1].kind = FieldKind::Bool;
    fields[1].default_value = "false";
    fields[1].help = "Create the database file if it does not exist yet.";
    for (FieldDef& field : sql_privacy_fields()) fields.push_back(std::move(field));
    return fields;
}

std::vector<ConnectorTool> SqliteConnector::tools() const {
    // Merged into the properties of all three tools; choose_database_file reads it.
    const Json extra{
        {"database",
         {{"type", "string"},
          {"description", "Which configured database file, by file name. Default: the first one."}}}};
    return sql_tool_definitions("sqlite_schema", "sqlite_query", "sqlite_execute", kQueryDescription,
                                kExecuteDescription, extra);
}

// Gathers the file lists under "path" and "more_paths" into "paths". "path" is read first, so its
// first file stays the default: "a.db" and "b.db;c.db" become "a.db; b.db; c.db".
void SqliteConnector::on_values(ConnectorValues& values) const {
    std::vector<std::string> older;
    for (std::string_view key : {"path", "more_paths"}) {
        auto found = values.find(key);
        if (found == values.end()) continue;
        older.push_back(std::move(found->second));
        values.erase(found);
    }
    // A filled "paths" wins; the values of the two other keys are then dropped, as they were
    // already erased above.
    if (!setting_text(values, "paths").empty()) return;
    std::string joined;
    for (const std::string& text : older)
        for (const std::string& entry : path_entries(text)) {
            if (!joined.empty()) joined += "; ";
            joined += entry;
        }
    if (!joined.empty()) values["paths"] = std::move(joined);
}

// Looks only at the privacy setting. An empty file list is reported by test() and call() instead.
std::optional<std::string> SqliteConnector::check(const ConnectorValues& values) const {
    auto checked = check_privacy_value(setting_text(values, "privacy"));
    if (!checked) return checked.error();
    return std::nullopt;
}

TextTask SqliteConnector::test(ConnectorValues values) const {
    auto databases = configured_db_paths(values, sqlite_roots().home);
    if (!databases) co_return std::unexpected(std::move(databases.error()));
    // The job owns the list because it runs on the pool, away from this coroutine's locals.
    auto job = [databases = std::move(*databases)] { return sqlite_test_database(databases); };
    co_return co_await run_job(runtime_, std::move(job));
}

JsonTask SqliteConnector::call(std::string tool, ConnectorValues values, Json arguments) const {
    auto databases = configured_db_paths(values, sqlite_roots().home);
    if (!databases) co_return std::unexpected(std::move(databases.error()));
    // Source columns are looked up only when privacy is on for the connection; otherwise the
    // result carries no origins.
    const bool origins = privacy_on(values);
    auto job = [databases = std::move(*databases), tool = std::move(tool), arguments = std::move(arguments),
                origins] { return run_sqlite_tool(databases, tool, arguments, origins); };
    co_return co_await run_job(runtime_, std::move(job));
}

std::optional<std::string> SqliteConnector::describe_call(std::string_view tool,
                                                          const Json& arguments) const {
    // The label names a file only when the call does; plain "SQLite" stands for the first
    // configured file.
    std::string label = "SQLite";
    if (arguments.is_object()) {
        auto found = arguments.find("database");
        if (found != arguments.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
            label = fmt::format("SQLite ({})", found->get_ref<const std::string&>());
    }
    return describe_sql_call(label, tool, arguments);
}

// Applies the same file choice as the call itself, so the answer is about the file that would be
// opened. Under databases/attached both reads and changes skip approval; elsewhere in the
// databases folder only reads do. Bad settings, an unknown database name or a file that does not
// exist yet give false, so approval is not skipped.
bool SqliteConnector::skips_approval(const ConnectorValues& values, std::string_view, ToolAccess access,
                                     const Json& arguments) const {
    const SqliteRoots roots = sqlite_roots();
    auto databases = configured_db_paths(values, roots.home);
    if (!databases) return false;
    auto file = choose_database_file(*databases, arguments);
    if (!file || roots.databases.empty()) return false;
    if (path_within(roots.databases / "attached", *file)) return true;
    return access == ToolAccess::Read && path_within(roots.databases, *file);
}

}  // namespace brelin
