/*
 * Exercises how one flat map of text settings describes several SQL Server connections: the main
 * one in the map's own keys, the others as a JSON list under `connections`, and their passwords in
 * a JSON object under `connection_passwords`. The cases follow that map from parsing, through
 * picking by name and checking the settings, to merging password changes and wording notes and
 * labels. Moving a password to the main connection takes two steps in order: the merge leaves a
 * marker entry in the stored passwords, and `secret_keys` later turns that marker into the main
 * password.
 */
#include "core/connectors/sqlserver_connections.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/connectors/sqlserver_connector.hpp"

namespace brelin {
namespace {

// Passes the settings check as it stands, so when a case replaces one key and gets an error, that
// key is the cause. It has no `name`, `port`, `auth` or `encryption`, which also shows that these
// may be left out.
const ConnectorValues kMain = {{"host", "db1"}, {"database", "main"}, {"user", "sa"}, {"password", "pw"}};

// `values` is a copy, so the base map stays as it was. `insert_or_assign` matters because a plain
// insert would keep an existing key: laying `user` = "" over the base has to replace "sa".
ConnectorValues with(ConnectorValues values, const ConnectorValues& more) {
    for (const auto& [key, value] : more) values.insert_or_assign(key, value);
    return values;
}

TEST(SqlServerConnections, MainConnectionIsNamedByNameElseDatabase) {
    auto list = parse_sqlserver_connections(kMain);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().name, "main");
    EXPECT_EQ(list->front().values, kMain);
    // The name is trimmed, and a `connections` value of just spaces counts as no list at all
    // rather than as broken JSON.
    auto named = parse_sqlserver_connections(with(kMain, {{"name", " Books "}, {"connections", "  "}}));
    ASSERT_TRUE(named);
    ASSERT_EQ(named->size(), 1u);
    EXPECT_EQ(named->front().name, "Books");
}

TEST(SqlServerConnections, ListElementsBecomeSettingsMaps) {
    // Mixes JSON types because settings hold text: 1433 becomes "1433", true becomes "true" and
    // the array its compact JSON, "[1]". The null `user` is dropped, not stored as "null" or as an
    // empty text.
    const Json others = Json::array({Json{{"name", "Sales"},
                                          {"host", "db2"},
                                          {"port", 1433},
                                          {"database", "sales"},
                                          {"trust_certificate", true},
                                          {"password", "ignored"},
                                          {"user", nullptr},
                                          {"extra", Json::array({1})}}});
    auto list = parse_sqlserver_connections(with(kMain, {{"connections", to_json_text(others)}}));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // The main connection comes first, so the first list element is at index 1.
    const SqlServerConnection& sales = (*list)[1];
    EXPECT_EQ(sales.name, "Sales");
    // Comparing the whole map also proves what is absent: the null `user` and the `password`
    // written inside the list element.
    EXPECT_EQ(sales.values, (ConnectorValues{{"name", "Sales"},
                                             {"host", "db2"},
                                             {"port", "1433"},
                                             {"database", "sales"},
                                             {"trust_certificate", "true"},
                                             {"extra", "[1]"}}));
    // The password comes only from the passwords object, under the id (here the name).
    auto with_password =
        parse_sqlserver_connections(with(kMain, {{"connections", to_json_text(others)},
                                                 {"connection_passwords", R"({"Sales":" s3 ","x":"y"})"}}));
    ASSERT_TRUE(with_password);
    // Spaces in a password are kept, unlike those around a name. The entry "x" matches no
    // connection and causes no error.
    EXPECT_EQ((*with_password)[1].values.at("password"), " s3 ");
    // Here the id and the shown name differ: the password is found under the id "s", while the
    // name falls back to the database, "d". An empty password is still stored, which keeps it
    // distinct from having none.
    auto empty_password = parse_sqlserver_connections(with(
        kMain, {{"connections", R"([{"id":"s","database":"d"}])"}, {"connection_passwords", R"({"s":""})"}}));
    ASSERT_TRUE(empty_password);
    EXPECT_EQ((*empty_password)[1].values.at("password"), "");
    EXPECT_EQ((*empty_password)[1].name, "d");
    // A password that isn't text is left out and parsing still succeeds, so the key is missing
    // instead of holding "5".
    auto not_text = parse_sqlserver_connections(with(
        kMain, {{"connections", R"([{"id":"s","database":"d"}])"}, {"connection_passwords", R"({"s":5})"}}));
    ASSERT_TRUE(not_text);
    EXPECT_FALSE((*not_text)[1].values.contains("password"));
}

TEST(SqlServerConnections, UnreadableListsFailEveryUse) {
    const SqlServerConnector connector;
    // In order: an object, a JSON string that merely contains a list, cut-off JSON, a good element
    // followed by a number, and a number alone. One element that isn't an object rejects the whole
    // list, so a caller never gets part of it.
    for (const std::string bad : {R"({"name":"x"})", R"("[]")", "[{", R"([{"name":"a"}, 3])", "[1]"}) {
        const ConnectorValues values = with(kMain, {{"connections", bad}});
        auto list = parse_sqlserver_connections(values);
        ASSERT_FALSE(list) << bad;
        EXPECT_EQ(list.error(), "Other connections must be a JSON list of connections.") << bad;
        EXPECT_EQ(connector.check(values), "Other connections must be a JSON list of connections.") << bad;
        // `connections` has no way to return the error, so it falls back to one entry holding the
        // untouched settings. Its name is empty, not "main" as a readable list would give.
        auto connections = connector.connections(values);
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].name, "");
        EXPECT_EQ(connections[0].values, values);
        EXPECT_EQ(connector.connections_note(values), std::nullopt);
    }
}

TEST(SqlServerConnections, PickingByName) {
    const ConnectorValues values = with(
        kMain,
        {{"connections", R"([{"name":"Sales","host":"db2","database":"s"},{"database":"hr","host":"h"}])"}});
    // Matching trims the name and ignores case, and the result carries the stored spelling. Blank
    // text, a number and null all fall back to the main connection instead of failing.
    const std::pair<Json, std::string> picks[] = {{"sales", "Sales"}, {"SALES ", "Sales"}, {" hr", "hr"},
                                                  {"", "main"},       {"  ", "main"},      {7, "main"},
                                                  {nullptr, "main"}};
    for (const auto& [name, expected] : picks) {
        auto picked = sqlserver_connection_by_name(values, &name);
        ASSERT_TRUE(picked) << name;
        EXPECT_EQ(picked->name, expected) << name;
    }
    // A null pointer stands for an argument that wasn't given, and it too picks the main
    // connection.
    auto none = sqlserver_connection_by_name(values, nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->name, "main");
    // The whole name has to match, so "Sale" doesn't find "Sales". The message quotes the trimmed
    // name and lists the unnamed connection by its database, "hr".
    const Json missing = " Sale ";
    auto failed = sqlserver_connection_by_name(values, &missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "There is no SQL Server connection called Sale. The connections are: main, Sales, hr.");
    // Only ASCII letters fold: "É" and "é" differ.
    auto accented = with(kMain, {{"connections", R"([{"name":"Émile","host":"h","database":"d"}])"}});
    const Json lower = "émile";
    EXPECT_FALSE(sqlserver_connection_by_name(accented, &lower));

    const SqlServerConnector connector;
    EXPECT_EQ(connector.select_connection(values, Json{{"connection", "sales"}}).at("host"), "db2");
    // Unlike the lookup by name, `select_connection` reports no error for an unknown name but
    // returns the full settings unchanged. A caller that must refuse such a name needs the lookup.
    EXPECT_EQ(connector.select_connection(values, Json{{"connection", "nobody"}}), values);
    EXPECT_EQ(connector.select_connection(values, Json::object()), values);
}

TEST(SqlServerConnections, SettingsCheck) {
    // A blank port counts as not set and a leading plus is accepted, while 65536 is one past the
    // highest port. Option values are trimmed but case-sensitive: " required " passes, "Windows"
    // doesn't. Errors in listed connections carry the connection's name, and there a missing
    // server or database is reported before a missing user, as `[{}]` shows. Names clash
    // regardless of case, also when one comes from the database ("MAIN" against "main"), and the
    // message uses the later spelling.
    const std::pair<ConnectorValues, std::optional<std::string>> cases[] = {
        {kMain, std::nullopt},
        {{}, "Fill in the user, or sign in with windows."},
        {with(kMain, {{"port", "+1433"}}), std::nullopt},
        {with(kMain, {{"port", " "}}), std::nullopt},
        {with(kMain, {{"port", "-1"}}), "The port must be a number."},
        {with(kMain, {{"port", "65536"}}), "The port must be a number."},
        {with(kMain, {{"port", "14 33"}}), "The port must be a number."},
        {with(kMain, {{"port", "abc"}}), "The port must be a number."},
        {with(kMain, {{"auth", "Windows"}}), "Sign in with sql or windows."},
        {with(kMain, {{"auth", "windows"}, {"user", ""}}), std::nullopt},
        {with(kMain, {{"user", " "}}), "Fill in the user, or sign in with windows."},
        {with(kMain, {{"encryption", "yes"}}), "Encryption is on, required or off."},
        {with(kMain, {{"encryption", " required "}}), std::nullopt},
        {with(kMain, {{"privacy", "hidden"}}), "Privacy must be off, pseudonymize or private."},
        {with(kMain, {{"connections", R"([{"name":"Sales","host":"h","user":"u"}])"}}),
         "Connection Sales: fill in the server and the database."},
        {with(kMain, {{"connections", R"([{}])"}}), "Connection : fill in the server and the database."},
        {with(kMain,
              {{"connections", R"([{"name":"Sales","host":"h","database":"d","port":"x","user":"u"}])"}}),
         "Connection Sales: the port must be a number."},
        {with(kMain, {{"connections", R"([{"name":"Sales","host":"h","database":"d"}])"}}),
         "Connection Sales: fill in the user, or sign in with windows."},
        {with(
             kMain,
             {{"connections",
               R"([{"name":"Sales","host":"h","database":"d","auth":"windows"},{"name":"sales","host":"h","database":"e","auth":"windows"}])"}}),
         "Two connections are called sales. Give each its own name."},
        {with(kMain, {{"connections", R"([{"host":"h","database":"MAIN","auth":"windows"}])"}}),
         "Two connections are called MAIN. Give each its own name."},
        {with(kMain, {{"connections",
                       R"([{"name":"S","host":"h","database":"d","auth":"windows","privacy":"x"}])"}}),
         "Connection S: Privacy must be off, pseudonymize or private."},
    };
    const SqlServerConnector connector;
    // The rows have no names, so the settings are printed to tell which one failed.
    for (const auto& [values, expected] : cases)
        EXPECT_EQ(connector.check(values), expected) << to_json_text(Json(values));
}

TEST(SqlServerConnections, PasswordChangeLists) {
    struct Case {
        // The passwords saved so far as JSON text, or nullopt when none were saved. Text that
        // isn't JSON is treated like an empty object.
        std::optional<std::string> stored;
        // True when the saved passwords can't be opened. Merging is then refused, whatever
        // `stored` holds, unless the changes ask for a reset.
        bool unreadable;
        // Changes are merged key by key: null removes a password, an empty text keeps the saved
        // one and other text sets it. With a=1 and b=2 saved, the changes a=null, b="" and c=3
        // leave b=2 and c=3.
        std::string changes;
        std::expected<std::string, std::string> expected;
    };
    const std::string not_object =
        "The passwords of the other connections must be a JSON object, such as {\"sales\": \"…\"}.";
    const std::string elsewhere =
        "The passwords of the other connections were saved on another computer and can't be opened on this "
        "one. Enter them again here (the ones not entered are then forgotten), or set a vault password in "
        "/security on each computer so that all of them can open what the others save.";
    // The backslash is doubled so that this holds the six characters of the JSON escape, as they
    // appear in the stored text, and not a real NUL character.
    const std::string to_main_key = "\\u0000to_main";
    // `__reset` drops the saved passwords just when it is true, and it isn't stored as an entry
    // itself. `to_main` also has to be true, not "yes". It moves the password from its own key to
    // the marker key, and a password that doesn't exist is moved as an empty one.
    const Case cases[] = {
        {R"({"a":"1","b":"2"})", false, R"({"a":null,"b":"","c":"3"})", R"({"b":"2","c":"3"})"},
        {std::nullopt, false, R"({"a":"x"})", R"({"a":"x"})"},
        {"not json", false, R"({"a":"x"})", R"({"a":"x"})"},
        {R"({"a":"1"})", false, R"({"a":7})", std::unexpected("Each password must be text.")},
        {R"({"a":"1"})", false, R"({"a":true})", std::unexpected("Each password must be text.")},
        {R"({"a":"1"})", false, R"({"a":{"to_main":"yes"}})", std::unexpected("Each password must be text.")},
        {R"({"a":"1"})", false, "[]", std::unexpected(not_object)},
        {R"({"a":"1"})", false, "{", std::unexpected(not_object)},
        {R"({"a":"1"})", true, R"({"b":"2"})", std::unexpected(elsewhere)},
        {R"({"a":"1"})", true, R"({"__reset":true,"b":"2"})", R"({"b":"2"})"},
        {R"({"a":"1"})", false, R"({"__reset":false,"b":"2"})", R"({"a":"1","b":"2"})"},
        {R"({"a":" p ","b":"2"})", false, R"({"a":{"to_main":true}})",
         R"({")" + to_main_key + R"(":" p ","b":"2"})"},
        {R"({"b":"2"})", false, R"({"a":{"to_main":true}})", R"({")" + to_main_key + R"(":"","b":"2"})"},
    };
    for (const Case& c : cases) {
        auto stored = sqlserver_store_secret("connection_passwords", c.stored, c.unreadable, c.changes);
        EXPECT_EQ(stored, c.expected) << c.changes;
    }
    // The main password replaces the old one whole, so an unreadable old value doesn't matter
    // here, and its spaces are kept.
    EXPECT_EQ(sqlserver_store_secret("password", std::nullopt, true, "  x "), "  x ");
}

TEST(SqlServerConnections, MovingAPasswordToTheMainConnection) {
    const SqlServerConnector connector;
    ConnectorValues values = with(kMain, {{"connection_passwords", R"({"\u0000to_main":" s ","b":"2"})"}});
    // `secret_keys` edits the map it is given and returns the keys it changed, so the values must
    // be read after this call.
    EXPECT_EQ(connector.secret_keys(values), (std::vector<std::string>{"password", "connection_passwords"}));
    EXPECT_EQ(values.at("password"), " s ");
    // The marker is gone once it has been applied, so a second call would find nothing to move.
    EXPECT_EQ(values.at("connection_passwords"), R"({"b":"2"})");
    // A change list that moves a missing password gives the main connection the empty one.
    auto merged =
        sqlserver_store_secret("connection_passwords", R"({"b":"2"})", false, R"({"a":{"to_main":true}})");
    ASSERT_TRUE(merged);
    ConnectorValues emptied = with(kMain, {{"connection_passwords", *merged}});
    EXPECT_EQ(connector.secret_keys(emptied).size(), 2u);
    // The empty text overwrites "pw". The main connection doesn't keep its old password when the
    // moved one was missing.
    EXPECT_EQ(emptied.at("password"), "");
    // No marker, an empty text, text that isn't JSON, and a marker whose value isn't text: none of
    // these reports a change or touches the main password.
    for (const std::string unchanged : {R"({"b":"2"})", "", "x", R"({"\u0000to_main":3})"}) {
        ConnectorValues same = with(kMain, {{"connection_passwords", unchanged}});
        EXPECT_TRUE(connector.secret_keys(same).empty()) << unchanged;
        EXPECT_EQ(same.at("password"), "pw");
    }
}

TEST(SqlServerConnections, NoteAndLabel) {
    // With a single connection there is nothing to choose between, so there is no note.
    EXPECT_EQ(sqlserver_connections_note(kMain), std::nullopt);
    const ConnectorValues three = with(
        kMain,
        {{"name", "Main"}, {"connections", R"([{"name":"Sales","database":" sales "},{"database":"hr"}])"}});
    EXPECT_EQ(sqlserver_connections_note(three),
              "Connections (pass one as `connection`; the first is the default): \"Main\" (database main), "
              "\"Sales\" (database sales), \"hr\" (database hr).");
    const SqlServerConnector connector;
    // The label takes its name straight from the arguments, trimmed. No settings are passed in, so
    // it can't tell whether such a connection exists. A blank or non-text name leaves the brackets
    // out.
    EXPECT_EQ(connector.describe_call("sqlserver_schema", Json{{"connection", " Sales "}}),
              "Read the structure of the SQL Server (Sales) database.");
    EXPECT_EQ(
        connector.describe_call("sqlserver_execute", Json{{"sql", "DELETE FROM t"}, {"connection", " "}}),
        "Change the SQL Server database:\n\nDELETE FROM t");
    EXPECT_EQ(connector.describe_call("sqlserver_query", Json{{"sql", "SELECT 1"}, {"connection", 4}}),
              "Read the SQL Server database:\n\nSELECT 1");
}

TEST(SqlServerConnections, FieldsAndTools) {
    const SqlServerConnector connector;
    std::vector<std::string> keys;
    for (const FieldDef& field : connector.fields()) keys.push_back(field.key);
    // The comparison covers the order as well as the keys, so a new field has to be added here at
    // its own position.
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "database", "name", "auth", "user", "password",
                                              "encryption", "trust_certificate", "connections",
                                              "connection_passwords", "privacy", "privacy_protect",
                                              "privacy_allow"}));
    const auto tools = connector.tools();
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0].name, "sqlserver_schema");
    EXPECT_EQ(tools[2].access, ToolAccess::Change);
    // Picking a connection relies on this argument, so each tool's schema has to declare it as
    // text.
    for (const ConnectorTool& tool : tools)
        EXPECT_EQ(tool.schema["properties"]["connection"]["type"], "string") << tool.name;
    EXPECT_EQ(connector.id(), "sqlserver");
    EXPECT_EQ(connector.name(), "SQL Server");
}

}  // namespace
}  // namespace brelin
