#pragma once
// What the SQL Server connector hands its TDS client: the model's "params" as typed values, one
// connection's settings, and the reading of cells back into JSON and text. Pure: the client itself lives with
// the connector.
//
// Thread-safe: pure functions. The password holder wipes its memory when dropped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/connectors/sql.hpp"
#include "core/connectors/values.hpp"
#include "core/json.hpp"

namespace brelin {

// A NULL sent as Unicode text (nvarchar).
struct TdsNull {
    bool operator==(const TdsNull&) const = default;
};
// One parameter or cell: NULL, bit, bigint, float or Unicode text (UTF-8 here).
using TdsValue = std::variant<TdsNull, bool, std::int64_t, double, std::string>;

std::vector<TdsValue> sqlserver_params(std::span<const Json> params);

// A cell of a text column as text; none for NULL (other kinds as their plain text).
std::optional<std::string> sqlserver_row_text(std::span<const TdsValue> row, std::size_t column);
// A float cell as JSON: null when infinite or not a number.
Json json_from_float(double value);

enum class SqlServerAuth { Sql, Windows };
// The TDS pre-login encryption level.
enum class SqlServerEncryption : std::uint8_t { Off = 0, On = 1, Required = 3 };

struct SqlServerSettings {
    std::string host;
    std::uint16_t port = 1433;
    std::string database;
    std::string application = "MoxAlt";
    SqlServerAuth auth = SqlServerAuth::Sql;
    std::string user;
    SecretText password;
    SqlServerEncryption encryption = SqlServerEncryption::On;
    bool trust_certificate = false;
    std::chrono::seconds handshake_timeout{15};
    std::chrono::seconds query_timeout{30};
};

// A cell as the TDS client decodes it, before it becomes JSON.
struct TdsDecimal {
    bool negative = false;
    std::vector<std::uint8_t> magnitude;  // big-endian
    int scale = 0;
};
struct TdsGuid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};
};
struct TdsBinary {
    std::string bytes;
};
struct TdsXml {
    std::string text;
};
enum class TdsTimeKind { Date, Time, DateTime, DateTimeOffset };
// Days from 1900-01-01 and nanoseconds from midnight; for a datetimeoffset these are UTC, as on the wire.
struct TdsDateTime {
    TdsTimeKind kind = TdsTimeKind::DateTime;
    std::int64_t days = 0;
    std::int64_t nanoseconds = 0;
    int offset_minutes = 0;
};
// A kind the connector does not turn into JSON.
struct TdsUnsupported {};
using TdsCell = std::variant<TdsNull, bool, std::int64_t, double, std::string, TdsDecimal, TdsGuid, TdsBinary,
                             TdsXml, TdsDateTime, TdsUnsupported>;

// A cell as JSON: numbers, text, upper-case GUIDs, Base64 for binary, ISO dates; null for what cannot be.
Json tds_value_to_json(const TdsCell& cell);
// The exact decimal text of a decimal or numeric ("-12.50", "0" with scale 0).
std::string tds_decimal_text(const TdsDecimal& value);

// One connection's settings ("." is this computer), or "The port must be a number.".
std::expected<SqlServerSettings, std::string> sqlserver_settings(const ConnectorValues& values);

}  // namespace brelin
