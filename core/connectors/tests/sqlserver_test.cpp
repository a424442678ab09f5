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
    EXPECT_EQ(sqlserver_row_text(row, 0), std::nullopt);
    EXPECT_EQ(sqlserver_row_text(row, 1), "x");
    EXPECT_EQ(sqlserver_row_text(row, 2), "3");
    EXPECT_EQ(sqlserver_row_text(row, 3), "1");
    EXPECT_EQ(json_from_float(2.5), Json(2.5));
    EXPECT_EQ(json_from_float(INFINITY), Json());
    EXPECT_EQ(json_from_float(NAN), Json());
}

TEST(SqlServerSettingsTest, Ports) {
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
            ASSERT_TRUE(settings) << port;
            EXPECT_EQ(settings->port, *expected) << port;
        } else {
            ASSERT_FALSE(settings) << port;
            EXPECT_EQ(settings.error(), "The port must be a number.") << port;
        }
    }
}

TEST(SqlServerSettingsTest, SignInEncryptionAndHost) {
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
    auto windows = sqlserver_settings(
        {{"host", "db.example.org"}, {"auth", " windows "}, {"user", "sa"}, {"password", "x"}});
    EXPECT_EQ(windows->auth, SqlServerAuth::Windows);
    EXPECT_EQ(windows->user, "");
    EXPECT_EQ(windows->password.reveal(), "");
    EXPECT_EQ(windows->host, "db.example.org");
    EXPECT_FALSE(windows->trust_certificate);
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
    SecretText first(std::string("secret"));
    SecretText second(std::move(first));
    EXPECT_EQ(second.reveal(), "secret");
    EXPECT_EQ(first.reveal(), "");  // NOLINT: moved-from holders are wiped and empty
}

}  // namespace
}  // namespace brelin
