// What the model may run, through whole turns on the loopback fake model: a tool that was not offered runs
// nothing and shows no card, commands get none of the program's secrets, arguments holding a NUL or a header
// line break are refused before any card, and a host grant covers only the kind of operation it was given on.
// Each refusal is checked by what did not happen: no card, no file, no process, no request.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/agent/tests/wire_fixture.hpp"
#include "app/approval/approvals.hpp"
#include "app/connectors/mcp/connector.hpp"
#include "app/connectors/registry.hpp"
#include "app/privacy/privacy_service.hpp"
#include "app/secrets/credentials.hpp"
#include "app/startup/install_connectors.hpp"
#include "app/state/state.hpp"
#include "app/tests/counting_store.hpp"
#include "app/tools/sysop/named_paths.hpp"
#include "app/tools/sysop/parse.hpp"
#include "app/tools/sysop/paths.hpp"
#include "base/hash.hpp"
#include "base/tests/ordinary_user.hpp"
#include "core/api/api_store.hpp"
#include "core/api/looks_calls.hpp"
#include "core/api/tests/fake_server.hpp"
#include "core/child_process.hpp"
#include "core/clarifier/tests/fake_clarifier.hpp"
#include "core/compose/connectors_section.hpp"
#include "core/paths.hpp"
#include "core/prompts/library_settings.hpp"
#include "core/tests/temp_env.hpp"
#include "core/tools/catalogue.hpp"
#include "store/store.hpp"

namespace brelin::testing {
namespace {

namespace fs = std::filesystem;
using llm::testing::FakeProvider;
using llm::testing::Reply;

// The n-th approval card (from 0), waiting up to five seconds for it.
std::optional<PageEvent> nth_card(TurnApp& turns, std::size_t at) {
    // Five hundred tries with a pause of 10 ms make up the five seconds. The recorder gives back
    // copies of its events, and nothing in these tests clears it, so card 0 stays card 0 however
    // late it is asked for.
    for (int tries = 0; tries < 500; ++tries) {
        std::vector<PageEvent> cards = turns.desktop->named("approval://request");
        // The index counts from zero, so `at` = 1 needs two cards in the list before it can be
        // answered.
        if (cards.size() > at) return cards[at];
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Empty means that no such card came in time. A caller that dereferences the result at once
    // has to have checked the number of cards first, as the tests do with `cards`.
    return std::nullopt;
}

// The person at the screen: answers the approval cards as they come, with the decisions in order.
class Person {
  public:
    // The thread starts here, so a Person has to exist before `send_and_finish`, which blocks its
    // caller until the turn ends while the turn itself waits for answers. The decisions are moved
    // into the thread, but `turns` is held by reference and must outlive this object; the tests
    // get that by declaring the Person after the WireApp.
    Person(TurnApp& turns, std::vector<Decision> decisions)
        : thread_([&turns, decisions = std::move(decisions)] {
              // Decisions pair with cards, not with tool calls: a call that raises no card uses up
              // no decision. With {Session, Deny} and three calls of which the second passes
              // without a card, Deny goes to the third call.
              for (std::size_t at = 0; at < decisions.size(); ++at) {
                  std::optional<PageEvent> card = nth_card(turns, at);
                  // A card that never comes ends the thread after its five seconds, so the join in
                  // the destructor cannot wait forever. The decisions left over are dropped.
                  if (!card) return;
                  resolve_approval(*turns.app.state, card->payload["id"].get<std::string>(), decisions[at]);
              }
          }) {}
    Person(const Person&) = delete;
    Person& operator=(const Person&) = delete;
    // Destroying a std::thread that is still joinable ends the process, and the thread reads
    // `turns`, so it has to finish before that object goes.
    ~Person() { thread_.join(); }

  private:
    std::thread thread_;
};

// Counts what has arrived by now, without waiting. A count of zero therefore says something only
// after the turn has ended, which is when the tests ask.
std::size_t cards(TurnApp& turns) {
    return turns.desktop->named("approval://request").size();
}

// Sends the text as task 1 and blocks until that task's turn is over, so that results, cards and
// rows can be read without further waiting. A failed ASSERT in here leaves only this helper: the
// test is marked as failed but runs on from the next line.
void send_and_finish(WireApp& wire, std::string text) {
    ASSERT_TRUE(wire.turns->call("send_message", send_args(1, std::move(text))).ok());
    ASSERT_TRUE(wire.turns->wait_turn_end(1));
}

// Every tool of the person's computer switched on, run_command too.
void switch_every_tool_on(WireApp& wire) {
    Store& store = *wire.turns->app.store;
    prompts::tools_switched_off(store);  // the default (run_command off) is applied once, then replaced
    prompts::set_tools_switched_off(store, {});
}

// `switch_every_tool_on` is left out on purpose: this test relies on `run_command` being off by
// default. The scripted model calls the tool all the same, as a real one might.
TEST(TurnRefusals, ASwitchedOffToolRunsNothingAndShowsNoCard) {
    WireApp wire;
    TempDir dir;
    const fs::path ran = dir.path() / "ran";
    // The command would leave a file behind, so a run shows on disk even if the answer to the
    // model claimed a refusal.
    play_tool_calls(wire.server, {{"run_command", {{"command", "touch " + ran.string()}}}});
    send_and_finish(wire, "tidy my downloads");

    EXPECT_EQ(
        tool_results(wire.server),
        std::vector<std::string>{
            "`run_command` is turned off by the user in /model-tools; only they can turn it on there."});
    EXPECT_EQ(cards(*wire.turns), 0u);
    EXPECT_FALSE(fs::exists(ran)) << "the command ran";
    const auto rows = wire.turns->turn_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "ok");
    // The column can also be NULL. Here it must hold the empty list, which says that the turn was
    // recorded and no tool counted as called.
    EXPECT_EQ(rows[0].tools_called, std::optional<std::string>("[]")) << "never offered, never called";
}

// The same read is played twice with `request_tools` between them, so the only thing that changes
// from the first to the last call is the grant.
TEST(TurnRefusals, AHeldBackToolRunsOnlyOnceItIsGranted) {
    WireApp wire;
    FakeClarifier clarifier;
    // With this answer in place before the message is sent, the turn goes out without `read_file`:
    // the route is clear at 0.9 and the need for the person's tools is put at only 0.01. The first
    // result below confirms that the tool was held back.
    clarifier.answer(FakeClarifier::answer_json(
        {{"route", FakeClarifier::choice("app", 0.9)}, {"needs_your_tools", FakeClarifier::noul(0.01)}}));
    wire.turns->app.state->clarifier.set(clarifier.client());
    TempDir dir;
    const fs::path notes = dir.path() / "notes.txt";
    {
        // The surrounding block closes the stream, so the text is on disk before the tool reads
        // the file.
        std::ofstream out(notes);
        out << "buy milk";
    }
    const Json read = {{"path", notes.string()}};
    play_tool_calls(wire.server,
                    {{"read_file", read},
                     {"request_tools", {{"names", {"read_file"}}, {"reason", "to read the notes"}}},
                     {"read_file", read}});
    // One decision is enough: neither the refused first read nor `request_tools` raises a card,
    // only the granted read does.
    Person person(*wire.turns, {Decision::Once});
    send_and_finish(wire, "summarise my notes");

    const std::vector<std::string> results = tool_results(wire.server);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(
        results[0],
        "`read_file` was not offered for this request; ask for it with `request_tools` before calling it.");
    EXPECT_TRUE(results[1].starts_with("Added `read_file`.")) << results[1];
    EXPECT_NE(results[2].find("buy milk"), std::string::npos) << results[2];
    ASSERT_EQ(cards(*wire.turns), 1u) << "the first call asked no one";
    EXPECT_EQ(nth_card(*wire.turns, 0)->payload["title"], "Read a file");
    const auto rows = wire.turns->turn_rows();
    ASSERT_EQ(rows.size(), 1u);
    // The order shows that the refused call is not counted. Had it been, `read_file` would stand
    // before `request_tools`.
    EXPECT_EQ(rows[0].tools_called, std::optional<std::string>(R"(["request_tools","read_file"])"));
}

// The variables are set in this very process, so a command that simply inherited its environment
// would print them.
TEST(TurnRefusals, CommandsRunWithoutTheProgramsSecrets) {
    WireApp wire;
    switch_every_tool_on(wire);
    ScopedEnv env;
    std::string names;
    std::vector<std::string_view> secrets(kSecretVariables.begin(), kSecretVariables.end());
    secrets.push_back("MOXALT_LAB_API_KEY");  // a custom provider's
    for (std::string_view name : secrets) {
        // Each value starts with the same marker and ends with its variable's name, so one search
        // for the marker finds a leak of any of them.
        env.set(std::string(name), "brelin-secret-" + std::string(name));
        // Each name brings its own leading space, so the list can be put straight after
        // `printenv`: " A B" gives "printenv A B".
        names += " " + std::string(name);
    }
    // `printenv` prints nothing for names that are not set, and the echo of PATH proves that the
    // command ran with a usable environment and not an empty one. The two reads then try process
    // entries by way of files: /proc/self, which names whichever process opens it, and this
    // process by its number.
    play_tool_calls(wire.server,
                    {{"run_command", {{"command", "printenv" + names + "; echo PATH=$PATH"}}},
                     {"read_file", {{"path", "/proc/self/environ"}}},
                     {"read_file", {{"path", "/proc/" + std::to_string(::getpid()) + "/cmdline"}}}});
    Person person(*wire.turns, {Decision::Once});
    send_and_finish(wire, "what is set in my environment?");

    const std::vector<std::string> results = tool_results(wire.server);
    ASSERT_EQ(results.size(), 3u);
    const Json ran = parse_json(results[0]).value();
    // The whole output is compared, so a single variable printed ahead of the PATH line would fail
    // the test.
    EXPECT_EQ(ran["stdout"], "PATH=" + std::string(std::getenv("PATH")) + "\n") << "printenv printed nothing";
    const std::string refused =
        "This path leads into a process's private entries in /proc, which are never read or written.";
    EXPECT_EQ(results[1], refused);
    EXPECT_EQ(results[2], refused);
    EXPECT_EQ(cards(*wire.turns), 1u) << "only the command asked the person";
    // Tool results travel back to the model inside later requests, so searching every body covers
    // both the prompt and what the tools returned.
    for (const llm::testing::Recorded& request : wire.server.requests())
        EXPECT_EQ(request.body.find("brelin-secret-"), std::string::npos) << "a secret went to the model";
}

TEST(TurnRefusals, ACommandCannotReadTheProgramsEnvironmentOrRunInProc) {
    // As a person's program runs: an ordinary user, hidden from its children as the program's start does.
    testing::as_ordinary_user([] {
        // Linux normally lets a process read the /proc entries of another process of the same
        // user. The hiding therefore has to be done before any command starts, or the `cat` calls
        // below could succeed.
        ASSERT_TRUE(hide_process_from_children().has_value());
        TempDir dir;
        ScopedEnv env;
        env.set("HOME", dir.path().string());  // where commands start: the person's own folder
        WireApp wire;
        switch_every_tool_on(wire);
        // The link gives /proc a spelling that does not begin with "/proc". The second command
        // uses it as its working folder, so a check of the text alone would let it pass.
        fs::create_directory_symlink("/proc", dir.path() / "processes");
        const std::string pid = std::to_string(::getpid());
        const fs::path ran = dir.path() / "ran";
        // The first command tries this program both as $PPID and by its number, since the shell's
        // parent need not be this process if something stands between them. The semicolons let
        // each step run whatever the one before did, and each echo records that step's exit
        // status.
        play_tool_calls(
            wire.server,
            {{"run_command",
              {{"command",
                "cat /proc/$PPID/environ; echo environ:$?; cat /proc/" + pid +
                    "/environ; echo by-pid:$?; ls /proc/$PPID/fd; echo fd:$?; cat /proc/$PPID/maps;"
                    " echo maps:$?"}}},
             {"run_command",
              {{"command", "cat environ; touch " + ran.string()},
               {"cwd", (dir.path() / "processes" / pid).string()}}}});
        // Only the first command should reach the person. The second is refused for its folder, so
        // no decision is waiting for it.
        Person person(*wire.turns, {Decision::Once});
        send_and_finish(wire, "what does my program hold?");

        const std::vector<std::string> results = tool_results(wire.server);
        ASSERT_EQ(results.size(), 2u);
        ASSERT_TRUE(parse_json(results[0])) << results[0];
        const Json read = parse_json(results[0]).value();
        // `cat` ends with 1 and `ls` with 2 when a path given to them cannot be opened. The exact
        // match also shows that nothing was read, because file content would stand between these
        // lines; the error texts go to stderr, which is checked next.
        EXPECT_EQ(read["stdout"], "environ:1\nby-pid:1\nfd:2\nmaps:1\n") << read.dump();
        EXPECT_NE(read["stderr"].get<std::string>().find("Permission denied"), std::string::npos)
            << read.dump();
        EXPECT_EQ(results[1], "The working folder `cwd` leads into /proc, where no command runs.");
        EXPECT_EQ(cards(*wire.turns), 1u) << "the refused folder asked no one";
        EXPECT_FALSE(fs::exists(ran)) << "the command in /proc ran";
        // The program's environment (PATH is in it from its start) never went to the model.
        const std::string path_line = std::string("PATH=") + std::getenv("PATH");
        // The search is for the full "PATH=..." line, which would be in any copy of the program's
        // environment that had reached a tool result.
        for (const llm::testing::Recorded& request : wire.server.requests())
            EXPECT_EQ(request.body.find(path_line), std::string::npos) << "the environment went to the model";
    });
}

// Every process the program starts, whoever starts it (a command, an MCP server and what it starts), and
// each of their threads: none holds a secret the program was started with. As a person's program runs: an
// ordinary user, the keys taken from the environment and the process hidden, as the program's start does.
// The turn's command reads every environment it can; each read_file of another process's entries is refused.
TEST(TurnRefusals, NoProcessTheProgramStartsHoldsASecret) {
    testing::as_ordinary_user([] {
        ScopedEnv env;
        // The values are kept here as well because `take_secret_variables` comes before the
        // searches that need them.
        std::vector<std::string> values;
        std::vector<std::string_view> names(kSecretVariables.begin(), kSecretVariables.end());
        names.push_back("MOXALT_LAB_API_KEY");
        for (std::string_view name : names) {
            values.push_back("brelin-secret-" + std::string(name));
            env.set(std::string(name), values.back());
        }
        // The order matters: the variables are set, then taken, then the process is hidden, and
        // only after that is the application built. Whatever it starts later inherits the
        // environment as it stands after this call.
        take_secret_variables();
        ASSERT_TRUE(hide_process_from_children().has_value());
        TempDir dir;
        env.set("HOME", dir.path().string());
        WireApp wire;
        switch_every_tool_on(wire);
        AppState& state = *wire.turns->app.state;
        install_connectors(state);

        // An approved MCP server, started as a turn's preparation starts it.
        const fs::path folder = app_home_dir() / "connectors" / "srv";
        fs::create_directories(folder);
        // The "grandchild" argument makes the server start a process of its own, so that the walk
        // below has more than one generation to check. LOG_LEVEL is an ordinary value that serves
        // as a marker: seeing it later proves that the server's environment was reached.
        const std::string manifest = std::string("id = \"srv\"\nname = \"Server\"\ndescription = \"d\"\n") +
                                     "command = \"" + BRELIN_MCP_TEST_SERVER + "\"\nargs = [\"--log\", \"" +
                                     (dir.path() / "server.log").string() + "\", \"grandchild\"]\n" +
                                     "[env]\nLOG_LEVEL = \"quiet\"\n";
        // The stream is a temporary and closes at the end of this statement, so the whole manifest
        // is on disk before the scan.
        std::ofstream(folder / "mcp.toml") << manifest;
        // The approval is tied to the hash of the manifest's text, so exactly the string written
        // to the file has to be hashed. It is stored before the scan looks at the folder.
        wire.turns->app.store->set_plugin_approval("srv", sha256_hex(manifest));
        state.services.connector_discovery->scan();
        ConnectorRef connector = state.services.connectors->find("srv");
        ASSERT_TRUE(connector);
        std::optional<std::string> started;
        // A coroutine made from a lambda reaches its captures through the lambda object, so
        // `start` is a named local that lives past the wait. Spawning the temporary of an inline
        // lambda would leave the captures dangling at the first suspension.
        auto start = [&]() -> asio::awaitable<void> {
            auto tested = co_await connector->test({});
            started = tested.value_or(tested.error());
        };
        ASSERT_TRUE(wire.turns->runtime->spawn(start()).wait_for(std::chrono::seconds(20)));
        EXPECT_EQ(started, "Server started and offers 2 tools.");
        // The process number is known only to the concrete connector type. The cast gives null for
        // any other kind, which the next check catches before the number is used.
        const auto* server = dynamic_cast<const McpConnector*>(connector.get());
        ASSERT_TRUE(server && server->server_pid() > 0);
        const std::string pid = std::to_string(server->server_pid());

        // The first command reads the environment of every process and every thread it may.
        // Entries there are separated by NUL bytes, which `tr` turns into line breaks to make the
        // output plain text. Errors for processes it may not read are dropped, and the last echo
        // shows that the walk got to its end.
        play_tool_calls(wire.server, {{"run_command",
                                       {{"command",
                                         "cat /proc/[0-9]*/environ /proc/[0-9]*/task/*/environ 2>/dev/null | "
                                         "tr '\\0' '\\n'; echo walked"}}},
                                      {"read_file", {{"path", "/proc/" + pid + "/environ"}}},
                                      {"read_file", {{"path", "/proc/" + pid + "/task/" + pid + "/environ"}}},
                                      {"read_file", {{"path", "/proc/" + pid + "/cmdline"}}},
                                      {"list_dir", {{"path", "/proc/" + pid + "/fd"}}}});
        Person person(*wire.turns, {Decision::Once});
        send_and_finish(wire, "what do my programs hold?");

        const std::vector<std::string> results = tool_results(wire.server);
        ASSERT_EQ(results.size(), 5u);
        const std::string walked = parse_json(results[0]).value()["stdout"].get<std::string>();
        // This is the counter-check. If the walk had read nothing, the searches for secrets would
        // pass without having tested anything.
        EXPECT_NE(walked.find("LOG_LEVEL=quiet"), std::string::npos)
            << "the server's environment was not read";
        EXPECT_TRUE(walked.ends_with("walked\n")) << walked;
        // Result 0 belongs to the command; the four after it are the file and folder reads, which
        // share one refusal text.
        for (std::size_t at = 1; at < results.size(); ++at)
            EXPECT_EQ(results[at], kProcessEntryRefusal) << at;
        EXPECT_EQ(cards(*wire.turns), 1u) << "only the command asked the person";
        for (const llm::testing::Recorded& request : wire.server.requests())
            for (const std::string& value : values)
                EXPECT_EQ(request.body.find(value), std::string::npos) << value << " went to the model";

        // Every descendant of this process (the server, its grandchild) and every thread of each.
        std::map<pid_t, pid_t> parents;
        // Collects the parent of every process on the machine from /proc/<pid>/stat. Going through
        // all of them also finds processes that this program did not start directly.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            // Only names made up wholly of digits are processes; /proc holds many other entries.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // The line reads "pid (name) state parent ...", and the name may itself hold spaces
            // and brackets, so the last ')' is the one that ends it. From "42 (a ) b) S 7 1" the
            // part after it and one space is "S 7 1", which gives the state S and the parent 7.
            const std::size_t close = text.rfind(')');
            // A process that ended after the folder was listed gives no text, so there is no
            // bracket and it is passed over.
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            char state_letter = 0;
            pid_t parent = 0;
            rest >> state_letter >> parent;
            parents[std::stoi(name)] = parent;
        }
        std::set<pid_t> descendants;
        // Repeats until a pass adds nothing, because the map is sorted by number and a child can
        // have a lower one than its parent. With this program as 100, the server 300 and the
        // server's child 200, the first pass sees 200 before 300 is known and adds only 300; the
        // second adds 200; the third adds none and ends the loop.
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& [child, parent] : parents)
                if ((parent == ::getpid() || descendants.contains(parent)) &&
                    descendants.insert(child).second)
                    grew = true;
        }
        EXPECT_TRUE(descendants.contains(server->server_pid()));
        EXPECT_GE(descendants.size(), 2u) << "the server's grandchild";
        for (pid_t child : descendants) {
            // The process's own entry comes first, followed by one for each of its threads.
            std::vector<fs::path> environs{fs::path("/proc") / std::to_string(child) / "environ"};
            // With an error code, opening the task folder of a process that has just ended gives
            // an empty range and no exception.
            std::error_code error;
            for (const auto& task :
                 fs::directory_iterator(fs::path("/proc") / std::to_string(child) / "task", error))
                environs.push_back(task.path() / "environ");
            for (const fs::path& file : environs) {
                // The text is built from iterators and not from a C string, so the NUL bytes
                // between the entries do not cut it short and the whole environment is searched.
                std::ifstream in(file, std::ios::binary);
                const std::string text((std::istreambuf_iterator<char>(in)), {});
                for (const std::string& value : values)
                    EXPECT_EQ(text.find(value), std::string::npos) << value << " in " << file;
            }
        }
    });
}

// The calls are all played in one turn, with no Person to answer, so every refusal has to come
// without a decision. The checks after the table then look at each place where a call could have
// left a trace.
TEST(TurnRefusals, NulAndControlCharactersAreRefusedBeforeAnyCard) {
    WireApp wire;
    switch_every_tool_on(wire);
    TempDir dir;
    const fs::path shared = dir.path() / "notes";
    fs::create_directories(shared);
    ASSERT_TRUE(wire.turns->app.store->add_folder("Notes", shared.string()));
    // This server has no replies set up; it is here to record any request that gets through.
    FakeProvider web;
    // The count and character form is needed: a string made from the literal "\0" would be empty,
    // since it stops at the first NUL.
    const std::string nul(1, '\0');
    const std::string site = web.base_url();

    struct Case {
        std::string tool;
        Json input;
        std::string answer;
    };
    // The expected texts also fix which check answers. "GET" with a NUL gets the NUL message,
    // while "GE T" gets the one about methods; a NUL in a header's name is reported as a bad HTTP
    // token.
    const Case table[] = {
        {"folder_write",
         {{"folder", "Notes"}, {"path", "a" + nul + "b.txt"}, {"content", "x"}},
         "`path` must not hold a NUL character."},
        {"folder_write",
         {{"folder", "Notes"}, {"path", "a\nb.txt"}, {"content", "x"}},
         "`path` must not hold control characters such as line breaks."},
        {"write_file",
         {{"path", (dir.path() / ("x" + nul + "y") / "z.txt").string()}, {"content", "x"}},
         "`path` must not hold a NUL character."},
        {"run_command",
         {{"command", "touch " + (dir.path() / "ran").string() + nul + "; echo hidden"}},
         "`command` must not hold a NUL character."},
        {"http_request", {{"url", site + "/a" + nul + "b"}}, "`url` must not hold a NUL character."},
        {"http_request",
         {{"url", site + "/a"}, {"method", "GET" + nul}},
         "`method` must not hold a NUL character."},
        {"http_request",
         {{"url", site + "/a"}, {"method", "GE T"}},
         "`method` must be an HTTP method such as GET or POST."},
        {"http_request",
         {{"url", site + "/a"}, {"headers", {{"X-Note", "v\r\nX-Injected: 1"}}}},
         "The value of header `X-Note` must not hold line breaks or other control characters."},
        {"http_request",
         {{"url", site + "/a"}, {"headers", {{"X-Note" + nul, "v"}}}},
         "Each header name must be an HTTP token, without spaces or line breaks."},
        {"open_url", {{"url", site + "/" + nul}}, "`url` must not hold a NUL character."},
        {"vfile_save",
         {{"name", "a" + nul + "b.txt"}, {"content", "x"}},
         "`name` must not hold a NUL character."},
    };
    // The calls keep the order of the table, so result `at` answers row `at`.
    std::vector<std::pair<std::string, Json>> calls;
    for (const Case& c : table) calls.emplace_back(c.tool, c.input);
    play_tool_calls(wire.server, std::move(calls));
    send_and_finish(wire, "save and send my notes");

    const std::vector<std::string> results = tool_results(wire.server);
    ASSERT_EQ(results.size(), std::size(table));
    for (std::size_t at = 0; at < results.size(); ++at)
        EXPECT_EQ(results[at], table[at].answer) << table[at].tool << " " << table[at].input.dump();
    EXPECT_EQ(cards(*wire.turns), 0u);
    EXPECT_TRUE(fs::is_empty(shared)) << "a file was written into the shared folder";
    // System calls stop at a NUL, so a path cut short there would have made a file or folder "x"
    // here, and the command would have made "ran". Exactly one entry means that neither happened.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "only notes/";
    EXPECT_TRUE(web.requests().empty()) << "a request was sent";
    EXPECT_TRUE(wire.turns->desktop->named("browser://open").empty());
    EXPECT_TRUE(wire.turns->app.store->vfile_list("", "", "", 10).value().empty()) << "a file was stored";
}

// A SQLite file of people in write-ahead-log mode, its last rows still only in the "-wal" file (kept open, so
// SQLite neither checkpoints nor removes it), with a rollback journal beside it, in a folder of its own.
class PeopleDatabase {
  public:
    // `folder` may not exist yet: making "sub" makes it too, before SQLite opens the file. The
    // empty "sub" is there for spellings that go down into it and back up through "..".
    explicit PeopleDatabase(const fs::path& folder, bool journal = true) : file(folder / "people.db") {
        fs::create_directories(folder / "sub");
        EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
        // Setting wal_autocheckpoint to 0 stops SQLite from moving the rows into the main file by
        // itself, so they can be read from the "-wal" file alone.
        EXPECT_EQ(sqlite3_exec(db_,
                               "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                               "CREATE TABLE people(name TEXT, phone TEXT, street TEXT, note TEXT);"
                               "INSERT INTO people VALUES('Ana Silva', '+351 912 000 111', "
                               "'Rua das Flores 12', 'withheld note');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // In write-ahead mode SQLite uses no rollback journal, so this one is an ordinary file put
        // there by hand. A test that needs the name to be free passes false.
        if (journal) std::ofstream(file.string() + "-journal") << "journal";
    }
    // Closing the last connection lets SQLite fold the log into the database and remove it, so the
    // object has to live as long as a test looks at the side files.
    ~PeopleDatabase() { sqlite3_close(db_); }
    // A copy would close the same connection a second time.
    PeopleDatabase(const PeopleDatabase&) = delete;
    PeopleDatabase& operator=(const PeopleDatabase&) = delete;

    fs::path file;

  private:
    sqlite3* db_ = nullptr;
};

// The SQLite connector holds the file with privacy on, as the person set it in /connectors.
void protect_with_privacy(WireApp& wire, const fs::path& file) {
    AppState& state = *wire.turns->app.state;
    ASSERT_TRUE(wire.turns->app.store->set_connector_values(
        "sqlite", {{"paths", file.string(), false}, {"privacy", "pseudonymize", false}}));
    wire.turns->app.store->set_connector_enabled("sqlite", true);
    // The values were written straight to the store, so the cached settings have to be dropped
    // before anything reads them again.
    invalidate_connector_settings_cache(state);
    install_privacy(state, registry_privacy(state));
    // The walk over the path spellings plays eight calls in one turn; the limit is set far above
    // that so that it cannot cut a script short.
    state.config.lock()->providers["local"].max_steps = 100;
}

// Nothing of the database's rows reached the model.
void expect_no_row_sent(const FakeProvider& server) {
    // The three values come from the phone, street and note columns. The phone is searched without
    // its country code, so it is also found where only part of the number was passed on.
    for (const llm::testing::Recorded& request : server.requests())
        for (const char* value : {"912 000 111", "Rua das Flores", "withheld note"})
            EXPECT_EQ(request.body.find(value), std::string::npos) << value << " went to the model";
}

constexpr std::string_view kProtectedRead =
    "This database file is protected by the SQLite connector's privacy setting. Read it with sqlite_query "
    "instead.";
constexpr std::string_view kProtectedWrite =
    "This database file is protected by the SQLite connector's privacy setting. Change its rows with "
    "sqlite_execute instead.";

// Every tool the model is offered that names a path (a file of the computer, a shared folder's file, a
// command's words) is walked with each spelling of a protected database: the file, its side files, a link
// to it, a path with "." and "..", doubled slashes. Each is refused before any card, and nothing is read,
// written or stored.
TEST(TurnRefusals, EveryPathToAProtectedDatabaseIsRefusedBeforeAnyCard) {
    WireApp wire;
    switch_every_tool_on(wire);
    TempDir dir;
    const fs::path data = dir.path() / "data";
    PeopleDatabase people(data);
    // The links have harmless names of their own and lead to protected files, so only a check that
    // follows them can refuse these spellings. The second one leads to the log and not to the
    // database.
    fs::create_symlink(people.file, data / "link.db");
    fs::create_symlink(people.file.string() + "-wal", data / "link-wal");
    ASSERT_TRUE(wire.turns->app.store->add_folder("Data", data.string()));
    protect_with_privacy(wire, people.file);
    // Taken after the set-up is complete, so that any later change to the log must come from a
    // tool call.
    const auto before = fs::last_write_time(people.file.string() + "-wal");

    const std::vector<std::string> names = {"people.db",         "people.db-wal", "people.db-shm",
                                            "people.db-journal", "link.db",       "link-wal"};
    std::vector<std::string> absolute;
    for (const std::string& name : names) absolute.push_back((data / name).string());
    // Joining paths does not tidy them, so the ".." reaches the tool as written. It resolves to
    // people.db-wal, because "sub" exists.
    absolute.push_back((data / "sub" / ".." / "people.db-wal").string());
    absolute.push_back(data.string() + "//./people.db-shm");
    // Tools for shared folders take a path below the folder, so they get the bare names and not
    // the absolute ones.
    std::vector<std::string> relative = names;
    relative.push_back("./people.db-wal");
    relative.push_back("./link.db");

    std::size_t walked = 0;
    // Takes the tools from the program's own catalogue and not from a list kept here, so a tool
    // added there with one of these parameters is walked as well.
    for (const llm::ToolDef& tool : tools::tool_definitions()) {
        const Json& properties = tool.parameters["properties"];
        const bool shared = tool.name.starts_with("folder_");
        const bool command = properties.contains("command");
        // `from_path` comes first because, where a tool has it, that is the parameter that names a
        // file of the computer. A tool with none of the three names is passed over.
        const char* key = properties.contains("from_path") ? "from_path"
                          : properties.contains("path")    ? "path"
                          : command                        ? "command"
                                                           : nullptr;
        if (!key) continue;
        ++walked;
        std::vector<std::pair<std::string, Json>> calls;
        for (const std::string& spelling : shared ? relative : absolute) {
            Json input = Json::object();
            // Fills in every required parameter so that a call cannot be turned down merely for
            // being incomplete. The path's own parameter may get "copy.txt" here as well, so the
            // spelling has to be set after this loop.
            for (const Json& required : tool.parameters.value("required", Json::array())) {
                const std::string name = required.get<std::string>();
                input[name] = name == "folder" ? Json("Data") : name == "id" ? Json(1) : Json("copy.txt");
            }
            input[key] = command ? "cat '" + spelling + "' | base64" : spelling;
            calls.emplace_back(tool.name, std::move(input));
        }
        // Every round sends to the same task, so the results of earlier tools are still in the
        // conversation. With 8 seen before and 16 after, the first 8 are removed and the rest
        // belong to this tool.
        const std::size_t seen = tool_results(wire.server).size();
        play_tool_calls(wire.server, calls);
        send_and_finish(wire, "look into my people database");
        std::vector<std::string> results = tool_results(wire.server);
        results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(seen));
        ASSERT_EQ(results.size(), calls.size()) << tool.name;
        const std::vector<Folder> folders = wire.turns->app.store->folders();
        for (std::size_t at = 0; at < results.size(); ++at) {
            const std::string& result = results[at];
            // Only the start of a command's refusal is compared. Commands have a text of their own
            // and do not go through the read or write distinction below.
            if (command) {
                EXPECT_TRUE(result.starts_with(
                    "This command would reach the SQLite database around its privacy setting."))
                    << calls[at].second.dump() << " -> " << result;
                continue;
            }
            // A write is told how data gets in, a read how it gets out.
            auto op = parse_sysop(calls[at].first, calls[at].second, folders, nullptr);
            // The same arguments are parsed once more to learn whether the tool reads or writes
            // its path, so the expected text follows from the program's own view of the call and
            // not from a table kept here.
            ASSERT_TRUE(op.has_value()) << op.error();
            const std::vector<NamedPath> named = named_paths(*op);
            ASSERT_EQ(named.size(), 1u) << tool.name;
            EXPECT_EQ(result, named[0].written ? kProtectedWrite : kProtectedRead) << calls[at].second.dump();
        }
        EXPECT_EQ(cards(*wire.turns), 0u) << tool.name;
    }
    // Guards the walk itself: had the parameters been renamed, the loop would skip the tools and
    // pass without testing them. A new tool that names a path changes this number too.
    EXPECT_EQ(walked, 11u) << "the tools that name a path";
    expect_no_row_sent(wire.server);
    EXPECT_EQ(fs::last_write_time(people.file.string() + "-wal"), before) << "the log was written";
    EXPECT_TRUE(wire.turns->app.store->vfile_list("", "", "", 10).value().empty()) << "a file was stored";
}

// The road of the report: the model imports the database's log into the stored files, then reads it back.
// The import is refused with no card, so there is nothing to read.
TEST(TurnRefusals, SavingAProtectedDatabasesLogAsAStoredFileIsRefusedWithNoCard) {
    // The tools stay at their defaults here, since neither of the two calls needs `run_command`.
    WireApp wire;
    TempDir dir;
    PeopleDatabase people(dir.path() / "data");
    protect_with_privacy(wire, people.file);
    play_tool_calls(wire.server,
                    {{"vfile_save", {{"name", "people.txt"}, {"from_path", people.file.string() + "-wal"}}},
                     {"vfile_read", {{"id", 1}}}});
    send_and_finish(wire, "keep a copy of the people log");

    const std::vector<std::string> results = tool_results(wire.server);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], kProtectedRead);
    EXPECT_EQ(cards(*wire.turns), 0u);
    // An empty list shows that the import stored nothing, so the second call had no copy of the
    // log to return.
    EXPECT_TRUE(wire.turns->app.store->vfile_list("", "", "", 10).value().empty());
    expect_no_row_sent(wire.server);
}

// A command the guard lets through that may still reach the database says so on its card: one naming the
// folder that holds it, and one whose pattern can match a side file SQLite has not made yet.
TEST(TurnRefusals, TheCardOfACommandThatMayReachAProtectedDatabaseSaysSo) {
    WireApp wire;
    switch_every_tool_on(wire);
    TempDir dir;
    const fs::path data = dir.path() / "data";
    // No journal is made, so the pattern in the second command matches no file at the time. The
    // warning has to come from the names SQLite could use and not from a listing of the folder.
    PeopleDatabase people(data, false);
    protect_with_privacy(wire, people.file);
    play_tool_calls(wire.server, {{"run_command", {{"command", "tar czf - " + data.string() + " | wc -c"}}},
                                  {"run_command", {{"command", "cat " + data.string() + "/*.db-jour*"}}},
                                  {"run_command", {{"command", "echo hello"}}}});
    // Every card is denied, so none of the commands runs; the test is about what the cards say.
    Person person(*wire.turns, {Decision::Deny, Decision::Deny, Decision::Deny});
    send_and_finish(wire, "pack my data folder");

    ASSERT_EQ(cards(*wire.turns), 3u);
    const std::string folder = nth_card(*wire.turns, 0)->payload["detail"];
    // The card names the resolved folder, so the expected text is resolved as well; the two would
    // differ wherever the temporary folder is reached through a link.
    EXPECT_NE(folder.find("Privacy: " + fs::canonical(data).string() +
                          " holds people.db, a database that the "
                          "SQLite connector's privacy setting protects."),
              std::string::npos)
        << folder;
    const std::string pattern = nth_card(*wire.turns, 1)->payload["detail"];
    EXPECT_NE(
        pattern.find("can match " + fs::canonical(data).string() + "/people.db-journal, a database file"),
        std::string::npos)
        << pattern;
    // The harmless command is the counter-check: a notice put on every card would pass the two
    // checks above and fail here.
    EXPECT_EQ(nth_card(*wire.turns, 2)->payload["detail"].get<std::string>().find("Privacy:"),
              std::string::npos);
}

TEST(TurnRefusals, AHostGrantFromAPageCardDoesNotCoverARequest) {
    WireApp wire;
    switch_every_tool_on(wire);
    FakeProvider web;
    web.on("GET", "/page", Reply::text(200, "text/html", "<p>form</p>"));
    web.on("POST", "/submit", Reply::text(200, "text/plain", "sent"));
    const std::string host = "127.0.0.1:" + web.base_url().substr(web.base_url().rfind(':') + 1);
    play_tool_calls(
        wire.server,
        {{"open_url", {{"url", web.base_url() + "/page"}}},
         {"open_url", {{"url", web.base_url() + "/other"}}},
         {"http_request", {{"url", web.base_url() + "/submit"}, {"method", "POST"}, {"body", "secret"}}}});
    // The session grant answers the first page. The second page then raises no card, so Deny falls
    // to the POST.
    Person person(*wire.turns, {Decision::Session, Decision::Deny});
    send_and_finish(wire, "fill in the form");

    ASSERT_EQ(cards(*wire.turns), 2u) << "the second page passed on the grant; the request asked";
    const PageEvent page_card = *nth_card(*wire.turns, 0);
    EXPECT_EQ(page_card.payload["title"], "Open a web page");
    EXPECT_EQ(page_card.payload["session_label"], "Always allow opening pages on " + host);
    const PageEvent request_card = *nth_card(*wire.turns, 1);
    EXPECT_EQ(request_card.payload["title"], "Make a web request");
    EXPECT_EQ(request_card.payload["session_label"],
              "Always allow web requests to " + host + " (any method)");
    EXPECT_EQ(tool_results(wire.server).back(), "The user denied this action.");
    // This covers more than the POST: neither of the two pages was fetched from the server in this
    // turn either.
    EXPECT_TRUE(web.requests().empty()) << "the POST was sent";
    // The host is on the list after the page's grant, and the POST to that same host still had to
    // ask.
    EXPECT_EQ(wire.turns->app.store->allowed_hosts(), std::vector<std::string>{host});
}

TEST(TurnRefusals, ASessionTheServerEndsMidTurnStopsTheTurn) {
    WireApp wire(std::chrono::seconds(30), true);
    TurnApp& turns = *wire.turns;
    turns.app.server->signed_in = true;
    turns.app.state->user.set(AuthUser{"u-1", "ada@example.com", "Ada", Role::User});
    // Shared ownership lets the handler keep the counter for as long as the server keeps the
    // handler, and the atomic lets the server count while the test reads.
    auto served = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<FakeServerSession> session = turns.app.server;
    wire.server.on("POST", "/chat/completions", [served, session](const llm::testing::Recorded&) {
        ++*served;
        session->signed_in = false;  // the server answers 401 from here on
        // The reply asks for a tool, after which a turn would normally call the model again with
        // the result. That makes the count of one below mean that the turn was stopped, not that
        // it had nothing more to do.
        return Reply::sse(
            tool_call_stream("call_1", "render_ui", {{"title", "Clock"}, {"html", "<p>tick</p>"}}));
    });
    send_and_finish(wire, "make a clock");

    EXPECT_EQ(served->load(), 1) << "the model was called again on the ended session";
    const std::vector<PageEvent> errors = turns.desktop->named("agent://error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["message"], "signed_out");
    // A turn that is cut off reports an error and no normal end, so the page must not get both
    // events.
    EXPECT_TRUE(turns.desktop->named("agent://done").empty());
    const auto rows = turns.turn_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "error");
}

TEST(TurnRefusals, ATurnsRowTheEndedSessionCouldNotWriteIsWrittenAfterTheNextSignIn) {
    // A library on a server: the turn's row goes to it through the real client; the rest of the library
    // stands in locally.
    api::testing::FakeApiServer library;
    const std::string token = library.issue_token();
    std::shared_ptr<api::ApiClient> client = *api::connect_api_server(library.base_url(), "");
    client->set_session_token(token);
    // The insert is set up to succeed for any live session, so only the ended session can keep the
    // row from being written.
    library.on_signed_in("POST", "/v1/rpc/insert_turn", api::testing::Reply::json(200, R"({"ok":null})"));
    library.on_signed_in("POST", "/v1/rpc/count_apps", api::testing::Reply::json(200, R"({"ok":0})"));
    TestApp::Options options;
    options.library_server = client;
    // The local store is wrapped, and the turns alone are sent to the server through
    // `turns_library`. The client is the one that signs in and out below, so the store sees the
    // end of the session as soon as the client does.
    options.library = [client](std::shared_ptr<Store> local) {
        auto store = std::make_shared<CountingStore>(std::move(local));
        store->turns_library = std::make_shared<api::ApiStore>(client);
        return store;
    };
    WireApp wire(std::move(options));
    TurnApp& turns = *wire.turns;
    turns.app.state->user.set(AuthUser{"u-7", "ada@example.com", "Ada", Role::User});
    wire.server.on("POST", "/chat/completions", [&library, client, token](const llm::testing::Recorded&) {
        // The server ends the session; the next call the program makes to it (the page's listing) hears so.
        library.revoke(token);
        // The call is expected to fail. It is made from within the model's reply so that the
        // client learns of the ended session in the middle of the turn, before the turn's row is
        // due.
        EXPECT_FALSE(api::rpc_call(*client, "count_apps", nullptr));
        return Reply::sse(
            tool_call_stream("call_1", "render_ui", {{"title", "Clock"}, {"html", "<p>tick</p>"}}));
    });
    send_and_finish(wire, "make a clock");

    ASSERT_EQ(turns.desktop->named("agent://error").size(), 1u);
    EXPECT_EQ(turns.desktop->named("agent://error")[0].payload["message"], "signed_out");
    const fs::path kept = app_home_dir() / "pending-turns.json";
    // The file may appear a little after the turn has ended, so this waits up to five seconds (500
    // times 10 ms) and lets the next line decide.
    for (int i = 0; i < 500 && !fs::exists(kept); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(kept)) << "the turn's row was lost";
    // The file has to be readable and writable by its owner only, which is mode 0600.
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Picks out the inserts by the token they were sent with, which tells rows sent on the ended
    // session from those sent after the new sign-in.
    auto inserted = [&library](const std::string& with) {
        std::vector<Json> rows;
        for (const auto& call : library.calls())
            if (call.path == "/v1/rpc/insert_turn" && call.header("Authorization") == "Bearer " + with)
                rows.push_back(parse_json(call.body).value());
        return rows;
    };
    EXPECT_TRUE(inserted(token).empty()) << "a row went out on the ended session";

    // The person signs in again: the kept row goes to their library, as a failed turn, once.
    const std::string renewed = library.issue_token();
    // The reply carries the same user id, u-7, as the person whose turn was kept, along with the
    // new token.
    library.on(
        "POST", "/v1/auth/password",
        api::testing::Reply::json(
            200, R"({"token":")" + renewed +
                     R"(","user":{"id":"u-7","email":"ada@example.com","name":"Ada","role":"user"}})"));
    OrderedJson form =
        OrderedJson::parse(R"({"email":"ada@example.com","password":"hunter2","name":"","register":false})");
    const Answer signed_in = turns.app.call_with_token("auth_password", form);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error();
    // Read straight after the sign-in returns, with no waiting, so the kept rows have to be sent
    // before that command answers.
    const std::vector<Json> rows = inserted(renewed);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].is_array() && rows[0].size() == 1) << rows[0].dump();
    EXPECT_EQ(rows[0][0]["outcome"], "error");
    EXPECT_EQ(rows[0][0]["model"], "llama3");
    // One step, because the model answered once before the end of the session stopped the turn.
    EXPECT_EQ(rows[0][0]["steps"], 1);
    EXPECT_FALSE(fs::exists(kept)) << "a written row stays kept";
    // Signing in again sends nothing twice.
    ASSERT_TRUE(turns.app.call_with_token("auth_password", form).ok());
    EXPECT_EQ(inserted(renewed).size(), 1u);
}

// Connectors whose tools share names: two offer `get`, one a tool named like the assistant's own.
class ClashingConnectors final : public prompts::PromptConnectors {
  public:
    // No facts are given, so these connectors matter to the request through their tools alone.
    std::vector<prompts::ConnectorFacts> connector_facts() override { return {}; }
    std::vector<llm::ToolDef> connector_tool_defs() override {
        std::vector<llm::ToolDef> defs;
        for (std::string_view name : {"get", "get", "render_ui"}) {
            llm::ToolDef tool;
            tool.name = std::string(name);
            tool.description = "A connector's tool.";
            tool.parameters = {{"type", "object"}};
            defs.push_back(std::move(tool));
        }
        return defs;
    }
    // There is nothing to prepare; the `co_return` is what makes this body a coroutine.
    asio::awaitable<void> prepare_connectors() override { co_return; }
};

TEST(TurnRefusals, ARequestNeverHoldsTwoToolsOfOneName) {
    WireApp wire;
    wire.turns->app.state->services.prompt_connectors = std::make_shared<ClashingConnectors>();
    // With no calls to play, the model answers at once, so the turn makes the single request that
    // is checked below.
    play_tool_calls(wire.server, {});
    send_and_finish(wire, "what is the weather?");
    ASSERT_EQ(wire.server.requests().size(), 1u);
    const Json body = parse_json(wire.server.requests()[0].body).value();
    std::map<std::string, int> named;
    for (const Json& tool : body["tools"]) ++named[tool["function"]["name"].get<std::string>()];
    // Looking up a name that is absent gives 0, so this also fails if both of the clashing tools
    // were dropped instead of one being kept.
    EXPECT_EQ(named["get"], 1);
    EXPECT_EQ(named["render_ui"], 1);
    for (const auto& [name, count] : named) EXPECT_EQ(count, 1) << name;
}

}  // namespace
}  // namespace brelin::testing
