// The executor's own kinds, its seams for the families still to come, and the media grant record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/state/state.hpp"
#include "app/tests/test_app.hpp"
#include "app/tools/sysop/parse.hpp"
#include "app/tools/sysop/run.hpp"
#include "app/tools/tests/fake_connectors.hpp"
#include "core/async/runtime.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {
using namespace std::chrono_literals;

// Runs operations through `run_sysop` on a real runtime and compares the JSON or the error text
// that comes back. The fixture holds the app state and the runtime; `parse` turns a tool name and
// JSON text into an operation, and `run` blocks the test's thread until the coroutine has
// answered. Some tests build the operation directly, which leaves parsing out. The last test
// separates the two steps and changes the disk in between, so what it checks is the refusal at run
// time.
class SysopRun : public ::testing::Test {
  protected:
    SysOpResult run(const SysOp& op) {
        // Starts as an error, so a task that never assigns its answer cannot pass for a success.
        SysOpResult result = std::unexpected(std::string("did not run"));
        // Captures nothing on purpose: a coroutine keeps its parameters in its own frame, while
        // captures stay in the closure object. The parameters are references, so what they name
        // has to outlive the task.
        auto work = [](const SysOp& held, AppState& state, SysOpResult& out) -> asio::awaitable<void> {
            out = co_await run_sysop(held, state);
        };
        TaskHandle handle = runtime->spawn(work(op, *app.state, result));
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(handle.wait_for(10000ms));
        return result;
    }
    SysOp parse(std::string_view name, std::string_view args) {
        // Both `value()` calls throw on failure, so this suits only input that must parse. The
        // folder list is empty; an operation on a shared folder has to call `parse_sysop` itself.
        return parse_sysop(name, parse_json(args).value(), {}, app.state->connector_tools.get()).value();
    }

    testing::TestApp app;
    // Declared after `app` and therefore destroyed before it: tasks hold references into the app's
    // state.
    std::unique_ptr<Runtime> runtime = Runtime::start({.io_threads = 2, .blocking_threads = 2});
};

TEST_F(SysopRun, OwnKindsAnswerAtOnce) {
    EXPECT_EQ(run(parse("open_url", R"({"url":"example.org/a?b=1"})")).value().dump(),
              R"({"url":"https://example.org/a?b=1"})");
    // Text that is no address becomes a search, with the space encoded as `%20`.
    EXPECT_EQ(run(parse("browse", R"({"url":"two words"})")).value().dump(),
              R"({"url":"https://duckduckgo.com/?q=two%20words"})");
    for (const SysOp& op : {SysOp(sysop::MidiAccess{true}), SysOp(sysop::ToolRequest{"run_command", ""}),
                            SysOp(sysop::SpeechModelDownload{"base", 1})})
        EXPECT_EQ(run(op).value().dump(), R"({"granted":true})") << op.index();
    EXPECT_EQ(run(sysop::ListConnectors{}).value().dump(), R"({"connectors":[]})");
}

TEST_F(SysopRun, MediaAccessWritesOnlyWhatWasAsked) {
    MediaGrants& grants = app.state->media_grants;
    EXPECT_EQ(run(sysop::MediaAccess{true, false}).value().dump(), R"({"granted":true})");
    // Kept to compare after the second call: granting the camera alone must not renew the
    // microphone's time.
    auto microphone = grants.granted_at(MediaDevice::Microphone);
    ASSERT_TRUE(microphone);
    EXPECT_FALSE(grants.granted_at(MediaDevice::Camera));
    run(sysop::MediaAccess{false, true});
    EXPECT_EQ(grants.granted_at(MediaDevice::Microphone), microphone);  // left as it was
    ASSERT_TRUE(grants.granted_at(MediaDevice::Camera));

    // The permission hook: at most 10 s old, and used up by the request.
    const auto at = *grants.granted_at(MediaDevice::Camera);
    // The limit is inclusive: a grant exactly 10 s old still counts. The same call again fails
    // because the first one used the grant up, not because of its age.
    EXPECT_TRUE(grants.take(MediaDevice::Camera, at + 10s));
    EXPECT_FALSE(grants.take(MediaDevice::Camera, at + 10s));
    // Recorded at a known time, so the take below is exactly 1 ms past the limit.
    grants.record(true, false, at);
    EXPECT_FALSE(grants.take(MediaDevice::Microphone, at + 10s + 1ms));
}

TEST_F(SysopRun, FamiliesReachTheirOperations) {
    EXPECT_EQ(run(parse("run_command", R"({"command":"echo hi"})")).value().dump(),
              R"({"exit_code":0,"stderr":"","stdout":"hi\n"})");
    EXPECT_EQ(run(sysop::ReadFile{"/nonexistent/file", false}).error(), "No such file or directory (os error 2)");
    // The path comes back as it was given, with `~` not expanded.
    EXPECT_EQ(run(sysop::ListFolders{{{"Docs", "~/Docs"}}}).value().dump(),
              R"({"folders":[{"name":"Docs","path":"~/Docs"}]})");
    EXPECT_EQ(run(sysop::VfileList{}).value().dump(), R"({"count":0,"files":[]})");
    // Nothing is stored in this test, as the empty list above shows, so any id is unknown.
    EXPECT_EQ(run(sysop::VfileInfo{42}).error(), "No stored file with id 42.");
    // A name of blanks alone counts as no name.
    EXPECT_EQ(run(sysop::DatabaseExists{" ", {}}).error(), "Give the database's name.");
    EXPECT_EQ(run(sysop::ConvertDatafileToDb{42, std::nullopt, false}).error(), "That file no longer exists.");
    EXPECT_EQ(run(sysop::FolderSearch{{"Docs", "/nonexistent", "/nonexistent/x"}, "a"}).error(),
              "The folder `Docs` is not available: No such file or directory (os error 2)");
}

TEST_F(SysopRun, ConnectorCallsAndAConnectorRemovedMeanwhile) {
    // Must be in place before `parse`, which looks tool names up in the state's connectors. The
    // test keeps its own pointer to remove a connector and read the call count.
    auto connectors = std::make_shared<testing::FakeConnectorTools>(std::vector<testing::FakeConnector>{
        {"mail", "Mail", {{"mail_list", "List mail", ToolAccess::Read}}}});
    app.state->connector_tools = connectors;
    // Parsed once and run twice: the second run shows that the connector is looked up again when
    // the operation runs.
    const SysOp call = parse("mail_list", R"({"folder":"INBOX"})");
    EXPECT_EQ(run(call).value().dump(),
              R"({"arguments":{"folder":"INBOX"},"connector":"mail","tool":"mail_list"})");
    EXPECT_EQ(run(sysop::ListConnectors{}).value().dump(), R"({"connectors":[{"id":"mail","name":"Mail"}]})");
    connectors->remove("mail");
    EXPECT_EQ(run(call).error(), "Unknown connector.");
    // Only the first run reached the fake; the refused one added nothing.
    EXPECT_EQ(connectors->calls, 1);
}

// Every operation that writes or deletes by a path once the person said yes: a link swapped in while the
// card waited, for the file itself or for a folder on the way, is refused, and what it points to stays as
// it was.
TEST_F(SysopRun, ALinkSwappedInWhileTheCardWaitsIsRefused) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    const fs::path victim = dir.path() / "victim";
    const fs::path work = dir.path() / "work";
    fs::create_directories(victim);
    std::ofstream(victim / "target.txt") << "precious";
    // Stored before the loop, because the export rows and the final export need a real id.
    const auto stored = run(parse("vfile_save", R"({"name":"report.txt","content":"stored"})"));
    ASSERT_TRUE(stored) << stored.error();
    const std::int64_t id = stored.value()["file"]["id"].get<std::int64_t>();
    const std::vector<Folder> folders = {{"Work", work.string()}};

    // A folder of `work` that becomes a link to the victim's folder.
    auto folder_becomes_link = [&](const std::string& name) {
        // `name` is copied because the returned closure outlives this call's parameter.
        return [&, name] {
            // The directory has to go first, since a link cannot be created over an existing
            // entry.
            fs::remove_all(work / name);
            fs::create_directory_symlink(victim, work / name);
        };
    };
    struct Row {
        std::string name;
        Json args;
        std::function<void()> before;  // what is there when the card is made
        std::function<void()> swap;    // what changes while it waits
        std::string refusal;           // a piece of the error
    };
    // Each path is chosen so that following the link would leave a trace in `victim`: the `sub`
    // row would overwrite `target.txt`, the export would add a file there, and the delete would
    // remove `target.txt`.
    const std::vector<Row> rows = {
        {"write_file",
         {{"path", (work / "notes.txt").string()}, {"content", "new"}},
         [] {},
         [&] { fs::create_symlink(victim / "target.txt", work / "notes.txt"); },
         "nothing was written"},
        {"write_file",
         {{"path", (work / "sub" / "target.txt").string()}, {"content", "new"}},
         [&] { fs::create_directories(work / "sub"); },
         folder_becomes_link("sub"),
         "nothing was written"},
        {"vfile_export",
         {{"id", id}, {"path", (work / "out").string()}},
         [&] { fs::create_directories(work / "out"); },
         folder_becomes_link("out"),
         "nothing was exported"},
        {"folder_write",
         {{"folder", "Work"}, {"path", "drop/new.txt"}, {"content", "new"}},
         [&] { fs::create_directories(work / "drop"); },
         folder_becomes_link("drop"),
         "That path leads outside the shared folder."},
        {"folder_delete",
         {{"folder", "Work"}, {"path", "old/target.txt"}},
         [&] {
             fs::create_directories(work / "old");
             std::ofstream(work / "old" / "target.txt") << "old";
         },
         folder_becomes_link("old"),
         "That path leads outside the shared folder."},
    };
    for (const Row& row : rows) {
        // Removes the previous row's link itself without following it, so `victim` carries over
        // untouched from row to row.
        fs::remove_all(work);
        fs::create_directories(work);
        row.before();
        // Parsing has to come before the swap: the path is still harmless when the operation is
        // made.
        auto op = parse_sysop(row.name, row.args, folders, app.state->connector_tools.get());
        ASSERT_TRUE(op) << row.name << ": " << op.error();
        row.swap();
        const SysOpResult result = run(*op);
        ASSERT_FALSE(result) << row.name << " " << row.args.dump() << " ran: " << result.value().dump();
        EXPECT_NE(result.error().find(row.refusal), std::string::npos) << row.name << ": " << result.error();
        std::vector<std::string> left;
        // The complete listing is compared, so an added file shows up as well as a missing one.
        for (const auto& entry : fs::directory_iterator(victim)) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"target.txt"}) << row.name;
        std::ifstream in(victim / "target.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious") << row.name;
    }
    // Unchanged, the same operations go through.
    fs::remove_all(work);
    fs::create_directories(work);
    auto write = parse_sysop("write_file", Json{{"path", (work / "notes.txt").string()}, {"content", "new"}},
                             folders, nullptr);
    ASSERT_TRUE(write);
    EXPECT_TRUE(run(*write));
    // The path is a directory, so the export lands in it under the stored name, `report.txt`.
    auto out = parse_sysop("vfile_export", Json{{"id", id}, {"path", work.string()}}, folders, nullptr);
    ASSERT_TRUE(out);
    const SysOpResult exported = run(*out);
    // The message is evaluated only when the check fails, which is the only time `error()` may be
    // read.
    EXPECT_TRUE(exported) << exported.error();
    EXPECT_TRUE(fs::exists(work / "report.txt"));
}

}  // namespace
}  // namespace brelin
