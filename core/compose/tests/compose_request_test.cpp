/*
 * Checks how the parts of the guide and the tools of a request are chosen, with and without
 * answers from the clarifier. The shared inputs hold seven guide texts and five tools; the tests
 * vary them, mostly run the whole composer against a fake clarifier, and then read the result, the
 * questions that were sent and the recorded debug events. Parts and tools are addressed by index,
 * so the expectations rest on the order in the two fixtures.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clarifier/tests/fake_clarifier.hpp"
#include "core/compose/compose.hpp"
#include "core/llm/tests/model_test_support.hpp"

namespace brelin::prompts {
namespace {

using llm::testing::RecordingDebugSink;
using llm::testing::run_awaitable;
using nlohmann::json;
using testing::FakeClarifier;

// The sink holds each payload as text in `a`; parsing it lets the tests compare single fields.
std::vector<json> events(const std::shared_ptr<RecordingDebugSink>& debug, const std::string& name) {
    std::vector<json> out;
    for (const auto& r : debug->of_kind("event:" + name)) out.push_back(json::parse(r.a));
    return out;
}

// A small guide: a how-to-respond part, a part about charts (asked), one about mail with a subsection, one
// for several windows, the OpenUI guide, and a closing text without a heading.
std::vector<std::string> guide() {
    // The position is the number in the question keys: Charts is part_1, Mail part_2 and Mail
    // filters part_3. Inserting a text in the middle shifts the keys and every index checked
    // below.
    return {
        "# How to respond\nShow an app or answer in words.\n",
        "## Charts\nDraw charts with canvas.\n",
        "## Mail\n<!-- tools: email_* -->\nRead mail.\n",
        "### Mail filters\nFilter mail.\n",
        "## Windows\n<!-- screen: windows -->\nSplit the screen.\n",
        "## OpenUI\n<!-- tools: render_openui -->\nComponents.\n",
        "Closing words.\n",
    };
}

// The two tools that show apps come first; the others appear in the questions as tool_2 to tool_4.
std::vector<OfferedTool> tools() {
    return {{"render_ui", "Shows an HTML app."},
            {"render_openui", "Shows an OpenUI app."},
            {"email_search", "Searches mail."},
            {"run_command", "Runs a command."},
            {"http_request", "Fetches a URL."}};
}

// Without arguments there is nobody to ask and nowhere to record events, which suits tests of the
// fallback alone.
ComposeInputs inputs(std::shared_ptr<ClarifierClient> clarifier = nullptr,
                     std::shared_ptr<DebugSink> debug = nullptr) {
    ComposeInputs in;
    in.debug = std::move(debug);
    in.clarifier = std::move(clarifier);
    in.http = FakeClarifier::http();
    in.part_texts = guide();
    in.tools = tools();
    // The outer spaces matter: the question must carry the trimmed text, while the clarifier event
    // records the text as given.
    in.context.request = "  a budget tracker ";
    in.context.language = "de";
    // Dropped when there is no answer, but asked about as tool_3 and kept at a score of 0.3 when
    // there is one.
    in.context.tools_not_usual = {"run_command"};
    // Six flags for seven texts: the closing words have no heading and no flag.
    in.context.usual_sends = {true, true, true, true, true, false};
    in.limit = testing::kPatientLimit;
    return in;
}

// Gives one word per text, with "-" for a text that yields no part, such as the closing words.
// Each word is followed by a space, the last one too, hence the space at the end of the expected
// strings.
std::string kinds(const ComposeResult& result) {
    std::string out;
    for (const auto& part : result.parts) out += (part ? part->kind : std::string("-")) + " ";
    return out;
}

TEST(ComposeRequest, WithoutClarifierKeepsTheUsualPromptAndEveryTool) {
    auto debug = std::make_shared<RecordingDebugSink>();
    auto result = run_awaitable(compose_request(inputs(nullptr, debug)));
    EXPECT_FALSE(result.asked);
    EXPECT_EQ(result.why, "no prompt clarifier: the usual prompt and every tool");
    EXPECT_EQ(result.display_tool, "render_ui");
    // Only the display tool that does not show and the tool the usual prompt does not offer are dropped.
    EXPECT_EQ(result.dropped, (std::vector<std::string>{"render_openui", "run_command"}));
    EXPECT_EQ(result.tools[0].kind, "shows");
    EXPECT_EQ(result.tools[0].why,
              "no answer from the prompt clarifier: the usual prompt shows apps with render_ui");
    EXPECT_EQ(result.tools[3].why, "no answer from the prompt clarifier: not in the usual prompt");
    EXPECT_EQ(result.tools[4].why, "no answer from the prompt clarifier: every tool is offered");
    EXPECT_EQ(kinds(result), "always unanswered unanswered unanswered windows no_tools - ");
    // Windows is missing although its usual flag is true, so that flag alone does not get a part
    // sent.
    EXPECT_EQ(result.chosen.sections,
              (std::vector<std::string>{"How to respond", "Charts", "Mail", "Mail filters"}));
    // The closing words come last in the guide, so ending on the mail filter text shows that they
    // were not sent either.
    EXPECT_TRUE(result.chosen.text.ends_with("Filter mail.\n"));

    EXPECT_TRUE(events(debug, "clarifier").empty());
    auto compose = events(debug, "compose");
    ASSERT_EQ(compose.size(), 1u);
    // The recorded event and the one handed back are the same JSON, so the checks below hold for
    // both.
    EXPECT_EQ(compose[0], result.event);
    EXPECT_EQ(compose[0]["why"], "no prompt clarifier: the usual prompt and every tool");
    EXPECT_EQ(compose[0]["asked"], false);
    EXPECT_EQ(compose[0]["needed"], 0.3);
    // Five tools less the two dropped ones.
    EXPECT_EQ(compose[0]["offered"], 3);
    EXPECT_EQ(compose[0]["dropped"], json({"render_openui", "run_command"}));
    // Seven texts went in, but the one without a heading is not listed as a part.
    EXPECT_EQ(compose[0]["parts"].size(), 6u);
    // Without an answer there is no score, and the event says null rather than 0, which would read
    // as a real score.
    EXPECT_EQ(compose[0]["tools"][2]["p"], nullptr);
    // Compares characters with bytes, which works because the guide is plain ASCII.
    EXPECT_EQ(compose[0]["sent_chars"], result.chosen.text.size());
}

TEST(ComposeRequest, UnsentByUsualPromptAndAutoMarkerAreLeftOutWithoutAnswer) {
    auto in = inputs();
    in.part_texts.push_back("## Games\n<!-- mode: auto -->\nGames.\n");
    // Charts is switched off here. The texts from index 2 on have no flag, and among them is the
    // added one, whose auto marker leaves it out.
    in.context.usual_sends = {true, false};
    // Calls the deciding step directly; the null stands for a clarifier that gave no answer, so
    // nothing has to be run or faked.
    auto result = decide_request(in, nullptr);
    EXPECT_EQ(result.parts[1]->why,
              "no answer from the prompt clarifier: as the usual prompt, which leaves it out");
    EXPECT_FALSE(result.parts[1]->kept);
    // The seven texts of the guide take 0 to 6, so 7 is the part added above.
    EXPECT_EQ(result.parts[7]->kind, "unanswered");
    EXPECT_FALSE(result.parts[7]->kept);
}

TEST(ComposeRequest, AsksTheClarifierAndFollowsTheThreshold) {
    auto debug = std::make_shared<RecordingDebugSink>();
    FakeClarifier fake;
    // The scores lie on both sides of the limit of 0.3, the display choice goes to the tool that
    // is not first, and tool_4 is asked about but gets no number.
    fake.answer(FakeClarifier::answer_json({
        {"shown_with",
         FakeClarifier::choice("render_openui", 0.8, {{"render_ui", 0.2}, {"render_openui", 0.8}})},
        {"part_1", FakeClarifier::noul(0.3)},
        {"part_2", FakeClarifier::noul(0.29)},
        {"part_3", FakeClarifier::noul(0.95)},
        {"tool_2", FakeClarifier::noul(0.29)},
        {"tool_3", FakeClarifier::noul(0.3)},
    }));
    auto in = inputs(fake.client(), debug);
    in.part_texts[2] = "## Mail\nRead mail.\n";  // no marker: asked about
    auto result = run_awaitable(compose_request(in));

    ASSERT_EQ(fake.bodies().size(), 1u);
    const json body = fake.bodies()[0];
    EXPECT_EQ(body["model"], "clarifier-small");
    EXPECT_EQ(body["state"]["request"], "a budget tracker");
    EXPECT_EQ(body["state"]["language"], "de");
    // Nothing was put into these two lists, and an empty list is left out of the state rather than
    // sent empty.
    EXPECT_FALSE(body["state"].contains("earlier_requests"));
    EXPECT_FALSE(body["state"].contains("tools_already_used"));
    // The how-to-respond part, the windows part and the OpenUI guide are never asked about.
    std::vector<std::string> keys;
    // A JSON object of this library iterates in key order, so the expected list is alphabetical
    // and not in the order of asking.
    for (auto& [key, value] : body["questions"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"part_1", "part_2", "part_3", "shown_with", "tool_2", "tool_3",
                                              "tool_4"}));
    EXPECT_EQ(
        body["questions"]["part_1"]["instructions"],
        "Does the assistant need this part of its guide for this request? Charts: Draw charts with canvas.");
    EXPECT_EQ(
        body["questions"]["tool_4"]["instructions"],
        "The assistant shows every app on screen with render_ui or render_openui, never as a file. Besides "
        "that, does this request need the tool http_request? Fetches a URL.");
    EXPECT_EQ(body["questions"]["shown_with"]["type"], "choice");

    EXPECT_TRUE(result.asked);
    EXPECT_EQ(result.why, "the prompt clarifier composed the prompt");
    EXPECT_EQ(result.display_tool, "render_openui");
    EXPECT_EQ(result.tools[0].kind, "other_shows");
    // The score of a display tool is its share in the shown_with choice, not an answer to a
    // question of its own.
    EXPECT_EQ(result.tools[0].score, 0.2);
    EXPECT_EQ(result.tools[1].kind, "shows");
    EXPECT_EQ(result.tools[1].why, "prompt clarifier: an app from OpenUI's components");
    EXPECT_EQ(result.tools[2].kind, "not_needed");
    EXPECT_EQ(result.tools[3].kind, "needed");
    EXPECT_EQ(result.tools[4].kind, "silent");
    // render_ui goes because the other tool shows the app, email_search because 0.29 is below the
    // limit. http_request got no number and stays, so silence does not drop a tool.
    EXPECT_EQ(result.dropped, (std::vector<std::string>{"render_ui", "email_search"}));
    // 0.3 sends, 0.29 leaves out, and the subsection of a left-out part goes with it despite its 0.95.
    EXPECT_EQ(kinds(result), "always needed not_needed inside windows guide - ");
    EXPECT_EQ(result.parts[3]->score, 0.95);
    EXPECT_EQ(result.parts[3]->why, "inside a part that is left out");
    // Flag 3 is true from its own 0.95 although the part is left out with its parent; the sections
    // checked next show what is really sent.
    EXPECT_EQ(result.part_flags, (std::vector<bool>{true, true, false, true, false, true, true}));
    EXPECT_EQ(result.chosen.sections, (std::vector<std::string>{"How to respond", "Charts", "OpenUI"}));

    auto clarifier = events(debug, "clarifier");
    ASSERT_EQ(clarifier.size(), 1u);
    EXPECT_EQ(clarifier[0]["path"], "sys");
    // The model named here differs from the one asked for, which is kept under "sent".
    EXPECT_EQ(clarifier[0]["model"], "clarifier-small-v2");
    EXPECT_EQ(clarifier[0]["sent"], json({{"request", "  a budget tracker "},
                                          {"lang", "de"},
                                          {"for", "prompt"},
                                          {"url", fake.endpoint() + "/v1/systemone"},
                                          {"model", "clarifier-small"}}));
    EXPECT_TRUE(clarifier[0].contains("ms"));
    EXPECT_TRUE(clarifier[0].contains("answer"));
    EXPECT_EQ(events(debug, "compose")[0]["parts"][1]["p"], 0.3);
}

TEST(ComposeRequest, OnlyRenderUiOfferedAsksNoDisplayQuestion) {
    FakeClarifier fake;
    auto in = inputs(fake.client());
    // Takes out render_openui, so from here on index 1 is email_search.
    in.tools.erase(in.tools.begin() + 1);
    auto result = run_awaitable(compose_request(in));
    // at() throws when no question was sent, where plain indexing would read past the end.
    EXPECT_FALSE(fake.bodies().at(0)["questions"].contains("shown_with"));
    EXPECT_EQ(result.tools[0].kind, "shows");
    EXPECT_EQ(result.tools[0].why, "always offered: nothing can be shown without it");
    // An answer without numbers: every question counts as unscored.
    EXPECT_EQ(result.tools[1].kind, "silent");
    EXPECT_EQ(result.parts[1]->kind, "silent");
}

TEST(ComposeRequest, OpenUiOnScreenPresetsTheDisplayTool) {
    FakeClarifier fake;
    auto in = inputs(fake.client());
    // Two effects are set up at once: render_openui is also wanted and so becomes the display
    // tool, while email_search counts as needed without a question.
    in.context.tools_used = {"render_openui", "email_search"};
    in.context.tools_wanted = {"render_openui"};
    auto result = run_awaitable(compose_request(in));
    const json body = fake.bodies().at(0);
    EXPECT_FALSE(body["questions"].contains("shown_with"));
    EXPECT_FALSE(body["questions"].contains("tool_2"));  // already used
    EXPECT_EQ(body["state"]["tools_already_used"], "render_openui, email_search");
    EXPECT_EQ(result.tools[1].kind, "shows");
    EXPECT_EQ(result.tools[1].why, "asked for with /open-ui, or an OpenUI app is on screen");
    EXPECT_EQ(result.tools[0].kind, "other_shows");
    EXPECT_EQ(result.tools[0].why, "only one tool shows the app, and it is the other one");
    EXPECT_EQ(result.tools[2].kind, "used");
    // The mail part is not asked about by score: its marker email_* matches the tool already used.
    EXPECT_EQ(result.parts[2]->kind, "used");
}

TEST(ComposeRequest, SendsOnlyTheLastSixEarlierRequestsShortened) {
    FakeClarifier fake;
    auto in = inputs(fake.client());
    // The two spaces are there to be folded into one. With the long text below, ten requests go
    // in, so the last six are numbers 4 to 8 and the long one.
    for (int i = 0; i < 9; ++i) in.context.earlier_requests.push_back("request  " + std::to_string(i));
    in.context.earlier_requests.push_back(std::string(400, 'x'));
    run_awaitable(compose_request(in));
    // Of the 400 characters 300 remain, followed by an ellipsis.
    EXPECT_EQ(fake.bodies().at(0)["state"]["earlier_requests"],
              "request 4\nrequest 5\nrequest 6\nrequest 7\nrequest 8\n" + std::string(300, 'x') + "…");
}

TEST(ComposeRequest, OpenBreakerAsksNothingAndFallsBack) {
    auto debug = std::make_shared<RecordingDebugSink>();
    FakeClarifier fake;
    auto client = fake.client();
    // Opened by hand instead of through repeated failures. The temporary that lock() returns is
    // gone at the end of this statement, before the request runs.
    client->breaker.lock()->switched_off = true;
    auto result = run_awaitable(compose_request(inputs(client, debug)));
    // Nothing reached the fake server, yet the clarifier event below is still recorded with the
    // reason.
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(
        result.why,
        "the prompt clarifier gave no answer (see its clarifier event): the usual prompt and every tool");
    auto clarifier = events(debug, "clarifier");
    ASSERT_EQ(clarifier.size(), 1u);
    EXPECT_EQ(clarifier[0]["path"], "fallback");
    EXPECT_EQ(clarifier[0]["why"], "not asked: the breaker is open after failures");
    EXPECT_EQ(clarifier[0]["sent"]["for"], "prompt");
}

TEST(ComposeRequest, FailedAndUnreadableAnswersFallBack) {
    auto debug = std::make_shared<RecordingDebugSink>();
    FakeClarifier fake;
    fake.status(500, R"({"detail":"down"})");
    auto failed = run_awaitable(compose_request(inputs(fake.client(), debug)));
    EXPECT_FALSE(failed.asked);
    EXPECT_EQ(failed.tools[4].kind, "unanswered");

    fake.answer(json{{"answers", 5}});
    // Both runs write to the same sink, so their events are told apart by order: the failed status
    // first, then the reply with the wrong shape.
    auto unreadable = run_awaitable(compose_request(inputs(fake.client(), debug)));
    EXPECT_FALSE(unreadable.asked);
    auto clarifier = events(debug, "clarifier");
    ASSERT_EQ(clarifier.size(), 2u);
    EXPECT_EQ(clarifier[0]["path"], "fallback");
    // The detail from the reply's body has to reach the reason, not just the status.
    EXPECT_TRUE(clarifier[0]["why"].get<std::string>().find("down") != std::string::npos);
    EXPECT_TRUE(clarifier[1]["why"].get<std::string>().starts_with("unreadable answer: "));
    // The key must not appear in any field, so the whole event is turned into text and searched.
    EXPECT_EQ(clarifier[1].dump().find(FakeClarifier::kKey), std::string::npos);
}

}  // namespace
}  // namespace brelin::prompts
