// Masking database results by a connection's privacy mode, on a real privacy file with a fake vault.
#include "core/privacy/result_masking.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "core/privacy/privacy_store.hpp"
#include "core/privacy/scrubbing.hpp"
#include "core/privacy/tests/fake_vault.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

using testing::FakeVault;

// Feeds query, statement and schema results through mask_query_result in the off, private_ and
// pseudonymize modes and compares the JSON that comes back. The fixture's helpers take the privacy
// lock for one call at a time; those that mask also point the privacy state at a file in the
// test's own temporary folder. The vault, privacy state and column cache last for a whole test, so
// a later call sees the tokens and cache entries that earlier calls left, and the order of calls
// matters. A last test checks by itself the key under which the cache stores its entries.
const char* const kSchema = R"({"tables": [
    {"name": "customers", "columns": [{"name": "id", "type": "INTEGER"}, {"name": "name", "type": "TEXT"},
                                      {"name": "city"}, {"name": "PostalCode"}, {"name": "e_mail"}]},
    {"name": "orders", "columns": [{"name": "id"}, {"name": "total"}]}]})";

// Sets the mode alone and leaves the protect and allow lists at their defaults, so a test that
// needs a list adds it to its own copy.
PrivacySettings settings_of(PrivacyMode mode) {
    PrivacySettings settings;
    settings.mode = mode;
    return settings;
}

struct MaskFixture : ::testing::Test {
    // The lock is held until the call returns, which covers both setting the path and masking.
    // Tests can therefore call cached() or scrub_text afterwards, as those take the lock
    // themselves. The error is passed on, for the test that expects one.
    std::expected<Json, std::string> mask(std::string_view tool, const Json& arguments,
                                          const PrivacySettings& settings, const std::optional<Json>& schema,
                                          Json result) {
        auto held = privacy.lock();
        set_privacy_db_path(held, dir.path() / "privacy.sqlite");
        return mask_query_result(held, vault, cache, "sqlite", tool, arguments, settings, schema,
                                 std::move(result));
    }
    // For calls that should succeed. An error is recorded as a test failure and null is returned,
    // because a fatal assertion can't be used in a function that returns a value; the comparison
    // in the caller then fails as well.
    Json masked(std::string_view tool, const Json& arguments, const PrivacySettings& settings,
                const std::optional<Json>& schema, Json result) {
        auto answer = mask(tool, arguments, settings, schema, std::move(result));
        EXPECT_TRUE(answer.has_value()) << answer.error();
        return answer.value_or(Json());
    }
    // Builds the key as the masking call would, from the same "sqlite" kind, arguments and
    // settings, and only looks it up, so asking does not fill the cache.
    bool cached(const Json& arguments, const PrivacySettings& settings) {
        auto held = privacy.lock();
        return column_cache_has(held, cache, connection_of_call("sqlite", arguments, settings));
    }

    // Declared first and so destroyed last: the folder outlives the privacy state that may have a
    // file open in it.
    testing::TempDir dir;
    FakeVault vault;
    SharedPrivacy privacy;
    ColumnCache cache;
};

// The counts lie around the limit of 5: 7 is above it, 5 exactly on it and 2 below. The name of
// the count column is a parameter because private mode treats "n" differently from other names.
Json cities(std::string_view count_name) {
    Json result =
        Json{{"columns", {"city", std::string(count_name)}}, {"row_count", 3}, {"truncated", false}};
    result["rows"] = Json::array();
    for (auto [city, n] : {std::pair{"Lisboa", 7}, std::pair{"Porto", 5}, std::pair{"Faro", 2}})
        result["rows"].push_back(Json{{"city", city}, {std::string(count_name), n}});
    // One origin for each column, in column order; the count is computed, so it has none.
    result["origins"] = {"customers.city", nullptr};
    return result;
}

TEST_F(MaskFixture, ModeOffOnlyDropsOrigins) {
    Json result = cities("n");
    Json expected = result;
    expected.erase("origins");
    EXPECT_EQ(masked("sqlite_query", Json::object(), settings_of(PrivacyMode::off), std::nullopt, result),
              expected);
}

TEST_F(MaskFixture, PrivateModeKeepsLargeEnoughGroupsOfAnAggregate) {
    const PrivacySettings settings = settings_of(PrivacyMode::private_);
    const Json schema = Json::parse(kSchema);
    const Json grouped = {{"sql", "SELECT city, COUNT(*) AS n FROM customers GROUP BY city"}};
    const Json answer = masked("sqlite_query", grouped, settings, schema, cities("n"));
    // Faro's group of 2 is dropped and Porto's 5 stays, since the limit is "fewer than 5".
    // row_count goes from 3 to 2 to match the rows that are left.
    EXPECT_EQ(answer, Json::parse(R"({"columns": ["city", "n"], "row_count": 2, "truncated": false,
        "rows": [{"city": "Lisboa", "n": 7}, {"city": "Porto", "n": 5}],
        "groups_withheld": 1, "privacy": "1 group(s) with n < 5 left out."})"));

    // Counted as cnt: a summary.
    const Json summary =
        masked("sqlite_query", {{"sql", "SELECT city, COUNT(*) AS cnt FROM customers GROUP BY city"}},
               settings, schema, cities("cnt"));
    // The data is the same as before; only the alias differs. No row is shown, so rows_withheld
    // equals the row_count of 3, and 7, 5 and 2 give three distinct counts.
    EXPECT_EQ(summary, Json::parse(R"({"row_count": 3, "rows_withheld": 3, "truncated": false, "columns": [
        {"name": "city", "type": "text", "nulls": 0, "distinct": 3, "personal": false},
        {"name": "cnt", "type": "number", "nulls": 0, "distinct": 3, "personal": false}],
        "privacy": "Private mode: rows are not shown to you. Build the app so it runs this query itself and shows the data to the user, or ask for an aggregate with COUNT(*) AS n and no personal columns (groups with n < 5 are left out)."})"));

    // A personal column in the output: a summary too, with nulls and rows that are not objects.
    Json named = Json{{"columns", {"name", "n"}}};
    // Each n here is 9, so group size can't be what holds these rows back. The null name, the bare
    // 3 and the object without a name count as the three nulls, which leaves "Ana" as the one
    // distinct value.
    named["rows"] = Json::parse(R"([{"name": "Ana", "n": 9}, {"name": null, "n": 9}, 3, {"n": 9}])");
    const Json personal =
        masked("sqlite_query", {{"sql", "SELECT name, COUNT(*) AS n FROM customers GROUP BY name"}}, settings,
               schema, named);
    EXPECT_EQ(personal["rows_withheld"], 4);
    EXPECT_EQ(
        personal["columns"][0],
        Json::parse(R"({"name": "name", "type": "text", "nulls": 3, "distinct": 1, "personal": true})"));

    // A statement result keeps its counts only; nothing is minted and no file is made.
    EXPECT_EQ(masked("sqlite_execute", {{"sql", "UPDATE orders SET total = 1"}}, settings, schema,
                     Json{{"rows_affected", 3}}),
              (Json{{"rows_affected", 3}}));
    // Placed last so that it covers the earlier calls of this test too, each of which set this
    // path.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "privacy.sqlite"));
}

TEST_F(MaskFixture, EmptyValuesStayAsTheyAre) {
    Json result = Json{{"columns", {"e_mail", "Notes"}}};
    // With text in them, e_mail would become a placeholder and Notes would be withheld. Blank
    // strings, including those of spaces or a tab, pass through unchanged.
    result["rows"] = Json::parse(R"([{"e_mail": "", "Notes": "  "}, {"e_mail": " \t", "Notes": ""}])");
    const Json answer = masked("sqlite_query", {{"sql", "SELECT * FROM people"}},
                               settings_of(PrivacyMode::pseudonymize), std::nullopt, result);
    EXPECT_EQ(answer["rows"], result["rows"]);
}

TEST_F(MaskFixture, PseudonymizeReplacesGeneralizesAndWithholds) {
    // No schema is given and the origins are null, so the columns are judged by their names.
    const PrivacySettings settings = settings_of(PrivacyMode::pseudonymize);
    Json result = Json{{"columns", {"PostalCode", "dataNascimento", "Notes", "e_mail", "city"}}};
    result["rows"] = Json::parse(R"([
        {"PostalCode": "1000-205", "dataNascimento": "1985-03-12", "Notes": "late payer", "e_mail": "ana@example.org", "city": "Lisboa"},
        {"PostalCode": 1000, "dataNascimento": "12/03/1985", "Notes": null, "e_mail": "ana@example.org", "city": "Porto"},
        {"PostalCode": "\u00c1\u00c9\u00cd\u00d3-1", "dataNascimento": 19850312, "e_mail": "bo@example.org"},
        "not a row"])");
    result["origins"] = Json::array({nullptr, nullptr, nullptr, nullptr, nullptr});
    const Json answer =
        masked("sqlite_query", {{"sql", "SELECT * FROM people"}}, settings, std::nullopt, result);
    const Json& rows = answer["rows"];
    // "1000-205" and the number 1000 both reduce to "100*": a number is cut by its written digits.
    EXPECT_EQ(rows[0]["PostalCode"], "100*");
    EXPECT_EQ(rows[1]["PostalCode"], "100*");
    // Cut by characters: the result stays valid UTF-8.
    EXPECT_EQ(rows[2]["PostalCode"], "\u00c1\u00c9\u00cd*");
    // The year is taken from "1985-03-12" and from the number 19850312. "12/03/1985" does not
    // begin with its year and gets a birth placeholder instead.
    EXPECT_EQ(rows[0]["dataNascimento"], "1985");
    EXPECT_TRUE(RE2::FullMatch(rows[1]["dataNascimento"].get<std::string>(), R"(\[birth-[0-9a-f]{8}\])"));
    EXPECT_EQ(rows[2]["dataNascimento"], "1985");
    EXPECT_EQ(rows[0]["Notes"], "[withheld]");
    // A null stays null and a missing key is not added, so "[withheld]" stands only where there
    // was a value.
    EXPECT_TRUE(rows[1]["Notes"].is_null());
    EXPECT_FALSE(rows[2].contains("Notes"));
    EXPECT_TRUE(RE2::FullMatch(rows[0]["e_mail"].get<std::string>(), R"(\[email-[0-9a-f]{8}\])"));
    // Equal values share a token within a result, so rows can still be matched on a masked column.
    EXPECT_EQ(rows[0]["e_mail"], rows[1]["e_mail"]);
    EXPECT_NE(rows[0]["e_mail"], rows[2]["e_mail"]);
    EXPECT_EQ(rows[0]["city"], "Lisboa");
    EXPECT_EQ(rows[3], "not a row");
    EXPECT_FALSE(answer.contains("origins"));
    // Lists only the columns that were changed; city is absent.
    EXPECT_EQ(answer["privacy"], Json::parse(R"({"PostalCode": "generalized: first 3 characters",
        "dataNascimento": "generalized: year only", "Notes": "withheld", "e_mail": "placeholder"})"));

    // The tokens were saved: a new process reads them back.
    SharedPrivacy again;
    auto held = again.lock();
    set_privacy_db_path(held, dir.path() / "privacy.sqlite");
    auto store = open_privacy_store(held, vault);
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ((*store)->by_token.at(rows[0]["e_mail"].get<std::string>()), "ana@example.org");
}

TEST_F(MaskFixture, PseudonymizeFailsClosedOnALockedVaultAndLeavesResultsWithoutRows) {
    const PrivacySettings settings = settings_of(PrivacyMode::pseudonymize);
    vault.locked = true;
    // Uses mask because an error is expected. Nothing has opened the store yet, so this call is
    // the first to need the vault.
    auto answer = mask("sqlite_query", {{"sql", "SELECT e_mail FROM customers"}}, settings, std::nullopt,
                       Json{{"columns", {"e_mail"}}, {"rows", {{{"e_mail", "ana@example.org"}}}}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(
        answer.error(),
        "Privacy is on, but its placeholders can't be opened (The vault is locked.). Unlock the vault with "
        "/security, or turn privacy off in /connectors.");
    vault.locked = false;
    EXPECT_EQ(masked("sqlite_execute", {{"sql", "DELETE FROM orders"}}, settings, std::nullopt,
                     Json{{"rows_affected", 2}, {"last_insert_rowid", 0}}),
              (Json{{"rows_affected", 2}, {"last_insert_rowid", 0}}));
}

TEST_F(MaskFixture, SchemaResultsAreAnnotatedAndCached) {
    const Json arguments = {{"database", "shop.db"}};
    for (PrivacyMode mode : {PrivacyMode::private_, PrivacyMode::pseudonymize}) {
        const PrivacySettings settings = settings_of(mode);
        const Json answer = masked("sqlite_schema", arguments, settings, std::nullopt, Json::parse(kSchema));
        const Json& columns = answer["tables"][0]["columns"];
        const bool is_private = mode == PrivacyMode::private_;
        EXPECT_FALSE(columns[0].contains("privacy"));
        EXPECT_EQ(columns[1]["privacy"], is_private ? "personal data" : "placeholder");
        EXPECT_FALSE(columns[2].contains("privacy"));
        EXPECT_EQ(columns[3]["privacy"], is_private ? "personal data" : "generalized: first 3 characters");
        EXPECT_EQ(columns[1]["type"], "TEXT");
        // The note for the whole schema depends on the mode, as do the column notes above.
        EXPECT_EQ(answer["privacy"], std::string(is_private ? kPrivateSchemaNote : kPseudonymizeSchemaNote));
        EXPECT_TRUE(cached(arguments, settings));
    }
}

TEST_F(MaskFixture, AChangingStatementDropsTheCacheEntry) {
    const PrivacySettings settings = settings_of(PrivacyMode::pseudonymize);
    const Json schema = Json::parse(kSchema);
    // The connection name is trimmed and lower-cased for the key, so " Main ", "main" and "MAIN"
    // reach one entry in this test.
    const Json query = {{"sql", "SELECT name FROM customers"}, {"connection", " Main "}};
    EXPECT_FALSE(cached(query, settings));
    // Masking a query with a schema at hand fills the cache, which was empty just before.
    const Json answer = masked("sqlite_query", query, settings, schema,
                               Json{{"columns", {"name"}}, {"rows", {{{"name", "Ana"}}}}});
    EXPECT_TRUE(RE2::FullMatch(answer["rows"][0]["name"].get<std::string>(), R"(\[name-[0-9a-f]{8}\])"));
    EXPECT_TRUE(cached({{"connection", "main"}}, settings));
    // Other lists make another entry.
    PrivacySettings listed = settings;
    listed.allow = {"customers.name"};
    EXPECT_FALSE(cached(query, listed));

    masked("sqlite_execute", {{"sql", "UPDATE customers SET city = 'x'"}, {"connection", "main"}}, settings,
           std::nullopt, Json{{"rows_affected", 1}});
    // An UPDATE changes values but not columns, so the entry remains. The ALTER TABLE that follows
    // changes the columns, and the entry has to go.
    EXPECT_TRUE(cached(query, settings));
    masked("sqlite_execute", {{"sql", "ALTER TABLE customers ADD COLUMN x"}, {"connection", "MAIN"}},
           settings, std::nullopt, Json{{"rows_affected", 0}});
    EXPECT_FALSE(cached(query, settings));
}

TEST_F(MaskFixture, ANameFromAMaskedResultIsScrubbedInALaterRequest) {
    const Json answer = masked("sqlite_query", {{"sql", "SELECT name FROM customers"}},
                               settings_of(PrivacyMode::pseudonymize), Json::parse(kSchema),
                               Json{{"columns", {"name"}}, {"rows", {{{"name", "Ana Silva"}}}}});
    const std::string token = answer["rows"][0]["name"];
    const std::filesystem::path path = dir.path() / "privacy.sqlite";
    // The later text gets the token minted for the result, though its capitals differ; "Anna
    // Silvana" is another name and stays.
    EXPECT_EQ(scrub_text(privacy, path, vault, "Mail ANA SILVA, not Anna Silvana").value(),
              "Mail " + token + ", not Anna Silvana");
}

TEST(ConnectionOfCall, JoinsTheFiveTextsWithZeroBytes) {
    PrivacySettings settings;
    settings.protect = {"salary", "a.b"};
    settings.allow = {"products.name"};
    // The length is given because a plain C string would end at the first zero byte: 8 + 2 + 4 +
    // 10 + 13 characters and 4 separators make 41. List items are joined with ";".
    EXPECT_EQ(connection_of_call("postgres", {{"database", "db"}, {"connection", " Main "}}, settings),
              std::string("postgres\0db\0main\0salary;a.b\0products.name", 41));
    // A database that is not a string counts as empty. Empty texts keep their separators, so 6
    // characters and 4 zero bytes make 10.
    EXPECT_EQ(connection_of_call("sqlite", {{"database", 4}}, PrivacySettings{}),
              std::string("sqlite\0\0\0\0", 10));
}

}  // namespace
}  // namespace brelin
