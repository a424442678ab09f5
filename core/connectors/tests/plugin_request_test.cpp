// Script plugin requests against a loopback server: what goes out (method, path, query, headers, body), what
// never goes out, and how each answer comes back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/connectors/plugin/connector.hpp"
#include "core/connectors/plugin/request.hpp"
#include "core/connectors/tests/await_now.hpp"
#include "core/llm/tests/fake_provider.hpp"
#include "core/tests/loopback_port.hpp"

namespace brelin {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Reply;
using testing::await_now;

// A plugin with one tool "t" whose [tools.http] table is `http`.
std::shared_ptr<const PluginConnector> make_plugin(std::string_view http, std::string_view params = "",
                                                   std::string_view hosts = "\"127.0.0.1\"") {
    // The texts are spliced in raw, so `hosts` brings its own quotes and commas. `params` has to
    // stand above [tools.http]: a TOML key belongs to the last table header before it, so a params
    // line below would land in the http table. `http` comes last, which lets a test open further
    // tables in it, such as [tools.http.body].
    const std::string text = std::string(R"(id = "svc"
name = "Service"
description = "A service"
guide = "Use it."
allowed_hosts = [)") + std::string(hosts) +
                             R"(]

[[fields]]
key = "base"
label = "Base"
[[fields]]
key = "api_key"
label = "Key"
kind = "password"
[[fields]]
key = "token"
label = "Token"

[[tools]]
name = "t"
title = "T"
description = "D"
access = "send"
)" + std::string(params) + "\n[tools.http]\n" +
                             std::string(http) + "\n";
    auto compiled = compile_plugin(text, "hash", PluginInfo::Source::User, "/p");
    // EXPECT and not ASSERT, because ASSERT leaves with a bare return and this function has to
    // return a value.
    EXPECT_TRUE(compiled) << compiled.error();
    return compiled ? *compiled : nullptr;
}

class PluginRequests : public ::testing::Test {
  protected:
    std::expected<Json, std::string> call(const PluginConnector& plugin, Json arguments) {
        // The settings are read from `values` on each call, so a test changes one by assigning to
        // `values` and calling again, without compiling the plugin anew.
        return await_now(plugin.call("t", values, std::move(arguments)));
    }
    // Filling the url and checking its host, the steps before anything is sent.
    std::expected<web::Url, std::string> url_of(const PluginConnector& plugin,
                                                const Json& arguments = Json()) {
        // tools[0] is "t", the one tool that make_plugin declares.
        return plugin_request_url(plugin.spec(), plugin.spec().tools[0].request, values, arguments);
    }

    // Has to stay above `values`: members are initialised in the order of their declaration, and
    // `values` asks the server for its base_url().
    FakeProvider server;
    ConnectorValues values{{"base", server.base_url()}, {"api_key", "k-12345"}, {"token", "tok"}};
};

// One argument, two encodings: "a/b c" becomes a%2Fb%20c in the path and a%2Fb+c in the query.
// With a plain slash the argument could add a path segment of its own.
TEST_F(PluginRequests, ArgumentsAreEncodedInThePathAndFormEncodedInTheQuery) {
    auto plugin =
        make_plugin(R"(url = "{{base}}/items/{{args.id}}"
query = { q = "{{args.id}}", page = "{{args.page}}", fixed = "1" })",
                    R"(params = [{ name = "id", required = true }, { name = "page", type = "integer" }])");
    // The pairs go out sorted by key (fixed, page, q), not in the order of the query table, and
    // the routes are written to match. `page` is optional, and without an argument its whole pair
    // is dropped instead of being sent empty.
    server.on("GET", "/items/a%2Fb%20c?fixed=1&q=a%2Fb+c", Reply::json(200, R"({"ok":true})"));
    server.on("GET", "/items/x?fixed=1&page=2&q=x", Reply::json(200, R"({"page":2})"));

    auto first = call(*plugin, {{"id", "a/b c"}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, Json({{"ok", true}}));
    // The integer 2 is written as plain text, page=2, and sorts between fixed and q.
    auto second = call(*plugin, {{"id", "x"}, {"page", 2}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, Json({{"page", 2}}));

    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/items/a%2Fb%20c?fixed=1&q=a%2Fb+c");
    EXPECT_EQ(sent[0].header("User-Agent"), "MoxAlt/0.9.3");
    EXPECT_EQ(sent[0].body, "");
}

TEST_F(PluginRequests, ABaseAddressSettingIsInsertedAsItIs) {
    // The url already carries ?x=1, so the pairs of the query table have to be joined on with &
    // and not with a second question mark.
    auto plugin = make_plugin(R"(url = "{{base}}/items?x=1"
query = { y = "a b" })");
    // Unlike an argument, a setting keeps its slashes: encoding it would turn /api/v2 into a
    // single segment and break the address.
    values["base"] = server.base_url() + "/api/v2";
    server.on("GET", "/api/v2/items?x=1&y=a+b", Reply::json(200, R"([1,2])"));
    auto answer = call(*plugin, Json());
    ASSERT_TRUE(answer) << answer.error();
    // An answer that is not a JSON object is wrapped under "result".
    EXPECT_EQ(*answer, Json({{"result", {1, 2}}}));
}

TEST_F(PluginRequests, AddressesAreCheckedAfterFillingAndNothingIsSent) {
    auto plugin = make_plugin(R"(url = "{{base}}/x"
headers = { "X-Note" = "{{args.note}}" })",
                              R"(params = [{ name = "note" }])");
    // The live server's port goes into the cases that could reach it, so a request let through by
    // mistake would show up in server.requests().
    const std::string port = std::to_string(server.port());
    const std::pair<std::string, std::string> cases[] = {
        {"https://evil.example/api",
         "evil.example is not one of the hosts this connector may call (127.0.0.1). Check the server address "
         "in "
         "/connectors."},
        {"HTTP://LOCALHOST.:" + port,
         "localhost is not one of the hosts this connector may call (127.0.0.1). Check the server address in "
         "/connectors."},
        {"http://example.com", "example.com: only https is allowed (http only for this computer)."},
        {"ftp://127.0.0.1", "127.0.0.1: only https is allowed (http only for this computer)."},
        {"http://user:pw@127.0.0.1:" + port, "The address must not contain a user name or password."},
        {"http://127.0.0.1:99999",
         "The address `http://127.0.0.1:99999/x` is not valid: invalid port number. Check the settings in "
         "/connectors."},
        {"  ",
         "The address `/x` is not valid: relative URL without a base. Check the settings in /connectors."},
    };
    for (const auto& [base, error] : cases) {
        values["base"] = base;
        auto answer = call(*plugin, Json());
        ASSERT_FALSE(answer) << base;
        EXPECT_EQ(answer.error(), error) << base;
    }

    // With a good address again, the header value is the only reason left to refuse the call.
    values["base"] = server.base_url();
    // A line break inside the value would end the header and start another one, so CR LF, a lone
    // LF and other control characters are refused.
    for (const char* bad : {"a\r\nX-Evil: 1", "a\nb", "a\x01"}) {
        auto answer = call(*plugin, {{"note", bad}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "The value for header `X-Note` is not valid.");
    }
    // Checked once for all ten refused calls above: seven addresses and three header values.
    EXPECT_TRUE(server.requests().empty());

    server.on("GET", "/x", Reply::json(200, "{}"));
    // Tab is the control character that a header value may hold, and it arrives unchanged.
    ASSERT_TRUE(call(*plugin, {{"note", "tab\tok"}}));
    EXPECT_EQ(server.requests().at(0).header("X-Note"), "tab\tok");
}

TEST_F(PluginRequests, TheCheckedHostIsTheHostConnectedTo) {
    auto plugin = make_plugin(R"(url = "{{base}}/x")");
    // A URL parser of another school reads "evil.example" as the host here; the request must not go there.
    values["base"] = server.base_url() + "\\@evil.example";
    // In http addresses the URL standard reads a backslash as a slash. The host therefore ends
    // after the port, and @evil.example becomes the first path segment.
    server.on("GET", "/@evil.example/x", Reply::json(200, R"({"here":true})"));
    auto answer = call(*plugin, Json());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json({{"here", true}}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(PluginRequests, StarPatternsMatchOnlyBelowTheirDomain) {
    // The port is no part of the match: [::1]:9 fits the pattern [::1]. Plain http passes there
    // because the address is this computer.
    auto plugin = make_plugin(R"(url = "{{base}}/")", "", R"("*.example.com", "[::1]")");
    // Only url_of is used in this test, so none of these hosts is contacted. The star covers one
    // label or several, and case and a final dot make no difference.
    for (const char* good : {"https://api.example.com", "https://a.b.example.com", "https://API.Example.com.",
                             "http://[::1]:9"}) {
        values["base"] = good;
        EXPECT_TRUE(url_of(*plugin)) << good;
    }
    // Three near misses: the bare domain without a label before it, a name that merely ends in the
    // same letters without the dot, and the domain followed by more labels.
    for (const char* bad : {"https://example.com", "https://badexample.com", "https://example.com.evil"}) {
        values["base"] = bad;
        auto url = url_of(*plugin);
        ASSERT_FALSE(url) << bad;
        // Only the end of the text is compared, because it starts with the refused host, which
        // differs in each case.
        EXPECT_TRUE(
            url.error().ends_with(" is not one of the hosts this connector may call (*.example.com, [::1]). "
                                  "Check the server address in "
                                  "/connectors."))
            << url.error();
    }
}

TEST_F(PluginRequests, AnswersByStatusAndSize) {
    auto plugin =
        make_plugin(R"(url = "{{base}}/{{args.path}}")", R"(params = [{ name = "path", required = true }])");
    Reply moved = Reply::json(301, "");
    moved.chunks.clear();
    // The target is a live route that answers 200. Had the redirect been followed, the call would
    // succeed and a second request would be recorded.
    moved.headers.push_back({"Location", server.base_url() + "/elsewhere"});
    server.on("GET", "/moved", moved);
    server.on("GET", "/elsewhere", Reply::json(200, "{}"));
    // The excerpt drops control characters, cuts to 300 characters and trims last. Here the two
    // leading spaces and the 18 characters of the heading make 20, so 280 of the 400 x fit, and
    // the trim then removes the spaces.
    const std::string page = "\n  <h1>Not found</h1>\r\n\t" + std::string(400, 'x');
    server.on("GET", "/missing", Reply::text(404, "text/html", page));
    Reply empty;
    empty.status = 204;
    server.on("GET", "/empty", empty);
    std::string wide;
    // Each é takes two bytes, so the body has 600000 bytes but 300000 characters. It stays under
    // the size limit and tells a cut by characters from a cut by bytes.
    for (int i = 0; i < 300000; ++i) wide += "é";
    server.on("GET", "/wide", Reply::text(200, "text/plain", wide).pieces(65536));
    // One byte over the limit of 2000000; /limit below sits exactly on it and is still accepted.
    server.on("GET", "/huge", Reply::text(200, "text/plain", std::string(2000001, 'a')).pieces(65536));
    server.on("GET", "/huge-error", Reply::text(500, "text/plain", std::string(2000001, 'a')).pieces(65536));
    server.on("GET", "/limit", Reply::text(200, "text/plain", std::string(2000000, 'a')).pieces(65536));
    server.on("GET", "/bad-json", Reply::text(200, "application/json", "{\"a\":1,\"a\":2}"));

    auto redirect = call(*plugin, {{"path", "moved"}});
    ASSERT_FALSE(redirect);
    EXPECT_EQ(redirect.error(), "The server answered with a redirect (HTTP 301), which is not followed.");
    EXPECT_EQ(server.requests().size(), 1u);

    auto missing = call(*plugin, {{"path", "missing"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Service answered HTTP 404: <h1>Not found</h1>" + std::string(280, 'x'));

    auto no_body = call(*plugin, {{"path", "empty"}});
    ASSERT_TRUE(no_body) << no_body.error();
    // With no body to hand back, the status itself becomes the result.
    EXPECT_EQ(*no_body, Json({{"status", 204}}));

    auto text = call(*plugin, {{"path", "wide"}});
    ASSERT_TRUE(text) << text.error();
    // The text is cut to 200000 characters, which are 400000 bytes here, so no é is split in half.
    EXPECT_EQ((*text)["text"].get<std::string>(), wide.substr(0, 400000));
    EXPECT_EQ(text->size(), 1u);

    // The size is judged before the status: the 500 answer reports its size and not "HTTP 500".
    for (const char* path : {"huge", "huge-error"}) {
        auto huge = call(*plugin, {{"path", path}});
        ASSERT_FALSE(huge) << path;
        EXPECT_EQ(huge.error(), "The answer is too large (2000001 bytes).") << path;
    }
    auto limit = call(*plugin, {{"path", "limit"}});
    ASSERT_TRUE(limit) << limit.error();
    EXPECT_EQ((*limit)["text"].get_ref<const std::string&>().size(), 200000u);

    auto duplicate = call(*plugin, {{"path", "bad-json"}});
    ASSERT_TRUE(duplicate) << duplicate.error();
    // JSON with a repeated key is not accepted as JSON, whatever its content type says. It comes
    // back whole as text, so neither value of "a" is silently lost.
    EXPECT_EQ(*duplicate, Json({{"text", "{\"a\":1,\"a\":2}"}}));
}

TEST_F(PluginRequests, ResultPaths) {
    server.on(
        "GET", "/items",
        Reply::json(200, R"({"data":{"items":[{"n":"a"},{"n":"b"},{"n":"c"}],"gone":null,"word":"w"}})"));
    server.on("GET", "/list", Reply::json(200, R"([{"a":1},{"a":2}])"));
    // An `expected` that starts with a brace is the result as JSON, anything else is the error
    // text. Empty segments are skipped, so .data..gone. equals data.gone, and a null found there
    // is a result, not a missing value. An index may have a plus sign, but a lone +, a negative
    // number, one past the end or one too large for an integer finds nothing. An empty path takes
    // the whole answer.
    const std::tuple<const char*, const char*, std::string> cases[] = {
        {"items", "data.items.1", R"({"n":"b"})"},
        {"items", "data.items.+2.n", R"({"result":"c"})"},
        {"items", ".data..gone.", R"({"result":null})"},
        {"items", "data.items", R"({"result":[{"n":"a"},{"n":"b"},{"n":"c"}]})"},
        {"items", "data.items.-1", "The answer has no `data.items.-1`."},
        {"items", "data.items.5", "The answer has no `data.items.5`."},
        {"items", "data.items.+", "The answer has no `data.items.+`."},
        {"items", "data.items.99999999999999999999999",
         "The answer has no `data.items.99999999999999999999999`."},
        {"items", "data.word.x", "The answer has no `data.word.x`."},
        {"items", "data.missing", "The answer has no `data.missing`."},
        {"list", "", R"({"result":[{"a":1},{"a":2}]})"},
        {"list", "1", R"({"a":2})"},
        {"list", "0.a", R"({"result":1})"},
    };
    for (const auto& [route, path, expected] : cases) {
        // The result path is part of the manifest, so each case compiles a plugin of its own.
        auto plugin =
            make_plugin("url = \"{{base}}/" + std::string(route) + "\"\nresult_path = \"" + path + "\"");
        auto answer = call(*plugin, Json());
        if (expected.starts_with("{")) {
            ASSERT_TRUE(answer) << path << ": " << answer.error();
            EXPECT_EQ(to_json_text(*answer), expected) << path;
        } else {
            ASSERT_FALSE(answer) << path;
            EXPECT_EQ(answer.error(), expected) << path;
        }
    }
}

TEST_F(PluginRequests, JsonBodiesSendWholePlaceholdersAsTheirValues) {
    // A string that is nothing but a placeholder takes the argument's own type: count is the
    // number 3, while label is the text n=3. A missing argument removes just its own entry: opt
    // and nested.obj disappear, and the list shrinks from three items to two.
    auto plugin =
        make_plugin(R"(method = "POST"
url = "{{base}}/send"
headers = { "X-Api-Key" = "{{api_key}}", "Content-Type" = "application/json; charset=utf-8" }
[tools.http.body]
count = "{{args.n}}"
label = "n={{ args.n }}"
opt = "{{args.word}}"
raw = 1.5
list = ["{{args.n}}", "{{args.word}}", true]
nested = { key = "{{api_key}}", obj = "{{args.obj}}" })",
                    R"(params = [{ name = "n", type = "number" }, { name = "word" }, { name = "obj" }])");
    server.on("POST", "/send", Reply::json(201, R"({"id":7})"));
    auto answer = call(*plugin, {{"n", 3}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json({{"id", 7}}));
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/send");
    EXPECT_EQ(sent[0].header("X-Api-Key"), "k-12345");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json; charset=utf-8");
    // The manifest's content type replaces the default one; it is not sent beside it.
    EXPECT_EQ(sent[0].headers.count("Content-Type"), 1u);
    EXPECT_EQ(sent[0].body,
              R"({"count":3,"label":"n=3","list":[3,true],"nested":{"key":"k-12345"},"raw":1.5})");

    auto left_out = make_plugin(R"(method = "PUT"
url = "{{base}}/send"
body = { only = "{{args.word}}" })",
                                R"(params = [{ name = "word" }])");
    server.on("PUT", "/send", Reply::json(200, "{}"));
    ASSERT_TRUE(call(*left_out, Json::object()));
    // The body table is declared, so an empty object is sent even though its only key was dropped.
    // The index is 1 because the POST above is still on record.
    EXPECT_EQ(server.requests().at(1).body, "{}");
    EXPECT_EQ(server.requests().at(1).header("Content-Type"), "application/json");
}

TEST_F(PluginRequests, FormBodies) {
    auto plugin = make_plugin(R"(method = "PATCH"
url = "{{base}}/form"
body_format = "form"
body = { a = "{{args.word}}", b = true, n = 2, gone = "{{args.missing}}" })",
                              R"(params = [{ name = "word" }, { name = "missing" }])");
    server.on("PATCH", "/form", Reply::json(200, "{}"));
    ASSERT_TRUE(call(*plugin, {{"word", "x y&z=é"}}));
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PATCH");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // Form encoding writes the space as + and escapes & and =, which would otherwise start a new
    // pair. é is escaped as its two UTF-8 bytes, true and 2 are written as text, and the pair
    // without an argument is left out.
    EXPECT_EQ(sent[0].body, "a=x+y%26z%3D%C3%A9&b=true&n=2");
}

TEST_F(PluginRequests, TransportFailuresNeverCarryTheAddress) {
    auto plugin = make_plugin(R"(url = "{{base}}/x"
query = { key = "{{token}}" })");
    // A port nothing listens on: the connection is refused.
    values["base"] = testing::closed_loopback_url() + "/path-SECRET-PATH";
    values["token"] = "SECRET-QUERY-KEY";
    auto answer = call(*plugin, Json());
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().empty());
    EXPECT_EQ(answer.error().find("SECRET"), std::string::npos) << answer.error();
}

TEST(PluginTexts, MaskingAndExcerpts) {
    const std::vector<FieldDef> fields{FieldDef{.key = "short", .kind = FieldKind::Password},
                                       FieldDef{.key = "long", .kind = FieldKind::Password},
                                       FieldDef{.key = "plain"}};
    const ConnectorValues values{{"short", "abc"}, {"long", "abcd"}, {"plain", "visible"}};
    // A password of three characters is left alone and one of four is masked. Every occurrence
    // counts, even inside a word: xabcdabcd becomes x and two masks of three dots. The mask has
    // the same length for each hit, and `plain` stays visible because it is no password field.
    EXPECT_EQ(mask_secret_values("abc abcd xabcdabcd visible", fields, values), "abc ••• x•••••• visible");
    // DEL and the two-byte control character U+0085 are dropped like the ASCII ones. Trimming
    // comes after that, so the spaces around them go too.
    EXPECT_EQ(error_excerpt("  \x01line\r\nnext\x7f \xc2\x85 "), "linenext");
    EXPECT_EQ(error_excerpt(std::string(500, 'z')), std::string(300, 'z'));
}

TEST(PluginTexts, RenderTemplateNeedsEveryArgument) {
    const Template pieces{{TemplatePiece::Kind::Text, "a="},
                          {TemplatePiece::Kind::Arg, "a"},
                          {TemplatePiece::Kind::Setting, "s"}};
    const ConnectorValues values{{"s", "/x y"}};
    // With encoding on, only the argument is encoded; the setting keeps its slash and space.
    EXPECT_EQ(render_template(pieces, values, {{"a", "1/2 ~"}}, true), "a=1%2F2%20~/x y");
    EXPECT_EQ(render_template(pieces, values, {{"a", 1.5}}, false), "a=1.5/x y");
    EXPECT_EQ(render_template(pieces, values, {{"a", true}}, false), "a=true/x y");
    // A missing setting leaves an empty text, whereas a missing argument makes the whole template
    // fail.
    EXPECT_EQ(render_template(pieces, {}, {{"a", "v"}}, false), "a=v");
    // No arguments at all, no such key, null, an array and an object all count as missing: only a
    // scalar can be written into a text.
    for (const Json& missing :
         {Json(), Json::object(), Json({{"a", nullptr}}), Json({{"a", {1}}}), Json({{"a", {{"b", 1}}}})})
        EXPECT_EQ(render_template(pieces, values, missing, false), std::nullopt) << missing;
}

}  // namespace
}  // namespace brelin
