/*
 * Checks how tools left out of a request are added by exact name and which parts of the guide come
 * with them. `request_tools` decides name by name, asks for approval where run_command is wanted,
 * and leaves the lines, the instructions and a record. All of this works on one `ToolGrants`: a
 * granted tool moves from `held_back` to `added_tools`, `granted` and `offered`, and the guide
 * parts handed out are noted in `parts_in_prompt`. Later calls rely on these lists, so the order
 * of calls changes the result. The closing tests cover the definitions of the two request tools
 * and the layout of an answer.
 */
#include "core/grants/tool_grants.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/llm/tests/fake_provider.hpp"
#include "core/llm/tests/model_test_support.hpp"

namespace brelin::grants {
namespace {

using llm::testing::RecordingDebugSink;
using llm::testing::run_awaitable;

llm::ToolDef tool(std::string name) {
    llm::ToolDef def;
    def.name = std::move(name);
    def.description = "Does " + def.name + ".";
    return def;
}

// Answers every question the same way and remembers what it was asked.
class FakeApproval : public ToolApproval {
  public:
    explicit FakeApproval(bool yes = true) : yes(yes) {}
    asio::awaitable<bool> allow_tool(std::string tool, std::string reason) override {
        // Keeps the arguments as they arrive, so a test can see both how often approval was asked
        // for and with which untrimmed reason.
        asked.emplace_back(std::move(tool), std::move(reason));
        co_return yes;
    }
    bool yes;
    std::vector<std::pair<std::string, std::string>> asked;
};

// The guide's sections: a part for the file tools with a sub-section of its own and one marked for the web
// tools, a part only for several windows, a part the file tools and run_command share, and unrelated parts.
const std::vector<std::string> kGuide = {
    "# Intro\nHello.\n",
    "## Files\n<!-- tools: read_file, write_file -->\nUse full paths.\n",
    "### Paths\nPaths start at the home folder.\n",
    "Loose text after a sub-section.\n",
    "### Web\n<!-- tools: http_request -->\nAsk before fetching.\n",
    "## Files on screens\n<!-- tools: read_file; screen: windows -->\nOnly with windows.\n",
    "## Shell and files\n<!-- tools: run_command, read_*, write_file -->\nQuote arguments.\n```\n<!-- tools: "
    "nothing -->\n```\n",
    "### Output\nRead the output.\n",
    "## Other\nNot for files.\n",
};

// One entry for each kind of decision: held back, already offered and switched off. Names in none
// of these lists are unknown. The setup also marks the guide's "Intro" as already in the prompt.
class Grants : public ::testing::Test {
  protected:
    Grants() {
        grants.held_back = {tool("read_file"), tool("write_file"), tool("run_command"), tool("http_request")};
        grants.offered = {"render_ui", "list_dir"};
        grants.switched_off = {"sqlite_query"};
        grants.guide_parts = kGuide;
        // Parts are noted by their heading without the "#" signs.
        grants.parts_in_prompt = {"Intro"};
    }
    ToolAnswer request(Json input, FakeApproval& approval) {
        // Drives the coroutine to its end, so `grants` already shows the result when the answer is
        // returned.
        return run_awaitable(request_tools(grants, approval, std::move(input)));
    }
    ToolGrants grants;
};

TEST_F(Grants, ANameWithBlanksAndItsRepeatsIsGrantedOnceWithItsInstructions) {
    auto debug = std::make_shared<RecordingDebugSink>();
    grants.debug = debug;
    FakeApproval approval;
    // Names are trimmed, then blanks and repeats are dropped, so three entries leave one name. The
    // record holds this cleaned list and the trimmed reason.
    const ToolAnswer answer = request(
        Json{{"names", {" read_file ", "read_file", ""}}, {"reason", " to read the notes "}}, approval);
    // "Paths" and the loose text have no marker and follow "Files". "Web" lies below it too, but
    // its own marker names another tool, so it stays out. "Shell and files" matches through
    // `read_*`, and the marker inside its code fence is ordinary text and is kept.
    EXPECT_EQ(answer,
              ToolAnswer::ok("Added `read_file`.\n\nInstructions for the tools added, from your guide:\n\n"
                             "## Files\nUse full paths.\n### Paths\nPaths start at the home folder.\nLoose "
                             "text after a sub-section.\n\n"
                             "## Shell and files\nQuote arguments.\n```\n<!-- tools: nothing -->\n```\n### "
                             "Output\nRead the output."));
    EXPECT_TRUE(approval.asked.empty());
    ASSERT_EQ(grants.added_tools.size(), 1u);
    EXPECT_EQ(grants.added_tools[0].name, "read_file");
    EXPECT_EQ(grants.granted, std::vector<std::string>{"read_file"});
    // Being listed as offered is what makes a later request for the same name answer "already
    // offered".
    EXPECT_EQ(grants.offered, (std::vector<std::string>{"render_ui", "list_dir", "read_file"}));
    EXPECT_EQ(grants.held_back.size(), 3u);
    // The sections are noted by their top heading; "Paths" and "Output" are handed out with them
    // but get no entry of their own.
    EXPECT_EQ(grants.parts_in_prompt, (std::vector<std::string>{"Intro", "Files", "Shell and files"}));
    ASSERT_EQ(grants.tool_requests.size(), 1u);
    EXPECT_EQ(grants.tool_requests[0].dump(),
              R"({"tool":"request_tools","by":"name","names":["read_file"],"reason":"to read the notes",)"
              R"("outcome":"granted","why":"left out of this request","decisions":[{"name":"read_file",)"
              R"("added":true,"why":"left out of this request"}],"granted":["read_file"]})");
    const auto sent = debug->of_kind("event:tool_request");
    ASSERT_EQ(sent.size(), 1u);
    // Both sides are compared as plain JSON, where key order does not count. The order is pinned
    // by the `dump()` above.
    EXPECT_EQ(nlohmann::json::parse(sent[0].a), nlohmann::json(grants.tool_requests[0]));
}

TEST_F(Grants, EachNameIsDecidedByTheFirstCaseThatHolds) {
    grants.offered.push_back("sqlite_query");  // offered and switched off: offered wins
    grants.switched_off.push_back("run_command");
    // Index 2 is run_command in the list set up by the fixture. Were it still held back, it would
    // be both switched off and waiting for approval.
    grants.held_back.erase(grants.held_back.begin() + 2);  // run_command is switched off, not held back
    FakeApproval approval;
    // The names stand for four outcomes: already offered, turned off, added and unknown. A reason
    // that is not text counts as empty and does not stop the call.
    const ToolAnswer answer = request(
        Json{{"names", {"sqlite_query", "run_command", "write_file", "teleport"}}, {"reason", 5}}, approval);
    EXPECT_TRUE(approval.asked.empty()) << "no card for a tool that is not held back";
    EXPECT_FALSE(answer.is_error);
    // Lines follow the order of the names asked for. The check stops at the first heading, as
    // other tests compare the instructions in full.
    EXPECT_TRUE(answer.text.starts_with(
        "`sqlite_query` is already offered.\n"
        "`run_command` is turned off by the user in /model-tools; only they can turn it on there.\n"
        "Added `write_file`.\n"
        "There is no tool named `teleport` here.\n\nInstructions for the tools added, from your guide:\n\n## "
        "Files"))
        << answer.text;
    // One added tool is enough for the outcome "granted", even though three of the four names were
    // turned down.
    EXPECT_EQ(
        grants.tool_requests[0].dump(),
        R"({"tool":"request_tools","by":"name","names":["sqlite_query","run_command","write_file","teleport"],)"
        R"("reason":"","outcome":"granted","why":"left out of this request","decisions":[)"
        R"({"name":"sqlite_query","added":false,"why":"already offered"},)"
        R"({"name":"run_command","added":false,"why":"turned off in /model-tools"},)"
        R"({"name":"write_file","added":true,"why":"left out of this request"},)"
        R"({"name":"teleport","added":false,"why":"unknown"}],"granted":["write_file"]})");
}

TEST_F(Grants, RunCommandComesOnlyWithThePersonsYes) {
    // In the first row the no concerns run_command alone: write_file is still added, so the
    // outcome is "granted". With no other name the same no makes it "refused".
    struct Case {
        std::vector<std::string> names;
        bool yes;
        std::string lines;
        std::string outcome;
    } cases[] = {
        {{"run_command", "write_file"},
         false,
         "The user did not allow `run_command` for this request.\nAdded `write_file`.",
         "granted"},
        {{"run_command"}, false, "The user did not allow `run_command` for this request.", "refused"},
        {{"run_command"}, true, "Added `run_command`.", "granted"},
    };
    for (const Case& c : cases) {
        // A fresh value for each row, so `tool_requests.at(0)` is the record of this row and
        // run_command is held back again.
        grants = ToolGrants{};
        grants.held_back = {tool("write_file"), tool("run_command")};
        FakeApproval approval(c.yes);
        const ToolAnswer answer =
            request(Json{{"names", c.names}, {"reason", "  to run the tests  "}}, approval);
        // A single question even where two tools are asked for, so write_file needs no approval.
        ASSERT_EQ(approval.asked.size(), 1u);
        const std::pair<std::string, std::string> asked("run_command", "  to run the tests  ");
        EXPECT_EQ(approval.asked[0], asked) << "the card carries the reason as given";
        EXPECT_EQ(answer, ToolAnswer::ok(c.lines)) << "no guide, no instructions";
        const OrderedJson& record = grants.tool_requests.at(0);
        EXPECT_EQ(record["outcome"], c.outcome);
        // The record trims the reason, unlike the card.
        EXPECT_EQ(record["reason"], "to run the tests");
        // run_command comes first in every row, so the first decision is its own.
        EXPECT_EQ(record["decisions"][0]["why"], c.yes ? "the user said yes" : "the user said no");
        if (c.outcome == "refused") EXPECT_EQ(record["why"], "none of the tools asked for could be added");
    }
}

TEST_F(Grants, NoNamesIsTheOnlyErrorAnswer) {
    // Each input ends up with no usable name: an empty list, blanks and values that are not text,
    // a bare string in place of the list, no `names` at all, and an input that is not an object.
    // None of them may throw.
    for (const Json& input : {Json{{"names", Json::array()}}, Json{{"names", {" ", 3, nullptr}}},
                              Json{{"names", "read_file"}}, Json::object(), Json("read_file")}) {
        grants.tool_requests.clear();
        FakeApproval approval;
        EXPECT_EQ(request(input, approval), ToolAnswer::error("Give the tools' names in `names`."))
            << input.dump();
        EXPECT_EQ(grants.tool_requests.at(0).dump(),
                  R"({"tool":"request_tools","by":"name","names":[],"reason":"","outcome":"invalid",)"
                  R"("why":"no names given","decisions":[],"granted":[]})");
    }
    EXPECT_TRUE(grants.granted.empty());
}

TEST_F(Grants, AShareOfTheGuideIsGivenOnceAcrossAnswers) {
    // Both tools match "Files" and "Shell and files". Asking for them in one call must not give
    // the same text twice.
    EXPECT_EQ(
        grant_tools(grants, std::vector<std::string>{"write_file", "read_file"}),
        (std::vector<std::string>{
            "## Files\nUse full paths.\n### Paths\nPaths start at the home folder.\nLoose text after a "
            "sub-section.",
            "## Shell and files\nQuote arguments.\n```\n<!-- tools: nothing -->\n```\n### Output\nRead the "
            "output."}))
        << "the parts go with the first tool; read_file gets nothing more";
    // The marker of "Shell and files" names run_command as well, but the part went out with the
    // call above. The tool is still granted; just its instructions are empty.
    EXPECT_TRUE(grant_tools(grants, std::vector<std::string>{"run_command"}).empty()) << "already given";
    EXPECT_EQ(grants.granted, (std::vector<std::string>{"write_file", "read_file", "run_command"}));
    // read_file left `held_back` when it was granted, so a second grant finds nothing to move and
    // the list of granted names gets no repeat.
    EXPECT_TRUE(grant_tools(grants, std::vector<std::string>{"read_file", "nothing"}).empty())
        << "names not held back are skipped";
    EXPECT_EQ(grants.granted.size(), 3u);
}

TEST_F(Grants, APartEndsAtAHeadingOfItsLevel) {
    // "More" is one level below "Web" and goes with it. "Next" has the same level, so it ends the
    // part, and without a marker it is not given. "Top" stands higher and starts a part of its own
    // through the pattern `http_*`.
    grants.guide_parts = {"## Web\n<!-- tools: http_request -->\nFetch.\n", "### More\nDetails.\n",
                          "## Next\nUnrelated.\n", "# Top\n<!-- tools: http_* -->\nAgain.\n"};
    EXPECT_EQ(grant_tools(grants, std::vector<std::string>{"http_request"}),
              (std::vector<std::string>{"## Web\nFetch.\n### More\nDetails.", "# Top\nAgain."}));
}

TEST(GrantToolDefinitions, OfferedWhenSomethingIsHeldBackAndNotSwitchedOff) {
    // With nothing held back there is nothing to ask for, so the model is not shown the request
    // tools.
    ToolGrants nothing_held;
    EXPECT_TRUE(grant_tool_definitions(nothing_held).empty());

    ToolGrants grants;
    grants.held_back = {tool("read_file")};
    grants.offered = {"render_ui"};
    // The call also changes `grants`: both names are appended to `offered`, as checked below.
    const std::vector<llm::ToolDef> both = grant_tool_definitions(grants);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].name, "request_tools");
    EXPECT_EQ(both[1].name, "find_tools");
    EXPECT_EQ(both[0].parameters.dump(),
              R"({"properties":{"names":{"description":"The tools' exact names.","items":{"type":"string"},)"
              R"("minItems":1,"type":"array"},"reason":{"description":"In one sentence, what in the request )"
              R"(needs them.","type":"string"}},"required":["names","reason"],"type":"object"})");
    EXPECT_EQ(both[1].parameters["properties"]["purpose"]["description"],
              "What the tool should do, in one sentence (\"save a text file to the user's computer\").");
    EXPECT_EQ(grants.offered, (std::vector<std::string>{"render_ui", "request_tools", "find_tools"}));

    grants.switched_off = {"find_tools"};
    // Emptied so the names added by the previous call do not remain. With find_tools switched off,
    // one definition is left.
    grants.offered = {};
    ASSERT_EQ(grant_tool_definitions(grants).size(), 1u);

    grants.switched_off = {"find_tools", "request_tools"};
    grants.guide_parts = {"# A\n"};
    // With both request tools switched off the model has no way to ask, so the call also clears
    // the held back tools, the other lists and the guide.
    EXPECT_TRUE(grant_tool_definitions(grants).empty());
    EXPECT_TRUE(grants.held_back.empty() && grants.offered.empty() && grants.switched_off.empty() &&
                grants.guide_parts.empty())
        << "nothing can be granted";
    FakeApproval approval;
    const ToolAnswer answer =
        run_awaitable(request_tools(grants, approval, Json{{"names", {"read_file"}}, {"reason", "x"}}));
    // read_file was held back before the lists were cleared. A call that arrives anyway finds it
    // unknown and cannot add it.
    EXPECT_EQ(answer.text, "There is no tool named `read_file` here.");
    EXPECT_TRUE(grants.granted.empty());
}

TEST(GrantAnswer, LinesThenInstructions) {
    // Without instructions the heading is left out too, so the answer ends with the last line.
    // With them, a blank line stands before the heading and between the parts.
    EXPECT_EQ(grant_answer(std::vector<std::string>{"a", "b"}, {}), "a\nb");
    EXPECT_EQ(grant_answer(std::vector<std::string>{"a"}, std::vector<std::string>{"x", "y"}),
              "a\n\nInstructions for the tools added, from your guide:\n\nx\n\ny");
}

}  // namespace
}  // namespace brelin::grants
