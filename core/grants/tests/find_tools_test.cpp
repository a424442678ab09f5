/*
 * Checks how a purpose given in plain words leads to tools being added, with a scripted clarifier
 * doing the scoring. A test adjusts the shared `grants` and `turn`, queues a reply in `fake` where
 * the scores matter, and calls `find`, which runs the coroutine to its end. The call changes
 * `grants`: a record goes to `tool_requests` and the names of added tools go to `granted`. The
 * tests then compare the answer text, that record, the body the clarifier received and the events
 * in the debug sink. A reply must be queued before the `find` that uses it.
 */
#include "core/grants/find_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clarifier/tests/fake_clarifier.hpp"
#include "core/llm/tests/model_test_support.hpp"

namespace brelin::grants {
namespace {

using llm::testing::RecordingDebugSink;
using llm::testing::run_awaitable;
using nlohmann::json;
using testing::FakeClarifier;

// Shared by two situations: no clarifier is set, or it gave no usable answer. Both are ok answers
// rather than errors, and the text points the model to the lookup by exact name.
constexpr std::string_view kCannotLookUp =
    "Tools cannot be looked up by purpose now. If you know a tool's exact name, ask for it with "
    "request_tools.";

llm::ToolDef tool(std::string name) {
    llm::ToolDef def;
    def.name = std::move(name);
    // The stray blanks and the line break matter: the question must carry the description as one
    // tidy line, so read_file's becomes "Does read_file well."
    def.description = "  Does\n" + def.name + "   well.  ";
    return def;
}

// The sink keeps an event under the kind "event:" plus its name, with its JSON text in `a`.
// Parsing it lets a test compare contents without depending on key order.
std::vector<json> events(const std::shared_ptr<RecordingDebugSink>& debug, const std::string& name) {
    std::vector<json> out;
    for (const auto& r : debug->of_kind("event:" + name)) out.push_back(json::parse(r.a));
    return out;
}

class FindTools : public ::testing::Test {
  protected:
    FindTools() {
        // run_command stands between the other two, which shows that question keys number the
        // candidates and not `held_back`: write_file has index 2 here but is asked about as
        // `tool_1`.
        grants.held_back = {tool("read_file"), tool("run_command"), tool("write_file")};
        grants.guide_parts = {"## Files\n<!-- tools: read_file -->\nUse full paths.\n"};
        turn.request_text = "  make a notes app";
        turn.language = "de";
        // The last text is the current request with an attachment note behind it. It must still be
        // recognised as the current one, which leaves "a clock" as the sole earlier request.
        turn.user_texts = {"a clock", "  make a notes app\n\n[attached: notes.txt]"};
        turn.clarifier = fake.client();
        turn.http = FakeClarifier::http();
    }
    ToolAnswer find(json input) { return run_awaitable(find_tools(grants, turn, std::move(input))); }
    // The record of the latest call. At least one `find` must have run, since `back()` on an empty
    // list is undefined.
    const OrderedJson& record() { return grants.tool_requests.back(); }

    // Declared before `turn`, which holds its client. Members are destroyed in reverse order, so
    // the fake outlives the user of its client.
    FakeClarifier fake;
    ToolGrants grants;
    FindToolsTurn turn;
};

TEST_F(FindTools, AnswersWithoutTheClarifierWhenItNeedNotOrCannotBeAsked) {
    // A purpose of blanks trims to nothing and counts as a wrong call, so it is an error answer.
    // It is still recorded, with the candidates that were open at that moment.
    EXPECT_EQ(find(json{{"purpose", " \n "}}),
              ToolAnswer::error("Say what the tool should do in `purpose`."));
    EXPECT_EQ(
        record().dump(),
        R"({"tool":"find_tools","by":"purpose","purpose":"","outcome":"invalid","why":"no purpose given",)"
        R"("granted":[],"candidates":["read_file","write_file"]})");
    // A purpose that is not text is an error too, and must not throw.
    EXPECT_EQ(find(json{{"purpose", 7}}).is_error, true);

    turn.clarifier.reset();
    EXPECT_EQ(find(json{{"purpose", "save a file"}}), ToolAnswer::ok(std::string(kCannotLookUp)));
    EXPECT_EQ(record()["why"], "no prompt clarifier: nothing is added");
    EXPECT_EQ(record()["outcome"], "none");

    // The clarifier is still unset, yet the answer differs from the one above, so the check for
    // remaining candidates comes first. One tool is held back, but run_command is no candidate and
    // the list is empty.
    grants.held_back = {tool("run_command")};
    EXPECT_EQ(find(json{{"purpose", "run a command"}}),
              ToolAnswer::ok("There are no other tools for this request."));
    EXPECT_EQ(record().dump(),
              R"({"tool":"find_tools","by":"purpose","purpose":"run a command","outcome":"none",)"
              R"("why":"no tool left to add","granted":[],"candidates":[]})");
    EXPECT_TRUE(fake.requests().empty()) << "the clarifier is never asked about run_command";
    EXPECT_TRUE(grants.granted.empty());
}

TEST_F(FindTools, TheQuestionNamesEveryCandidateButRunCommand) {
    auto debug = std::make_shared<RecordingDebugSink>();
    grants.debug = debug;
    // `tool_1` gets no score in this reply. That must not spoil the whole answer: write_file is
    // recorded with null and not added, while read_file passes with 0.7.
    fake.answer(FakeClarifier::answer_json(
        {{"reasonable", FakeClarifier::noul(0.9)}, {"tool_0", FakeClarifier::noul(0.7)}}));
    const ToolAnswer answer = find(json{{"purpose", "  read\tthe   notes file "}});
    // The guide's marker line `<!-- tools: read_file -->` decides which part belongs to the tool
    // and is removed from the text handed out.
    EXPECT_EQ(answer,
              ToolAnswer::ok("Added `read_file`.\n\nInstructions for the tools added, from your guide:\n\n"
                             "## Files\nUse full paths."));
    ASSERT_EQ(fake.bodies().size(), 1u);
    // The whole body is pinned, so any change to the wording of the questions fails here. Request,
    // purpose and descriptions appear trimmed and with inner blanks collapsed: "  read\tthe
    // notes file " is sent as "read the notes file".
    const json golden = json::parse(R"({
      "model": "clarifier-small",
      "state": {
        "request": "make a notes app",
        "language": "de",
        "situation": "A person asked an assistant that builds small apps on screen for something. While answering, the assistant says it needs a tool it was not given, for the purpose below. A tool should be given only for what the person asked for, in this request or the earlier ones, never for something else.",
        "assistant_purpose": "read the notes file",
        "earlier_requests": "a clock"
      },
      "questions": {
        "reasonable": {"type": "noul", "instructions": "Does the assistant's purpose follow from what the person asked for, in this request or the earlier ones?"},
        "tool_0": {"type": "noul", "instructions": "Does the tool read_file serve the assistant's purpose? Does read_file well."},
        "tool_1": {"type": "noul", "instructions": "Does the tool write_file serve the assistant's purpose? Does write_file well."}
      }
    })");
    EXPECT_EQ(fake.bodies()[0], golden);
    EXPECT_EQ(grants.granted, std::vector<std::string>{"read_file"});
    EXPECT_EQ(record()["outcome"], "granted");
    EXPECT_EQ(record()["granted"], OrderedJson::array({"read_file"}));
    EXPECT_EQ(record()["scores"].dump(), R"({"read_file":0.7,"write_file":null})");

    const std::vector<json> sent = events(debug, "clarifier");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["for"], "grant");
    // The event keeps the request as it was typed, leading blanks included, while the body under
    // `sent` holds the trimmed one.
    EXPECT_EQ(sent[0]["request"], "  make a notes app");
    EXPECT_EQ(sent[0]["lang"], "de");
    EXPECT_EQ(sent[0]["url"], fake.endpoint() + "/v1/systemone");
    EXPECT_EQ(sent[0]["model"], "clarifier-small-v2") << "the model that answered";
    EXPECT_EQ(sent[0]["sent"], golden);
    EXPECT_NE(sent[0]["path"], "fallback");
    EXPECT_EQ(events(debug, "tool_request").size(), 1u);
}

TEST_F(FindTools, TheScoresDecideWhatIsGranted) {
    grants.held_back.clear();
    for (const char* name : {"t0", "t1", "t2", "t3", "t4", "t5", "t6"})
        grants.held_back.push_back(tool(name));
    // The rows pin the limits from both sides. For `reasonable`, 0.49 refuses and 0.5 passes, and
    // a missing score refuses as well. For a tool, 0.29 is too low even when the purpose is
    // reasonable. In the last row the scores 0.8, 0.8, 0.5 and 0.4 are added, while 0.31 and 0.3
    // are not.
    struct Case {
        json answers;
        std::string outcome;
        std::string why;
        std::vector<std::string> granted;
        // Left empty where the text is not compared; the second row would repeat the refusal of
        // the first.
        std::string answer;
    } cases[] = {
        {{{"reasonable", FakeClarifier::noul(0.49)}, {"tool_0", FakeClarifier::noul(0.9)}},
         "refused",
         "the prompt clarifier: the purpose does not follow from the requests",
         {},
         "Refused: that purpose does not follow from what the user asked for, so no tool was added. Do what "
         "the "
         "request asks with the tools you have."},
        {{{"tool_0", FakeClarifier::noul(0.9)}},
         "refused",
         "the prompt clarifier: the purpose does not follow from the requests",
         {},
         ""},
        {{{"reasonable", FakeClarifier::noul(0.5)}, {"tool_0", FakeClarifier::noul(0.29)}},
         "none",
         "the prompt clarifier: no tool serves the purpose",
         {},
         "There is no tool for that purpose."},
        {{{"reasonable", FakeClarifier::noul(0.5)},
          {"tool_0", FakeClarifier::noul(0.3)},
          {"tool_1", FakeClarifier::noul(0.8)},
          {"tool_2", FakeClarifier::noul(0.8)},
          {"tool_3", FakeClarifier::noul(0.5)},
          {"tool_4", FakeClarifier::noul(0.4)},
          {"tool_5", FakeClarifier::noul(0.31)},
          {"tool_6", FakeClarifier::choice("yes", 0.9)}},
         "granted",
         "the prompt clarifier: the purpose follows from the requests",
         {"t1", "t2", "t3", "t4"},
         "Added `t1`.\nAdded `t2`.\nAdded `t3`.\nAdded `t4`."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers.dump());
        // `find` changes `grants`, so each row starts from this copy. Without putting it back,
        // tools added by one row would be missing from the candidates of the next.
        ToolGrants before = grants;
        fake.answer(FakeClarifier::answer_json(c.answers));
        const ToolAnswer answer = find(json{{"purpose", "do it"}});
        // A refusal or an empty result is a normal answer for the model, not a failed call.
        EXPECT_FALSE(answer.is_error);
        if (!c.answer.empty()) EXPECT_EQ(answer.text, c.answer);
        EXPECT_EQ(record()["outcome"], c.outcome);
        EXPECT_EQ(record()["why"], c.why);
        EXPECT_EQ(record()["granted"], OrderedJson(c.granted));
        EXPECT_EQ(grants.granted, c.granted);
        // The record is ordered JSON, so its key order is part of what is checked. `reasonable`
        // and `scores` come in once the clarifier has answered, and they are there for refusals
        // too.
        std::vector<std::string> keys;
        for (const auto& [key, value] : record().items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"tool", "by", "purpose", "outcome", "why", "granted",
                                                  "candidates", "reasonable", "scores", "ms"}));
        EXPECT_TRUE(record()["scores"]["t6"].is_null()) << "a choice or a missing key scores null";
        grants = before;
    }
}

TEST_F(FindTools, OnlyTheLastFortyEarlierRequestsAreSent) {
    turn.user_texts.clear();
    // Together with the current request this makes 46 texts. The current one is taken off, and of
    // the other 45 the last 40 stay, so the first one sent is number 45 - 40 = 5.
    for (int i = 0; i < 45; ++i) turn.user_texts.push_back("request " + std::to_string(i));
    turn.user_texts.push_back("\n  make a notes app");
    find(json{{"purpose", "do it"}});
    ASSERT_EQ(fake.bodies().size(), 1u);
    const std::string earlier = fake.bodies()[0]["state"]["earlier_requests"];
    EXPECT_TRUE(earlier.starts_with("request 5\nrequest 6\n")) << earlier.substr(0, 40);
    EXPECT_TRUE(earlier.ends_with("\nrequest 44")) << "the current request is not sent again";

    // "make it" equals the request but is not the last text, so it stays as an earlier request.
    // The last text is blank and is dropped.
    EXPECT_EQ(earlier_requests(std::vector<std::string>{"  make it", " \n "}, "make it"),
              std::vector<std::string>{"make it"})
        << "only the last text can be the current request; empty lines are dropped";
    // The comparison ignores blanks around both texts and accepts further lines after the request,
    // as an attachment note adds them.
    EXPECT_EQ(earlier_requests(std::vector<std::string>{"other", "\t make it\n[a file]"}, " make it "),
              std::vector<std::string>{"other"});
    // A last text that does not match the request is kept as an earlier one.
    EXPECT_EQ(earlier_requests(std::vector<std::string>{"other", "make it"}, "a timer"),
              (std::vector<std::string>{"other", "make it"}));
    turn.user_texts = {"make a notes app"};
    find(json{{"purpose", "do it"}});
    // With no earlier request left, the key is omitted rather than sent empty.
    EXPECT_FALSE(fake.bodies().back()["state"].contains("earlier_requests"));
}

TEST_F(FindTools, NoUsableAnswerAddsNothingAndSaysWhy) {
    auto debug = std::make_shared<RecordingDebugSink>();
    grants.debug = debug;
    // A reply later than the clarifier's 1.2 seconds counts as none.
    fake.reply(llm::testing::Reply::json(
                   200, to_json_text(FakeClarifier::answer_json({{"reasonable", FakeClarifier::noul(1)}})))
                   .with_delay(std::chrono::milliseconds(1300)));
    EXPECT_EQ(find(json{{"purpose", "save a file"}}), ToolAnswer::ok(std::string(kCannotLookUp)));
    std::vector<std::string> keys;
    for (const auto& [key, value] : record().items()) keys.push_back(key);
    // After a timeout the record has `ms`, because time was spent asking, but neither `reasonable`
    // nor `scores`.
    EXPECT_EQ(keys, (std::vector<std::string>{"tool", "by", "purpose", "outcome", "why", "granted",
                                              "candidates", "ms"}));
    EXPECT_EQ(record()["why"],
              "the prompt clarifier gave no answer (see its clarifier event): nothing is added");
    // The bound lies below the 1.2 second limit to leave room for timer differences. It still
    // proves that the call waited.
    EXPECT_GE(record()["ms"].get<std::int64_t>(), 1000);
    EXPECT_EQ(events(debug, "clarifier").back()["path"], "fallback");
    EXPECT_TRUE(grants.granted.empty());

    // A failure the breaker marks goes to the error reports, naming the clarifier.
    fake.status(401, R"({"detail": "bad key"})");
    find(json{{"purpose", "save a file"}});
    const auto reports = debug->of_kind("report");
    // The sink has collected since the start of the test, so a single report also shows that the
    // timeout before it made none.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].a, "clarifier");
    EXPECT_EQ(reports[0].b, "The prompt clarifier (clarifier-small) the account is refused: 401: bad key");

    // The breaker is now open: nothing is sent, and the event says so.
    const std::size_t sent = fake.requests().size();
    find(json{{"purpose", "save a file"}});
    EXPECT_EQ(fake.requests().size(), sent);
    const json last = events(debug, "clarifier").back();
    EXPECT_EQ(last["path"], "fallback");
    EXPECT_EQ(last["why"], "not asked: the breaker is open after failures");
    EXPECT_FALSE(record().contains("ms")) << "not asked";
    // One record for each of the three calls, including the one that was not sent.
    EXPECT_EQ(grants.tool_requests.size(), 3u);
}

}  // namespace
}  // namespace brelin::grants
