#pragma once
// The SQL Server connector ("sqlserver"): several named connections in one set of settings, the schema,
// query and execute tools over TDS, and connection tests. A query runs one statement that passed the
// read-only checks inside a transaction that is always rolled back; an execute runs any one statement. Each
// call and each test opens its own connection on a thread of its own and closes it when it ends.
//
// Thread-safe: the connector is stateless.

#include <string>

#include "core/connectors/connector.hpp"

namespace brelin {

class SqlServerConnector final : public Connector {
  public:
    std::string_view id() const override;
    std::string_view name() const override;
    std::string_view description() const override;
    std::string_view guide() const override;
    std::vector<FieldDef> fields() const override;
    std::vector<ConnectorTool> tools() const override;
    std::optional<std::string> check(const ConnectorValues& values) const override;
    std::expected<std::string, std::string> store_secret(std::string_view key,
                                                         const std::optional<std::string>& current,
                                                         bool unreadable, std::string value) const override;
    std::vector<std::string> secret_keys(ConnectorValues& values) const override;
    std::vector<Connection> connections(const ConnectorValues& values) const override;
    ConnectorValues select_connection(const ConnectorValues& values, const Json& arguments) const override;
    std::optional<std::string> connections_note(const ConnectorValues& values) const override;
    // Every connection at once: its own text for one, "{name}: {text}" lines for several.
    TextTask test(ConnectorValues values) const override;
    TextTask test_connection(ConnectorValues values, std::string connection) const override;
    JsonTask call(std::string tool, ConnectorValues values, Json arguments) const override;
    std::optional<std::string> describe_call(std::string_view tool, const Json& arguments) const override;
};

// "Connected: {first line of the version}" for one connection's values, or the failure text.
TextTask test_sqlserver_connection(ConnectorValues values);

}  // namespace brelin
