#pragma once
// What the SQL connectors ("sqlite", "postgres", "sqlserver") share: their three tools, the approval text of
// a call, the reading of `sql`, `params` and `limit`, the check that a query only reads, the row collector
// with its row limit and byte cap, the result and schema objects, the privacy settings fields and the
// wording of the servers' client errors.
//
// Thread-safe: pure functions; a RowCollector belongs to one call.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connectors/connector.hpp"
#include "core/json.hpp"

namespace brelin {

inline constexpr std::size_t kDefaultRowLimit = 1000;
inline constexpr std::size_t kMaxRowLimit = 10000;
// A row is let in while fewer bytes than this plus one were counted.
inline constexpr std::size_t kResultByteCap = 8'000'000;

// The three tools in the order schema, query, execute. `extra` holds property definitions merged into the
// properties of all three (replacing a shared property of the same name).
std::vector<ConnectorTool> sql_tool_definitions(std::string_view schema_name, std::string_view query_name,
                                                std::string_view execute_name,
                                                std::string_view query_description,
                                                std::string_view execute_description, const Json& extra);

// The approval text of a call: "Read the structure of the {label} database." or "{Read|Change} the {label}
// database:\n\n{sql}…" with the values it binds.
std::string describe_sql_call(std::string_view label, std::string_view tool, const Json& arguments);

struct SqlArgs {
    std::string sql;
    std::vector<Json> params;
    std::size_t limit = kDefaultRowLimit;
};
std::expected<SqlArgs, std::string> parse_sql_args(const Json& arguments);

// Passes when the statement's first keyword (after white space and comments) is one of `keywords` (lower
// case); else the read-only refusal naming them.
std::expected<void, std::string> check_read_statement(std::string_view sql,
                                                      std::span<const std::string_view> keywords);

// The rows of one result while they are read.
class RowCollector {
  public:
    RowCollector(std::vector<std::string> columns, std::optional<std::vector<Json>> origins,
                 std::size_t limit);

    // Takes one row's cells in column order; false (and the row dropped, the result marked truncated) once
    // the row limit or the byte cap is reached: stop reading then.
    bool push_row(std::vector<Json> cells);

    const std::vector<std::string>& columns() const { return columns_; }
    std::size_t row_count() const { return rows_.size(); }
    bool truncated() const { return truncated_; }
    std::size_t bytes() const { return bytes_; }

    // {"columns", "origins" (when gathered for every column), "row_count", "rows", "truncated"}.
    Json result() &&;

  private:
    std::vector<std::string> columns_;
    std::optional<std::vector<Json>> origins_;
    Json rows_ = Json::array();
    std::size_t limit_;
    std::size_t bytes_ = 0;
    bool truncated_ = false;
};

Json sql_result(RowCollector collector);

// {"tables": [...]} from a server's column listing ("schema_name", "table_name", "table_type",
// "column_name", "data_type", "is_nullable", "is_pk"), rows of one table following each other.
Json schema_from_rows(std::span<const Json> rows);

// One settings field of a SQL connector.
FieldDef sql_field(std::string key, std::string label, FieldKind kind, bool required, std::string default_value,
                   std::string placeholder, std::string help, std::vector<std::string> options = {});
struct ConnectorDescriptor;
// The built-in descriptor of "sqlite", "postgres" or "sqlserver".
const ConnectorDescriptor& sql_descriptor(std::string_view id);

// "privacy", "privacy_protect" and "privacy_allow", appended to every SQL connection's own fields.
std::vector<FieldDef> sql_privacy_fields();

// A password that overwrites its memory when dropped; never printed.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText();
    const std::string& reveal() const { return text_; }

  private:
    std::string text_;
};

// A PostgreSQL client error as a call's text: the server's message (with its detail in brackets), or the
// client's kind of error with its cause, or the kind alone.
struct PgClientError {
    std::string kind;                   // the client's short description
    std::optional<std::string> cause;   // the text of what caused it
    std::optional<std::string> server;  // the server's message
    std::optional<std::string> detail;  // the server's detail
};
std::string postgres_error_text(const PgClientError& error);

// A server port as the settings give it: empty gives `fallback`; else an optional "+" and decimal digits up
// to 65535; anything else "The port must be a number.".
std::expected<std::uint16_t, std::string> parse_port(std::string_view text, std::uint16_t fallback);

// The SQL Server client's own text, unchanged.
std::string sqlserver_error_text(std::string_view client_text);

}  // namespace brelin
