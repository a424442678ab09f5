/*
 * Checks the helpers that surround one agent turn: logging requests into a thread, editing the
 * SQLite connector's path list, choosing and masking tool data, settling tool statistics,
 * importing attached spreadsheets and cancelling a question. The plain helpers are called directly
 * on values built in the test. The coroutine ones are spawned on the runtime of a TurnApp, and a
 * promise carries their result back to the test thread, which blocks on it before asserting. Fakes
 * for the connector settings and the importer replace the real services in the app state and
 * record what reached them.
 */
#include "app/agent/turn_ops.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/agent/attached_sheets.hpp"
#include "app/agent/tests/turn_fixture.hpp"
#include "app/agent/turn_input.hpp"
#include "app/agent/turn_record.hpp"
#include "app/library/databases.hpp"
#include "app/state/connector_settings.hpp"
#include "app/state/state.hpp"
#include "app/tests/fake_connector_settings.hpp"
#include "base/unicode.hpp"
#include "core/compose/connectors_section.hpp"
#include "store/files.hpp"
#include "store/store.hpp"

namespace brelin::testing {
namespace {

// Takes the CSV files and reports what it was given.
class FakeSheets : public SheetImporter {
  public:
    bool is_data_file(std::string_view name) override { return name.ends_with(".csv"); }
    // The note echoes its input, names after spaces and failures after bars, so a test can read
    // from one string what was handed over and in which order. A database name is returned only
    // when at least one file was usable; failures alone give a note without a database.
    std::expected<SheetImport, std::string> import(std::vector<SheetFile> files,
                                                   std::vector<std::string> failures,
                                                   const std::filesystem::path&) override {
        std::string note = "\n\n(imported";
        for (const SheetFile& file : files) note += " " + file.name;
        for (const std::string& failure : failures) note += " | " + failure;
        note += ")";
        return SheetImport{files.empty() ? std::nullopt : std::optional<std::string>("sheets-1.db"), note};
    }
};

// The id is an output that each call rewrites: set when the request is logged, emptied when it is
// a command. The root is fixed by the first logged request, while the list of requests keeps the
// commands too.
TEST(TurnOps, LoggedRequestsFormAThreadAndSlashCommandsStayOut) {
    TestApp app;
    Conversation thread;
    std::optional<std::int64_t> id;
    TurnInput input;
    input.text_copy = "a clock";
    log_turn_prompt(*app.store, thread, id, input);
    ASSERT_TRUE(id);
    EXPECT_EQ(thread.root_prompt, id);
    const std::int64_t root = *id;
    input.text_copy = "/w a timer";
    log_turn_prompt(*app.store, thread, id, input);
    // Both the id and the thread's current prompt must be emptied here, or later work would be
    // booked on the earlier "a clock" request.
    EXPECT_FALSE(id);
    EXPECT_FALSE(thread.current_prompt);
    input.text_copy = "\\stats";
    log_turn_prompt(*app.store, thread, id, input);
    EXPECT_FALSE(id);
    input.text_copy = "make it blue";
    log_turn_prompt(*app.store, thread, id, input);
    ASSERT_TRUE(id);
    EXPECT_NE(*id, root);
    EXPECT_EQ(thread.root_prompt, root) << "the second logged request is a follow-up";
    EXPECT_EQ(thread.requests,
              (std::vector<std::string>{"a clock", "/w a timer", "\\stats", "make it blue"}));
}

TEST(TurnOps, RemovingADatabasePathKeepsTheConnectorsOtherSettings) {
    ScopedEnv env;
    env.set("HOME", "/home/ada");
    FakeConnectorSettings connectors;
    // The list is untidy on purpose: the tilde entry matches only after HOME is put in, and the
    // empty entry between the semicolons is dropped on rewriting. Entries that stay keep their
    // spelling, so the result is "a.db; c.db".
    connectors.values = {{"paths", "a.db; ~/b.db ;; c.db"}, {"privacy", "mask"}};
    connectors.off = true;
    ASSERT_TRUE(update_sqlite_connector_paths(connectors, "/home/ada/b.db"));
    EXPECT_EQ(connectors.values, (ConnectorValues{{"paths", "a.db; c.db"}, {"privacy", "mask"}}));
    EXPECT_TRUE(connectors.off) << "a switched-off connector stays off";

    ASSERT_TRUE(update_sqlite_connector_paths(connectors, "/elsewhere/x.db"));
    // The count is still the 1 from the removal above.
    EXPECT_EQ(connectors.saves, 1) << "a path not listed writes nothing";

    // With the last path gone and no other setting left, the whole entry is cleared rather than
    // saved empty.
    connectors.values = {{"paths", "only.db"}};
    ASSERT_TRUE(update_sqlite_connector_paths(connectors, "only.db"));
    EXPECT_TRUE(connectors.cleared);

    connectors.values = {{"paths", "only.db"}, {"privacy", "mask"}};
    // The fake's flag is still set from the case above, so it is reset before checking that a
    // remaining privacy setting prevents clearing.
    connectors.cleared = false;
    ASSERT_TRUE(update_sqlite_connector_paths(connectors, "only.db"));
    EXPECT_FALSE(connectors.cleared);
    EXPECT_EQ(connectors.values, (ConnectorValues{{"privacy", "mask"}}));
}

TEST(TurnOps, HomeIsPutInForATildeAndRelativePaths) {
    ScopedEnv env;
    env.set("HOME", "/home/ada");
    EXPECT_EQ(expand_home(" ~ "), "/home/ada");
    EXPECT_EQ(expand_home("~/x.db"), "/home/ada/x.db");
    EXPECT_EQ(expand_home("~\\x.db"), "/home/ada/x.db");
    // Only a bare tilde or one followed by a slash or backslash means home. "~bob" is an ordinary
    // relative name and lands under HOME.
    EXPECT_EQ(expand_home("~bob/x.db"), "/home/ada/~bob/x.db");
    EXPECT_EQ(expand_home("data/x.db"), "/home/ada/data/x.db");
    EXPECT_EQ(expand_home("/data/x.db"), "/data/x.db");
}

TEST(TurnOps, ToolListOperations) {
    // read_file appears twice so that the merge below has a duplicate to drop; names already
    // present keep their place at the front.
    std::vector<llm::ToolDef> defs = {
        {"read_file", "", {}, false}, {"render_ui", "", {}, false}, {"read_file", "", {}, false}};
    std::vector<std::string> names = {"render_ui"};
    add_tool_names(names, defs);
    EXPECT_EQ(names, (std::vector<std::string>{"render_ui", "read_file"}));
    auto chosen = chosen_tool_definitions(defs, {"render_ui"});
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].name, "render_ui");
    const std::vector<std::string> given = {"read_file"};
    EXPECT_EQ(tool_names_not_in(defs, given), (std::vector<std::string>{"render_ui"}));
    EXPECT_EQ(tool_judgement_json({0.75, "fits"}).dump(), R"({"p":0.75,"note":"fits"})");
    // A missing probability is written as null, so the key is there in either case.
    EXPECT_EQ(tool_judgement_json({std::nullopt, ""}).dump(), R"({"p":null,"note":""})");

    std::vector<Ranked> candidates(2);
    candidates[0].title = "Clock";
    candidates[0].prompt = "a clock for ada";
    candidates[1].title = "Timer";
    candidates[1].prompt = "fail here";
    auto mask = [](std::string_view text) -> std::expected<std::string, std::string> {
        if (text == "fail here") return std::unexpected(std::string("store closed"));
        std::string out(text);
        if (auto at = out.find("ada"); at != std::string::npos) out.replace(at, 3, "[name-0001abcd]");
        return out;
    };
    // The span leaves out the second candidate, whose prompt makes the mask fail.
    EXPECT_EQ(mask_candidate_texts(std::span(candidates).first(1), mask).value().at(0).second,
              "a clock for [name-0001abcd]");
    // One failing text fails the whole call with the mask's own error; no partly masked list comes
    // back.
    EXPECT_EQ(mask_candidate_texts(candidates, mask).error(), "store closed");
}

TEST(TurnOps, TheToolsOfConnectorsReferenceAppsCallAreGivenWhenUsable) {
    std::vector<prompts::ConnectorFacts> connectors(3);
    connectors[0].id = "email";
    connectors[0].usable = true;
    connectors[0].tools = {"list_messages", "read_message"};
    connectors[1].id = "sqlite";
    connectors[1].usable = false;
    connectors[1].tools = {"query"};
    connectors[2].id = "apps";
    connectors[2].usable = true;
    connectors[2].tools = {"apps_open"};
    const std::vector<std::string> named = {"apps", "sqlite", "weather", "email"};
    // The order follows the named list, not the connector list, so apps comes before email. The
    // unusable sqlite and the unknown weather add nothing.
    EXPECT_EQ(reference_connector_tools(connectors, named),
              (std::vector<std::string>{"apps_open", "list_messages", "read_message"}));
    EXPECT_TRUE(reference_connector_tools(connectors, {}).empty());
}

TEST(TurnOps, ToolStatisticsAreSettledOnce) {
    TestApp app;
    TurnRecorder record(*app.state, 3, true);
    // Of the three tools in the first list only run_command was called, so the other two count as
    // unused. Its group, Commands, becomes the prompt miss; Files matches only the uncalled
    // read_file and is not reported.
    record.tool_summary = ToolSummary{{"read_file", "run_command", "render_ui"},
                                      {"run_command"},
                                      {{"Files", {"read_*"}}, {"Commands", {"run_command"}}},
                                      true};
    close_tool_statistics(record);
    EXPECT_EQ(record.row.prompt_misses, std::vector<std::string>{"Commands"});
    EXPECT_EQ(record.row.tools_unused, (std::vector<std::string>{"read_file", "render_ui"}));
    EXPECT_EQ(record.row.tools_called, std::vector<std::string>{"run_command"});
    // The extra entry is a marker: settling again from the summary would overwrite it and bring
    // the size back to 1.
    record.row.tools_called->push_back("x");
    close_tool_statistics(record);
    EXPECT_EQ(record.row.tools_called->size(), 2u) << "the second call does nothing";
}

// Runs the spreadsheet step on the runtime and gives its note.
std::string sheets_note(TurnApp& turns, std::vector<std::int64_t> ids) {
    std::promise<std::string> note;
    // The lambda captures nothing and takes everything as parameters, because the closure is a
    // temporary while parameters live in the coroutine frame. The references stay valid since the
    // caller blocks on the future.
    turns.runtime->spawn([](AppState& state, std::vector<std::int64_t> sheets,
                            std::promise<std::string>& out) -> asio::awaitable<void> {
        out.set_value(co_await attach_sheets(state, std::move(sheets)));
    }(*turns.app.state, std::move(ids), note));
    return note.get_future().get();
}

std::int64_t stored_file(TestApp& app, std::string name, std::string bytes) {
    NewVFile file;
    file.name = std::move(name);
    auto added = app.store->vfile_add(file, bytes);
    // A non-fatal check, as ASSERT macros cannot be used in a function that returns a value; -1
    // then stands for the missing id.
    EXPECT_TRUE(added.has_value());
    return added ? added->record.id : -1;
}

TEST(TurnOps, AttachedSheetsBecomeADatabaseAndWhatCannotBeUsedIsTold) {
    TurnApp turns;
    auto connectors = std::make_shared<FakeConnectorSettings>();
    turns.app.state->services.connector_settings = connectors;
    turns.app.state->services.sheets = std::make_shared<FakeSheets>();
    const std::int64_t csv = stored_file(turns.app, "sales.csv", "a,b\n1,2\n");
    const std::int64_t text = stored_file(turns.app, "notes.txt", "hello");

    // A vanished database of an earlier attachment leaves the connector's list.
    const std::filesystem::path gone = attached_sheets_dir() / "old.db";
    connectors->values = {{"paths", gone.string() + "; /data/keep.db"}};

    // Id 42 has no stored record and notes.txt is no CSV file. Both are told as failures, and
    // sales.csv is still imported.
    EXPECT_EQ(
        sheets_note(turns, {42, csv, text}),
        "\n\n(imported sales.csv | file 42: It no longer exists. | notes.txt: The file's data is missing.)");
    EXPECT_EQ(connectors->values["paths"], "/data/keep.db");
    ASSERT_EQ(connectors->added.size(), 1u);
    // The importer gives a bare file name; the connector receives it joined to the attachment
    // directory.
    EXPECT_EQ(connectors->added[0], attached_sheets_dir() / "sheets-1.db");

    // The import itself still works here, but a database the connector refuses is of no use, so
    // the importer's note gives way to one naming the files and the reason.
    connectors->refuse_add = true;
    EXPECT_EQ(
        sheets_note(turns, {csv}),
        "\n\n(The user attached these spreadsheets, stored with their files, but they could not be put in a "
        "database: sales.csv. The database could not be added to the SQLite connector: The connector is "
        "switched off.)");

    // Having no importer is a supported state: the same opening sentence is used with another
    // reason.
    turns.app.state->services.sheets = nullptr;
    EXPECT_EQ(
        sheets_note(turns, {csv}),
        "\n\n(The user attached these spreadsheets, stored with their files, but they could not be put in a "
        "database: sales.csv. Spreadsheets cannot be put into a database in this version of Brelin.)");
}

TEST(TurnOps, AQuestionWhoseAskerGoesAwayLeavesTheMap) {
    TurnApp turns;
    AppState& state = *turns.app.state;
    std::promise<std::string> asked;
    TaskHandle waiter = turns.runtime->spawn(
        [](AppState& app_state, std::promise<std::string>& id_out) -> asio::awaitable<void> {
            co_await ask_person(app_state.choices, 2, [&](const std::string& id) { id_out.set_value(id); });
        }(state, asked));
    // The id arrives through the callback, so waiting for it ensures the question has been asked
    // before the map is counted and the task cancelled.
    const std::string id = asked.get_future().get();
    EXPECT_EQ(state.choices.size(), 1u);
    waiter.cancel();
    // Cancelling only requests the stop, so the outcome and the map are read after the task has
    // ended.
    ASSERT_TRUE(waiter.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(waiter.outcome(), TaskOutcome::cancelled);
    EXPECT_EQ(state.choices.size(), 0u);
    // A late answer to the removed question is turned down.
    EXPECT_FALSE(state.choices.resolve(id, 5));
}

}  // namespace
}  // namespace brelin::testing
