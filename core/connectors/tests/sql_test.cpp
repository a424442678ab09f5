/*
 * Checks the parts of the SQL connectors that need no database: tool definitions, the text
 * describing a call, argument parsing, the read check, row collecting, schema grouping, privacy
 * fields and error texts. Each function gets literal input, and the exact wording and limits are
 * compared, so a changed text or bound shows up here. Results are built in two steps: rows go into
 * a RowCollector through push_row until it refuses one, then the collector is moved into
 * sql_result, which makes the JSON.
 */
#include "core/connectors/sql.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin {
namespace {

// Written in lower case while the tests use mixed case: the check ignores case, and the refusal
// prints this list in capitals.
constexpr std::string_view kSqliteReads[] = {"select", "with", "values", "explain", "pragma"};

// Turning a tool into JSON lets one comparison cover all its parts, and a failure prints both
// sides in full.
Json tool_json(const ConnectorTool& tool) {
    return Json{{"name", tool.name},
                {"title", tool.title},
                {"description", tool.description},
                {"schema", tool.schema},
                {"access", tool.access == ToolAccess::Read ? "read" : "change"}};
}

// Names and descriptions are fixed here, so the tests differ only in the extra properties.
Json tools_json(const Json& extra) {
    Json out = Json::array();
    for (const ConnectorTool& tool :
         sql_tool_definitions("x_schema", "x_query", "x_execute", "Q.", "E.", extra))
        out.push_back(tool_json(tool));
    return out;
}

TEST(SqlTools, TheThreeDefinitionsWithoutAnExtraProperty) {
    const Json sql{{"type", "string"}, {"description", "One SQL statement."}};
    const Json params{
        {"type", "array"},
        {"description",
         "Values for the placeholders, in order. Numbers, strings, booleans or null. Always pass "
         "values here instead of building them into the SQL text."}};
    const Json limit{{"type", "integer"}, {"description", "Most rows to return. Default 1000, max 10000."}};
    // The schema tool takes no arguments and has no "required" key at all, rather than an empty
    // list. The execute tool does not offer limit.
    const Json expected = Json::array(
        {{{"name", "x_schema"},
          {"title", "Read a database"},
          {"description",
           "List the tables and views of the database with their columns (name, type, nullable, primary "
           "key). "
           "Use it to learn the structure before writing SQL."},
          {"schema", {{"type", "object"}, {"properties", Json::object()}}},
          {"access", "read"}},
         {{"name", "x_query"},
          {"title", "Read a database"},
          {"description", "Q."},
          {"schema",
           {{"type", "object"},
            {"properties", {{"sql", sql}, {"params", params}, {"limit", limit}}},
            {"required", {"sql"}}}},
          {"access", "read"}},
         {{"name", "x_execute"},
          {"title", "Change a database"},
          {"description", "E."},
          {"schema",
           {{"type", "object"}, {"properties", {{"sql", sql}, {"params", params}}}, {"required", {"sql"}}}},
          {"access", "change"}}});
    EXPECT_EQ(tools_json(Json::object()), expected);
}

TEST(SqlTools, AnExtraPropertyGoesIntoAllThreeAndReplacesAsharedOne) {
    const Json database{{"type", "string"}, {"description", "Which file."}};
    // The extra sql clashes with the shared property and wins: the query tool's sql loses its
    // description. The schema tool, which has no properties of its own, gains both extras.
    const Json tools = tools_json(Json{{"database", database}, {"sql", {{"type", "string"}}}});
    for (const Json& tool : tools) EXPECT_EQ(tool["schema"]["properties"]["database"], database) << tool;
    EXPECT_FALSE(tools[0]["schema"].contains("required"));
    EXPECT_EQ(tools[0]["schema"]["properties"].size(), 2u);  // database and the replacing sql
    EXPECT_EQ(tools[1]["schema"]["properties"]["sql"], (Json{{"type", "string"}}));
    EXPECT_FALSE(tools[2]["schema"]["properties"].contains("limit"));
}

TEST(SqlDescribe, SchemaReadAndChangeTexts) {
    // The verb follows the tool name, while the database label is the first argument, used as
    // given.
    EXPECT_EQ(describe_sql_call("SQLite (a.db)", "sqlite_schema", Json::object()),
              "Read the structure of the SQLite (a.db) database.");
    // An empty params array adds no line about values.
    EXPECT_EQ(describe_sql_call("PostgreSQL", "postgres_query",
                                Json{{"sql", "SELECT 1"}, {"params", Json::array()}}),
              "Read the PostgreSQL database:\n\nSELECT 1");
    EXPECT_EQ(describe_sql_call("SQLite", "sqlite_execute",
                                Json{{"sql", "DELETE FROM t WHERE a = ?"}, {"params", {7, "x"}}}),
              "Change the SQLite database:\n\nDELETE FROM t WHERE a = ?\n\nwith 2 value(s): [7,\"x\"]");
    // A sql argument that is not a string is shown as empty text, so a malformed call can still be
    // described.
    EXPECT_EQ(describe_sql_call("SQLite", "sqlite_query", Json{{"sql", 5}}), "Read the SQLite database:\n\n");
}

TEST(SqlDescribe, LongStatementsAndValuesAreCutByCharactersNeverInsideOne) {
    std::string sql;
    for (int i = 0; i < 1000; ++i) sql += "é";  // two bytes each
    sql += std::string(1000, 'a');              // 2000 characters in all
    std::string value;
    for (int i = 0; i < 400; ++i) value += "ü";
    const std::string text =
        describe_sql_call("SQLite", "sqlite_query", Json{{"sql", sql}, {"params", Json::array({value})}});
    std::string shown_sql;
    for (int i = 0; i < 1000; ++i) shown_sql += "é";
    // The statement is cut at 1500 characters: all 1000 of "é" and 500 of the 1000 "a". That is
    // 2500 bytes, so a cut by bytes would end elsewhere.
    shown_sql += std::string(500, 'a');
    std::string shown_values = "[\"";
    // The values are cut at 300 characters of their JSON text. The opening bracket and quote use
    // two, which leaves 298 for "ü"; the closing quote and bracket are lost with the rest.
    for (int i = 0; i < 298; ++i) shown_values += "ü";
    EXPECT_EQ(text,
              "Read the SQLite database:\n\n" + shown_sql + "\n…\n\nwith 1 value(s): " + shown_values + "…");
    // Exactly 1500 characters: no cut mark.
    const std::string exact(1500, 'b');
    EXPECT_EQ(describe_sql_call("SQLite", "sqlite_query", Json{{"sql", exact}}),
              "Read the SQLite database:\n\n" + exact);
}

TEST(SqlArgs, LimitsStatementsAndParams) {
    struct Case {
        Json arguments;
        std::size_t limit;
    };
    // Whole numbers from 0 up are clamped to 1 to 10000, so 0 gives 1 and 50000 gives 10000.
    // Anything else, such as "10", 2.5 or null, counts as no limit and gives the default. That is
    // why -3 ends at 1000 and not at 1.
    const Case cases[] = {
        {Json{{"sql", "SELECT 1"}}, 1000},
        {Json{{"sql", "SELECT 1"}, {"limit", 0}}, 1},
        {Json{{"sql", "SELECT 1"}, {"limit", 50000}}, 10000},
        {Json{{"sql", "SELECT 1"}, {"limit", 10000}}, 10000},
        {Json{{"sql", "SELECT 1"}, {"limit", 7}}, 7},
        {Json{{"sql", "SELECT 1"}, {"limit", "10"}}, 1000},
        {Json{{"sql", "SELECT 1"}, {"limit", -3}}, 1000},
        {Json{{"sql", "SELECT 1"}, {"limit", 2.5}}, 1000},
        {Json{{"sql", "SELECT 1"}, {"limit", nullptr}}, 1000},
    };
    for (const Case& c : cases) {
        auto args = parse_sql_args(c.arguments);
        ASSERT_TRUE(args) << c.arguments;
        EXPECT_EQ(args->limit, c.limit) << c.arguments;
    }
    // Semicolons and white space are stripped together from the end, including the em space U+2003
    // at the front, so "SELECT 1 ; ;" leaves just the statement.
    auto trimmed = parse_sql_args(Json{{"sql", "\u2003 SELECT 1 ; ;\n"}, {"params", {1, nullptr}}});
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->sql, "SELECT 1");
    // A null inside params is a value to bind and keeps its place; a null instead of the array, as
    // below, means no params.
    EXPECT_EQ(trimmed->params, (std::vector<Json>{1, nullptr}));
    EXPECT_TRUE(parse_sql_args(Json{{"sql", "SELECT 1"}, {"params", nullptr}})->params.empty());
}

TEST(SqlArgs, RefusedArguments) {
    // Arguments that are not an object get the same answer as a missing sql. A sql of " ; ; " is
    // present but trims to nothing, so it has its own text. An empty object is no substitute for
    // an empty params array.
    const std::pair<Json, std::string_view> cases[] = {
        {Json::object(), "Missing string argument `sql`."},
        {Json{{"sql", 1}}, "Missing string argument `sql`."},
        {Json::array({"SELECT 1"}), "Missing string argument `sql`."},
        {Json{{"sql", " ; ; "}}, "`sql` is empty."},
        {Json{{"sql", "SELECT 1"}, {"params", "x"}}, "`params` must be an array."},
        {Json{{"sql", "SELECT 1"}, {"params", Json::object()}}, "`params` must be an array."},
    };
    for (const auto& [arguments, text] : cases) {
        auto args = parse_sql_args(arguments);
        ASSERT_FALSE(args) << arguments;
        EXPECT_EQ(args.error(), text) << arguments;
    }
}

TEST(SqlReadCheck, LeadingKeywordAfterCommentsAndWhiteSpace) {
    // The keyword is the leading run of letters after white space and comments. A digit or
    // parenthesis ends that run, so "select1 from t" and "select(1)" both count as select.
    const std::string_view passes[] = {
        "SELECT 1",          "  select 1",
        "-- note\nSELECT 1", "/* a */ /* b */ WITH x AS (SELECT 1) SELECT * FROM x",
        "\u00a0values (1)",  "Pragma table_info(t)",
        "EXPLAIN SELECT 1",  "select(1)",
        "select1 from t",
    };
    for (std::string_view sql : passes) EXPECT_TRUE(check_read_statement(sql, kSqliteReads)) << sql;
    const std::string refusal =
        "`query` only runs reads (SELECT, WITH, VALUES, EXPLAIN, PRAGMA). To change data or structure use "
        "`execute`.";
    // "é" is a letter, so "selecté" is a different word. An underscore or parenthesis in front, an
    // unclosed comment or empty text leaves no keyword at all, and the answer is the same as for
    // DELETE.
    const std::string_view refused[] = {
        "(SELECT 1)", "DELETE FROM t", "/* never closed SELECT 1", "selecté 1", "-- only a comment",
        "",           "_select 1",
    };
    for (std::string_view sql : refused) {
        auto checked = check_read_statement(sql, kSqliteReads);
        ASSERT_FALSE(checked) << sql;
        EXPECT_EQ(checked.error(), refusal) << sql;
    }
    // The caller supplies the list, and the refusal is built from it, so each database names its
    // own keywords.
    constexpr std::string_view postgres[] = {"select", "with", "values", "table"};
    EXPECT_EQ(
        check_read_statement("update t set a = 1", postgres).error(),
        "`query` only runs reads (SELECT, WITH, VALUES, TABLE). To change data or structure use `execute`.");
}

TEST(SqlRows, RowLimitTruncatesOnlyWhenAnotherRowArrives) {
    // Exactly 1000 rows fill the limit without being cut. The flag is set only by the attempt to
    // add row 1001, so a reader must offer one row more than the limit to learn that there are
    // more.
    for (std::size_t rows : {1000u, 1001u}) {
        RowCollector collector({"n"}, std::nullopt, 1000);
        // A false return means the row was not taken, which is the signal to stop reading.
        for (std::size_t i = 0; i < rows; ++i)
            if (!collector.push_row({Json(i)})) break;
        const Json result = sql_result(std::move(collector));
        EXPECT_EQ(result["row_count"], 1000);
        EXPECT_EQ(result["rows"].size(), 1000u);
        EXPECT_EQ(result["truncated"], rows == 1001);
        EXPECT_FALSE(result.contains("origins"));
    }
}

TEST(SqlRows, RepeatedAndMissingColumnNames) {
    // Row objects need distinct keys, so the repeats of "a" become a_2 and a_3. The real column
    // a_2 then meets a name already taken and becomes a_2_2. The fifth cell has no name and is
    // called after its position, counted from 1.
    RowCollector collector({"a", "a", "a", "a_2"}, std::nullopt, 10);
    ASSERT_TRUE(collector.push_row({1, 2, 3, 4, 5}));
    const Json result = sql_result(std::move(collector));
    EXPECT_EQ(result["rows"][0], (Json{{"a", 1}, {"a_2", 2}, {"a_3", 3}, {"a_2_2", 4}, {"column5", 5}}));
    // The columns list keeps the names as the database gave them; only the row keys are made
    // distinct.
    EXPECT_EQ(result["columns"], (Json{"a", "a", "a", "a_2"}));
}

TEST(SqlRows, ByteCapKeepsTheRowThatCrossesItAndRefusesTheNext) {
    // One byte over the cap even before the key is counted. The cap is tested before a row is
    // added, not after, so a single huge row can still be returned.
    const std::string big(8'000'001, 'x');
    RowCollector alone({"v"}, std::nullopt, 1000);
    EXPECT_TRUE(alone.push_row({big}));
    Json result = sql_result(std::move(alone));
    EXPECT_EQ(result["row_count"], 1);
    // Crossing the cap does not by itself mean truncated; a row must have been refused.
    EXPECT_EQ(result["truncated"], false);

    RowCollector two({"v"}, std::nullopt, 1000);
    EXPECT_TRUE(two.push_row({big}));
    EXPECT_FALSE(two.push_row({"y"}));
    result = sql_result(std::move(two));
    EXPECT_EQ(result["row_count"], 1);
    EXPECT_EQ(result["truncated"], true);

    // Exactly at the cap a row still comes in: the test is "more than 8,000,000 counted".
    RowCollector edge({"v"}, std::nullopt, 1000);
    EXPECT_TRUE(edge.push_row({std::string(8'000'000 - 1 - 2, 'x')}));  // key 1 + quotes 2
    EXPECT_EQ(edge.bytes(), 8'000'000u);
    // The count equals the cap and is not above it, so this row enters and pushes it over; the
    // next push fails.
    EXPECT_TRUE(edge.push_row({1}));
    EXPECT_FALSE(edge.push_row({1}));
}

TEST(SqlRows, OriginsOnlyWhenTheirCountMatchesTheColumns) {
    // There is one origin per column, and null is a valid entry that still counts towards the
    // length.
    RowCollector matching({"a", "b"}, std::vector<Json>{"t.a", nullptr}, 5);
    EXPECT_EQ(sql_result(std::move(matching))["origins"], (Json{"t.a", nullptr}));
    // With one origin for two columns the pairing is unclear, so the whole list is left out
    // instead of being filled up.
    RowCollector short_list({"a", "b"}, std::vector<Json>{"t.a"}, 5);
    EXPECT_FALSE(sql_result(std::move(short_list)).contains("origins"));
}

TEST(SqlSchema, RowsBecomeTablesAndAlternatingRowsMakeFourEntries) {
    // Nullable and pk are Json parameters because the cases pass different types for them, such as
    // true, 1 and 2.
    auto row = [](Json schema, Json table, Json type, std::string column, Json nullable, Json pk) {
        return Json{{"schema_name", schema},
                    {"table_name", table},
                    {"table_type", type},
                    {"column_name", column},
                    {"data_type", "integer"},
                    {"is_nullable", nullable},
                    {"is_pk", pk}};
    };
    // A row is compared with the table before it, not with all earlier ones. Table a comes back in
    // the third row and opens a new entry, so a query that feeds this must order its rows by
    // table.
    const std::vector<Json> rows = {
        row("public", "a", "TABLE", "id", "NO", true),
        row("public", "b", "VIEW", "x", "YES", 1),
        row("public", "a", "TABLE", "n", "yes", false),
        row(nullptr, "b", nullptr, "y", "YES", 2),
    };
    const Json schema = schema_from_rows(rows);
    ASSERT_EQ(schema["tables"].size(), 4u);
    EXPECT_EQ(schema["tables"][0],
              (Json{{"schema", "public"},
                    {"name", "a"},
                    {"type", "TABLE"},
                    {"columns",
                     {{{"name", "id"}, {"type", "integer"}, {"nullable", false}, {"primary_key", true}}}}}));
    EXPECT_EQ(schema["tables"][1]["type"], "VIEW");
    // The number 1 counts as a primary key just like true.
    EXPECT_EQ(schema["tables"][1]["columns"][0]["primary_key"], true);
    EXPECT_EQ(schema["tables"][2]["columns"][0]["nullable"], false);  // only "YES" is nullable
    EXPECT_EQ(schema["tables"][3]["schema"], nullptr);
    // A null type falls back to "TABLE", while the null schema above stays null.
    EXPECT_EQ(schema["tables"][3]["type"], "TABLE");
    // This row has pk 2, which does not count as true.
    EXPECT_EQ(schema["tables"][3]["columns"][0]["primary_key"], false);
    // Rows of one table in a row stay one table.
    const std::vector<Json> together = {row("s", "t", "TABLE", "a", "NO", false),
                                        row("s", "t", "TABLE", "b", "NO", false)};
    EXPECT_EQ(schema_from_rows(together)["tables"].size(), 1u);
    // No rows still give a "tables" key with an empty array, so readers need no check for its
    // absence.
    EXPECT_EQ(schema_from_rows({}), (Json{{"tables", Json::array()}}));
}

TEST(SqlPrivacyFields, TheThreeFieldsInOrder) {
    const std::vector<FieldDef> fields = sql_privacy_fields();
    // Fatal on purpose: the indexes below would read past the end of a shorter list.
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].key, "privacy");
    EXPECT_EQ(fields[0].kind, FieldKind::Select);
    EXPECT_EQ(fields[0].default_value, "off");
    EXPECT_EQ(fields[0].options, (std::vector<std::string>{"off", "pseudonymize", "private"}));
    EXPECT_EQ(fields[1].key, "privacy_protect");
    // The example shows both accepted spellings, a bare column and table.column, separated by a
    // semicolon.
    EXPECT_EQ(fields[1].placeholder, "salary; customers.notes");
    EXPECT_EQ(fields[2].key, "privacy_allow");
    EXPECT_EQ(fields[2].label, "Never protect columns");
    // The help says plainly which kinds are masked in free text and which are not.
    for (const char* said :
         {"only these are masked: e-mail addresses (also with accented or non-Latin letters, and quoted "
          "names), phone numbers written with +, IBANs (in capitals or small letters",
          "card numbers of 13 to 19 digits (together or grouped with spaces, dashes, dots or slashes, also "
          "in "
          "full-width digits), 9-digit national numbers",
          "Not masked there: other names, street addresses, phone numbers without +"})
        EXPECT_NE(fields[0].help.find(said), std::string::npos) << said;
}

TEST(SqlErrors, PostgresClientErrorTexts) {
    // The four parts are, by position, the client's text, its cause, the server's message and the
    // server's detail. A server message replaces the client's text, and a detail follows it in
    // parentheses.
    EXPECT_EQ(postgres_error_text({"db error", std::nullopt, "relation \"x\" does not exist", std::nullopt}),
              "relation \"x\" does not exist");
    EXPECT_EQ(
        postgres_error_text({"db error", std::nullopt, "duplicate key", "Key (id)=(1) already exists."}),
        "duplicate key (Key (id)=(1) already exists.)");
    // Without a server message the client's text is used, with the cause after a colon if there is
    // one.
    EXPECT_EQ(
        postgres_error_text({"error connecting to server", "Connection refused", std::nullopt, std::nullopt}),
        "error connecting to server: Connection refused");
    EXPECT_EQ(postgres_error_text({"connection closed", std::nullopt, std::nullopt, std::nullopt}),
              "connection closed");
    EXPECT_EQ(sqlserver_error_text("Login failed for user 'x'."), "Login failed for user 'x'.");
}

}  // namespace
}  // namespace brelin
