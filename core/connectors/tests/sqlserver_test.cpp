/*
 * Checks the conversions around the SQL Server connector with no server involved. The first tests
 * turn JSON parameters into typed values, cells into text, and a map of setting strings into a
 * settings object or an error message. The later ones build TDS values by hand with `decimal` and
 * `at` and compare their JSON or text form with a table of expected results. The tests share no
 * state, so their order does not matter.
 */
#include "core/connectors/sqlserver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace brelin {
namespace {

TEST(SqlServerParams, EachJsonValueBecomesATypedValue) {
    const std::vector<Json> params = {nullptr,
                                      true,
                                      false,
                                      42,
                                      -7,
                                      9223372036854775807ll,
                                      9223372036854775808ull,
                                      1.5,
                                      "héllo",
                                      Json::array({1, "a"}),
                                      Json{{"k", 1}}};
    // An integer stays an `int64` while it fits: 9223372036854775807 is the largest, and
    // 9223372036854775808, one more, becomes a double, which holds 2^63 exactly. Arrays and
    // objects travel as compact JSON text.
    const std::vector<TdsValue> expected = {TdsNull{},
                                            true,
                                            false,
                                            std::int64_t{42},
                                            std::int64_t{-7},
                                            std::int64_t{9223372036854775807ll},
                                            9223372036854775808.0,
                                            1.5,
                                            std::string("héllo"),
                                            std::string("[1,\"a\"]"),
                                            std::string("{\"k\":1}")};
    EXPECT_EQ(sqlserver_params(params), expected);
}

TEST(SqlServerCells, RowTextAndFloats) {
    const std::vector<TdsValue> row = {TdsNull{}, std::string("x"), std::int64_t{3}, true};
    // A null cell gives no text at all, which a caller can tell apart from an empty string. Other
    // types are printed, with true as "1".
    EXPECT_EQ(sqlserver_row_text(row, 0), std::nullopt);
    EXPECT_EQ(sqlserver_row_text(row, 1), "x");
    EXPECT_EQ(sqlserver_row_text(row, 2), "3");
    EXPECT_EQ(sqlserver_row_text(row, 3), "1");
    EXPECT_EQ(json_from_float(2.5), Json(2.5));
    // JSON has no way to write infinity or NaN, so both must become null.
    EXPECT_EQ(json_from_float(INFINITY), Json());
    EXPECT_EQ(json_from_float(NAN), Json());
}

TEST(SqlServerSettingsTest, Ports) {
    // A blank port means the default 1433, and one leading plus is accepted. The rest must be
    // digits up to 65535, the largest 16-bit value. 65536, an inner space and a sign with no
    // digits are all refused, as is a number too long for 64 bits.
    const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
        {"", 1433},
        {"  ", 1433},
        {"+1433", 1433},
        {"1434", 1434},
        {"0", 0},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"1 433", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"12ab", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [port, expected] : cases) {
        auto settings = sqlserver_settings({{"host", "db"}, {"port", port}});
        if (expected) {
            // ASSERT ends the test here on failure, so the next line does not read a value that is
            // absent.
            ASSERT_TRUE(settings) << port;
            EXPECT_EQ(settings->port, *expected) << port;
        } else {
            ASSERT_FALSE(settings) << port;
            EXPECT_EQ(settings.error(), "The port must be a number.") << port;
        }
    }
}

TEST(SqlServerSettingsTest, SignInEncryptionAndHost) {
    // Host, database and user lose their outer spaces, and a host of "." becomes "localhost". The
    // password keeps its spaces, as they may be part of it. "Windows" with a capital does not
    // match the word "windows", so the sign-in stays SQL.
    auto sql = sqlserver_settings({{"host", " . "},
                                   {"database", " sales "},
                                   {"auth", "Windows"},
                                   {"user", " sa "},
                                   {"password", " pw "},
                                   {"trust_certificate", "true"}});
    ASSERT_TRUE(sql);
    EXPECT_EQ(sql->host, "localhost");
    EXPECT_EQ(sql->database, "sales");
    EXPECT_EQ(sql->application, "MoxAlt");
    EXPECT_EQ(sql->auth, SqlServerAuth::Sql);
    EXPECT_EQ(sql->user, "sa");
    EXPECT_EQ(sql->password.reveal(), " pw ");
    EXPECT_TRUE(sql->trust_certificate);
    EXPECT_EQ(sql->handshake_timeout, std::chrono::seconds(15));
    EXPECT_EQ(sql->query_timeout, std::chrono::seconds(30));
    // Here the word matches once trimmed, and the user and password that were given are dropped
    // rather than kept beside a Windows sign-in.
    auto windows = sqlserver_settings(
        {{"host", "db.example.org"}, {"auth", " windows "}, {"user", "sa"}, {"password", "x"}});
    EXPECT_EQ(windows->auth, SqlServerAuth::Windows);
    EXPECT_EQ(windows->user, "");
    EXPECT_EQ(windows->password.reveal(), "");
    EXPECT_EQ(windows->host, "db.example.org");
    EXPECT_FALSE(windows->trust_certificate);
    // Words are trimmed but compared with case: " off " counts as off, while "Required" is not
    // recognised and falls back to On, as an empty word does.
    const std::pair<std::string, SqlServerEncryption> words[] = {
        {"off", SqlServerEncryption::Off},     {"required", SqlServerEncryption::Required},
        {"on", SqlServerEncryption::On},       {"", SqlServerEncryption::On},
        {"Required", SqlServerEncryption::On}, {" off ", SqlServerEncryption::Off},
    };
    for (const auto& [word, level] : words)
        EXPECT_EQ(sqlserver_settings({{"encryption", word}})->encryption, level) << word;
    EXPECT_EQ(static_cast<int>(SqlServerEncryption::Required), 3);
}

TEST(SqlServerSettingsTest, APasswordHolderLeavesNothingBehindWhenMoved) {
    // Moving a `std::string` only promises a valid source, not an empty one, so the holder itself
    // has to see to it that nothing readable stays in `first`.
    SecretText first(std::string("secret"));
    SecretText second(std::move(first));
    EXPECT_EQ(second.reveal(), "secret");
    EXPECT_EQ(first.reveal(), "");  // NOLINT: moved-from holders are wiped and empty
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

// Makes a decimal worth magnitude / 10^scale: 1250 with scale 2 is 12.50. The magnitude takes
// eight bytes whatever its size, so small values carry leading zero bytes that the conversion must
// ignore.
TdsDecimal decimal(bool negative, std::uint64_t magnitude, int scale) {
    TdsDecimal value{negative, {}, scale};
    // Shifting from 56 down to 0 stores the most significant byte first.
    for (int shift = 56; shift >= 0; shift -= 8)
        value.magnitude.push_back(static_cast<std::uint8_t>(magnitude >> shift));
    return value;
}

// Days count from 1900-01-01, nanoseconds from midnight, and the offset is in minutes, so 120 is
// +02:00.
TdsDateTime at(TdsTimeKind kind, std::int64_t days, std::int64_t nanoseconds, int offset = 0) {
    return TdsDateTime{kind, days, nanoseconds, offset};
}

// 2024-03-05 is 45354 days after 1900-01-01.
constexpr std::int64_t kDay = 45354;
constexpr std::int64_t kHour = 3'600'000'000'000;

TEST(SqlServerValues, EachKindAsJson) {
    // The first three fields are numbers and the last eight bytes are kept in order, so the
    // expected text reads straight across this line.
    TdsGuid guid{0x6F9619FF, 0x8B86, 0xD011, {0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF}};
    TdsDecimal wide{false, {}, 10};
    // 12345678901234567890.1234567890 as a 38-digit decimal of scale 10.
    {
        const std::string digits = "123456789012345678901234567890";
        // Sixteen bytes hold 128 bits, enough for this 30-digit number, which lies below 2^97.
        std::vector<std::uint8_t> magnitude(16, 0);
        for (char d : digits) {
            // Long multiplication in base 256: each digit multiplies the whole number by ten and
            // is added as the first carry. From 25, the digit 6 gives 25 * 10 + 6 = 256, which
            // leaves 0 in the last byte and carries 1 to the byte before it.
            unsigned carry = static_cast<unsigned>(d - '0');
            for (auto it = magnitude.rbegin(); it != magnitude.rend(); ++it) {
                const unsigned v = *it * 10u + carry;
                *it = static_cast<std::uint8_t>(v & 0xFF);
                carry = v >> 8;
            }
        }
        wide.magnitude = magnitude;
    }
    // Decimals of up to 15 digits become numbers, while the 16-digit 1234567890123456 becomes
    // text, since a double cannot hold every longer decimal. Fractions of a second print with
    // three, six or nine digits, or none when zero. Out-of-range values become null: a day before
    // 0001-01-01, a time of 24:00, or an offset of 900 minutes, where -840 (14 hours) still
    // passes.
    const std::pair<TdsCell, Json> cases[] = {
        {TdsNull{}, nullptr},
        {std::int64_t{255}, 255},
        {std::int64_t{-9223372036854775807LL - 1}, -9223372036854775807LL - 1},
        {1.5, 1.5},
        {static_cast<double>(0.1f), static_cast<double>(0.1f)},
        {std::numeric_limits<double>::infinity(), nullptr},
        {true, true},
        {std::string("héllo"), "héllo"},
        {decimal(false, 1234567890, 2), 12345678.9},
        {decimal(true, 1250, 2), -12.5},
        {decimal(false, 5, 0), 5},
        {decimal(false, 0, 0), 0},
        {decimal(true, 0, 2), 0},
        {wide, "12345678901234567890.1234567890"},
        {decimal(false, 1234567890123456ULL, 0), "1234567890123456"},
        {decimal(false, 123456789012345ULL, 0), 123456789012345.0},
        {guid, "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {TdsBinary{std::string("\x00\xff\x10", 3)}, "AP8Q"},
        {TdsBinary{"ab"}, "YWI="},
        {TdsXml{"<a>1</a>"}, "<a>1</a>"},
        {at(TdsTimeKind::Date, kDay, 0), "2024-03-05"},
        {at(TdsTimeKind::Date, -693595, 0), "0001-01-01"},
        {at(TdsTimeKind::Date, -693596, 0), nullptr},
        {at(TdsTimeKind::Time, 0, 13 * kHour + 500'000'000), "13:00:00.500"},
        {at(TdsTimeKind::Time, 0, 1'000), "00:00:00.000001"},
        {at(TdsTimeKind::Time, 0, 100), "00:00:00.000000100"},
        {at(TdsTimeKind::DateTime, kDay, 10 * kHour), "2024-03-05T10:00:00"},
        {at(TdsTimeKind::DateTime, kDay, 10 * kHour + 500'000'000), "2024-03-05T10:00:00.500"},
        // 10:00 at +02:00 arrives as 08:00 UTC.
        {at(TdsTimeKind::DateTimeOffset, kDay, 8 * kHour, 120), "2024-03-05T08:00:00Z"},
        {at(TdsTimeKind::DateTimeOffset, kDay, 8 * kHour, -840), "2024-03-05T08:00:00Z"},
        {at(TdsTimeKind::DateTimeOffset, kDay, 8 * kHour, 900), nullptr},
        {at(TdsTimeKind::DateTime, kDay, 24 * kHour), nullptr},
        {TdsUnsupported{}, nullptr},
    };
    for (const auto& [cell, expected] : cases) EXPECT_EQ(tds_value_to_json(cell), expected) << expected;
    // `Json` compares numbers by value across its number types, so the type needs a check of its
    // own.
    EXPECT_EQ(tds_value_to_json(decimal(false, 1234567890, 2)).type(), Json::value_t::number_float);
}

TEST(SqlServerValues, DecimalText) {
    // Zeros are put in front until the scale is filled: 5 with scale 3 is "0.005". Trailing zeros
    // stay, so 1234500 with scale 4 is "123.4500".
    EXPECT_EQ(tds_decimal_text(decimal(false, 5, 3)), "0.005");
    EXPECT_EQ(tds_decimal_text(decimal(true, 1234500, 4)), "-123.4500");
    EXPECT_EQ(tds_decimal_text(decimal(false, 0, 0)), "0");
    // An empty magnitude counts as zero and still shows the two places of its scale.
    EXPECT_EQ(tds_decimal_text(TdsDecimal{false, {}, 2}), "0.00");
}

}  // namespace
}  // namespace brelin
