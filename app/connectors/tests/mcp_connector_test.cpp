// The MCP server connector against a real child: the test server (mcp_server/main.cpp) speaks JSON-RPC over
// its standard input and output and logs every line it receives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/connectors/discovery.hpp"
#include "app/connectors/mcp/connector.hpp"
#include "app/connectors/mcp/manifest.hpp"
#include "app/connectors/model.hpp"
#include "app/connectors/tests/connectors_fixture.hpp"
#include "base/hash.hpp"
#include "base/secret_variables.hpp"
#include "base/version.hpp"
#include "core/child_process.hpp"
#include "core/prompts/environment.hpp"
#include "core/tools/catalogue.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A runtime of the tests: one thread runs the io_context, so the clients' readers keep going between calls.
class Loop {
  public:
    // The members are initialised in the order they are declared, so the context and the guard
    // exist before the thread uses them. The guard keeps run() from returning while there is no
    // work between two calls.
    Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    // Releasing the guard is not enough, since run() would still wait for pending work such as a
    // reader on a live server; stop() makes it return. The join must come before the context is
    // destroyed.
    ~Loop() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    // Runs the coroutine on the loop's thread and blocks the caller until it ends; an exception in
    // it is thrown again here. Calling this from the loop's own thread would wait for itself for
    // ever.
    template <typename T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(io_, std::move(work), asio::use_future).get();
    }
    asio::io_context& io() { return io_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Takes the file as it is at this moment. A file that does not exist gives no lines.
std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Collects the numbers behind a prefix: the line `pid 123` with the prefix `pid ` gives 123.
// std::stoi throws if no number follows.
std::vector<int> logged(const fs::path& file, std::string_view prefix) {
    std::vector<int> out;
    for (const std::string& line : lines_of(file))
        if (line.starts_with(prefix)) out.push_back(std::stoi(line.substr(prefix.size())));
    return out;
}

// Compares whole lines, so `fds 0,1,2` does not match a line `fds 0,1,2,5`.
bool logged_line(const fs::path& file, std::string_view line) {
    const std::vector<std::string> lines = lines_of(file);
    return std::ranges::find(lines, line) != lines.end();
}

// Signal 0 delivers nothing and just checks that the process exists. A zombie still counts as
// existing, so true also means that its exit status was collected.
bool process_gone(int pid) {
    // Reaped (no zombie left) and not running.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Not running: gone, or a zombie left for its new parent to reap.
bool process_ended(int pid) {
    if (process_gone(pid)) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or `)`, so the last one is
    // searched for. In `12 (a b) Z 1` it is at 7 and the state letter two places on, at 9. If the
    // file has vanished meanwhile, the text is empty and the answer is false.
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Builds a manifest in memory, without a file or an approval, so the connector can be tested on
// its own.
McpManifest server(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    McpManifest manifest;
    manifest.id = "files";
    manifest.name = "Files";
    manifest.description = "Reads files";
    manifest.guide = "Reads files (an MCP server).";
    manifest.command = BRELIN_MCP_TEST_SERVER;
    manifest.args = std::move(args);
    manifest.env = std::move(env);
    manifest.info.command = manifest.command;
    // The setting other is declared, but make() refers to it in no argument or variable; the
    // restart test relies on that.
    for (const char* key : {"log", "mode", "level", "other"})
        manifest.fields.push_back(FieldDef{key, key, "", "", "", {}, FieldKind::Text, false});
    return manifest;
}

// The log lives in the temporary folder. The folder is declared before the loop, so the loop's
// thread has ended by the time the folder is removed.
class McpServer : public ::testing::Test {
  protected:
    fs::path log() const { return dir.path() / "server.log"; }
    ConnectorValues values(std::string mode = "none") const {
        return {{"log", log().string()}, {"mode", std::move(mode)}};
    }
    // The references in double braces are filled from the settings, so a test can change the
    // server's mode between two calls. The extras are fixed for the connector's life:
    // make({"ping"}) starts the server with --log, the log path, the mode and ping.
    McpConnector make(std::vector<std::string> extra = {}, McpTimings timings = {}) {
        std::vector<std::string> args{"--log", "{{log}}", "{{mode}}"};
        args.insert(args.end(), extra.begin(), extra.end());
        return McpConnector(server(std::move(args), {{"LOG_LEVEL", "{{level}}"}}), std::move(timings));
    }
    // Lowers the limit for one answer so tests of a silent server end quickly. This is also where
    // the `within 1s` in the expected texts comes from.
    static McpTimings short_waits() {
        McpTimings timings;
        timings.answer_limit = 1s;
        return timings;
    }

    testing::TempDir dir;
    Loop loop;
};

TEST_F(McpServer, StartsListsAndCallsWithTheExactWireBytes) {
    McpConnector connector = make({"ping"});
    auto tested = loop.run(connector.test(values()));
    ASSERT_TRUE(tested.has_value()) << tested.error();
    EXPECT_EQ(*tested, "Files started and offers 2 tools.");
    auto tools = connector.tools();
    ASSERT_EQ(tools.size(), 2u);
    // The model-facing name is the connector's id, an underscore and the server's own name with
    // the dot replaced: read.file becomes files_read_file.
    EXPECT_EQ(tools[0].name, "files_read_file");
    EXPECT_EQ(tools[0].access, ToolAccess::Read);
    EXPECT_EQ(tools[1].name, "files_read_file_x");
    EXPECT_EQ(tools[1].title, "Read another file");
    EXPECT_EQ(tools[1].access, ToolAccess::Change);

    // Called by the model-facing name, yet the server must receive its own name, read.file, as its
    // answer shows.
    auto result = loop.run(connector.call("files_read_file", values(), Json{{"path", "a.txt"}}));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, Json(R"(called read.file with {"path":"a.txt"})"));
    EXPECT_EQ(connector.describe_call("files_read_file", Json{{"path", "a.txt"}}),
              std::string("read.file\nvia the Files program: ") + BRELIN_MCP_TEST_SERVER +
                  "\n\n{\n  \"path\": \"a.txt\"\n}");
    // A name the server did not list is shown as it was given, and empty arguments leave nothing
    // below the program line.
    EXPECT_EQ(connector.describe_call("files_other", Json::array()),
              std::string("files_other\nvia the Files program: ") + BRELIN_MCP_TEST_SERVER + "\n\n");
    auto unknown = loop.run(connector.call("files_nothing", values(), Json::array()));
    EXPECT_EQ(unknown.error(), "Unknown tool `files_nothing`.");

    // The log also holds lines such as `pid` and `env`; those that start with a brace are the
    // messages the server received.
    std::vector<std::string> received;
    for (const std::string& line : lines_of(log()))
        if (line.starts_with("{")) received.push_back(line);
    // The raw text is split so that the program's own version can be put in. The keys stand in
    // alphabetical order, and the comparison is byte for byte.
    const std::string initialize =
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"brelin","version":")" +
        std::string(kAppVersion) + R"("},"protocolVersion":"2025-03-26"}})";
    // Stops the test here if messages are lacking, since the checks below index up to 4.
    ASSERT_GE(received.size(), 5u);
    EXPECT_EQ(received[0], initialize);
    // The answer to the server's ping (a text id) and the notification, then the listing and the call.
    EXPECT_NE(std::ranges::find(received, R"({"id":"p1","jsonrpc":"2.0","result":{}})"), received.end());
    // The ping's answer and this notification fill places 1 and 2 in either order, so both are
    // searched for. The listing and the call have fixed places and count the request ids on to 2
    // and 3.
    EXPECT_NE(std::ranges::find(received, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
              received.end());
    EXPECT_EQ(received[3], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    EXPECT_EQ(
        received[4],
        R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"path":"a.txt"},"name":"read.file"}})");
    EXPECT_EQ(received.size(), 5u);  // the unknown tool sent nothing
}

TEST_F(McpServer, SeesOnlyItsThreePipesAndStartsInTheProfileFolder) {
    McpConnector connector = make({"fds"});
    ASSERT_TRUE(loop.run(connector.test(values())).has_value());
    // Descriptors 0, 1 and 2 are the server's standard input, output and error. Another one
    // inherited from this process would make the line longer.
    EXPECT_TRUE(logged_line(log(), "fds 0,1,2"));
    EXPECT_EQ(connector.launch_spec(values()).folder, fs::path(prompts::profile_dir_or_dot()));
}

TEST_F(McpServer, ListingStopsAfterTwentyPages) {
    McpConnector connector = make({"pages"});
    auto tested = loop.run(connector.test(values()));
    ASSERT_TRUE(tested.has_value()) << tested.error();
    int requests = 0;
    for (const std::string& line : lines_of(log()))
        requests += line.find("\"tools/list\"") != std::string::npos;
    // Twenty requests with two tools a page give the 40 tools below: reaching the limit ends the
    // listing, but the start succeeds and keeps what was gathered.
    EXPECT_EQ(requests, 20);
    EXPECT_EQ(connector.tools().size(), 40u);
}

TEST_F(McpServer, ExitMidCallFailsAtOnceAndTheNextCallRestarts) {
    // An answer limit far beyond what a loaded machine takes to see the exit: waiting for it is the fault.
    McpTimings waits = short_waits();
    waits.answer_limit = 60s;
    McpConnector connector = make({}, waits);
    ASSERT_TRUE(loop.run(connector.test(values("exit-on-call"))).has_value());
    const auto started = std::chrono::steady_clock::now();
    auto failed = loop.run(connector.call("files_read_file", values("exit-on-call"), Json::object()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the answer limit was waited";
    // The text has two parts: what happened to the connection, then what the server had printed
    // before it ended.
    EXPECT_EQ(failed.error(), "The MCP server stopped.\nThe server said: the server gave up");
    auto again = loop.run(connector.call("files_read_file", values("exit-on-call"), Json::object()));
    EXPECT_EQ(again.error(), "The MCP server stopped.\nThe server said: the server gave up");
    // The first process was started by test() and served the first call. The second call found it
    // ended and started another, which gives two pids; the failed call itself was not repeated.
    EXPECT_EQ(logged(log(), "pid ").size(), 2u);
}

TEST_F(McpServer, FailureTexts) {
    {
        McpConnector connector = make({}, short_waits());
        ASSERT_TRUE(loop.run(connector.test(values("silent-call"))).has_value());
        // Remembered to show that an unanswered call does not cost the server its process: the pid
        // is the same afterwards.
        const int pid = connector.server_pid();
        auto failed = loop.run(connector.call("files_read_file", values("silent-call"), Json::object()));
        EXPECT_EQ(failed.error(), "The server did not answer `tools/call` within 1s.");
        EXPECT_EQ(connector.server_pid(), pid);  // it keeps running
    }
    {
        // Fails at the very first request, so the text names `initialize` and not `tools/call`.
        McpConnector connector = make({}, short_waits());
        EXPECT_EQ(loop.run(connector.test(values("text-id"))).error(),
                  "The server did not answer `initialize` within 1s.");
    }
    {
        // The start and the listing succeed here and the connection ends only with the call. The
        // text has no second part quoting the server.
        McpConnector connector = make({}, short_waits());
        ASSERT_TRUE(loop.run(connector.test(values("bad-utf8"))).has_value());
        EXPECT_EQ(loop.run(connector.call("files_read_file", values("bad-utf8"), Json::object())).error(),
                  "The MCP server stopped.");
    }
    {
        // A program that cannot be launched is reported with its path and the system's own reason.
        // The manifest has no arguments and no references, so empty settings are enough.
        McpManifest manifest = server({});
        manifest.command = (dir.path() / "no-such-program").string();
        McpConnector connector(std::move(manifest));
        EXPECT_EQ(
            loop.run(connector.test({})).error(),
            "Could not start `" + (dir.path() / "no-such-program").string() + "`: No such file or directory");
    }
    {
        McpConnector connector = make({}, short_waits());
        EXPECT_EQ(loop.run(connector.test(values("stderr-exit"))).error(),
                  "The MCP server stopped.\nThe server said: " + std::string(4095, 'f'));
    }
}

TEST_F(McpServer, WhatTheServerPrintsGoesOnWithoutItsSecrets) {
    // The token reaches the server through its environment. Its field is a password, and this
    // server prints it, so the value must be masked in whatever is quoted back.
    McpManifest manifest = server({"--log", "{{log}}", "{{mode}}"}, {{"API_TOKEN", "{{token}}"}});
    manifest.fields.push_back(FieldDef{"token", "Token", "", "", "", {}, FieldKind::Password, true});
    McpConnector connector(std::move(manifest), short_waits());
    ConnectorValues with_token = values("print-token");
    with_token["token"] = "tok-secret-1234";
    const std::string masked = "The MCP server stopped.\nThe server said: starting; token=•••";
    // No server runs yet, so the call has to start one, and the failed start must mask the token
    // just as test() does on the next line.
    EXPECT_EQ(loop.run(connector.call("files_read_file", with_token, Json::object())).error(), masked);
    EXPECT_EQ(loop.run(connector.test(with_token)).error(), masked);
    // The note keeps the reason of the last failed start, which makes it one more place where the
    // token could appear.
    const std::optional<std::string> note = connector.unavailable_note();
    ASSERT_TRUE(note);
    EXPECT_EQ(note->find("tok-secret-1234"), std::string::npos) << *note;
}

// A server gets its own manifest's environment and none of the program's secrets, also one set after the
// start took them.
TEST_F(McpServer, TheServerGetsNoSecretOfTheProgram) {
    testing::ScopedEnv env;
    std::vector<std::string> secrets;
    std::vector<std::string_view> names(kSecretVariables.begin(), kSecretVariables.end());
    names.push_back("MOXALT_LAB_API_KEY");
    for (std::string_view name : names) {
        // Each variable gets a value that contains its own name, so a failed check tells which one
        // got through.
        secrets.push_back("mcp-secret-" + std::string(name));
        env.set(std::string(name), secrets.back());
    }
    take_secret_variables();
    secrets.push_back("mcp-secret-late");
    // Set after the secrets were taken, so it really is in this process's environment when the
    // server starts. Only a filter at launch can keep it out.
    env.set("OPENAI_API_KEY", secrets.back());
    McpConnector connector = make();
    ConnectorValues settings = values("environ");
    settings["level"] = "debug";
    auto result = loop.run(connector.call("files_read_file", settings, Json::object()));
    ASSERT_TRUE(result) << result.error();
    const std::string seen = result->get<std::string>();
    // These two lines must be found first: without them, an empty answer would pass the loop
    // below. PATH shows that ordinary variables are still handed on.
    EXPECT_NE(seen.find("LOG_LEVEL=debug\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("PATH="), std::string::npos) << seen;
    for (const std::string& secret : secrets) EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
}

TEST_F(McpServer, RestartsOnlyWhenAReferencedSettingChanges) {
    McpConnector connector = make();
    ConnectorValues settings = values();
    settings["level"] = "info";
    ASSERT_TRUE(loop.run(connector.prepare(settings)).has_value());
    const int first = connector.server_pid();
    settings["other"] = "changed";  // named by no reference
    ASSERT_TRUE(loop.run(connector.prepare(settings)).has_value());
    EXPECT_EQ(connector.server_pid(), first);
    // The manifest's LOG_LEVEL refers to level, so a running server would have the old value in
    // its environment; a new process is needed.
    settings["level"] = "debug";
    ASSERT_TRUE(loop.run(connector.prepare(settings)).has_value());
    EXPECT_NE(connector.server_pid(), first);
    // The old server is not just told to stop: by the time prepare returns it has ended and been
    // reaped.
    EXPECT_TRUE(process_gone(first));
    EXPECT_TRUE(logged_line(log(), "env LOG_LEVEL=debug"));
}

TEST_F(McpServer, FailedStartsKeepTheLastToolsAndWaitBeforeTheNextPreparation) {
    // The clock is shared through a pointer because the function below is copied into the
    // connector's timings. Moving *now forward then passes time for the connector without waiting.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    McpTimings timings = short_waits();
    timings.now = [now] { return *now; };
    McpConnector connector = make({}, timings);
    EXPECT_FALSE(connector.skip_prepare());
    EXPECT_FALSE(connector.unavailable_note());

    // The server never answers the first request, so this fails after the real one-second limit,
    // and the failure is remembered with the time of the test's clock.
    EXPECT_FALSE(loop.run(connector.prepare(values("hang-init"))).has_value());
    EXPECT_TRUE(connector.skip_prepare());
    EXPECT_EQ(
        connector.unavailable_note(),
        "it could not be started (The server did not answer `initialize` within 1s.). Tell the user to check "
        "it with /connectors.");
    *now += 59s;
    // The pause after a failed start lasts 60 seconds: at 59 it still holds, and one second later
    // the connector may be prepared again.
    EXPECT_TRUE(connector.skip_prepare());
    *now += 1s;
    EXPECT_FALSE(connector.skip_prepare());

    // A good start clears the note of the failed one.
    ASSERT_TRUE(loop.run(connector.test(values())).has_value());
    EXPECT_FALSE(connector.unavailable_note());
    EXPECT_TRUE(connector.skip_prepare());  // started once: never prepared again
    // A failed restart keeps the tools of the last good start and says why.
    EXPECT_FALSE(
        loop.run(connector.call("files_read_file", values("hang-init"), Json::object())).has_value());
    // The settings of the last call differ in mode, which forced a restart that failed. The two
    // tools listed before stay on offer.
    EXPECT_EQ(connector.tools().size(), 2u);
    EXPECT_TRUE(connector.unavailable_note().has_value());
}

TEST_F(McpServer, CancelledPreparationLeavesNoProcessAndNothingRecorded) {
    McpConnector connector = make();
    // The lambda is a temporary that lives until run() has returned, so the references it captures
    // stay valid for the whole coroutine.
    auto cancelled = loop.run([&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        // Whichever finishes first wins and the other is cancelled. Index 1 means the timer won,
        // so prepare was cancelled while it waited for the server's answer.
        auto first =
            co_await (connector.prepare(values("hang-init")) || timer.async_wait(asio::use_awaitable));
        co_return first.index() == 1;
    }());
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(connector.server_pid(), -1);
    // A cancelled start is not a failed one: it sets no pause and leaves no note, so the next
    // preparation may begin at once.
    EXPECT_FALSE(connector.skip_prepare());
    EXPECT_FALSE(connector.unavailable_note());
    auto pids = logged(log(), "pid ");
    ASSERT_EQ(pids.size(), 1u);
    // The log proves that a process had been started; it must be ended and reaped, not left
    // running without an owner.
    EXPECT_TRUE(process_gone(pids[0]));
}

TEST_F(McpServer, ReleaseEndsTheServerAndItsGrandchild) {
    McpConnector connector = make({"grandchild"});
    ASSERT_TRUE(loop.run(connector.test(values())).has_value());
    const int pid = connector.server_pid();
    auto grandchildren = logged(log(), "grandchild ");
    ASSERT_EQ(grandchildren.size(), 1u);
    // The check that it runs now gives the later check its meaning: the grandchild ends because of
    // the release.
    EXPECT_FALSE(process_gone(grandchildren[0]));
    // No call is running, so the server may be ended. This is a plain function, not a coroutine,
    // and the process is already gone when it returns.
    connector.stop_if_idle();
    EXPECT_EQ(connector.server_pid(), -1);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped already
    // The grandchild is not a child of this process, so its new parent reaps it, perhaps later.
    // The loop allows up to 100 × 20 ms = 2 seconds and accepts a zombie as ended.
    for (int i = 0; i < 100 && !process_ended(grandchildren[0]); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(process_ended(grandchildren[0]));
}

// Through discovery, approval and the model-facing call, as a turn reaches it.
class McpDiscovered : public testing::ConnectorsFixture {
  protected:
    // Fills the fixture's registry, so what a scan finds is also what the shared state and the
    // model-facing call work with.
    ConnectorDiscovery discovery{connectors};
    Loop loop;
};

TEST_F(McpDiscovered, ApprovedManifestServesTheModelAndARescanOfAnEditEndsIt) {
    const fs::path folder = dir.path() / "home" / "connectors" / "files";
    fs::create_directories(folder);
    const std::string text =
        std::string("id = \"files\"\nname = \"Files\"\ndescription = \"Reads files\"\n") + "command = \"" +
        BRELIN_MCP_TEST_SERVER + "\"\nargs = [\"--log\", \"{{log}}\"]\n" +
        "[[fields]]\nkey = \"log\"\nlabel = \"Log\"\nrequired = true\n";
    std::ofstream(folder / "mcp.toml") << text;
    discovery.scan();
    ConnectorRef connector = connectors->find("files");
    ASSERT_TRUE(connector);
    // The approval covers the hash of these exact bytes, so the file and the hash must come from
    // the same string.
    library->set_plugin_approval("files", sha256_hex(text));
    // The model-facing call reads its settings from the store, whereas test() below uses the
    // values it is handed.
    store_values("files", {{"log", (dir.path() / "server.log").string(), false}});

    auto tested = loop.run(connector->test({{"log", (dir.path() / "server.log").string()}}));
    EXPECT_EQ(tested.value_or(tested.error()), "Files started and offers 2 tools.");
    auto result = loop.run(call_connector_tool(*state, connector, "files_read_file", Json{{"path", "x"}}));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, Json(R"(called read.file with {"path":"x"})"));

    // The connector variable keeps the object alive after the registry has let go of it, so this
    // pointer can still be used after the rescan.
    auto* server = dynamic_cast<const McpConnector*>(connector.get());
    ASSERT_NE(server, nullptr);
    const int pid = server->server_pid();
    ASSERT_GT(pid, 0);
    std::ofstream(folder / "mcp.toml") << text << "# edited\n";
    discovery.scan();
    // The scan itself ends the server of a manifest that was edited, without waiting for a call or
    // for the last reference to go.
    EXPECT_EQ(server->server_pid(), -1);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_NE(connectors->find("files").get(), connector.get());
    std::ofstream(folder / "mcp.toml") << text;
    discovery.scan();
    // With the approved bytes back in place, the earlier connector returns instead of a new one.
    EXPECT_EQ(connectors->find("files").get(), connector.get());
}

// A server's tool whose model-facing name another tool holds (the assistant's own, or an earlier server's)
// is left out of what the model is offered, and the connectors page shows why, as for a plugin.
TEST_F(McpDiscovered, AToolNameTakenElsewhereIsLeftOutWithAProblemLine) {
    const fs::path log = dir.path() / "server.log";
    // Writes a manifest, approves exactly that text and returns the file's path, which the problem
    // lines are compared with. The log path and the tool name are written out as arguments, so
    // these servers need no settings.
    auto manifest = [&](const std::string& id, const std::string& tool) {
        const fs::path folder = dir.path() / "home" / "connectors" / id;
        fs::create_directories(folder);
        const std::string text = "id = \"" + id + "\"\nname = \"" + id + "\"\ndescription = \"Reads\"\n" +
                                 "command = \"" + BRELIN_MCP_TEST_SERVER + "\"\nargs = [\"--log\", \"" +
                                 log.string() + "\", \"tool=" + tool + "\"]\n";
        std::ofstream(folder / "mcp.toml") << text;
        library->set_plugin_approval(id, sha256_hex(text));
        return (folder / "mcp.toml").string();
    };
    // "read" + "file" is the assistant's own read_file; "read_read" + "file" is the first server's
    // "read_read_file" (its "read_file" with its id in front).
    const std::string first = manifest("read", "file");
    const std::string second = manifest("read_read", "file");
    discovery.scan();
    EXPECT_TRUE(connectors->problems().empty()) << "nothing is known before the servers start";

    ConnectorRef reader = connectors->find("read");
    ConnectorRef other = connectors->find("read_read");
    ASSERT_TRUE(reader && other);
    // A server's tools are known only once it has run, so a clash of names can show up at this
    // point and not during the scan.
    auto tested = loop.run(reader->test({}));
    EXPECT_EQ(tested.value_or(tested.error()), "read started and offers 2 tools.");
    tested = loop.run(other->test({}));
    EXPECT_EQ(tested.value_or(tested.error()), "read_read started and offers 2 tools.");

    auto names = [](const ConnectorRef& connector) {
        std::vector<std::string> out;
        for (const ConnectorTool& tool : connector->tools()) out.push_back(tool.name);
        return out;
    };
    // The connector's id is put in front even when the server's own name already begins with the
    // same word. The clashing name is in neither list, and the count of 2 above leaves it out too.
    EXPECT_EQ(names(reader), (std::vector<std::string>{"read_read_file", "read_read_file_x"}));
    EXPECT_EQ(names(other), (std::vector<std::string>{"read_read_read_file", "read_read_read_file_x"}));
    const std::vector<ConnectorProblem> problems = connectors->problems();
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].path, first);
    EXPECT_EQ(
        problems[0].error,
        "The tool `read_file` is already a tool of Brelin; each connector's tools need names of their own.");
    // The clash with another server is reported under the second file and points to the first by
    // its path, while a clash with the assistant's own tool names the program.
    EXPECT_EQ(problems[1].path, second);
    EXPECT_EQ(problems[1].error, "The tool `read_read_file` is already a tool of " + first +
                                     "; each connector's tools need names of their own.");

    // Across every connector the model is offered, each name once.
    std::map<std::string, int> offered;
    // Counts the built-in connectors as well as the two servers, then adds the assistant's own
    // tools, so a name used twice anywhere among them shows up as 2.
    for (const ConnectorRef& connector : connectors->all())
        for (const ConnectorTool& tool : connector->tools()) ++offered[tool.name];
    for (const llm::ToolDef& tool : tools::tool_definitions()) ++offered[tool.name];
    for (const auto& [name, count] : offered) EXPECT_EQ(count, 1) << name;
}

}  // namespace
}  // namespace brelin
