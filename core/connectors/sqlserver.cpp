/*
 * Converts between the connector's JSON and text values and the typed values of SQL Server's TDS
 * protocol. Model parameters go out through sqlserver_params, while cells come back through
 * tds_value_to_json, which picks a conversion by the variant's alternative and leans on the
 * decimal and date helpers. Long decimals stay exact text, and a cell without a JSON form becomes
 * null. Connection settings are built separately from the connector's raw text values, with
 * fallbacks for what is missing. No state is kept between calls, so their order does not matter.
 */
#include "core/connectors/sqlserver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/sealed.hpp"
#include "base/unicode.hpp"
#include "core/connectors/sql.hpp"

namespace brelin {

namespace {

// A missing key and a blank value both come back as empty text, so callers need not tell them
// apart.
std::string trimmed(const ConnectorValues& values, std::string_view key) {
    auto found = values.find(key);
    return found == values.end() ? std::string() : std::string(trim_white(found->second));
}

constexpr std::int64_t kDayNanoseconds = 86'400'000'000'000;
constexpr int kMaxOffsetMinutes = 14 * 60;

// The fraction of a second: nothing when zero, else a point and 3, 6 or 9 digits, the fewest exact.
std::string fraction(std::int64_t nanoseconds) {
    // 500'000'000 gives ".500", 1'500'000 gives ".001500" and 100 gives ".000000100". The argument
    // must lie below one second, or the padding widths no longer hold.
    if (nanoseconds == 0) return {};
    if (nanoseconds % 1'000'000 == 0) return fmt::format(".{:03}", nanoseconds / 1'000'000);
    if (nanoseconds % 1'000 == 0) return fmt::format(".{:06}", nanoseconds / 1'000);
    return fmt::format(".{:09}", nanoseconds);
}

// Day 0 is 1900-01-01, day 45'290 is 2024-01-01 and negative days reach back before 1900. Years
// outside 1 to 9999 give none, since the four-digit form could not hold them.
std::optional<std::string> date_text(std::int64_t days_from_1900) {
    using namespace std::chrono;
    const sys_days epoch = sys_days(year(1900) / January / 1);
    const year_month_day date(epoch + days(days_from_1900));
    const int y = static_cast<int>(date.year());
    if (!date.ok() || y < 1 || y > 9999) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}", y, static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

// 45'296'500'000'000 is 45'296 whole seconds and half a second, so the text is "12:34:56.500". A
// full day or more gives none rather than an hour of 24.
std::optional<std::string> time_text(std::int64_t nanoseconds) {
    if (nanoseconds < 0 || nanoseconds >= kDayNanoseconds) return std::nullopt;
    const std::int64_t seconds = nanoseconds / 1'000'000'000;
    return fmt::format("{:02}:{:02}:{:02}{}", seconds / 3600, seconds / 60 % 60, seconds % 60,
                       fraction(nanoseconds % 1'000'000'000));
}

// The offset is checked but not written: date and time are already UTC, so a datetimeoffset ends
// in "Z" and its original offset is lost. Both range checks come before the switch and so apply
// whatever part of the value is shown.
Json date_time_json(const TdsDateTime& value) {
    std::int64_t days = value.days;
    std::int64_t nanoseconds = value.nanoseconds;
    if (value.kind == TdsTimeKind::DateTimeOffset && std::abs(value.offset_minutes) > kMaxOffsetMinutes)
        return Json();
    if (nanoseconds < 0 || nanoseconds >= kDayNanoseconds) return Json();
    auto date = date_text(days);
    auto time = time_text(nanoseconds);
    switch (value.kind) {
        case TdsTimeKind::Date:
            return date ? Json(*date) : Json();
        case TdsTimeKind::Time:
            return time ? Json(*time) : Json();
        case TdsTimeKind::DateTime:
            return date && time ? Json(*date + "T" + *time) : Json();
        case TdsTimeKind::DateTimeOffset:
            return date && time ? Json(*date + "T" + *time + "Z") : Json();
    }
    return Json();
}

Json decimal_json(const TdsDecimal& value) {
    std::string text = tds_decimal_text(value);
    // A double keeps 15 significant decimal digits, so up to that length the number reads back
    // unchanged; longer values stay text. Leading and trailing zeros count too, which errs towards
    // text.
    const auto digits = std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits <= 15) {
        char* end = nullptr;
        const double number = std::strtod(text.c_str(), &end);
        // strtod follows the C locale's decimal point, so it may stop before the end of the text.
        // The exact text is then returned instead of a cut-off number.
        if (end == text.c_str() + text.size() && std::isfinite(number)) return Json(number);
    }
    return Json(std::move(text));
}

}  // namespace

// Magnitude 04 E2 is 1250; the passes yield 0, 5, 2, 1, which reversed and split at scale 2 give
// "12.50". An empty magnitude still runs one pass and gives "0".
std::string tds_decimal_text(const TdsDecimal& value) {
    // Repeated division of the big-endian magnitude by ten gives the digits from the last.
    std::vector<std::uint8_t> magnitude = value.magnitude;
    std::string digits;
    bool zero = false;
    while (!zero) {
        unsigned remainder = 0;
        zero = true;
        for (std::uint8_t& byte : magnitude) {
            // The remainder is at most 9, so current is at most 2559 and its tenth, 255, still
            // fits the byte.
            const unsigned current = remainder * 256 + byte;
            byte = static_cast<std::uint8_t>(current / 10);
            remainder = current % 10;
            if (byte != 0) zero = false;
        }
        digits.push_back(static_cast<char>('0' + remainder));
    }
    // The digits are padded to one more than the scale so that a digit stands before the point: 5
    // with scale 2 becomes "0.05". A negative scale counts as 0.
    const auto scale = static_cast<std::size_t>(std::max(value.scale, 0));
    while (digits.size() <= scale) digits.push_back('0');
    std::reverse(digits.begin(), digits.end());
    // A zero with the negative flag set is written without a sign, so "-0.00" does not occur.
    const bool is_zero = digits.find_first_not_of('0') == std::string::npos;
    std::string text = value.negative && !is_zero ? "-" : "";
    text += digits.substr(0, digits.size() - scale);
    if (scale > 0) text += "." + digits.substr(digits.size() - scale);
    return text;
}

// The last branch takes the alternatives JSON holds directly: bool, integer and string. A new
// alternative in TdsCell lands there too, so it needs its own branch unless Json can be built from
// it.
Json tds_value_to_json(const TdsCell& cell) {
    return std::visit(
        [](const auto& value) -> Json {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, TdsNull> || std::is_same_v<Value, TdsUnsupported>) {
                return Json();
            } else if constexpr (std::is_same_v<Value, double>) {
                return json_from_float(value);
            } else if constexpr (std::is_same_v<Value, TdsDecimal>) {
                return decimal_json(value);
            } else if constexpr (std::is_same_v<Value, TdsGuid>) {
                return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                                   value.data1, value.data2, value.data3, value.data4[0], value.data4[1],
                                   value.data4[2], value.data4[3], value.data4[4], value.data4[5],
                                   value.data4[6], value.data4[7]);
            } else if constexpr (std::is_same_v<Value, TdsBinary>) {
                return base64_encode(
                    std::span(reinterpret_cast<const std::uint8_t*>(value.bytes.data()), value.bytes.size()));
            } else if constexpr (std::is_same_v<Value, TdsXml>) {
                return value.text;
            } else if constexpr (std::is_same_v<Value, TdsDateTime>) {
                return date_time_json(value);
            } else {
                return Json(value);
            }
        },
        cell);
}

// The kind chosen here must match the type sqlserver_param_declarations names for the same value,
// as both go into one request. The order is kept, since position i becomes @P(i+1).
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
                // SQL Server has no unsigned bigint. Up to 9223372036854775807 the value stays
                // exact; above that it is sent as a float and may lose its low digits.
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
                // Arrays and objects travel as their JSON text, which a statement can take apart
                // on the server.
                out.emplace_back(to_json_text(value));
        }
    }
    return out;
}

// A column beyond the row reads like NULL, so callers cannot tell the two apart by the result.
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

// Apart from the port, unknown or missing choices fall back instead of failing: SQL login for
// "auth", On for "encryption", and a checked certificate unless the text is exactly "true". With
// Windows sign-in the user and password stay empty.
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
        // The password is read without trimming, because spaces at its ends may belong to it.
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
