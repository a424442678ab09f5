// Reading "connector.toml" into its records: keys, types, required keys and what absent keys stand for.
#include <gtest/gtest.h>

#include "core/connectors/plugin/discover.hpp"
#include "core/connectors/tests/plugin_manifests.hpp"

namespace brelin {
namespace {

// Feeds TOML texts to parse_manifest and compares either the error text or the records that come
// back. Most texts are put together from a valid root part and a valid tool, with one piece added
// or replaced, so that a single change explains the result. The refusal tests come first: wrong
// keys and types, broken syntax, and extreme nesting. The later tests read accepted manifests and
// check defaults, empty values, key order and the kinds a body can have. Nothing here compiles a
// plugin or sends a request.
constexpr std::string_view kRoot = R"(id = "weather"
name = "Weather"
description = "Forecasts for a city"
guide = "Call forecast."
allowed_hosts = ["api.example.com"]
)";

// Ends inside [tools.http], so plain keys appended to it become keys of that table.
constexpr std::string_view kTool = R"(
[[tools]]
name = "forecast"
title = "Forecast"
description = "Gets the forecast."
[tools.http]
url = "https://api.example.com/f"
)";

// The two insertion points matter, because in TOML a plain key belongs to the last header above
// it. `extra_root` goes before [[tools]] and can hold root keys or whole [[fields]] tables;
// `tool_http` follows the `url` line. For example, "timeout = 5\n" as `tool_http` is read as a key
// of http. A header appended at the end, such as [[tools.params]], attaches to the one tool.
std::string with_tool(std::string_view extra_root = "", std::string_view tool_http = "") {
    return std::string(kRoot) + std::string(extra_root) + std::string(kTool) + std::string(tool_http);
}

// `what` is printed when a case fails, and `error` is the complete message, compared character by
// character.
struct BadCase {
    const char* what;
    std::string text;
    std::string error;
};

// An unknown key or a wrong type is reported ahead of a missing key, even when both apply:
// "version = 1" also lacks `id`, but the message is about the integer. Missing keys are named in a
// fixed order, so a text holding just `allowed_hosts` is told about `id`.
TEST(PluginManifest, RefusesWithTheFirstFailureInDocumentOrder) {
    // The message lists the keys in this order, so adding or moving a root key changes the
    // expected text.
    const std::string manifest_keys =
        "one of `id`, `name`, `description`, `version`, `publisher`, `guide`, `allowed_hosts`, `fields`, "
        "`tools`, "
        "`test`";
    // The record names ToolRaw and HttpRaw are part of the messages. An unquoted version such as
    // 1.5 or 2024-01-02 is a float or a date in TOML, not a string, and is refused. An empty
    // [test] table is an error for its missing `url`, whereas leaving the table out is accepted.
    // In the last case the quote, backslash, line break and NUL of the found string are written as
    // escapes, which keeps the message on one line.
    const BadCase cases[] = {
        {"no guide", "id = \"a\"\nname = \"b\"\ndescription = \"c\"\nallowed_hosts = []\ntools = []\n",
         "connector.toml: missing field `guide`"},
        {"no allowed_hosts", "id = \"a\"\nname = \"b\"\ndescription = \"c\"\nguide = \"g\"\ntools = []\n",
         "connector.toml: missing field `allowed_hosts`"},
        {"no tools", std::string(kRoot), "connector.toml: missing field `tools`"},
        {"several missing: id first", "allowed_hosts = []\n", "connector.toml: missing field `id`"},
        {"name before description", "id = \"a\"\n", "connector.toml: missing field `name`"},
        {"unknown key before a missing one", "ID = \"a\"\n",
         "connector.toml: unknown field `ID`, expected " + manifest_keys},
        {"wrong type before a missing one", "version = 1\n",
         "connector.toml: invalid type: integer `1`, expected a string"},
        {"version as a float", std::string(kRoot) + "version = 1.5\ntools = []\n",
         "connector.toml: invalid type: floating point `1.5`, expected a string"},
        {"[tools] as a table", std::string(kRoot) + "[tools]\nname = \"x\"\n",
         "connector.toml: invalid type: map, expected a sequence"},
        {"tools of scalars", std::string(kRoot) + "tools = [1]\n",
         "connector.toml: invalid type: integer `1`, expected struct ToolRaw"},
        {"allowed_hosts as a string", "id = \"a\"\nallowed_hosts = \"x\"\n",
         "connector.toml: invalid type: string \"x\", expected a sequence"},
        {"allowed_hosts holding a number", "allowed_hosts = [\"a\", 2]\n",
         "connector.toml: invalid type: integer `2`, expected a string"},
        {"a tool without http",
         std::string(kRoot) + "[[tools]]\nname = \"f\"\ntitle = \"F\"\ndescription = \"d\"\n",
         "connector.toml: missing field `http`"},
        {"a tool's title missing before description", std::string(kRoot) + "[[tools]]\nname = \"f\"\n",
         "connector.toml: missing field `title`"},
        {"a misspelt tool key", std::string(kRoot) + "[[tools]]\nname = \"f\"\ndescripton = \"d\"\n",
         "connector.toml: unknown field `descripton`, expected one of `name`, `title`, `description`, "
         "`access`, "
         "`params`, `http`"},
        {"http as a string",
         std::string(kRoot) + "[[tools]]\nname = \"f\"\ntitle = \"F\"\ndescription = \"d\"\nhttp = \"x\"\n",
         "connector.toml: invalid type: string \"x\", expected struct HttpRaw"},
        {"timeout in http", with_tool("", "timeout = 5\n"),
         "connector.toml: unknown field `timeout`, expected one of `method`, `url`, `query`, `headers`, "
         "`body`, "
         "`body_format`, `result_path`"},
        {"a query value as an integer", with_tool("", "[tools.http.query]\npage = 2\n"),
         "connector.toml: invalid type: integer `2`, expected a string"},
        {"headers as a string", with_tool("", "headers = \"x\"\n"),
         "connector.toml: invalid type: string \"x\", expected a map"},
        {"required as a string in a parameter",
         with_tool() + "[[tools.params]]\nname = \"city\"\nrequired = \"true\"\n",
         "connector.toml: invalid type: string \"true\", expected a boolean"},
        {"a parameter's unknown key", with_tool() + "[[tools.params]]\nname = \"city\"\nkind = \"x\"\n",
         "connector.toml: unknown field `kind`, expected one of `name`, `type`, `description`, `required`, "
         "`enum`"},
        {"a field's default as an integer",
         with_tool("[[fields]]\nkey = \"k\"\nlabel = \"K\"\ndefault = 5\n"),
         "connector.toml: invalid type: integer `5`, expected a string"},
        {"a field's required as a string",
         with_tool("[[fields]]\nkey = \"k\"\nlabel = \"K\"\nrequired = \"yes\"\n"),
         "connector.toml: invalid type: string \"yes\", expected a boolean"},
        {"a field's label missing after key", with_tool("[[fields]]\nhelp = \"h\"\n"),
         "connector.toml: missing field `key`"},
        {"a field's unknown key", with_tool("[[fields]]\nkey = \"k\"\nvalue = \"v\"\n"),
         "connector.toml: unknown field `value`, expected one of `key`, `label`, `kind`, `required`, "
         "`default`, "
         "`placeholder`, `help`, `options`"},
        {"an empty test table", with_tool() + "[test]\n", "connector.toml: missing field `url`"},
        {"test as a number", std::string(kRoot) + "test = 3\ntools = []\n",
         "connector.toml: invalid type: integer `3`, expected struct HttpRaw"},
        {"a date where a string is due", std::string(kRoot) + "version = 2024-01-02\ntools = []\n",
         "connector.toml: invalid type: date-time, expected a string"},
        {"an array where a string is due", "id = [\"a\"]\n",
         "connector.toml: invalid type: sequence, expected a string"},
        {"escapes in a found string", "allowed_hosts = \"a\\\"b\\\\c\\n\\u0000\"\n",
         "connector.toml: invalid type: string \"a\\\"b\\\\c\\n\\0\", expected a sequence"},
    };
    for (const BadCase& c : cases) {
        auto read = parse_manifest(c.text);
        // Stops the whole test, since there is no error to compare once a bad text is accepted. A
        // mismatch in the message below lets the remaining cases run.
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error(), c.error) << c.what;
    }
}

TEST(PluginManifest, SyntaxErrorsAreShortAndNameNoPlace) {
    // A repeated key, a missing value and an unclosed header. The first is well formed line by
    // line and fails because kRoot already sets `id`.
    for (const std::string& text :
         {std::string(kRoot) + "id = \"again\"\n", std::string("id = \n"), std::string("[tools\n")}) {
        auto read = parse_manifest(text);
        ASSERT_FALSE(read) << text;
        // The wording is left open; what is fixed is the prefix, a single line, and no mention of
        // a line number.
        EXPECT_TRUE(read.error().starts_with("connector.toml: ")) << read.error();
        EXPECT_EQ(read.error().find("line"), std::string::npos) << read.error();
        EXPECT_EQ(read.error().find('\n'), std::string::npos) << read.error();
    }
}

TEST(PluginManifest, DeepNestingIsAProblemTextNotACrash) {
    // 128 KB of nesting, as arrays, inline tables and table headers.
    const std::size_t depth = 40000;
    // The brackets are balanced, so depth is the sole reason to refuse this text. A reader that
    // recursed once per level without a limit could run out of stack here.
    const std::string arrays =
        with_tool("", "body = " + std::string(depth, '[') + std::string(depth, ']') + "\n");
    std::string tables = with_tool("", "body = ");
    for (std::size_t i = 0; i < 20000; ++i) tables += "{a=";
    tables += "1" + std::string(20000, '}') + "\n";
    // Each dotted part of a header opens a further table, so this nests about 60,000 levels with a
    // single pair of brackets. A limit that counted brackets alone would not catch it. The text
    // also has no root keys, so the depth must be reported before the missing `id`.
    std::string headers = "[a";
    for (std::size_t i = 0; i < 60000; ++i) headers += ".a";
    headers += "]\n";
    for (const std::string& text : {arrays, tables, headers}) {
        auto read = parse_manifest(text);
        ASSERT_FALSE(read);
        // Three ways of nesting, one message: the limit of 100 applies to the depth itself,
        // however it is written.
        EXPECT_EQ(read.error(), "connector.toml: tables and arrays nest more than 100 levels deep");
    }
}

TEST(PluginManifest, ReadsTheWeatherExampleWithAbsentKeysFilledIn) {
    auto read = parse_manifest(testing::kWeatherManifest);
    ASSERT_TRUE(read) << read.error();
    // A reference into `read`, which has to stay alive while the fields are checked.
    const Manifest& m = *read;
    EXPECT_EQ(m.id, "weather");
    EXPECT_EQ(m.version, "1.0.0");
    EXPECT_EQ(m.publisher, "");
    EXPECT_EQ(m.guide, "Call forecast with a city name.");
    EXPECT_EQ(m.allowed_hosts, std::vector<std::string>{"api.weather.example"});
    ASSERT_EQ(m.fields.size(), 1u);
    EXPECT_EQ(m.fields[0].key, "api_key");
    EXPECT_EQ(m.fields[0].kind, "password");
    EXPECT_TRUE(m.fields[0].required);
    EXPECT_EQ(m.fields[0].default_value, "");
    EXPECT_TRUE(m.fields[0].options.empty());
    ASSERT_EQ(m.tools.size(), 1u);
    const ToolRaw& tool = m.tools[0];
    EXPECT_EQ(tool.access, "read");
    ASSERT_EQ(tool.params.size(), 1u);
    EXPECT_EQ(tool.params[0].type, "string");
    EXPECT_TRUE(tool.params[0].required);
    EXPECT_TRUE(tool.params[0].enum_values.empty());
    EXPECT_EQ(tool.http.method, "GET");
    EXPECT_EQ(tool.http.body_format, "json");
    // The path is kept as written, with its empty segments; reading does not tidy it.
    EXPECT_EQ(tool.http.result_path, "data..items.");
    // The body is optional, so an absent one can be told apart from an empty value.
    EXPECT_FALSE(tool.http.body);
    EXPECT_EQ(tool.http.query, (std::map<std::string, std::string>{{"q", "{{args.city}}"}}));
    // Placeholders are still plain text at this stage, including the spaces inside the braces.
    EXPECT_EQ(tool.http.headers, (std::map<std::string, std::string>{{"x-api-key", "{{ api_key }}"}}));
    ASSERT_TRUE(m.test);
    EXPECT_EQ(m.test->url, "https://api.weather.example/v1/ping");
    EXPECT_EQ(m.test->method, "GET");
    EXPECT_TRUE(m.test->query.empty());
    EXPECT_TRUE(m.test->headers.empty());
    EXPECT_FALSE(m.test->body);
}

TEST(PluginManifest, EmptyValuesAreReadAsTheyAre) {
    // The 19 characters replaced are the whole array `["api.example.com"]`. The offset is found in
    // kRoot and used on a copy with the same text. kRoot opens no table, so the keys added after
    // it are still root keys.
    auto read = parse_manifest(std::string(kRoot).replace(kRoot.find("[\"api"), 19, "[]") +
                               "tools = []\nversion = \"\"\n");
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->allowed_hosts.empty());
    EXPECT_TRUE(read->tools.empty());
    // An absent [test] table leaves the optional unset rather than giving a record with an empty
    // `url`.
    EXPECT_FALSE(read->test);

    // The URL is 25 characters long. Searching with its scheme skips the host in `allowed_hosts`,
    // which comes earlier in the text.
    auto empty_url =
        parse_manifest(with_tool().replace(with_tool().find("https://api.example.com/f"), 25, ""));
    ASSERT_TRUE(empty_url) << empty_url.error();
    // An empty `url` satisfies the required key: reading asks that the key is there, not that its
    // value is usable.
    EXPECT_EQ(empty_url->tools[0].http.url, "");
}

// Tables written inline fill the same records as tables under headers.
TEST(PluginManifest, InlineTablesAndQueryByKey) {
    const std::string text =
        std::string(kRoot) +
        R"(tools = [{ name = "f", title = "F", description = "d", http = { url = "https://x", query = { z = "1", a = "2", m = "3" }, headers = { "X-B" = "b", "X-A" = "a" } } }]
)";
    auto read = parse_manifest(text);
    ASSERT_TRUE(read) << read.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : read->tools[0].http.query) keys.push_back(key);
    // Written as z, a, m and read back as a, m, z, so the order in the manifest is not kept. Code
    // that goes through the query sees the keys sorted by name.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "m", "z"}));
    EXPECT_EQ(read->tools[0].http.headers.begin()->first, "X-A");
}

TEST(PluginManifest, KeepsABodyOfEveryKind) {
    // A time without a date has the same kind as a full date and time.
    const std::pair<const char*, TomlValue::Kind> kinds[] = {
        {"\"text\"", TomlValue::Kind::String},
        {"42", TomlValue::Kind::Integer},
        {"1.5", TomlValue::Kind::Float},
        {"true", TomlValue::Kind::Boolean},
        {"1979-05-27T07:32:00Z", TomlValue::Kind::DateTime},
        {"07:32:00", TomlValue::Kind::DateTime},
        {"[1, \"a\"]", TomlValue::Kind::Array},
        {"{ a = { b = [1] } }", TomlValue::Kind::Table},
    };
    for (const auto& [written, kind] : kinds) {
        // `body` is appended as the last key of [tools.http], so each kind is read in the same
        // place.
        auto read = parse_manifest(with_tool("", std::string("body = ") + written + "\n"));
        ASSERT_TRUE(read) << written << ": " << read.error();
        ASSERT_TRUE(read->tools[0].http.body) << written;
        EXPECT_EQ(read->tools[0].http.body->kind, kind) << written;
    }
    // Here the body is a table with its own header and a subtable, not an inline value.
    auto nested = parse_manifest(
        with_tool("", "[tools.http.body]\nname = \"x\"\nlist = [1, 2]\n[tools.http.body.deep]\nn = 1.5\n"));
    ASSERT_TRUE(nested) << nested.error();
    const TomlValue& body = *nested->tools[0].http.body;
    ASSERT_EQ(body.members.size(), 3u);
    // Members are sorted by name, so `deep` is first although it was written last, and `name`
    // moves to index 2. The indexes below depend on this.
    EXPECT_EQ(body.members[0].first, "deep");
    // The kind decides which member holds the value: 1.5 is in `number`, 2 in `integer`, and "x"
    // in `text`.
    EXPECT_EQ(body.members[0].second.members[0].second.number, 1.5);
    EXPECT_EQ(body.members[1].first, "list");
    EXPECT_EQ(body.members[1].second.items[1].integer, 2);
    EXPECT_EQ(body.members[2].second.text, "x");
    // The keys inside query, headers and body are free.
    EXPECT_TRUE(parse_manifest(with_tool("", "[tools.http.headers]\nanything-goes = \"v\"\n")));
}

}  // namespace
}  // namespace brelin
