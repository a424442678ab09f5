/*
 * Checks how parameter values are turned into PostgreSQL's binary wire form, byte by byte. One
 * group feeds decimal text to the numeric encoder. The others pass a JSON value and a PgType,
 * built from a type id, a name and a schema, to arg_to_sql. Its result has two layers: an outer
 * one holding an error text on refusal, and an inner optional that is empty for SQL null, hence
 * the double dereference on success.
 */
#include "core/connectors/postgres_values.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin {
namespace {

// Appends one char at a time, so zero bytes stay in the string and values above 0x7F can be
// written as plain ints without narrowing errors.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

TEST(PostgresNumeric, BinaryForm) {
    // ndigits, weight, sign, dscale, then base-10000 digits; all big-endian 16-bit.
    EXPECT_EQ(postgres_numeric("-0.50").value(), bytes({0, 1, 0xFF, 0xFF, 0x40, 0, 0, 2, 0x13, 0x88}));
    // Zero has no digits, and its minus sign is dropped.
    EXPECT_EQ(postgres_numeric("-0").value(), bytes({0, 0, 0, 0, 0, 0, 0, 0}));
    // Digits group in fours outward from the decimal point: 1, 2345 (0x0929) and 6000 (0x1770),
    // with weight 1 for the leading group. Outer spaces and a plus sign are accepted.
    EXPECT_EQ(postgres_numeric(" +12345.6 ").value(),
              bytes({0, 3, 0, 1, 0, 0, 0, 1, 0, 1, 0x09, 0x29, 0x17, 0x70}));
    // 1500 fits one digit (0x05DC), yet the exponent form is expected to carry a display scale of
    // 12.
    EXPECT_EQ(postgres_numeric("1.5e3").value(), bytes({0, 1, 0, 0, 0, 0, 0, 12, 0x05, 0xDC}));
    EXPECT_EQ(postgres_numeric(".5").value(), bytes({0, 1, 0xFF, 0xFF, 0, 0, 0, 1, 0x13, 0x88}));
    // The trailing group of zeros is not sent: digit 1 at weight 1 already means 10000.
    EXPECT_EQ(postgres_numeric("10000").value(), bytes({0, 1, 0, 1, 0, 0, 0, 0, 0, 1}));
}

TEST(PostgresNumeric, Refusals) {
    for (std::string_view text : {"1,5", "", "-", ".", "1.2.3", "abc", "1e", "1e999", "0x10", "- 1"})
        EXPECT_EQ(postgres_numeric(text).error(), fmt::format("`{}` is not a number.", text)) << text;
    // PostgreSQL's numeric holds at most 131072 digits before the decimal point, so 140001 digits
    // must be refused.
    std::string huge = "1" + std::string(140000, '0');
    auto refused = postgres_numeric(huge);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("is too large for a numeric parameter."), std::string::npos);
    // The message has to shorten the input it quotes, or it would run to over 140000 characters.
    EXPECT_LT(refused.error().size(), 200u);
    // One fractional digit more than the 16383 that numeric can hold.
    EXPECT_FALSE(postgres_numeric("0." + std::string(16384, '1')));
}

TEST(PostgresArgs, WholeNumbersNeverWrap) {
    const PgType int2{21, {}, {}}, int4{23, {}, {}}, int8{20, {}, {}};
    struct Case {
        Json value;
        PgType type;
        std::string written;  // empty: refused with `error`
        std::string error;
    };
    const std::string too_large = "number too large to fit in target type";
    const std::string too_small = "number too small to fit in target type";
    // Range cases sit just past a limit or far beyond it: 2147483648 is one above the int4
    // maximum, while the int8 minimum must still pass. That minimum is written as a subtraction
    // because its positive half does not fit a signed literal.
    const Case cases[] = {
        {40000, int2, "", too_large},
        {-40000, int2, "", too_small},
        {" 12 ", int2, bytes({0, 12}), ""},
        {3.0, int2, bytes({0, 3}), ""},
        {3.5, int2, "", "`3.5` is not a whole number."},
        {true, int4, bytes({0, 0, 0, 1}), ""},
        {"+7", int4, bytes({0, 0, 0, 7}), ""},
        {"1 2", int4, "", "`1 2` is not a whole number."},
        {Json::array(), int4, "", "`[]` is not a whole number."},
        {2147483648ll, int4, "", too_large},
        {1e30, int8, "", too_large},
        {-1e30, int8, "", too_small},
        {9223372036854775808ull, int8, "", too_large},
        {-9223372036854775807ll - 1, int8, bytes({0x80, 0, 0, 0, 0, 0, 0, 0}), ""},
    };
    for (const Case& c : cases) {
        auto written = arg_to_sql(c.value, c.type);
        // An empty string can mark refusal because an encoded integer has at least two bytes.
        if (c.written.empty()) {
            ASSERT_FALSE(written) << c.value;
            EXPECT_EQ(written.error(), c.error) << c.value;
        } else {
            ASSERT_TRUE(written) << c.value << " " << written.error();
            EXPECT_EQ(**written, c.written) << c.value;
        }
    }
}

TEST(PostgresArgs, BooleansTextsAndJson) {
    const PgType boolean{16, {}, {}}, text{25, {}, {}}, json{114, {}, {}}, jsonb{3802, {}, {}};
    for (const Json& yes : {Json(true), Json("t"), Json("1"), Json("true"), Json(1)})
        EXPECT_EQ(**arg_to_sql(yes, boolean), "\1") << yes;
    // The expected byte is built by count, since a "\0" literal would compare as an empty string.
    for (const Json& no : {Json(false), Json("f"), Json("0"), Json(0)})
        EXPECT_EQ(**arg_to_sql(no, boolean), std::string(1, '\0'));
    // Matching is exact: case, spaces and the float 1.0 matter here, although whole-number
    // parameters accept " 12 " and 3.0.
    for (const Json& bad : {Json("TRUE"), Json("yes"), Json(2), Json(1.0), Json(" t")})
        EXPECT_EQ(arg_to_sql(bad, boolean).error(),
                  fmt::format("`{}` is not true or false.", json_text(bad)));
    EXPECT_EQ(**arg_to_sql(12, text), "12");
    EXPECT_EQ(**arg_to_sql("x", text), "x");
    EXPECT_EQ(**arg_to_sql("{\"a\":1}", json), "{\"a\":1}");
    // Text that is not valid JSON becomes a JSON string, while the valid object above goes through
    // unchanged.
    EXPECT_EQ(**arg_to_sql("hello", json), "\"hello\"");
    // The binary form of jsonb starts with a version byte of 1, which json lacks.
    EXPECT_EQ(**arg_to_sql(Json{{"a", 1}}, jsonb), "\1{\"a\":1}");
    EXPECT_EQ(arg_to_sql(nullptr, boolean).value(), std::nullopt);
}

TEST(PostgresArgs, DatesTimesAndUuids) {
    const PgType date{1082, {}, {}}, time{1083, {}, {}}, stamp{1184, {}, {}}, uuid{2950, {}, {}};
    // Dates are sent as days since 2000-01-01, so the next day is 1.
    EXPECT_EQ(**arg_to_sql("2000-01-02", date), bytes({0, 0, 0, 1}));
    EXPECT_EQ(**arg_to_sql("2000-01-02T10:00:00Z", date), bytes({0, 0, 0, 1}));
    EXPECT_EQ(arg_to_sql("2000-01-2", date).error(), "`2000-01-2` is not a date (YYYY-MM-DD).");
    EXPECT_EQ(arg_to_sql("2000-02-30", date).error(), "`2000-02-30` is not a date (YYYY-MM-DD).");
    // Times count microseconds: 1.5 seconds is 1500000, or 0x16E360.
    EXPECT_EQ(**arg_to_sql("00:00:01.5", time), bytes({0, 0, 0, 0, 0, 0x16, 0xE3, 0x60}));
    EXPECT_EQ(**arg_to_sql("00:01", time), bytes({0, 0, 0, 0, 0x03, 0x93, 0x87, 0x00}));
    EXPECT_EQ(arg_to_sql("24:00", time).error(), "`24:00` is not a time (HH:MM:SS).");
    // 2000-01-01T02:00:00+02:00 is the epoch itself.
    EXPECT_EQ(**arg_to_sql("2000-01-01T02:00:00+02:00", stamp), bytes({0, 0, 0, 0, 0, 0, 0, 0}));
    // Without an offset the text is read as UTC, giving the same zero as above.
    EXPECT_EQ(**arg_to_sql("2000-01-01 00:00:00", stamp), bytes({0, 0, 0, 0, 0, 0, 0, 0}));
    // A leap second is folded into second 59 instead of being refused or rolling into the next
    // minute.
    EXPECT_EQ(**arg_to_sql("2000-01-01T00:00:60Z", stamp), **arg_to_sql("2000-01-01T00:00:59Z", stamp));
    EXPECT_EQ(**arg_to_sql("2000-01-01T00:01", stamp), bytes({0, 0, 0, 0, 0x03, 0x93, 0x87, 0x00}));
    EXPECT_EQ(arg_to_sql("yesterday", stamp).error(),
              "`yesterday` is not a date and time (YYYY-MM-DD HH:MM:SS).");
    const std::string raw = bytes(
        {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0});
    // Hyphens, braces, the URN prefix and letter case must not change the 16 bytes.
    for (std::string_view form :
         {"123456789abcdef0123456789abcdef0", "12345678-9abc-def0-1234-56789ABCDEF0",
          "{12345678-9abc-def0-1234-56789abcdef0}", "URN:uuid:12345678-9abc-def0-1234-56789abcdef0"})
        EXPECT_EQ(**arg_to_sql(form, uuid), raw) << form;
    EXPECT_EQ(arg_to_sql("1234", uuid).error(), "`1234` is not a UUID.");
}

// The schema is left out of the message for pg_catalog but kept for others, so the suggested cast
// names the right type.
TEST(PostgresArgs, OtherTypesAreNamedInTheRefusal) {
    EXPECT_EQ(
        arg_to_sql(Json::array({1}), PgType{1007, "_int4", "pg_catalog"}).error(),
        "The placeholder has type _int4, which can't be filled directly. Pass it as text and cast in SQL, "
        "for example $1::text::_int4.");
    EXPECT_EQ(
        arg_to_sql("x", PgType{99999, "mood", "shop"}).error(),
        "The placeholder has type shop.mood, which can't be filled directly. Pass it as text and cast in "
        "SQL, for example $1::text::shop.mood.");
}

}  // namespace
}  // namespace brelin
