// A compiled script plugin as a connector: argument checks before any request, the connection test, the
// approval detail, and a call dropped mid-request.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/connectors/plugin/connector.hpp"
#include "core/connectors/tests/await_now.hpp"
#include "core/llm/tests/fake_provider.hpp"
#include "core/tests/loopback_port.hpp"

namespace brelin {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Gate;
using llm::testing::Reply;
using testing::await_now;

// Runs one compiled script plugin through its connector interface, with requests aimed at a closed
// loopback port or at a fake HTTP server. make_plugin compiles a fixed manifest with three tools
// and puts the caller's text after the last one, so the addition can open a top-level table such
// as [test]. The address is a field, `base`, so the values passed with a call decide which server
// it reaches. Calls are driven by await_now, except in the cancellation test, which runs its own
// io_context on a second thread. A failed compile is recorded as a test failure and comes back as
// null.
std::shared_ptr<const PluginConnector> make_plugin(std::string_view test = "") {
    const std::string text = std::string(R"(id = "svc"
name = "Service"
description = "A service"
guide = "Use it."
allowed_hosts = ["127.0.0.1", "*.example.com"]

[[fields]]
key = "base"
label = "Base"
[[fields]]
key = "key4"
label = "Key"
kind = "password"
[[fields]]
key = "key3"
label = "Short key"
kind = "password"

[[tools]]
name = "search"
title = "Search the service"
description = "D"
params = [
  { name = "query", required = true },
  { name = "count", type = "integer" },
  { name = "ratio", type = "number" },
  { name = "exact", type = "boolean" },
  { name = "unit", enum = ["C", "F"] },
]
[tools.http]
url = "{{base}}/search"
query = { q = "{{args.query}}", n = "{{args.count}}" }

[[tools]]
name = "ping"
title = "Ping"
description = "D"
[tools.http]
url = "{{base}}/ping"

[[tools]]
name = "all"
title = "All optional"
description = "D"
params = [{ name = "maybe" }]
[tools.http]
url = "{{base}}/all"
query = { m = "{{args.maybe}}" }
)") + std::string(test);
    auto compiled = compile_plugin(text, "hash", PluginInfo::Source::User, "/p");
    // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns one.
    // The streamed error() is evaluated just when the check fails.
    EXPECT_TRUE(compiled) << compiled.error();
    return compiled ? *compiled : nullptr;
}

TEST(PluginConnectorCalls, ArgumentsAreCheckedBeforeAnyRequest) {
    auto plugin = make_plugin();
    // No server: a failure here must come before anything is sent.
    const ConnectorValues values{{"base", testing::closed_loopback_url()}, {"key4", "Search"}};
    // Several cases hold more than one mistake, to pin the order of the checks. With `zzz` and a
    // text for `count`, `query` is missing too, yet the unknown name is reported; `aaa` repeats
    // this with a name that sorts before `count`, so key order does not decide. Null arguments
    // count as an empty object, and a null value as a missing one. 3.0 is refused as an integer
    // because its JSON type is a float, and enum values are compared with case.
    const std::pair<Json, std::string> cases[] = {
        {Json("text"), "Tool arguments must be an object."},
        {Json::array(), "Tool arguments must be an object."},
        {Json({{"zzz", 1}, {"count", "x"}}),
         "Unknown argument `zzz`. This tool takes: query, count, ratio, exact, unit."},
        {Json({{"count", "x"}, {"aaa", 1}}),
         "Unknown argument `aaa`. This tool takes: query, count, ratio, exact, unit."},
        {Json::object(), "Missing argument `query`."},
        {Json(), "Missing argument `query`."},
        {Json({{"query", nullptr}}), "Missing argument `query`."},
        {Json({{"query", 5}}), "Argument `query` must be a string."},
        {Json({{"query", "q"}, {"count", 3.5}}), "Argument `count` must be a integer."},
        {Json({{"query", "q"}, {"count", 3.0}}), "Argument `count` must be a integer."},
        {Json({{"query", "q"}, {"count", "3"}}), "Argument `count` must be a integer."},
        {Json({{"query", "q"}, {"ratio", "0.5"}}), "Argument `ratio` must be a number."},
        {Json({{"query", "q"}, {"exact", "true"}}), "Argument `exact` must be a boolean."},
        {Json({{"query", "q"}, {"unit", "c"}}), "Argument `unit` must be one of: C, F."},
    };
    for (const auto& [arguments, error] : cases) {
        auto answer = await_now(plugin->call("search", values, arguments));
        ASSERT_FALSE(answer) << arguments;
        EXPECT_EQ(answer.error(), error) << arguments;
    }
    const PluginTool& search = *find_plugin_tool(plugin->spec(), "search");
    // Checked directly, since call() would go on to a request once the arguments pass. A whole
    // number is fine for `ratio`, and null for the optional `count` is the same as leaving it out.
    for (const Json& fine : {Json({{"query", "q"}, {"count", 3}}), Json({{"query", "q"}, {"count", -3}}),
                             Json({{"query", "q"}, {"ratio", 3}, {"exact", false}, {"unit", "F"}}),
                             Json({{"query", "q"}, {"ratio", 3.5}, {"count", nullptr}})})
        EXPECT_EQ(check_plugin_arguments(search, fine), std::nullopt) << fine;

    // The texts are masked like any other failure; the unknown-tool text is not.
    auto masked = await_now(plugin->call("search", values, Json({{"Search", 1}})));
    ASSERT_FALSE(masked);
    // `key4` is a password field holding "Search", so an argument of that name is replaced by the
    // mask.
    EXPECT_EQ(masked.error(), "Unknown argument `•••`. This tool takes: query, count, ratio, exact, unit.");
    auto unknown = await_now(plugin->call("Search", values, Json::object()));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unknown tool `Search`.");
    auto none = await_now(plugin->call("ping", values, Json({{"x", 1}})));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Unknown argument `x`. This tool takes: none.");
}

TEST(PluginConnectorCalls, NullArgumentsRunATool) {
    FakeProvider server;
    server.on("GET", "/all", Reply::json(200, R"({"all":true})"));
    auto plugin = make_plugin();
    auto answer = await_now(plugin->call("all", {{"base", server.base_url()}}, Json()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json({{"all", true}}));
    // The exact target shows that `m` is dropped from the query when `maybe` is absent, rather
    // than sent as an empty `m=`.
    EXPECT_EQ(server.requests().at(0).target, "/all");
}

TEST(PluginConnectorCalls, ConnectionTests) {
    auto untested = make_plugin();
    // Nothing is listening anywhere: a test without a test request uses no network.
    auto saved = await_now(untested->test({{"base", testing::closed_loopback_url()}}));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, "Saved. This connector has no connection test.");

    FakeProvider server;
    // Routes include the query, so the value of `key4` picks the reply: "abcd" is refused here and
    // "good" is accepted below.
    server.on("GET", "/ping?k=abcd", Reply::text(401, "text/plain", "Bad key abcd\n(xyz) for abcd."));
    server.on("GET", "/ping?k=good", Reply::json(200, R"({"secret":"not shown"})"));
    auto tested = make_plugin("\n[test]\nurl = \"{{base}}/ping\"\nquery = { k = \"{{key4}}\" }\n");
    ConnectorValues values{{"base", server.base_url()}, {"key4", "abcd"}, {"key3", "xyz"}};
    auto refused = await_now(tested->test_connection(values, "ignored"));
    ASSERT_FALSE(refused);
    // Both occurrences of the four-character `key4` are masked, the three-character `key3` stays
    // readable, and the line break in the reply is removed.
    EXPECT_EQ(refused.error(), "Service answered HTTP 401: Bad key •••(xyz) for •••.");
    values["key4"] = "good";
    auto answered = await_now(tested->test(values));
    ASSERT_TRUE(answered) << answered.error();
    // A success gives a fixed sentence; nothing from the reply body is passed on.
    EXPECT_EQ(*answered, "Service answered.");
}

TEST(PluginConnectorCalls, InterfaceAnswers) {
    auto plugin = make_plugin();
    EXPECT_EQ(plugin->describe_call("ping", Json()), "Ping\nvia 127.0.0.1, *.example.com\n\n");
    EXPECT_EQ(plugin->describe_call("ping", Json::object()), "Ping\nvia 127.0.0.1, *.example.com\n\n");
    // An unknown tool has no title, so its name takes that place and the arguments are still
    // shown.
    EXPECT_EQ(plugin->describe_call("nope", Json({{"query", "rain"}})),
              "nope\nvia 127.0.0.1, *.example.com\n\n{\n  \"query\": \"rain\"\n}");
    // Arguments are printed in key order, so `count` comes before `query` although it was given
    // second.
    EXPECT_EQ(
        plugin->describe_call("search", Json({{"query", "rain"}, {"count", 2}})),
        "Search the service\nvia 127.0.0.1, *.example.com\n\n{\n  \"count\": 2,\n  \"query\": \"rain\"\n}");
    const auto tools = plugin->tools();
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0].name, "search");
    EXPECT_EQ(tools[0].title, "Search the service");
    // Tools keep the manifest's order, and `required` lists `query` alone because no other
    // parameter sets it.
    EXPECT_EQ(tools[0].schema["required"], Json({"query"}));
    EXPECT_EQ(tools[2].name, "all");
    EXPECT_FALSE(plugin->skips_approval({}, "ping", ToolAccess::Read, Json()));
    EXPECT_TRUE(plugin->skip_prepare());
    EXPECT_EQ(plugin->unavailable_note(), std::nullopt);
    // check() raises nothing here, although "anything" is no URL and both keys are absent.
    EXPECT_EQ(plugin->check({{"base", "anything"}}), std::nullopt);
    ASSERT_TRUE(plugin->plugin_info());
    EXPECT_EQ(plugin->plugin_info()->hash, "hash");
    EXPECT_EQ(plugin->fields().size(), 3u);
}

TEST(PluginConnectorCalls, DroppingACallMidRequestClosesItsConnection) {
    FakeProvider server;
    auto gate = std::make_shared<Gate>();
    // Far more than the socket buffers hold, held back after the first piece.
    server.on("GET", "/ping",
              Reply::text(200, "text/plain", std::string(16 * 1024 * 1024, 'x')).pieces(16 * 1024).hold_at(1, gate));
    auto plugin = make_plugin();
    asio::io_context io;
    asio::cancellation_signal signal;
    // Atomic because the completion handler sets it on the runner thread while the test thread
    // polls it.
    std::atomic<bool> ended = false;
    // Binding the slot to the completion handler is what lets the signal reach the coroutine. It
    // is spawned before the thread starts, so io.run() finds work and does not return at once.
    asio::co_spawn(
        io, plugin->call("ping", {{"base", server.base_url()}}, Json()),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, auto) { ended = true; }));
    std::thread runner([&] { io.run(); });
    // Waits until the server is holding the body back, so the cancellation lands in the middle of
    // the response.
    gate->wait_reached();
    // Signals and slots are not thread-safe, so the emit is posted to the thread that runs the
    // io_context.
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    // Waits up to 500 × 10 ms, or 5 seconds. The gate is still shut, so the call cannot end by
    // reading the whole body.
    for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended.load());
    // Opened after the check on `ended`, so that the server resumes writing and meets the closed
    // connection.
    gate->open();
    runner.join();
    EXPECT_TRUE(server.wait_client_went_away());
    // 16 MiB in pieces of 16 KiB makes 1024 pieces, so a count below 1000 means the body was not
    // written to its end.
    EXPECT_LT(server.pieces_written(), 1000u);
}

}  // namespace
}  // namespace brelin
