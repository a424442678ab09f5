#pragma once
// The SQL Server connector's named connections: the main one in the connector's own fields, the others a
// JSON list in "connections" with their passwords one JSON object in "connection_passwords". Reading the
// list, picking a connection by name, the settings check, merging password changes, moving a password to
// the main connection, the note for the model and the label of a call.
//
// Thread-safe: pure functions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connectors/values.hpp"
#include "core/json.hpp"

namespace brelin {

struct SqlServerConnection {
    std::string name;
    ConnectorValues values;
};

// The reserved key under which a password waits to become the main connection's.
inline constexpr std::string_view kToMainKey{"\0to_main", 8};

// The main connection followed by the others, or "Other connections must be a JSON list of connections.".
std::expected<std::vector<SqlServerConnection>, std::string> parse_sqlserver_connections(
    const ConnectorValues& values);
// The connection a call's `connection` argument names (none, blank or not text: the main one).
std::expected<SqlServerConnection, std::string> sqlserver_connection_by_name(const ConnectorValues& values,
                                                                             const Json* name);
// The settings check: none when acceptable, else one sentence.
std::optional<std::string> check_sqlserver_settings(const ConnectorValues& values);
// The text to store for a new value of a secret setting; `connection_passwords` merges a change list.
std::expected<std::string, std::string> sqlserver_store_secret(std::string_view key,
                                                               const std::optional<std::string>& current,
                                                               bool unreadable, std::string value);
// Moves a password marked for the main connection into "password"; the keys rewritten.
std::vector<std::string> sqlserver_move_main_password(ConnectorValues& values);
// "Connections (pass one as `connection`; …)" when there are several, else none.
std::optional<std::string> sqlserver_connections_note(const ConnectorValues& values);
// "SQL Server" or "SQL Server ({connection})".
std::string sqlserver_call_label(const Json& arguments);

}  // namespace brelin
