// The command registry, the name table and the dispatcher, driven with JSON as the page sends it.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "app/commands/registrars.hpp"
#include "app/ipc/ipc_entry.hpp"

namespace brelin {
namespace {

// The dispatcher never dereferences the state itself; handlers here do not either.
AppState* fake_state() {
    // Only the address is used. It is non-null, which matters because a null state makes the
    // dispatcher refuse to run handlers, and being static it stays valid for work that runs after
    // the call has returned.
    static char byte;
    return reinterpret_cast<AppState*>(&byte);
}

// Runs the work inside the spawn call itself, so a command started as a task has normally answered
// by the time dispatch() returns. call() can then be checked at once for tasks and sequence
// commands alike.
TaskSpawner inline_spawner() {
    return [](std::function<void()> work) { work(); };
}

// Takes over the registry, whose handlers have to be added beforehand. Tests that must control
// when tasks run pass their own spawner instead of the inline one.
std::unique_ptr<Dispatcher> make_dispatcher(CommandRegistry registry,
                                            TaskSpawner spawner = inline_spawner()) {
    auto made = Dispatcher::create(std::move(registry), std::move(spawner));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    return std::move(*made);
}

// What one dispatch did. taken and replies are kept apart because they fail separately: an unknown
// name is not taken and gets no reply, while a taken command has to reply exactly once.
struct Outcome {
    bool taken = false;
    int replies = 0;
    // Starts as an error, so a command that never replied cannot pass for one that succeeded.
    IpcAnswer answer = std::unexpected(std::string("no answer"));
};

// Sends one request from the window labelled "main" with no headers. The command name and body go
// through unchanged, which lets tests send odd casing, stray spaces, malformed arguments or an
// empty body.
Outcome call(const Dispatcher& dispatcher, std::string command, std::string body,
             AppState* state = fake_state()) {
    Outcome outcome;
    IpcReply reply = [&outcome](IpcAnswer answer) {
        // Counted as well as stored: a second reply would overwrite the first answer, and only the
        // count would show it.
        ++outcome.replies;
        outcome.answer = std::move(answer);
    };
    IpcRequest request{std::move(command), std::move(body), {}, "main", "app://localhost"};
    outcome.taken = dispatcher.dispatch(state, std::move(request), reply);
    return outcome;
}

// The three ways of running add up to the whole table: 26 + 145 + 167 = 338. Adding, removing or
// moving a command means changing the matching totals here.
TEST(CommandInfos, TheTableHoldsEveryCommandOnce) {
    auto names = command_table();
    ASSERT_EQ(names.size(), 338u);
    std::size_t in_place = 0, tasks = 0, window = 0, no_token = 0, raw = 0;
    std::set<std::string_view> distinct;
    for (const CommandInfo& name : names) {
        distinct.insert(name.name);
        // Main-thread rows leave the loop early, so the token and raw-body totals, the name
        // lengths and the lookup below cover only the other 312 rows.
        if (name.run == CommandRun::MainThread) {
            ++window;
            continue;
        }
        (name.run == CommandRun::Sequence ? in_place : tasks)++;
        if (name.flags & kNoToken) ++no_token;
        if (name.flags & kRawBody) ++raw;
        EXPECT_GE(name.name.size(), 4u);
        // The bounds are inclusive; desktop_widget_open_in_app, for one, is exactly 26 characters
        // long.
        EXPECT_LE(name.name.size(), 26u);
        // Compares addresses, not contents: the lookup has to return this very row. If two of
        // these rows shared a name, one of them would fail here.
        EXPECT_EQ(find_command(name.name), &name);
    }
    EXPECT_EQ(distinct.size(), 338u);
    EXPECT_EQ(window, 26u);
    EXPECT_EQ(in_place, 145u);  // 138 in place and the 7 the dispatcher answers
    // vault_reset and the model logins among them: they may wait on the credential store; databases_list
    // counts every table of every database
    EXPECT_EQ(tasks, 167u);
    EXPECT_EQ(no_token, 18u);
    EXPECT_EQ(raw, 3u);
}

TEST(CommandInfos, HowEachKindOfCommandIsStarted) {
    struct Case {
        std::string_view name;
        CommandRun run;
        std::uint8_t flags;
    };
    // One or more samples for each way of running, with and without flags. The flags are compared
    // as a whole, so a flag too many fails just as a missing one does.
    const Case cases[] = {
        {"get_session_token", CommandRun::Sequence, kNoToken},
        {"get_status", CommandRun::Sequence, 0},
        {"quit", CommandRun::MainThread, 0},
        {"desktop_widget_open_in_app", CommandRun::Sequence, kNoToken},
        {"desktop_widget_shared_done", CommandRun::Sequence, 0},
        {"count_files", CommandRun::Task, 0},
        {"clear_files", CommandRun::Task, 0},
        {"desktop_widget_call", CommandRun::Task, kNoToken},
        {"vfile_drop", CommandRun::Task, kNoToken | kRawBody},
        {"extract_text", CommandRun::Task, kNoToken | kRawBody},
    };
    for (const Case& c : cases) {
        const CommandInfo* found = find_command(c.name);
        ASSERT_NE(found, nullptr) << c.name;
        EXPECT_EQ(found->run, c.run) << c.name;
        EXPECT_EQ(found->flags, c.flags) << c.name;
    }
}

// Wrong case, surrounding spaces, a prefix, an extra letter, a hyphen for an underscore and the
// empty name all give null. The lookup neither trims nor folds its input.
TEST(CommandInfos, MatchOnlyByteForByte) {
    for (std::string_view name : {"Quit", "quit ", " quit", "qui", "quitt", "GET_STATUS", "get-status", ""})
        EXPECT_EQ(find_command(name), nullptr) << name;
}

// A bad registration does not fail at the add call. The registry keeps the mistake and check()
// reports it as text, so registrars can run through and the program finds the problem once, at
// start-up.
TEST(CommandRegistry, RefusesDuplicatesUnknownNamesAndLateAnswersInSequence) {
    auto ok = [](const CommandCall&) -> CommandResult { return nullptr; };
    // A deferred handler returns nothing and answers through the reply it is given. get_status
    // runs in sequence, so registering this one for it has to be refused.
    auto later = [](CommandCall, CommandReply) {};
    auto written = [](const CommandCall&) -> WrittenResult { return "null"; };
    struct Case {
        std::function<void(CommandRegistry&)> fill;
        std::string error;
    };
    // Each case makes a single mistake, so the expected text does not depend on which error is
    // reported first. The last case shows that plain and written handlers share one set of names:
    // adding get_status once of each kind counts as twice.
    const Case cases[] = {
        {[&](CommandRegistry& r) { r.add("get_status", ok), r.add("get_status", ok); },
         "the command `get_status` is registered twice"},
        {[&](CommandRegistry& r) { r.add("no_such_command", ok); },
         "`no_such_command` is not a command of Brelin"},
        {[&](CommandRegistry& r) { r.add("Quit", ok); }, "`Quit` is not a command of Brelin"},
        {[&](CommandRegistry& r) { r.add_deferred("get_status", later); },
         "the command `get_status` answers later, so it must not run in sequence"},
        {[&](CommandRegistry& r) { r.add("get_status", CommandHandler{}); },
         "the command `get_status` needs exactly one handler"},
        {[&](CommandRegistry& r) { r.add_written("get_status", WrittenCommandHandler{}); },
         "the command `get_status` needs exactly one handler"},
        {[&](CommandRegistry& r) { r.add("get_status", ok), r.add_written("get_status", written); },
         "the command `get_status` is registered twice"},
    };
    for (const Case& c : cases) {
        CommandRegistry registry;
        c.fill(registry);
        auto checked = registry.check();
        ASSERT_FALSE(checked.has_value()) << c.error;
        EXPECT_EQ(checked.error(), c.error);
        // create() has to refuse the same registry by itself, so a caller that skips check() still
        // gets no dispatcher. It comes last because the registry is moved away here.
        EXPECT_FALSE(Dispatcher::create(std::move(registry), inline_spawner()).has_value());
    }
}

// Runs the real registrars rather than test handlers, so a misspelt name, a double registration or
// a deferred handler on a sequence command in any of them fails here.
TEST(CommandRegistry, TheProgramsRegistrarsPassTheStartUpCheck) {
    CommandRegistry registry;
    AppServices services = process_services();
    register_all_commands(registry, services);
    auto checked = registry.check();
    EXPECT_TRUE(checked.has_value()) << (checked ? "" : checked.error());
}

// The registry is empty, yet a dispatcher can be made from it. For a name outside the table
// dispatch() returns false and leaves the reply uncalled, so the caller has to answer;
// unknown_command_text() builds that text with the name exactly as it was sent.
TEST(Dispatcher, UnknownAndDifferentlyCasedNamesAreNotTaken) {
    auto dispatcher = make_dispatcher({});
    for (std::string name : {"Get_Status", "get_status ", "nope"}) {
        Outcome outcome = call(*dispatcher, name, "{}");
        EXPECT_FALSE(outcome.taken) << name;
        EXPECT_EQ(outcome.replies, 0) << name;
    }
    EXPECT_EQ(unknown_command_text("Get_Status"), "Command Get_Status not found");
}

// A name in the table with no handler is still taken and answered once, with an error. Leaving a
// handler out is thus no registration mistake and shows only when the command is called.
TEST(Dispatcher, AKnownCommandWithoutHandlerAnswersTheFixedText) {
    auto dispatcher = make_dispatcher({});
    Outcome outcome = call(*dispatcher, "publish_current_app", R"({"token":"t"})");
    EXPECT_TRUE(outcome.taken);
    EXPECT_EQ(outcome.replies, 1);
    ASSERT_FALSE(outcome.answer.has_value());
    EXPECT_EQ(outcome.answer.error(), "Command publish_current_app is not available yet");
}

TEST(Dispatcher, ArgumentsReachTheHandlerAndTheAnswerIsJsonText) {
    CommandRegistry registry;
    // The accessor returns either the value or a finished error text, which the handler passes on
    // as its own answer.
    registry.add("set_coach", [](const CommandCall& c) -> CommandResult {
        auto enabled = c.boolean("enabled");
        if (!enabled) return std::unexpected(enabled.error());
        OrderedJson answer = OrderedJson::object();
        // Keys are printed in the order they are inserted: "window" comes before "coach" in the
        // expected text, where sorted keys would put it after.
        answer["window"] = c.window_label;
        answer["coach"] = *enabled;
        return answer;
    });
    auto dispatcher = make_dispatcher(std::move(registry));
    Outcome outcome = call(*dispatcher, "set_coach", R"({"token":"t","enabled":true})");
    ASSERT_TRUE(outcome.answer.has_value()) << outcome.answer.error();
    EXPECT_EQ(*outcome.answer, R"({"window":"main","coach":true})");
}

// Pins the exact wording of argument errors. An absent key, a null, a wrong type and a number out
// of range are told apart for a required argument, while an optional one takes absent and null as
// the same.
TEST(Dispatcher, ArgumentErrorsNameTheCommandAndTheKey) {
    CommandRegistry registry;
    registry.add("set_inbox_check_minutes", [](const CommandCall& c) -> CommandResult {
        auto minutes = c.u32("minutes");
        if (!minutes) return std::unexpected(minutes.error());
        return *minutes;
    });
    registry.add("set_language", [](const CommandCall& c) -> CommandResult {
        // Two layers: the outer one holds an argument error, the inner one is empty when the key
        // is absent or null. A value of the wrong type, such as 7, is still an error and does not
        // become null.
        auto language = c.optional_text("language");
        if (!language) return std::unexpected(language.error());
        return *language ? OrderedJson(**language) : OrderedJson(nullptr);
    });
    auto dispatcher = make_dispatcher(std::move(registry));
    struct Case {
        std::string command, body, answer;
        bool ok;
    };
    // The u32 range is tested at its edge: 4294967295 is accepted, 4294967296 and -1 are refused,
    // and neither 2.5 nor the string "5" is converted. An empty body counts as having no
    // arguments. A body that is a list, or that repeats a key, gives an error naming the command
    // but no argument.
    const Case cases[] = {
        {"set_inbox_check_minutes", R"({"minutes":5})", "5", true},
        {"set_inbox_check_minutes", R"({"minutes":4294967295})", "4294967295", true},
        {"set_inbox_check_minutes", "{}", "command set_inbox_check_minutes missing required key minutes",
         false},
        {"set_inbox_check_minutes", R"({"minutes":-1})",
         "invalid args `minutes` for command `set_inbox_check_minutes`: invalid value: integer `-1`, "
         "expected u32",
         false},
        {"set_inbox_check_minutes", R"({"minutes":2.5})",
         "invalid args `minutes` for command `set_inbox_check_minutes`: invalid type: floating point `2.5`, "
         "expected "
         "u32",
         false},
        {"set_inbox_check_minutes", R"({"minutes":4294967296})",
         "invalid args `minutes` for command `set_inbox_check_minutes`: invalid value: integer `4294967296`, "
         "expected u32",
         false},
        {"set_inbox_check_minutes", R"({"minutes":"5"})",
         "invalid args `minutes` for command `set_inbox_check_minutes`: invalid type: string \"5\", expected "
         "u32",
         false},
        {"set_inbox_check_minutes", R"({"minutes":null})",
         "invalid args `minutes` for command `set_inbox_check_minutes`: invalid type: null, expected u32",
         false},
        {"set_language", "", "null", true},
        {"set_language", R"({"language":null})", "null", true},
        {"set_language", R"({"language":"de"})", "\"de\"", true},
        {"set_language", R"({"language":7})",
         "invalid args `language` for command `set_language`: invalid type: integer `7`, expected a string",
         false},
        {"set_language", "[1]",
         "invalid args for command `set_language`: invalid type: sequence, expected a map", false},
        {"set_language", R"({"a":1,"a":2})", "invalid args for command `set_language`: duplicate field `a`",
         false},
    };
    for (const Case& c : cases) {
        Outcome outcome = call(*dispatcher, c.command, c.body);
        EXPECT_TRUE(outcome.taken);
        EXPECT_EQ(outcome.replies, 1);
        EXPECT_EQ(outcome.answer.has_value(), c.ok) << c.body;
        // Picks the answer text or the error text, so one column of the table serves both
        // outcomes.
        EXPECT_EQ(outcome.answer ? *outcome.answer : outcome.answer.error(), c.answer) << c.body;
    }
}

// A written answer reaches the page as the handler wrote it, in sequence and as a task alike; its errors and
// throws are answered as any handler's.
TEST(Dispatcher, AWrittenAnswerIsSentAsWritten) {
    CommandRegistry registry;
    registry.add_written("get_status", [](const CommandCall& c) -> WrittenResult {
        auto token = c.text("token");
        if (!token) return std::unexpected(token.error());
        return R"({"b":1,"a":[true]})";
    });
    // get_status runs in sequence and count_files as a task, so between them the written path is
    // covered for both ways of running.
    registry.add_written("count_files", [](const CommandCall&) -> WrittenResult { return "[3]"; });
    registry.add_written("set_coach",
                         [](const CommandCall&) -> WrittenResult { throw std::runtime_error("boom"); });
    auto dispatcher = make_dispatcher(std::move(registry));
    struct Case {
        std::string command, body;
        IpcAnswer answer;
    };
    // The error from text() reaches the page word for word, whereas the thrown "boom" is replaced
    // by a fixed text that names only the command.
    const Case cases[] = {
        {"get_status", R"({"token":"t"})", R"({"b":1,"a":[true]})"},
        {"get_status", "{}", std::unexpected(std::string("command get_status missing required key token"))},
        {"count_files", "{}", "[3]"},
        {"set_coach", "{}", std::unexpected(std::string("Command set_coach failed unexpectedly"))},
    };
    for (const Case& c : cases) {
        Outcome outcome = call(*dispatcher, c.command, c.body);
        EXPECT_TRUE(outcome.taken) << c.command;
        EXPECT_EQ(outcome.replies, 1) << c.command;
        EXPECT_EQ(outcome.answer, c.answer) << c.command << " " << c.body;
    }
    // Handlers added with add_written() count for has_handler() just as plain ones do.
    EXPECT_TRUE(dispatcher->has_handler("get_status"));
}

TEST(Dispatcher, AThrowingHandlerIsAnsweredWithAnErrorOnce) {
    CommandRegistry registry;
    // The exception must not leave dispatch(), or the page would get no answer. Its message is
    // dropped in favour of the fixed text below.
    registry.add("get_status", [](const CommandCall&) -> CommandResult { throw std::runtime_error("boom"); });
    auto dispatcher = make_dispatcher(std::move(registry));
    Outcome outcome = call(*dispatcher, "get_status", "{}");
    EXPECT_EQ(outcome.replies, 1);
    ASSERT_FALSE(outcome.answer.has_value());
    EXPECT_EQ(outcome.answer.error(), "Command get_status failed unexpectedly");
}

// A null state stands for a program that has not started. The name is still recognised, so the
// command is taken and answered with an error, but its handler must not be entered.
TEST(Dispatcher, NothingRunsBeforeTheStateExists) {
    bool ran = false;
    CommandRegistry registry;
    registry.add("get_status", [&ran](const CommandCall&) -> CommandResult {
        ran = true;
        return nullptr;
    });
    auto dispatcher = make_dispatcher(std::move(registry));
    Outcome outcome = call(*dispatcher, "get_status", "{}", nullptr);
    EXPECT_TRUE(outcome.taken);
    EXPECT_FALSE(ran);
    EXPECT_EQ(outcome.answer.error(), "Command get_status cannot run before Brelin has started");
}

// The spawner here only stores the work, which separates dispatching from running: both commands
// are taken with no reply, and the answers come once the test runs the queue.
TEST(Dispatcher, TasksRunOnTheRuntimeAndAnswerLater) {
    std::vector<std::function<void()>> queued;
    CommandRegistry registry;
    registry.add("count_files", [](const CommandCall& c) -> CommandResult {
        return OrderedJson{{"files", c.args.at("n")}};
    });
    // The call and the reply are received by value and moved into the thread, so neither depends
    // on the frame of the dispatch that started them.
    registry.add_deferred("clear_files", [](CommandCall c, CommandReply reply) {
        // The join makes the replies finish before the queued work returns, so the counts can be
        // read afterwards without a lock.
        std::thread([c = std::move(c), reply = std::move(reply)] {
            reply(OrderedJson(c.name));
            // Without the guard against a second answer, the count below would be 2 and this text
            // would replace "clear_files".
            reply(OrderedJson("second answer is dropped"));
        }).join();
    });
    auto dispatcher = make_dispatcher(
        std::move(registry), [&queued](std::function<void()> work) { queued.push_back(std::move(work)); });
    Outcome counted = call(*dispatcher, "count_files", R"({"n":3})");
    Outcome cleared = call(*dispatcher, "clear_files", "{}");
    EXPECT_TRUE(counted.taken);
    EXPECT_TRUE(cleared.taken);
    EXPECT_EQ(counted.replies + cleared.replies, 0);  // nothing ran yet: the dispatcher did not wait
    for (auto& work : queued) work();
    EXPECT_EQ(counted.replies, 1);
    EXPECT_EQ(*counted.answer, R"({"files":3})");
    EXPECT_EQ(cleared.replies, 1);
    EXPECT_EQ(*cleared.answer, R"("clear_files")");
}

TEST(Dispatcher, RawBodyCommandsGetTheBytesAndHeaders) {
    CommandRegistry registry;
    registry.add("vfile_drop", [](const CommandCall& c) -> CommandResult {
        // Asked for as "X-Token" but sent as "x-token": header names are matched without regard to
        // case.
        auto token = c.header("X-Token");
        return OrderedJson{{"body", c.body}, {"token", token ? std::string(*token) : "none"}};
    });
    auto dispatcher = make_dispatcher(std::move(registry));
    Outcome outcome;
    // The request and reply are built by hand because call() sends no headers.
    IpcReply reply = [&outcome](IpcAnswer answer) {
        ++outcome.replies;
        outcome.answer = std::move(answer);
    };
    IpcRequest request{"vfile_drop", "not json \x01", {{"x-token", "abc"}}, "main", "app://localhost"};
    EXPECT_TRUE(dispatcher->dispatch(fake_state(), std::move(request), reply));
    ASSERT_TRUE(outcome.answer.has_value()) << outcome.answer.error();
    EXPECT_EQ(*outcome.answer, R"({"body":"not json \u0001","token":"abc"})");
}

}  // namespace
}  // namespace brelin

#include "core/async/runtime.hpp"

namespace brelin {
namespace {

// Uses the program's own dispatcher, with its real handlers and a real runtime, so the answer may
// come from another thread and has to be waited for.
TEST(Dispatcher, TheProgramsDispatcherRunsTasksOnTheRuntime) {
    // Declared before the dispatcher and therefore destroyed after it, since the dispatcher starts
    // its tasks on this runtime.
    auto runtime = Runtime::start({.io_threads = 1, .blocking_threads = 1});
    AppServices services = process_services();
    auto dispatcher = make_dispatcher(*runtime, services);
    ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error();
    EXPECT_TRUE((*dispatcher)->has_handler("get_status"));
    // A task command answers through the runtime (here: its missing token).
    std::promise<IpcAnswer> answered;
    IpcReply reply = [&answered](IpcAnswer answer) { answered.set_value(std::move(answer)); };
    EXPECT_TRUE(
        (*dispatcher)->dispatch(fake_state(), IpcRequest{"speech_download", "{}", {}, "main", ""}, reply));
    // Blocks until the command replies; if it never did, the test would hang rather than fail.
    auto answer = answered.get_future().get();
    ASSERT_FALSE(answer.has_value());
    // Leaves the exact error open and rules out only the text for a command without a handler,
    // which proves that a registrar supplied one.
    EXPECT_NE(answer.error(), "Command speech_download is not available yet");
}

}  // namespace
}  // namespace brelin
