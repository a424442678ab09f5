// The SQL Server connector against a loopback TDS 7.4 server: the version test, a query's request (the
// envelope and the declarations sent through sp_executesql) and its values turned into JSON, the second
// result set ignored, an execute's row counts, and a server error.

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/connectors/sqlserver_connector.hpp"
#include "core/connectors/tests/await_now.hpp"
#include "core/connectors/tests/tds_responder.hpp"

namespace brelin {
namespace {

using testing::await_now;
using testing::tds_done;
using testing::TdsBytes;
using testing::TdsResponder;
using testing::ucs2;

// The length is given because the fourth byte is zero, where a plain C string would end.
constexpr std::string_view kCollation{"\x09\x04\xD0\x00\x34", 5};

// The spaces around the password are there to be found again in the sign-in test. Encryption is
// off because the responder speaks plain TCP only.
ConnectorValues settings(std::uint16_t port) {
    return {{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"database", "main"},
            {"user", "sa"},        {"password", " pw "},           {"encryption", "off"}};
}

// One column's metadata: user type, nullable flag, then the type's own description and the name.
TdsBytes& column(TdsBytes& out, std::string_view type_info, std::string_view name) {
    return out.u32(0).u16(0x0001).raw(type_info).b_varchar(name);
}

// The size is in bytes, so 8000 allows 4000 characters. For character types the collation must
// follow the size, or the client would misread the column name after it.
std::string nvarchar_info() {
    return TdsBytes().u8(0xE7).u16(8000).raw(kCollation).bytes;
}

// The length prefix counts bytes, not characters: "Ana" is sent as 6 and then six bytes. This
// holds for ASCII text, where each char becomes one two-byte unit.
std::string nvarchar_value(std::string_view text) {
    return TdsBytes().u16(static_cast<std::uint16_t>(text.size() * 2)).ucs2(text).bytes;
}

// Closes a procedure's answer with three tokens: the statement's DONEINPROC, whose status 0x11
// says that more follows and that the row count is valid, then a return status of 0, then the
// final DONEPROC with no flag set.
std::string end_of_procedure(std::uint64_t rows) {
    return tds_done(0xFF, 0x11, rows) + TdsBytes().u8(0x79).u32(0).bytes + tds_done(0xFE, 0, 0);
}

TEST(SqlServerWire, VersionTest) {
    TdsResponder server;
    TdsBytes answer;
    answer.u8(0x81).u16(1);
    column(answer, nvarchar_info(), "v");
    // 0xD1 starts a row. The text has a second line on purpose, as the expected message below ends
    // at the line break.
    answer.u8(0xD1).raw(nvarchar_value("Microsoft SQL Server 2022 (RTM) - 16.0.1000.6\n\tCopyright (C)"));
    server.script({answer.bytes + end_of_procedure(1)});
    const SqlServerConnector connector;
    auto tested = await_now(connector.test(settings(server.port())));
    ASSERT_TRUE(tested) << tested.error();
    EXPECT_EQ(*tested, "Connected: Microsoft SQL Server 2022 (RTM) - 16.0.1000.6");
    bool rpc = false;
    // Each RPC overwrites the flag, so the last one received decides. Text is searched in its
    // two-byte form, as it travels.
    for (const auto& [type, payload] : server.received())
        if (type == 0x03) rpc = payload.find(ucs2("SELECT @@VERSION AS v")) != std::string::npos;
    EXPECT_TRUE(rpc);
}

// The user name and password a LOGIN7 carried (the password unscrambled), or none when no LOGIN7 came.
std::optional<std::pair<std::string, std::string>> login_of(TdsResponder& server) {
    for (const auto& [type, payload] : server.received()) {
        // 0x10 is the LOGIN7 message. The fields read below end at byte 47, so a shorter payload
        // is passed over.
        if (type != 0x10 || payload.size() < 48) continue;
        auto u16 = [&](std::size_t at) {
            return static_cast<std::size_t>(static_cast<std::uint8_t>(payload[at])) |
                   (static_cast<std::size_t>(static_cast<std::uint8_t>(payload[at + 1])) << 8);
        };
        // Each entry at `at` is a two-byte offset from the start of the payload and then a length
        // in characters. Only the low byte of each character is kept, which is enough for ASCII.
        auto text = [&](std::size_t at, bool scrambled) {
            std::string out;
            const std::size_t offset = u16(at);
            // The second condition ends the loop at the end of the payload if an entry points past
            // it.
            for (std::size_t i = 0; i < u16(at + 2) && offset + 2 * i + 1 < payload.size(); ++i) {
                auto byte = static_cast<std::uint8_t>(payload[offset + 2 * i]);
                if (scrambled) {
                    // A LOGIN7 password has the halves of each byte swapped and is then XORed with
                    // 0xA5, so it is undone in reverse order. A space, 0x20, is sent as 0x02 ^
                    // 0xA5 = 0xA7; here 0xA7 ^ 0xA5 gives 0x02, and the swap gives 0x20 again.
                    byte ^= 0xA5;
                    byte = static_cast<std::uint8_t>((byte << 4) | (byte >> 4));
                }
                out.push_back(static_cast<char>(byte));
            }
            return out;
        };
        return std::pair{text(40, false), text(44, true)};
    }
    return std::nullopt;
}

TEST(SqlServerWire, SignInSendsThePasswordAsStoredAndWindowsSendsNone) {
    TdsResponder server;
    const SqlServerConnector connector;
    (void)await_now(connector.test(settings(server.port())));
    // The result of the version test is dropped above: with no script loaded its query gets a bare
    // DONE, and only the recorded sign-in matters.
    auto login = login_of(server);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->first, "sa");
    EXPECT_EQ(login->second, " pw ");

    TdsResponder windows;
    // These values still hold "sa" and a password, so empty fields in the LOGIN7 show that the
    // connector left them out.
    ConnectorValues values = settings(windows.port());
    values["auth"] = "windows";
    auto tested = await_now(connector.test(values));
    // No ticket here: the sign-in fails; whatever reached the server named no user and no password.
    ASSERT_FALSE(tested);
    // The client may give up before it sends a LOGIN7, so the fields are checked only if one
    // arrived.
    if (auto sent = login_of(windows)) {
        EXPECT_EQ(sent->first, "");
        EXPECT_EQ(sent->second, "");
    }
}

TEST(SqlServerWire, QueryValuesAndRequest) {
    TdsResponder server;
    TdsBytes meta;
    // The count must equal the number of `column` calls below, and the row must give its values in
    // the same order, as nothing in the row names its columns.
    meta.u8(0x81).u16(10);
    column(meta, TdsBytes().u8(0x26).u8(8).bytes, "id");
    column(meta, nvarchar_info(), "name");
    // Nine bytes at most (a sign and eight of magnitude), precision 18, scale 2.
    column(meta, TdsBytes().u8(0x6A).u8(9).u8(18).u8(2).bytes, "price");
    column(meta, TdsBytes().u8(0x24).u8(16).bytes, "guid");
    // Scale 0 means whole seconds in three bytes. With three bytes of date and two of offset, that
    // makes the length of 8 in the row.
    column(meta, TdsBytes().u8(0x2B).u8(0).bytes, "at");
    column(meta, TdsBytes().u8(0xA5).u16(100).bytes, "blob");
    column(meta, TdsBytes().u8(0x6D).u8(8).bytes, "ratio");
    column(meta, TdsBytes().u8(0x68).u8(1).bytes, "ok");
    column(meta, TdsBytes().u8(0x2A).u8(3).bytes, "stamp");
    column(meta, TdsBytes().u8(0x26).u8(8).bytes, "none");
    double ratio = 0.25;
    std::string ratio_bytes(8, '\0');
    // Copies the double in the machine's own byte order, which is the order on the wire when the
    // machine is little-endian.
    std::memcpy(ratio_bytes.data(), &ratio, 8);
    TdsBytes row;
    row.u8(0xD1);
    row.u8(8).u64(42);
    row.raw(nvarchar_value("Ana"));
    // Length 9, sign 1 for positive, then the magnitude: 1234567890 at scale 2 is 12345678.90.
    row.u8(9).u8(1).u64(1234567890);
    row.u8(16)
        .u32(0x6F9619FF)
        .u16(0x8B86)
        .u16(0xD011)
        .raw(std::string_view("\xB4\x2D\x00\xC0\x4F\xC9\x64\xFF", 8));
    // 10:00 at +02:00: 08:00 UTC on 2024-03-05 (738949 days after 0001-01-01), in seconds.
    row.u8(8)
        .u8(28800 & 0xFF)
        .u8((28800 >> 8) & 0xFF)
        .u8(28800 >> 16)
        .u8(738949 & 0xFF)
        .u8((738949 >> 8) & 0xFF)
        .u8(738949 >> 16)
        .u16(120);
    // This type has a two-byte length, unlike the one-byte lengths around it.
    row.u16(3).raw("abc");
    row.u8(8).raw(ratio_bytes);
    row.u8(1).u8(1);
    // 13:00:00.500 in milliseconds, then the date.
    const std::uint32_t ms = 13 * 3600 * 1000 + 500;
    // Seven bytes: at scale 3 the time takes four, here 46,800,500 ms, and the date three.
    row.u8(7).u32(ms).u8(738949 & 0xFF).u8((738949 >> 8) & 0xFF).u8(738949 >> 16);
    // A length of zero is how a null is sent for this type.
    row.u8(0);
    // A second result set, which the query leaves unread.
    TdsBytes later;
    later.u8(0x81).u16(1);
    column(later, TdsBytes().u8(0x26).u8(8).bytes, "other");
    later.u8(0xD1).u8(8).u64(7);
    // The first DONEINPROC says that more follows, so the client meets the second result set and
    // must keep its rows out of the answer.
    server.script({meta.bytes + row.bytes + tds_done(0xFF, 0x11, 1) + later.bytes + end_of_procedure(1)});

    const SqlServerConnector connector;
    auto result = await_now(connector.call("sqlserver_query", settings(server.port()),
                                           Json{{"sql", "SELECT * FROM t WHERE id = @P1 AND name = @P2;"},
                                                {"params", Json::array({42, "Ana"})}}));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["columns"],
              Json::array({"id", "name", "price", "guid", "at", "blob", "ratio", "ok", "stamp", "none"}));
    EXPECT_EQ((*result)["row_count"], 1);
    EXPECT_EQ((*result)["truncated"], false);
    const Json& values = (*result)["rows"][0];
    EXPECT_EQ(values["id"], 42);
    EXPECT_EQ(values["name"], "Ana");
    EXPECT_EQ(values["price"], 12345678.9);
    EXPECT_EQ(values["guid"], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(values["at"], "2024-03-05T08:00:00Z");
    EXPECT_EQ(values["blob"], "YWJj");
    EXPECT_EQ(values["ratio"], 0.25);
    EXPECT_EQ(values["ok"], true);
    EXPECT_EQ(values["stamp"], "2024-03-05T13:00:00.500");
    EXPECT_EQ(values["none"], nullptr);

    std::string rpc;
    for (const auto& [type, payload] : server.received())
        if (type == 0x03) rpc = payload;
    // The `;` that ended the caller's statement is gone, and the envelope puts its own on a new
    // line.
    EXPECT_NE(rpc.find(ucs2(
                  "SET XACT_ABORT ON;\nBEGIN TRANSACTION;\nSELECT * FROM t WHERE id = @P1 AND name = @P2\n;"
                  "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;")),
              std::string::npos);
    // The types come from the JSON values: 42 is declared as bigint and "Ana" as nvarchar(max).
    EXPECT_NE(rpc.find(ucs2("@P1 bigint, @P2 nvarchar(max)")), std::string::npos);
    EXPECT_NE(rpc.find(ucs2("@P1")), std::string::npos);
}

TEST(SqlServerWire, ExecuteCountsAndServerErrors) {
    TdsResponder server;
    TdsBytes error;
    TdsBytes body;
    // Error number, state and severity, then the message with its length in characters, the server
    // name, an empty procedure name and the line.
    body.u32(208)
        .u8(1)
        .u8(16)
        .u16(static_cast<std::uint16_t>(std::string_view("Invalid object name 'nope'.").size()))
        .ucs2("Invalid object name 'nope'.")
        .b_varchar("db")
        .b_varchar("")
        .u32(1);
    // This length is in bytes, so it is taken from the finished body.
    error.u8(0xAA).u16(static_cast<std::uint16_t>(body.bytes.size())).raw(body.bytes);
    TdsBytes counted;
    counted.u8(0x81).u16(1);
    column(counted, TdsBytes().u8(0x26).u8(8).bytes, "brelin_rows_affected");
    counted.u8(0xD1).u8(8).u64(3);
    // One entry answers one RPC. The first reports 3 rows and then the appended count query's
    // result; the second sends the error, and its DONE tokens carry the error bit 0x02.
    server.script(
        {tds_done(0xFF, 0x11, 3) + counted.bytes + end_of_procedure(1),
         error.bytes + tds_done(0xFF, 0x03, 0) + TdsBytes().u8(0x79).u32(0).bytes + tds_done(0xFE, 0x02, 0)});
    const SqlServerConnector connector;
    auto updated = await_now(
        connector.call("sqlserver_execute", settings(server.port()), Json{{"sql", "UPDATE t SET a = 1"}}));
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(*updated, (Json{{"rows_affected", 3}}));
    std::string rpc;
    // Keeps the first RPC, where the query test keeps the last.
    for (const auto& [type, payload] : server.received())
        if (type == 0x03 && rpc.empty()) rpc = payload;
    // `@@ROWCOUNT` is reset by the next statement, so the count must be read directly after the
    // caller's own.
    EXPECT_NE(
        rpc.find(ucs2("UPDATE t SET a = 1\n;SELECT CAST(@@ROWCOUNT AS bigint) AS brelin_rows_affected")),
        std::string::npos);
    auto failed = await_now(
        connector.call("sqlserver_execute", settings(server.port()), Json{{"sql", "DELETE FROM nope"}}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Invalid object name 'nope'.");
}

}  // namespace
}  // namespace brelin
