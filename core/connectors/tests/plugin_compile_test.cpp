// Compiling a script plugin: every rule in its order, with its text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "core/connectors/plugin/compile.hpp"
#include "core/connectors/plugin/connector.hpp"
#include "core/connectors/tests/plugin_manifests.hpp"

namespace brelin {
namespace {

// A manifest from its parts; each part is TOML text placed as given.
struct Parts {
    // The defaults together form a manifest that compiles, so a test changes only the part it is
    // about. The id and name are bare text that text() puts in quotes; the guide, hosts, fields,
    // tools and test are raw TOML and bring their own quotes and brackets.
    std::string id = "weather";
    std::string name = "Weather";
    std::string guide = "\"Use it.\"";
    std::string root;  // more root keys
    std::string hosts = "[\"api.example.com\"]";
    std::string fields;
    // Replaced as a whole by tests that need other tools. The url's host matches the default list
    // of allowed hosts.
    std::string tools = R"(
[[tools]]
name = "forecast"
title = "Forecast"
description = "Gets the forecast."
[tools.http]
url = "https://api.example.com/f"
)";
    std::string test;

    // The order matters to TOML: a key written after a table header belongs to that table, so the
    // root keys come first, then the fields, the tools and the test. Moving `root` behind `fields`
    // would put `version` into the last field.
    std::string text() const {
        return "id = \"" + id + "\"\nname = \"" + name + "\"\ndescription = \"Forecasts\"\nguide = " + guide +
               "\n" + root + "allowed_hosts = " + hosts + "\n" + fields + tools + test;
    }
};

// Builds a single tool around the keys of its request. `more` goes before `params` because
// `[[tools.params]]` opens a new table, and an `access` written after it would belong to the
// parameter. The request table comes last, so `http` can hold as many lines as a case needs.
std::string tool_with(std::string_view http, std::string_view params = "", std::string_view more = "") {
    return std::string(
               "\n[[tools]]\nname = \"forecast\"\ntitle = \"Forecast\"\ndescription = \"Gets it.\"\n") +
           std::string(more) + std::string(params) + "\n[tools.http]\n" + std::string(http);
}

// Names run from t0 upwards, so no name repeats and the number of tools is the only thing a case
// tests.
std::string many_tools(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "\n[[tools]]\nname = \"t" + std::to_string(i) +
               "\"\ntitle = \"T\"\ndescription = \"D\"\nhttp = { url = \"https://api.example.com/\" }\n";
    return out;
}

// The keys are distinct for the same reason as in many_tools; 32 and 33 of them show both sides of
// the limit.
std::string many_fields(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\n[[fields]]\nkey = \"f" + std::to_string(i) + "\"\nlabel = \"F\"\n";
    return out;
}

// The fingerprint is made from the very text that is compiled. The source and path are fixed
// because the cases do not depend on them.
std::expected<std::shared_ptr<const PluginConnector>, std::string> compile(const Parts& parts) {
    const std::string text = parts.text();
    return compile_plugin(text, sha256_hex(text), PluginInfo::Source::User, "/p/connector.toml");
}

// One manifest and its whole expected error. `what` is printed on failure, since one test runs
// every case.
struct Case {
    const char* what;
    Parts parts;
    std::string error;  // empty: compiles
};

// Takes a callable that edits a fresh copy of the defaults, so no case sees the changes of
// another.
Parts with(auto change) {
    Parts p;
    change(p);
    return p;
}

TEST(PluginCompile, EveryRuleInItsOrder) {
    // The shared end of the messages for malformed hosts; each case puts the host in front, quoted
    // as it was written.
    const std::string host_text =
        "is not a host name (write `example.com` or `*.example.com`, without https:// or a path).";
    // Pairs around a limit, such as names of 40 and 41 characters, fix where it lies. An empty
    // error means the manifest must compile. Doubled backslashes, as in "a\\tb", reach TOML as an
    // escape, which the reader then turns into the real control character.
    const Case cases[] = {
        {"reader first", with([](Parts& p) { p.root = "colour = \"red\"\n"; }),
         "connector.toml: unknown field `colour`, expected one of `id`, `name`, `description`, `version`, "
         "`publisher`, `guide`, `allowed_hosts`, `fields`, `tools`, `test`"},
        {"id of one letter", with([](Parts& p) { p.id = "w"; }),
         "id must be 2 to 24 lowercase letters and digits, starting with a letter (no underscores)."},
        {"id with underscore", with([](Parts& p) { p.id = "my_api"; }),
         "id must be 2 to 24 lowercase letters and digits, starting with a letter (no underscores)."},
        {"id from a digit", with([](Parts& p) { p.id = "1api"; }),
         "id must be 2 to 24 lowercase letters and digits, starting with a letter (no underscores)."},
        {"id of 25 letters", with([](Parts& p) { p.id = std::string(25, 'a'); }),
         "id must be 2 to 24 lowercase letters and digits, starting with a letter (no underscores)."},
        {"id of two letters", with([](Parts& p) { p.id = "ab"; }), ""},
        {"id letter and digit", with([](Parts& p) { p.id = "a1"; }), ""},
        {"name of 40", with([](Parts& p) { p.name = std::string(40, 'n'); }), ""},
        {"name of 41", with([](Parts& p) { p.name = std::string(41, 'n'); }),
         "name is longer than 40 characters."},
        {"name of 40 accented characters", with([](Parts& p) {
             // The default name is removed first. Each accented letter takes two bytes in UTF-8,
             // so the name has 80 bytes but 40 characters; that it passes shows the limit counts
             // characters.
             p.name.clear();
             for (int i = 0; i < 40; ++i) p.name += "é";
         }),
         ""},
        {"name of spaces", with([](Parts& p) { p.name = "   "; }), "name is empty."},
        {"name with a tab", with([](Parts& p) { p.name = "a\\tb"; }), "name has control characters."},
        {"guide with line feeds and tabs", with([](Parts& p) { p.guide = "\"a\\n\\tb\""; }), ""},
        {"guide with a carriage return", with([](Parts& p) { p.guide = "\"a\\r\\nb\""; }),
         "guide has control characters."},
        {"empty version not looked at", with([](Parts& p) { p.root = "version = \"\"\npublisher = \"\"\n"; }),
         ""},
        {"version of spaces", with([](Parts& p) { p.root = "version = \"  \"\n"; }), "version is empty."},
        {"version of 21", with([](Parts& p) { p.root = "version = \"" + std::string(21, '1') + "\"\n"; }),
         "version is longer than 20 characters."},
        {"publisher of 61", with([](Parts& p) { p.root = "publisher = \"" + std::string(61, 'p') + "\"\n"; }),
         "publisher is longer than 60 characters."},
        {"no hosts", with([](Parts& p) { p.hosts = "[]"; }),
         "allowed_hosts must list the hosts the connector may call."},
        {"star over a top-level domain", with([](Parts& p) { p.hosts = "[\"*.com\"]"; }),
         "`*.com` would match a whole top-level domain."},
        {"star over two labels", with([](Parts& p) { p.hosts = "[\"*.example.com\"]"; }), ""},
        {"a scheme", with([](Parts& p) { p.hosts = "[\"https://api.example.com\"]"; }),
         "`https://api.example.com` " + host_text},
        {"a path", with([](Parts& p) { p.hosts = "[\"api.example.com/v1\"]"; }),
         "`api.example.com/v1` " + host_text},
        {"a port", with([](Parts& p) { p.hosts = "[\"localhost:8080\"]"; }), "`localhost:8080` " + host_text},
        {"a trailing dot", with([](Parts& p) { p.hosts = "[\"example.com.\"]"; }),
         "`example.com.` " + host_text},
        {"a hyphen at a label's end", with([](Parts& p) { p.hosts = "[\"a-.example.com\"]"; }),
         "`a-.example.com` " + host_text},
        {"other IPv6", with([](Parts& p) { p.hosts = "[\"[::2]\"]"; }), "`[::2]` " + host_text},
        {"the first bad host wins", with([](Parts& p) { p.hosts = "[\"ok.example\", \"*.org\", \"x y\"]"; }),
         "`*.org` would match a whole top-level domain."},
        {"no tools", with([](Parts& p) { p.tools = "tools = []\n"; }),
         "a connector needs between 1 and 40 tools."},
        {"41 tools", with([](Parts& p) { p.tools = many_tools(41); }),
         "a connector needs between 1 and 40 tools."},
        {"40 tools", with([](Parts& p) { p.tools = many_tools(40); }), ""},
        {"tools counted before fields", with([](Parts& p) {
             // Breaks two limits at once, 41 tools and 33 fields. The message about tools shows
             // that their number is checked first.
             p.tools = many_tools(41);
             p.fields = many_fields(33);
         }),
         "a connector needs between 1 and 40 tools."},
        {"33 fields", with([](Parts& p) { p.fields = many_fields(33); }),
         "a connector can have at most 32 fields."},
        {"32 fields", with([](Parts& p) { p.fields = many_fields(32); }), ""},
        {"a field key in capitals",
         with([](Parts& p) { p.fields = "[[fields]]\nkey = \"Key\"\nlabel = \"K\"\n"; }),
         "field key `Key` must be lowercase letters, digits and _."},
        {"a field twice", with([](Parts& p) {
             // The labels differ, so it is the key alone that makes a field a duplicate.
             p.fields = "[[fields]]\nkey = \"k\"\nlabel = \"K\"\n[[fields]]\nkey = \"k\"\nlabel = \"L\"\n";
         }),
         "field `k` appears twice."},
        {"an empty label", with([](Parts& p) { p.fields = "[[fields]]\nkey = \"k\"\nlabel = \"\"\n"; }),
         "label of `k` is empty."},
        {"a kind with a capital",
         with([](Parts& p) { p.fields = "[[fields]]\nkey = \"k\"\nlabel = \"K\"\nkind = \"Password\"\n"; }),
         "field `k`: kind `Password` is not text, number, password, select or bool."},
        {"a password with a default", with([](Parts& p) {
             // Apart from the default this is a normal password field, so the message can come
             // only from that line.
             p.fields = "[[fields]]\nkey = \"k\"\nlabel = \"K\"\nkind = \"password\"\ndefault = \"x\"\n";
         }),
         "field `k`: a password can't have a default."},
        {"a select without options",
         with([](Parts& p) { p.fields = "[[fields]]\nkey = \"k\"\nlabel = \"K\"\nkind = \"select\"\n"; }),
         "field `k`: a select needs options."},
        {"a tool name with a hyphen", with([](Parts& p) {
             // Written without tool_with because that helper fixes the tool's name.
             p.tools =
                 "[[tools]]\nname = \"get-it\"\ntitle = \"T\"\ndescription = \"D\"\nhttp = { url = "
                 "\"https://x\" }\n";
         }),
         "tool name `get-it` must be lowercase letters, digits and _."},
        {"a tool twice", with([](Parts& p) {
             // Each copy starts with its own `[[tools]]` header, so joining them gives two list
             // entries with the same name.
             p.tools = tool_with("url = \"https://x\"") + tool_with("url = \"https://x\"");
         }),
         "tool `forecast` appears twice."},
        {"a title of 61", with([](Parts& p) {
             // Swaps the title inside the finished text. The position can be taken from
             // tool_with("") because the request keys come at the end and do not shift what
             // precedes them. The 10 is the length of "Forecast" with its two quotes, and the
             // capital F keeps the search from stopping at the name.
             p.tools =
                 tool_with("url = \"https://x\"")
                     .replace(tool_with("").find("\"Forecast\""), 10, "\"" + std::string(61, 't') + "\"");
         }),
         "title of `forecast` is longer than 60 characters."},
        {"a bad access",
         with([](Parts& p) { p.tools = tool_with("url = \"https://x\"", "", "access = \"write\"\n"); }),
         "tool `forecast`: access `write` is not read, change or send."},
        {"a bad parameter name", with([](Parts& p) {
             // The capital letter is the only fault; parameters follow the same naming rule as
             // fields and tools.
             p.tools = tool_with("url = \"https://x\"", "[[tools.params]]\nname = \"City\"\n");
         }),
         "tool `forecast`: parameter name `City` must be lowercase letters, digits and _."},
        {"a parameter twice", with([](Parts& p) {
             // Two complete parameter tables that share a name; the message names both the tool
             // and the parameter.
             p.tools = tool_with("url = \"https://x\"",
                                 "[[tools.params]]\nname = \"c\"\n[[tools.params]]\nname = \"c\"\n");
         }),
         "tool `forecast`: parameter `c` appears twice."},
        {"a bad parameter type", with([](Parts& p) {
             // The accepted word is `integer`; the short form is refused rather than understood.
             p.tools = tool_with("url = \"https://x\"", "[[tools.params]]\nname = \"c\"\ntype = \"int\"\n");
         }),
         "tool `forecast`, parameter `c`: type `int` is not string, integer, number or boolean."},
        {"enum on an integer", with([](Parts& p) {
             // The listed value is a string while the type is integer, and the rule refuses the
             // list whatever it holds.
             p.tools = tool_with("url = \"https://x\"",
                                 "[[tools.params]]\nname = \"c\"\ntype = \"integer\"\nenum = [\"1\"]\n");
         }),
         "tool `forecast`, parameter `c`: enum is only for strings."},
        {"a parameter description with a line feed", with([](Parts& p) {
             // A line feed is refused in a parameter's description, although the guide may contain
             // one, as an earlier case shows.
             p.tools = tool_with("url = \"https://x\"",
                                 "[[tools.params]]\nname = \"c\"\ndescription = \"a\\nb\"\n");
         }),
         "tool `forecast`: description of parameter `c` has control characters."},
        {"a lowercase method",
         with([](Parts& p) { p.tools = tool_with("url = \"https://x\"\nmethod = \"get\""); }), ""},
        {"HEAD", with([](Parts& p) { p.tools = tool_with("url = \"https://x\"\nmethod = \"HEAD\""); }),
         "tool `forecast`: method must be GET, POST, PUT, PATCH or DELETE."},
        {"POST on a read tool",
         with([](Parts& p) { p.tools = tool_with("url = \"https://x\"\nmethod = \"post\""); }),
         "tool `forecast`: a POST request changes data, so the tool needs access = \"change\" or \"send\"."},
        {"spaces inside braces", with([](Parts& p) {
             // The field has to be declared, or `base` would be reported as unknown. The case
             // shows two things: spaces inside the braces are ignored, and a url may begin with a
             // setting.
             p.fields = "[[fields]]\nkey = \"base\"\nlabel = \"B\"\n";
             p.tools = tool_with("url = \"{{ base }}/x\"");
         }),
         ""},
        {"no such parameter",
         with([](Parts& p) { p.tools = tool_with("url = \"https://x/{{args.city}}\""); }),
         "tool `forecast`: `{{args.city}}` in `https://x/{{args.city}}`: the tool has no parameter `city`."},
        {"neither field nor argument",
         with([](Parts& p) { p.tools = tool_with("url = \"https://x/{{ token }}\""); }),
         "tool `forecast`: `{{token}}` in `https://x/{{ token }}` is neither a field of the connector nor "
         "`args.<parameter>`."},
        {"an unclosed brace",
         with([](Parts& p) { p.tools = tool_with("url = \"https://x/{{args.a}}/{{b\""); }),
         "tool `forecast`: `{{args.a}}` in `https://x/{{args.a}}/{{b`: the tool has no parameter `a`."},
        {"only an unclosed brace", with([](Parts& p) { p.tools = tool_with("url = \"https://x/{{b\""); }),
         "tool `forecast`: `https://x/{{b` has a {{ without a closing }}."},
        {"an optional argument in the url", with([](Parts& p) {
             // A parameter is optional unless it says otherwise. The url cannot be completed
             // without the value, so the manifest is refused when it is compiled.
             p.tools = tool_with("url = \"https://x/{{args.c}}\"", "[[tools.params]]\nname = \"c\"\n");
         }),
         "tool `forecast`: `args.c` is used in the url, so it must be required."},
        {"an optional argument in the query", with([](Parts& p) {
             // The same optional parameter is accepted in the query. The manifest compiles
             // although host `x` is not among the allowed hosts, so compiling does not compare the
             // two.
             p.tools = tool_with("url = \"https://x/\"\nquery = { c = \"{{args.c}}\" }",
                                 "[[tools.params]]\nname = \"c\"\n");
         }),
         ""},
        {"a url from an argument", with([](Parts& p) {
             // Marked as required to get past the rule for optional arguments in a url. What is
             // left is the start of the url, which may be a setting but not an argument.
             p.tools = tool_with("url = \"{{args.c}}\"", "[[tools.params]]\nname = \"c\"\nrequired = true\n");
         }),
         "tool `forecast`: the url must start with https:// or with a setting such as {{base_url}}."},
        {"another scheme", with([](Parts& p) { p.tools = tool_with("url = \"ftp://x\""); }),
         "tool `forecast`: the url must start with https:// or with a setting such as {{base_url}}."},
        {"an empty url", with([](Parts& p) { p.tools = tool_with("url = \"\""); }),
         "tool `forecast`: the url must start with https:// or with a setting such as {{base_url}}."},
        {"plain http passes here", with([](Parts& p) { p.tools = tool_with("url = \"http://x\""); }), ""},
        {"a bad query template",
         with([](Parts& p) { p.tools = tool_with("url = \"https://x\"\nquery = { b = \"{{nope}}\" }"); }),
         "tool `forecast`, query `b`: `{{nope}}` in `{{nope}}` is neither a field of the connector nor "
         "`args.<parameter>`."},
        {"a bad header template",
         with([](Parts& p) { p.tools = tool_with("url = \"https://x\"\nheaders = { X = \"{{\" }"); }),
         "tool `forecast`, header `X`: `{{` has a {{ without a closing }}."},
        {"header host",
         with([](Parts& p) { p.tools = tool_with("url = \"https://x\"\nheaders = { host = \"h\" }"); }),
         "tool `forecast`: the header `host` can't be set."},
        {"header Content-Length", with([](Parts& p) {
             // The name comes back in the message exactly as written, just like the lowercase
             // `host` in the case above.
             p.tools = tool_with("url = \"https://x\"\nheaders = { Content-Length = \"1\" }");
         }),
         "tool `forecast`: the header `Content-Length` can't be set."},
        {"a header name with a space",
         with([](Parts& p) { p.tools = tool_with("url = \"https://x\"\nheaders = { \"x y\" = \"1\" }"); }),
         "tool `forecast`: `x y` is not a valid header name."},
        {"GET with a body",
         with([](Parts& p) { p.tools = tool_with("url = \"https://x\"\nbody = { a = 1 }"); }),
         "tool `forecast`: a GET request has no body."},
        {"DELETE with a body", with([](Parts& p) {
             // The access is given so that only the body is in question: DELETE may have one,
             // while GET may not.
             p.tools = tool_with("url = \"https://x\"\nmethod = \"DELETE\"\nbody = { a = 1 }", "",
                                 "access = \"change\"\n");
         }),
         ""},
        {"a string body", with([](Parts& p) {
             // The access "send" satisfies the rule about POST, which would otherwise apply to a
             // tool without one.
             p.tools =
                 tool_with("url = \"https://x\"\nmethod = \"POST\"\nbody = \"x\"", "", "access = \"send\"\n");
         }),
         "tool `forecast`: the body must be a table."},
        {"an array body", with([](Parts& p) {
             // An array is refused at the top of a body, though one is allowed deeper inside, as
             // the JSON body test further down shows.
             p.tools =
                 tool_with("url = \"https://x\"\nmethod = \"POST\"\nbody = [1]", "", "access = \"send\"\n");
         }),
         "tool `forecast`: the body must be a table."},
        {"a date deep in a body", with([](Parts& p) {
             // Without quotes TOML reads 2024-01-01 as a date, not a string. It sits in a table
             // inside an array inside the body, so the check has to go through every level.
             p.tools =
                 tool_with("url = \"https://x\"\nmethod = \"POST\"\nbody = { a = [{ d = 2024-01-01 }] }", "",
                           "access = \"send\"\n");
         }),
         "tool `forecast`, body: dates are not supported in a body; use a string."},
        {"a bad template deep in a body", with([](Parts& p) {
             // The faulty template is the second element of an array, behind a plain number, which
             // shows that templates are checked at any depth and not just in the top keys.
             p.tools = tool_with(
                 "url = \"https://x\"\nmethod = \"POST\"\nbody = { a = [1, { b = \"{{args.q}}\" }] }", "",
                 "access = \"send\"\n");
         }),
         "tool `forecast`, body: `{{args.q}}` in `{{args.q}}`: the tool has no parameter `q`."},
        {"a form body with an array", with([](Parts& p) {
             // Form data is a flat list of pairs, so an array has no place in it. Field `a` is
             // valid, and the message names only `l`.
             p.tools = tool_with(
                 "url = \"https://x\"\nmethod = \"POST\"\nbody_format = \"form\"\nbody = { a = \"1\", l = "
                 "[1] }",
                 "", "access = \"send\"\n");
         }),
         "tool `forecast`: form field `l` must be text, a number or on/off."},
        {"another body format", with([](Parts& p) {
             // The method, access and body are all acceptable here, leaving the format as the only
             // problem.
             p.tools =
                 tool_with("url = \"https://x\"\nmethod = \"POST\"\nbody_format = \"xml\"\nbody = { a = 1 }",
                           "", "access = \"send\"\n");
         }),
         "tool `forecast`: body_format `xml` is not json or form."},
        {"a POST test", with([](Parts& p) { p.test = "[test]\nurl = \"https://x\"\nmethod = \"POST\"\n"; }),
         "[test]: the test request must be a GET."},
        {"an argument in the test",
         with([](Parts& p) { p.test = "[test]\nurl = \"https://x/{{args.a}}\"\n"; }),
         "[test]: `{{args.a}}` in `https://x/{{args.a}}`: the tool has no parameter `a`."},
        {"a field in the test", with([](Parts& p) {
             // The test request may use the connector's fields but has no arguments, which is why
             // the case before this one fails and this one compiles.
             p.fields = "[[fields]]\nkey = \"base\"\nlabel = \"B\"\n";
             p.test = "[test]\nurl = \"{{base}}/ping\"\n";
         }),
         ""},
    };
    for (const Case& c : cases) {
        auto compiled = compile(c.parts);
        if (c.error.empty()) {
            // The message is evaluated only when the check fails, so error() is not called on a
            // result that holds a connector.
            EXPECT_TRUE(compiled) << c.what << ": " << compiled.error();
        } else {
            // An assertion, because error() below may only be read when compiling failed. It ends
            // the whole test at the first manifest that wrongly compiles, whereas a wrong text
            // lets the remaining cases run.
            ASSERT_FALSE(compiled) << c.what;
            EXPECT_EQ(compiled.error(), c.error) << c.what;
        }
    }
}

TEST(PluginCompile, AllowedHostsAreStoredTrimmedAndLowercase) {
    auto compiled = compile(with([](Parts& p) {
        // Mixes spaces around a name, capitals, a bracketed IPv6 address, a star and plain local
        // names. Only the spaces and capitals change.
        p.hosts = "[\"  API.Example.COM \", \"[::1]\", \"*.Example.org\", \"127.0.0.1\", \"localhost\"]";
    }));
    ASSERT_TRUE(compiled) << compiled.error();
    const std::vector<std::string> hosts{"api.example.com", "[::1]", "*.example.org", "127.0.0.1",
                                         "localhost"};
    // The stored list keeps the order of the manifest, and the plugin info repeats the same
    // cleaned names rather than the text as typed.
    EXPECT_EQ((*compiled)->spec().allowed_hosts, hosts);
    EXPECT_EQ((*compiled)->plugin_info()->hosts, hosts);
}

TEST(PluginCompile, TheWeatherExample) {
    const std::string hash = sha256_hex(testing::kWeatherManifest);
    // Source and path differ from those of the helper above, so the checks further down show that
    // they are carried through and not fixed values.
    auto compiled = compile_plugin(testing::kWeatherManifest, hash, PluginInfo::Source::Machine, "/etc/w/connector.toml");
    ASSERT_TRUE(compiled) << compiled.error();
    // Refers to the connector owned by `compiled`, which therefore has to stay alive for the rest
    // of the test.
    const PluginConnector& plugin = **compiled;
    EXPECT_EQ(plugin.id(), "weather");
    EXPECT_EQ(plugin.guide(), "Call forecast with a city name.");
    const auto tools = plugin.tools();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].name, "forecast");
    EXPECT_EQ(tools[0].title, "Forecast");
    EXPECT_EQ(tools[0].access, ToolAccess::Read);
    // Compared as a whole text. The keys are in alphabetical order, not in the order in which the
    // code adds them, and unknown arguments are ruled out by additionalProperties.
    EXPECT_EQ(
        to_json_text(tools[0].schema),
        R"({"additionalProperties":false,"properties":{"city":{"description":"City name","type":"string"}},"required":["city"],"type":"object"})");
    const auto fields = plugin.fields();
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].kind, FieldKind::Password);
    EXPECT_TRUE(fields[0].required);
    const PluginInfo info = *plugin.plugin_info();
    EXPECT_EQ(info.version, "1.0.0");
    // Publisher and command are empty texts here, not missing values.
    EXPECT_EQ(info.publisher, "");
    EXPECT_EQ(info.command, "");
    EXPECT_EQ(info.hash, hash);
    EXPECT_EQ(info.path, "/etc/w/connector.toml");
    EXPECT_EQ(info.source, PluginInfo::Source::Machine);
    const RequestTemplate& request = plugin.spec().tools[0].request;
    EXPECT_EQ(request.method, "GET");
    // The path to the result is stored as separate steps, not as one text.
    EXPECT_EQ(request.result_path, (std::vector<std::string>{"data", "items"}));
    ASSERT_EQ(request.headers.size(), 1u);
    ASSERT_EQ(request.headers[0].second.size(), 1u);
    // The header holds a reference to the setting `api_key`, not its value. The secret itself is
    // no part of the compiled request.
    EXPECT_EQ(request.headers[0].second[0].kind, TemplatePiece::Kind::Setting);
    EXPECT_EQ(request.headers[0].second[0].text, "api_key");
    ASSERT_TRUE(plugin.spec().test);

    // One byte changed gives another fingerprint.
    std::string edited(testing::kWeatherManifest);
    // Offset 4 is the last digit of "1.0.0", so the version becomes "1.0.1". The manifest stays
    // valid and compiles again; only its fingerprint differs.
    edited[edited.find("1.0.0") + 4] = '1';
    auto again =
        compile_plugin(edited, sha256_hex(edited), PluginInfo::Source::Machine, "/etc/w/connector.toml");
    ASSERT_TRUE(again);
    EXPECT_NE((*again)->plugin_info()->hash, hash);
}

TEST(PluginCompile, SchemasListValuesAndKeepEmptyDescriptions) {
    auto compiled = compile(with([](Parts& p) {
        // Neither parameter has a description or is required, and `unit` names no type. This
        // brings out the defaults: type string, an empty description that is still written, and an
        // empty `required` list.
        p.tools =
            tool_with("url = \"https://x\"",
                      "[[tools.params]]\nname = \"unit\"\nenum = [\"C\", \"F\"]\n[[tools.params]]\nname = "
                      "\"days\"\ntype = \"integer\"\n");
    }));
    ASSERT_TRUE(compiled) << compiled.error();
    // `days` comes before `unit` although it was declared second, because the keys of a JSON
    // object are sorted.
    EXPECT_EQ(
        to_json_text((*compiled)->spec().tools[0].schema),
        R"({"additionalProperties":false,"properties":{"days":{"description":"","type":"integer"},"unit":{"description":"","enum":["C","F"],"type":"string"}},"required":[],"type":"object"})");
}

TEST(PluginCompile, BodiesBecomeJsonOrFormTemplates) {
    auto json = compile(with([](Parts& p) {
        // Holds one value of each kind a body may contain. TOML can write infinity but JSON
        // cannot, so `inf` is expected to turn into null.
        p.tools = tool_with(
            "url = \"https://x\"\nmethod = \"post\"\nbody = { n = 1, f = 2.5, inf = inf, b = true, s = "
            "\"{{args.q}}\", "
            "l = [1, \"a\"] }",
            "[[tools.params]]\nname = \"q\"\n", "access = \"send\"\n");
    }));
    ASSERT_TRUE(json) << json.error();
    // A reference into the compiled connector, so `json` must outlive it.
    const RequestBody& body = (*json)->spec().tools[0].request.body;
    EXPECT_EQ(body.kind, RequestBody::Kind::Json);
    // The template is still plain text inside the string: compiling checks that `q` exists but
    // does not split the text into pieces as it does for forms.
    EXPECT_EQ(to_json_text(body.json), R"({"b":true,"f":2.5,"inf":null,"l":[1,"a"],"n":1,"s":"{{args.q}}"})");

    auto form = compile(with([](Parts& p) {
        // The keys are given as z, a, m on purpose, to show that the stored pairs are sorted by
        // key.
        p.tools = tool_with(
            "url = \"https://x\"\nmethod = \"PUT\"\nbody_format = \"form\"\nbody = { z = true, a = 3, m = "
            "\"x{{args.q}}\" }",
            "[[tools.params]]\nname = \"q\"\n", "access = \"change\"\n");
    }));
    ASSERT_TRUE(form) << form.error();
    const RequestBody& pairs = (*form)->spec().tools[0].request.body;
    ASSERT_EQ(pairs.kind, RequestBody::Kind::Form);
    ASSERT_EQ(pairs.form.size(), 3u);
    EXPECT_EQ(pairs.form[0].first, "a");
    // Numbers and booleans are turned into text at this point, since a form carries nothing else:
    // 3 becomes "3" and true becomes "true" below.
    EXPECT_EQ(pairs.form[0].second[0].text, "3");
    // Pair `m` is "x{{args.q}}", which splits into the literal "x" and the argument.
    EXPECT_EQ(pairs.form[1].second.size(), 2u);
    EXPECT_EQ(pairs.form[2].second[0].text, "true");
}

TEST(PluginCompile, ParseTemplateKeepsPiecesInOrder) {
    // The context is made from these lists, and a template may only name what they contain. The
    // password field is included to show that it is treated like any other setting.
    const std::vector<FieldDef> fields{FieldDef{.key = "base"},
                                       FieldDef{.key = "token", .kind = FieldKind::Password}};
    const std::vector<ParamSpec> params{ParamSpec{.name = "id", .required = true}};
    // Splits into five pieces: the setting `base`, "/items/", the argument `id`, "?t=" and the
    // setting `token`. Text between two placeholders is a piece of its own.
    auto pieces = parse_template("{{base}}/items/{{ args.id }}?t={{token}}", TemplateContext{fields, params});
    ASSERT_TRUE(pieces) << pieces.error();
    ASSERT_EQ(pieces->size(), 5u);
    EXPECT_EQ((*pieces)[0].kind, TemplatePiece::Kind::Setting);
    EXPECT_EQ((*pieces)[1].text, "/items/");
    EXPECT_EQ((*pieces)[2].kind, TemplatePiece::Kind::Arg);
    // The prefix `args.` and the spaces are gone; the kind of the piece now says that this is an
    // argument.
    EXPECT_EQ((*pieces)[2].text, "id");
    EXPECT_EQ((*pieces)[4].text, "token");
    // Empty text is a valid template with no pieces at all, neither an error nor a single empty
    // piece.
    EXPECT_TRUE(parse_template("", TemplateContext{fields, params})->empty());
}

}  // namespace
}  // namespace brelin
