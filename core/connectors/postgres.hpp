#pragma once
// The PostgreSQL connector ("postgres"): its settings, one connection per tool call or test, and the three
// tools. A connection holds no thread while it waits: libpq's non-blocking interface with its socket watched
// by the runtime, names resolved by Asio and handed to libpq as addresses. Every connection parameter goes to
// libpq as a keyword (none from PG* variables, a service or password file). TLS: "require" and "prefer"
// check the certificate and the host name against the system's root set; "prefer" goes on unencrypted only
// when the server declines TLS; "allow_invalid_certs" takes any certificate. The model's statements are
// prepared and executed, never run as a simple query.
//
// Thread-safe: the connector is stateless; a connection belongs to the one call that opened it, and a call
// that is cancelled sends the server a cancel request and closes its connection at once.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/connectors/connector.hpp"
#include "core/connectors/sql.hpp"

namespace brelin {

enum class PgTls { Disable, Prefer, Require };

struct PgSettings {
    std::string host;
    std::string database;
    std::string user;
    SecretText password;  // as stored, spaces kept
    std::uint16_t port = 5432;
    bool allow_invalid_certs = false;
    PgTls tls = PgTls::Prefer;
};

std::expected<PgSettings, std::string> postgres_settings(const ConnectorValues& values);

// The root certificates TLS connections are checked against (Debian's ca-certificates bundle unless set).
void set_postgres_root_certificates(std::filesystem::path bundle);

class PgConnection;
struct PgConnectionCloser {
    void operator()(PgConnection* connection) const;
};
using PgConnectionHandle = std::unique_ptr<PgConnection, PgConnectionCloser>;

// Connects and sets the session up (statement bound 30 s, read-only transactions when `read_only`).
asio::awaitable<std::expected<PgConnectionHandle, std::string>> connect_postgres(const PgSettings& settings,
                                                                                 bool read_only);

class PostgresConnector final : public Connector {
  public:
    std::string_view id() const override;
    std::string_view name() const override;
    std::string_view description() const override;
    std::string_view guide() const override;
    std::vector<FieldDef> fields() const override;
    std::vector<ConnectorTool> tools() const override;
    std::optional<std::string> check(const ConnectorValues& values) const override;
    // "Connected: {version()}."
    TextTask test(ConnectorValues values) const override;
    JsonTask call(std::string tool, ConnectorValues values, Json arguments) const override;
    std::optional<std::string> describe_call(std::string_view tool, const Json& arguments) const override;
};

}  // namespace brelin
