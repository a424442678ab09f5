#include "core/connectors/sqlserver.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/sealed.hpp"
#include "base/unicode.hpp"
#include "core/connectors/sql.hpp"

namespace brelin {

namespace {

std::string trimmed(const ConnectorValues& values, std::string_view key) {
    auto found = values.find(key);
    return found == values.end() ? std::string() : std::string(trim_white(found->second));
}

}  // namespace

std::vector<TdsValue> sqlserver_params(std::span<const Json> params) {
    std::vector<TdsValue> out;
    out.reserve(params.size());
    for (const Json& value : params) {
        switch (value.type()) {
            case Json::value_t::null:
                out.emplace_back(TdsNull{});
                break;
            case Json::value_t::boolean:
                out.emplace_back(value.get<bool>());
                break;
            case Json::value_t::number_integer:
                out.emplace_back(value.get<std::int64_t>());
                break;
            case Json::value_t::number_unsigned: {
                const auto n = value.get<std::uint64_t>();
                if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    out.emplace_back(static_cast<std::int64_t>(n));
                else
                    out.emplace_back(static_cast<double>(n));
                break;
            }
            case Json::value_t::number_float:
                out.emplace_back(value.get<double>());
                break;
            case Json::value_t::string:
                out.emplace_back(value.get<std::string>());
                break;
            default:
                out.emplace_back(to_json_text(value));
        }
    }
    return out;
}

std::optional<std::string> sqlserver_row_text(std::span<const TdsValue> row, std::size_t column) {
    if (column >= row.size()) return std::nullopt;
    return std::visit(
        [](const auto& cell) -> std::optional<std::string> {
            using Cell = std::decay_t<decltype(cell)>;
            if constexpr (std::is_same_v<Cell, TdsNull>)
                return std::nullopt;
            else if constexpr (std::is_same_v<Cell, std::string>)
                return cell;
            else if constexpr (std::is_same_v<Cell, bool>)
                return std::string(cell ? "1" : "0");
            else
                return fmt::format("{}", cell);
        },
        row[column]);
}

Json json_from_float(double value) {
    return std::isfinite(value) ? Json(value) : Json();
}

std::expected<SqlServerSettings, std::string> sqlserver_settings(const ConnectorValues& values) {
    auto port = parse_port(trimmed(values, "port"), 1433);
    if (!port) return std::unexpected(std::move(port.error()));
    SqlServerSettings settings;
    settings.host = trimmed(values, "host");
    // "." is SQL Server's own name for this computer.
    if (settings.host == ".") settings.host = "localhost";
    settings.port = *port;
    settings.database = trimmed(values, "database");
    if (trimmed(values, "auth") == "windows") {
        settings.auth = SqlServerAuth::Windows;
    } else {
        settings.user = trimmed(values, "user");
        auto password = values.find("password");
        if (password != values.end()) {
            std::string copy = password->second;
            settings.password = SecretText(std::move(copy));
            wipe(copy);
        }
    }
    const std::string encryption = trimmed(values, "encryption");
    settings.encryption = encryption == "off"        ? SqlServerEncryption::Off
                          : encryption == "required" ? SqlServerEncryption::Required
                                                     : SqlServerEncryption::On;
    settings.trust_certificate = trimmed(values, "trust_certificate") == "true";
    return settings;
}

}  // namespace brelin
