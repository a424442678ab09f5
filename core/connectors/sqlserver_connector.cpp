/*
 * Turns stored settings and a tool's JSON arguments into T-SQL work and shapes the rows that come
 * back as JSON. A test or call first picks a connection from the settings, then reads
 * SqlServerSettings from its values, and only then hands a callable to a runner, which passes it a
 * TdsCancel. The callable opens the connection and gives it to one of the helpers in the anonymous
 * namespace; those that read rows share collect, which streams them into a RowCollector. With
 * privacy on, the source of each result column is looked up on the same connection before the
 * statement runs. Failures travel upwards as text in std::unexpected.
 */
#include "core/connectors/sqlserver_connector.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/async/when_all.hpp"
#include "core/connectors/builtins.hpp"
#include "core/connectors/sql.hpp"
#include "core/connectors/sqlserver.hpp"
#include "core/connectors/sqlserver_client.hpp"
#include "core/connectors/sqlserver_connections.hpp"
#include "core/connectors/tsql_guard.hpp"
#include "core/privacy/connection_privacy.hpp"

namespace brelin {

namespace {

// The collector limit for both the schema listing and the origins lookup. In each of them one row
// describes one column, so this bounds columns, not tables.
constexpr std::size_t kSchemaLimit = 50000;
// Given to check_read_statement for sqlserver_query only; a statement that passes must still get
// through check_read_only_tsql.
constexpr std::string_view kReadKeywords[] = {"select", "with", "values"};

// Gives one row per column, ordered so that the columns of a table stay together in their declared
// order. The primary key is tested with EXISTS rather than a join, so a column never appears twice
// because of its constraints. The aliases become the keys of the row objects given to
// schema_from_rows, so they are part of the contract with it.
constexpr std::string_view kSchemaSql =
    "SELECT c.TABLE_SCHEMA AS schema_name, c.TABLE_NAME AS table_name, CASE t.TABLE_TYPE WHEN 'VIEW' THEN "
    "'VIEW' ELSE 'TABLE' END AS table_type, c.COLUMN_NAME AS column_name, c.DATA_TYPE AS data_type, "
    "c.IS_NULLABLE AS is_nullable, CASE WHEN EXISTS (SELECT 1 FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc "
    "JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE k ON k.CONSTRAINT_NAME = tc.CONSTRAINT_NAME AND k.TABLE_SCHEMA "
    "= tc.TABLE_SCHEMA AND k.TABLE_NAME = tc.TABLE_NAME WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY' AND "
    "tc.TABLE_SCHEMA = c.TABLE_SCHEMA AND tc.TABLE_NAME = c.TABLE_NAME AND k.COLUMN_NAME = c.COLUMN_NAME) "
    "THEN 1 ELSE 0 END AS is_pk FROM INFORMATION_SCHEMA.COLUMNS c JOIN INFORMATION_SCHEMA.TABLES t ON "
    "t.TABLE_SCHEMA = c.TABLE_SCHEMA AND t.TABLE_NAME = c.TABLE_NAME ORDER BY c.TABLE_SCHEMA, c.TABLE_NAME, "
    "c.ORDINAL_POSITION";
// @P1 is the statement to describe and @P2 its parameter declarations. The final 1 asks for browse
// information, which fills in the source columns but can also add hidden key columns; is_hidden =
// 0 drops those, and the ordering makes row n describe result column n.
constexpr std::string_view kOriginsSql =
    "SELECT source_schema, source_table, source_column FROM sys.dm_exec_describe_first_result_set(@P1, @P2, "
    "1) WHERE is_hidden = 0 ORDER BY column_ordinal";
// The alias v is the key test_on_thread reads.
constexpr std::string_view kVersionSql = "SELECT @@VERSION AS v";

constexpr std::string_view kQueryDescription =
    "Run ONE read-only T-SQL statement (SELECT, WITH, VALUES) and get the rows as objects keyed by column "
    "name. Use @P1, @P2… placeholders with `params`. Integers, floats and decimals come back as numbers, "
    "text/dates/guids as strings, binary as base64 strings. SELECT … INTO is refused.";
constexpr std::string_view kExecuteDescription =
    "Run ONE T-SQL statement that changes data or structure (INSERT, UPDATE, DELETE, CREATE TABLE, …). "
    "Returns "
    "rows_affected; add an OUTPUT clause to get rows back. Use @P1, @P2… placeholders with `params`. Never "
    "delete or drop anything the user did not ask for.";

// Returns null both for a missing key and for a value that is not an object, so callers need no
// type check first. A key holding JSON null still gives a pointer. The pointer leads into `object`
// and is valid only while that lives unchanged.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Whether the statement holds OUTPUT as a whole word of letters, digits and "_".
bool has_output_clause(std::string_view sql) {
    // ASCII only, so bytes of other characters end a word. The underscore counts as part of one:
    // `my_output` is a single word and does not match, while `OUTPUT inserted.id` matches on its
    // first word.
    auto word_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    std::size_t i = 0;
    while (i < sql.size()) {
        if (!word_char(sql[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < sql.size() && word_char(sql[j])) ++j;
        // A lowercase copy makes the comparison ignore case without touching the statement.
        std::string word(sql.substr(i, j - i));
        for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (word == "output") return true;
        // Continues after the word just read. Since sql[i] was a word character, j is beyond i and
        // the loop always moves forward.
        i = j;
    }
    return false;
}

// Reads the first result set into a collector as its rows stream in.
struct Collected {
    // Empty until the column names arrive, because the collector is built from them. It is set in
    // each Collected that collect returns, so callers dereference it unchecked.
    std::optional<RowCollector> collector;
    std::size_t rows = 0;
};

// Runs `sql` and builds the collector from callbacks that the connection invokes while it reads.
// They capture this function's locals by reference, so the sink must not be used after query
// returns. `origins` is matched to the result columns by position; with `read_to_end` the rows
// beyond the limit are read as well.
std::expected<Collected, std::string> collect(TdsConnection& connection, const std::string& sql,
                                              const std::vector<Json>& params, std::size_t limit,
                                              std::optional<std::vector<Json>> origins, bool read_to_end) {
    Collected collected;
    TdsRowSink sink;
    sink.read_to_end = read_to_end;
    // Has to run before the first row: the row callback dereferences the collector made here.
    sink.columns = [&](std::vector<std::string> names) {
        collected.collector.emplace(std::move(names), std::move(origins), limit);
    };
    sink.row = [&](std::vector<TdsCell> cells) {
        std::vector<Json> row;
        row.reserve(cells.size());
        for (const TdsCell& cell : cells) row.push_back(tds_value_to_json(cell));
        return collected.collector->push_row(std::move(row));
    };
    auto rows = connection.query(sql, params, sink);
    if (!rows) return std::unexpected(std::move(rows.error()));
    collected.rows = *rows;
    // A statement without a result set never reports columns. An empty collector keeps the promise
    // that the optional is set.
    if (!collected.collector) collected.collector.emplace(std::vector<std::string>{}, std::nullopt, limit);
    return collected;
}

// "schema.table.column" of each result column taken straight from a table, null for the others; none when
// the server cannot say.
std::optional<std::vector<Json>> column_origins(TdsConnection& connection, const std::string& sql,
                                                const std::vector<Json>& params) {
    const std::string declarations = sqlserver_param_declarations(params);
    // The order follows @P1 and @P2 in kOriginsSql. Without parameters the declarations are sent
    // as null instead of an empty text.
    const std::vector<Json> origin_params = {sql, declarations.empty() ? Json() : Json(declarations)};
    auto found =
        collect(connection, std::string(kOriginsSql), origin_params, kSchemaLimit, std::nullopt, false);
    // A failed lookup is not passed on as an error; the caller then runs the statement without
    // origins.
    if (!found) return std::nullopt;
    Json rows = std::move(*found->collector).result()["rows"];
    std::vector<Json> origins;
    for (const Json& row : rows) {
        const Json* schema = member(row, "source_schema");
        const Json* table = member(row, "source_table");
        const Json* column = member(row, "source_column");
        // A column without a full source still adds a null entry, which keeps the list aligned
        // with the result. `SELECT id, 1 + 1 FROM dbo.t` gives "dbo.t.id" and then null.
        if (schema && table && column && schema->is_string() && table->is_string() && column->is_string())
            origins.emplace_back(fmt::format("{}.{}.{}", schema->get<std::string>(),
                                             table->get<std::string>(), column->get<std::string>()));
        else
            origins.emplace_back();
    }
    return origins;
}

// Takes no privacy flag, unlike the other two runners: the listing holds names and types of
// columns, not the rows stored in them.
std::expected<Json, std::string> run_schema(TdsConnection& connection) {
    auto collected = collect(connection, std::string(kSchemaSql), {}, kSchemaLimit, std::nullopt, false);
    if (!collected) return std::unexpected(std::move(collected.error()));
    Json listed = std::move(*collected->collector).result()["rows"];
    return schema_from_rows(std::vector<Json>(listed.begin(), listed.end()));
}

// The origins are asked for first because collect needs them when the column names arrive. The
// lookup describes the caller's own statement, while the text that runs is the one wrapped by
// read_only_envelope, with the same parameters.
std::expected<Json, std::string> run_query(TdsConnection& connection, const SqlArgs& args, bool privacy) {
    std::optional<std::vector<Json>> origins;
    if (privacy) origins = column_origins(connection, args.sql, args.params);
    auto collected =
        collect(connection, read_only_envelope(args.sql), args.params, args.limit, std::move(origins), false);
    if (!collected) return std::unexpected(std::move(collected.error()));
    return sql_result(std::move(*collected->collector));
}

std::expected<Json, std::string> run_execute(TdsConnection& connection, const SqlArgs& args, bool privacy) {
    // Without OUTPUT there are no rows to gather, so the count comes straight from the connection.
    // With it, the statement is read like a query and the count comes from the rows.
    if (!has_output_clause(args.sql)) {
        auto affected = connection.execute(args.sql, args.params);
        if (!affected) return std::unexpected(std::move(affected.error()));
        return Json{{"rows_affected", *affected}};
    }
    std::optional<std::vector<Json>> origins;
    if (privacy) origins = column_origins(connection, args.sql, args.params);
    // Every returned row is read and counted, whatever the limit keeps: stopping early could abort a
    // statement the server has already reported as done.
    auto collected = collect(connection, args.sql, args.params, args.limit, std::move(origins), true);
    if (!collected) return std::unexpected(std::move(collected.error()));
    Json result = sql_result(std::move(*collected->collector));
    // Counts the rows read, not the rows kept: 500 returned rows under a limit of 100 still report
    // 500. Moving the collector out above leaves this number intact.
    result["rows_affected"] = collected->rows;
    return result;
}

// Opens the connection and runs one small query, so success shows that the sign-in works and that
// the server answers. Runs inside the callable given to the runner, not in the coroutine.
std::expected<std::string, std::string> test_on_thread(const SqlServerSettings& settings, TdsCancel& cancel) {
    auto connection = open_sqlserver(settings, cancel);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto collected = collect(*connection, std::string(kVersionSql), {}, 1, std::nullopt, false);
    if (!collected) return std::unexpected(std::move(collected.error()));
    Json rows = std::move(*collected->collector).result()["rows"];
    if (rows.empty())
        return std::unexpected(sqlserver_error_text("The server answered SELECT @@VERSION with no row."));
    const Json* version = member(rows[0], "v");
    std::string line = version && version->is_string() ? version->get<std::string>() : std::string();
    // The version text spans several lines; only the first is shown. A version that is not text
    // leaves the line empty, and the test still succeeds.
    if (auto feed = line.find('\n'); feed != std::string::npos) line.resize(feed);
    return "Connected: " + line;
}

}  // namespace

// This and the next three texts come from the descriptor found under kSqlServerConnector, so they
// are changed there and not here.
std::string_view SqlServerConnector::id() const {
    return sql_descriptor(kSqlServerConnector).id;
}
std::string_view SqlServerConnector::name() const {
    return sql_descriptor(kSqlServerConnector).name;
}
std::string_view SqlServerConnector::description() const {
    return sql_descriptor(kSqlServerConnector).description;
}
std::string_view SqlServerConnector::guide() const {
    return sql_descriptor(kSqlServerConnector).guide;
}

// The fields up to `trust_certificate` describe the main connection. Passwords of the others have
// a field of their own because `connections` is plain text, whereas a Password field is stored as
// a secret. The ids in the list tie the two together.
std::vector<FieldDef> SqlServerConnector::fields() const {
    std::vector<FieldDef> fields = {
        sql_field("host", "Server", FieldKind::Text, true, "", "localhost", ""),
        sql_field("port", "Port", FieldKind::Number, false, "1433", "", ""),
        sql_field("database", "Database", FieldKind::Text, true, "", "", ""),
        sql_field("name", "Connection name", FieldKind::Text, false, "", "The database name",
                  "How apps and the assistant choose this connection when there are several."),
        sql_field("auth", "Sign in with", FieldKind::Select, false, "sql", "",
                  "sql: a SQL Server login. windows: your Windows account (Windows only).",
                  {"sql", "windows"}),
        sql_field("user", "User", FieldKind::Text, false, "", "",
                  "For a SQL login. For apps that only read, use a login with read-only rights."),
        sql_field("password", "Password", FieldKind::Password, false, "", "", ""),
        sql_field("encryption", "Encryption (TLS)", FieldKind::Select, false, "on", "",
                  "on: encrypt the sign-in and data when the server supports it. required: refuse otherwise. "
                  "off: unencrypted.",
                  {"on", "required", "off"}),
        sql_field("trust_certificate", "Trust the server certificate", FieldKind::Bool, false, "false", "",
                  "Needed for servers with a self-signed certificate, such as a local SQL Server."),
        sql_field(
            "connections", "Other connections", FieldKind::Text, false, "", "[]",
            "More databases, each with its own server and sign-in, as a JSON list: [{\"id\": \"sales\", "
            "\"name\": \"Sales\", \"host\": \"…\", \"port\": 1433, \"database\": \"…\", \"auth\": \"sql\", "
            "\"user\": \"…\", \"encryption\": \"on\", \"trust_certificate\": false, \"privacy\": \"off\"}]. "
            "Each has its own privacy (off, pseudonymize or private, with privacy_protect and "
            "privacy_allow). No passwords here."),
        sql_field(
            "connection_passwords", "Passwords of the other connections", FieldKind::Password, false, "", "",
            "A JSON object of passwords by connection id: {\"sales\": \"…\"}. Only the ones given change; "
            "null removes one."),
    };
    // The vector is a temporary that lives until the loop ends, so its elements can be moved out.
    for (FieldDef& privacy : sql_privacy_fields()) fields.push_back(std::move(privacy));
    return fields;
}

// The extra property lets a call name its connection. It is read from the arguments by call,
// select_connection and describe_call alike, so its key must stay the same in all of them.
std::vector<ConnectorTool> SqlServerConnector::tools() const {
    return sql_tool_definitions("sqlserver_schema", "sqlserver_query", "sqlserver_execute", kQueryDescription,
                                kExecuteDescription,
                                Json{{"connection",
                                      {{"type", "string"},
                                       {"description",
                                        "Which configured connection, by name. Default: the "
                                        "first one."}}}});
}

// Reports the first problem only: the general settings check, then the privacy value of each
// connection in list order.
std::optional<std::string> SqlServerConnector::check(const ConnectorValues& values) const {
    if (auto problem = check_sqlserver_settings(values)) return problem;
    auto list = parse_sqlserver_connections(values);
    // The test of `list` in the condition skips the loop when the connections could not be read,
    // so nothing dereferences an error.
    for (std::size_t i = 0; list && i < list->size(); ++i) {
        const SqlServerConnection& connection = (*list)[i];
        auto privacy = connection.values.find("privacy");
        // A connection without a privacy entry is checked as empty text, and spaces around a value
        // are ignored.
        auto checked =
            check_privacy_value(privacy == connection.values.end() ? "" : trim_white(privacy->second));
        // Index 0 is the main connection, whose error stands alone. The others get their name in
        // front, as in "Connection Sales: …".
        if (!checked)
            return i == 0 ? checked.error()
                          : fmt::format("Connection {}: {}", connection.name, checked.error());
    }
    return std::nullopt;
}

std::expected<std::string, std::string> SqlServerConnector::store_secret(
    std::string_view key, const std::optional<std::string>& current, bool unreadable,
    std::string value) const {
    return sqlserver_store_secret(key, current, unreadable, std::move(value));
}

// Changes `values` in place when a password is waiting to move to the main connection, and returns
// the keys it rewrote.
std::vector<std::string> SqlServerConnector::secret_keys(ConnectorValues& values) const {
    return sqlserver_move_main_password(values);
}

std::vector<Connection> SqlServerConnector::connections(const ConnectorValues& values) const {
    auto list = parse_sqlserver_connections(values);
    // An unreadable list gives one unnamed connection with all the settings, so the result is not
    // empty in that case. Testing and calling return the error instead.
    if (!list) return {Connection{std::string(), values}};
    std::vector<Connection> out;
    for (SqlServerConnection& connection : *list)
        out.push_back(Connection{std::move(connection.name), std::move(connection.values)});
    return out;
}

// Has no way to report an error, so a name that matches nothing falls back to the whole settings.
// The same name makes call fail with a message.
ConnectorValues SqlServerConnector::select_connection(const ConnectorValues& values,
                                                      const Json& arguments) const {
    auto connection = sqlserver_connection_by_name(values, member(arguments, "connection"));
    return connection ? std::move(connection->values) : values;
}

std::optional<std::string> SqlServerConnector::connections_note(const ConnectorValues& values) const {
    return sqlserver_connections_note(values);
}

// Takes the values by copy because a coroutine may outlive its caller's arguments. Bad settings
// end it before any work is handed over.
TextTask test_sqlserver_connection(ConnectorValues values) {
    auto settings = sqlserver_settings(values);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    // The callable shares ownership, so the settings live as long as the work does, and
    // std::function can copy it as it requires.
    auto shared = std::make_shared<SqlServerSettings>(std::move(*settings));
    // Named before the co_await: GCC 12 copies a capturing lambda written inside a co_await expression
    // byte for byte and destroys both copies, releasing `shared` once too often.
    std::function<std::expected<std::string, std::string>(TdsCancel&)> work = [shared](TdsCancel& cancel) {
        return test_on_thread(*shared, cancel);
    };
    co_return co_await run_sqlserver_text_work(std::move(work));
}

TextTask SqlServerConnector::test(ConnectorValues values) const {
    auto list = parse_sqlserver_connections(values);
    if (!list) co_return std::unexpected(std::move(list.error()));
    // Sized before the tasks are made, because each one keeps a reference to its element; the
    // vector must not grow until all have finished.
    std::vector<std::expected<std::string, std::string>> results(list->size());
    std::vector<asio::awaitable<void>> tests;
    for (std::size_t i = 0; i < list->size(); ++i)
        tests.push_back([](ConnectorValues connection,
                           std::expected<std::string, std::string>& out) -> asio::awaitable<void> {
            out = co_await test_sqlserver_connection(std::move(connection));
        }((*list)[i].values, results[i]));
    co_await when_all(std::move(tests));
    // A single connection returns its own result unchanged, without a name in front.
    if (results.size() == 1) co_return std::move(results.front());
    std::string text;
    bool all = true;
    for (std::size_t i = 0; i < results.size(); ++i) {
        all = all && results[i].has_value();
        text += fmt::format("{}{}: {}", i == 0 ? "" : "\n", (*list)[i].name,
                            results[i] ? *results[i] : results[i].error());
    }
    // One failure makes the whole test fail, yet the text keeps the lines of the connections that
    // worked.
    if (!all) co_return std::unexpected(std::move(text));
    co_return text;
}

TextTask SqlServerConnector::test_connection(ConnectorValues values, std::string connection) const {
    // The lookup expects the JSON value a call would carry, so the name is wrapped; blank text
    // picks the main connection.
    const Json name(connection);
    auto picked = sqlserver_connection_by_name(values, &name);
    if (!picked) co_return std::unexpected(std::move(picked.error()));
    co_return co_await test_sqlserver_connection(std::move(picked->values));
}

// Checks run from cheap to costly: connection name, settings, tool name, arguments, read-only
// rules. Nothing is opened until all that apply have passed.
JsonTask SqlServerConnector::call(std::string tool, ConnectorValues values, Json arguments) const {
    auto connection = sqlserver_connection_by_name(values, member(arguments, "connection"));
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto settings = sqlserver_settings(connection->values);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    // Refusing unknown names here lets the code below treat whatever is neither schema nor query
    // as an execute.
    if (tool != "sqlserver_schema" && tool != "sqlserver_query" && tool != "sqlserver_execute")
        co_return std::unexpected(fmt::format("Unknown SQL Server tool `{}`.", tool));
    // Taken from the chosen connection, since each has its own privacy setting.
    const bool privacy = privacy_on(connection->values);
    auto shared = std::make_shared<SqlServerSettings>(std::move(*settings));
    // The work is named before each co_await (see test_sqlserver_connection).
    if (tool == "sqlserver_schema") {
        std::function<std::expected<Json, std::string>(TdsCancel&)> work =
            [shared](TdsCancel& cancel) -> std::expected<Json, std::string> {
            auto open = open_sqlserver(*shared, cancel);
            if (!open) return std::unexpected(std::move(open.error()));
            return run_schema(*open);
        };
        co_return co_await run_sqlserver_work(std::move(work));
    }
    auto args = parse_sql_args(arguments);
    if (!args) co_return std::unexpected(std::move(args.error()));
    const bool query = tool == "sqlserver_query";
    // Only queries go through these checks, and both must pass: the first looks at the kind of
    // statement, the second returns a reason when it refuses the T-SQL.
    if (query) {
        if (auto read = check_read_statement(args->sql, kReadKeywords); !read)
            co_return std::unexpected(std::move(read.error()));
        if (auto refused = check_read_only_tsql(args->sql)) co_return std::unexpected(std::move(*refused));
    }
    // Moved only after the checks, which still read args->sql.
    auto shared_args = std::make_shared<SqlArgs>(std::move(*args));
    // The return type is spelled out because the branches return different types, std::unexpected
    // and std::expected.
    std::function<std::expected<Json, std::string>(TdsCancel&)> work =
        [shared, shared_args, query, privacy](TdsCancel& cancel) -> std::expected<Json, std::string> {
        auto open = open_sqlserver(*shared, cancel);
        if (!open) return std::unexpected(std::move(open.error()));
        return query ? run_query(*open, *shared_args, privacy) : run_execute(*open, *shared_args, privacy);
    };
    co_return co_await run_sqlserver_work(std::move(work));
}

// Settings are not available here, so the label rests on the arguments alone and an unknown
// connection name is not noticed.
std::optional<std::string> SqlServerConnector::describe_call(std::string_view tool,
                                                             const Json& arguments) const {
    return describe_sql_call(sqlserver_call_label(arguments), tool, arguments);
}

}  // namespace brelin
