// The turn commands through the real IPC entry, with a scripted model and a recording page.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "app/agent/tests/turn_fixture.hpp"
#include "app/approval/approvals.hpp"
#include "app/state/state.hpp"
#include "store/store.hpp"

namespace brelin::testing {
namespace {

std::string user_text(const std::vector<llm::ChatMessage>& messages) {
    if (messages.empty()) return "(no messages)";
    for (const llm::AnswerBlock& block : messages.back().content)
        if (const auto* text = block.get_if<llm::AnswerBlock::Text>()) return text->text;
    return "(no text)";
}

TEST(TurnCommands, SendMessageAnswersAtOnceAndTheTurnEndsWithItsRow) {
    TurnApp turns;
    turns.model->push(ScriptedCall::answer("Here is your clock.", {100, 20, 0, 0}));
    Answer sent = turns.call("send_message", send_args(7, "a clock"));
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(*sent.answer, "null");

    auto done = turns.desktop->wait_for("agent://done");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->payload.dump(), R"({"text":"Here is your clock.","rendered":false,"task":7})");
    EXPECT_EQ(done->window, "main");
    auto delta = turns.desktop->named("agent://delta");
    ASSERT_EQ(delta.size(), 1u);
    EXPECT_EQ(delta[0].payload.dump(), R"({"text":"Here is your clock.","task":7})");
    ASSERT_TRUE(turns.wait_turn_end(7));
    auto rows = turns.turn_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "ok");
    EXPECT_EQ(rows[0].model, "llama3");
    EXPECT_EQ(rows[0].steps, 1);
    EXPECT_EQ(rows[0].input_tokens, 100);
    EXPECT_TRUE(rows[0].prompt_id.has_value()) << "the request was logged";
    EXPECT_EQ(user_text(turns.model->requests().at(0)), "a clock") << "no attachments, no note";
}

TEST(TurnCommands, ASecondSendWhileTheTurnRunsIsRefusedAndCancelWritesTheRow) {
    TurnApp turns;
    turns.model->push(ScriptedCall::hang({40, 5, 0, 0}));
    ASSERT_TRUE(turns.call("send_message", send_args(3, "a timer")).ok());
    ASSERT_TRUE(turns.model->wait_for_calls(1));
    Answer again = turns.call("send_message", send_args(3, "a timer"));
    EXPECT_EQ(again.error(), "Still working on the previous request. Press Esc to stop it.");
    turns.model->push(ScriptedCall::answer("Another."));
    EXPECT_TRUE(turns.call("send_message", send_args(4, "another task")).ok()) << "other tasks go on";
    ASSERT_TRUE(turns.wait_turn_end(4));

    turns.desktop->clear();
    std::optional<TaskHandle> turn = turns.turn_of(3);
    Answer cancelled = turns.call("cancel", OrderedJson{{"task", 3}});
    ASSERT_TRUE(cancelled.ok()) << cancelled.error();
    EXPECT_EQ(*cancelled.answer, "null");
    ASSERT_TRUE(turn && turn->wait_for(std::chrono::seconds(5)));
    auto events = turns.desktop->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].name, "approval://clear");
    EXPECT_EQ(events[0].payload.dump(), R"({"ids":[]})");
    EXPECT_EQ(events[1].name, "agent://cancelled");
    EXPECT_EQ(events[1].payload.dump(), R"({"task":3})");
    EXPECT_TRUE(turns.desktop->named("agent://error").empty()) << "a cancelled turn reports no error";

    auto rows = turns.turn_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].outcome, "ok") << "task 4's";
    EXPECT_EQ(rows[1].outcome, "cancelled");
    EXPECT_EQ(rows[1].steps, 1);
    EXPECT_EQ(rows[1].input_tokens, 0) << "the cancelled call's usage never arrived";

    turns.model->push(ScriptedCall::answer("Done."));
    EXPECT_TRUE(turns.call("send_message", send_args(3, "a timer")).ok())
        << "the task takes the next request";
}

// Plays the script; while the answer of call `stop_at` is read, all of it already come in so that the reading
// never waits, the person stops the turn from another thread.
class StoppedWhileReading : public ModelCalls {
  public:
    StoppedWhileReading(std::shared_ptr<ScriptedModel> script, std::size_t stop_at,
                        std::function<void()> stop)
        : script_(std::move(script)), stop_at_(stop_at), stop_(std::move(stop)) {}

    asio::awaitable<std::expected<llm::ModelAnswer, std::string>> stream(
        const llm::ModelConnection& connection, const llm::ModelRequest& request,
        const llm::StreamSink& sink) override {
        auto answer = co_await script_->stream(connection, request, sink);
        if (++calls_ == stop_at_) std::thread(stop_).join();
        co_return answer;
    }

  private:
    std::shared_ptr<ScriptedModel> script_;
    const std::size_t stop_at_;
    std::function<void()> stop_;
    std::atomic<std::size_t> calls_{0};
};

TEST(TurnCommands, AStopWhileTheLastAnswerIsReadLosesThatAnswer) {
    constexpr std::string_view kClock =
        "<!doctype html><html><head><title>Clock</title></head><body>1</body></html>";
    const llm::ToolCall render{"r1", "render_ui", {{"title", "Clock"}, {"html", kClock}}};
    struct Case {
        std::string name;
        std::vector<ScriptedCall> script;
        std::size_t stop_at;  // the call whose answer is being read
        bool shown_before;    // an earlier step showed and saved the app
    };
    const std::vector<Case> cases = {
        {"an answer calling render_ui", {ScriptedCall::tools({render})}, 1, false},
        {"an answer holding a whole page",
         {ScriptedCall::answer("Here:\n```html\n" + std::string(kClock) + "\n```")},
         1,
         false},
        {"the closing words after the app was shown",
         {ScriptedCall::tools({render}), ScriptedCall::answer("Done.")},
         2,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnApp turns;
        for (const ScriptedCall& call : c.script) turns.model->push(call);
        // The turn may end before the test looks: its handle is taken as it is stopped.
        auto stopped = std::make_shared<std::promise<std::optional<TaskHandle>>>();
        turns.app.state->services.model_calls =
            std::make_shared<StoppedWhileReading>(turns.model, c.stop_at, [&turns, stopped] {
                std::optional<TaskHandle> turn = turns.turn_of(1);
                Answer cancelled = turns.call("cancel", OrderedJson{{"task", 1}});
                EXPECT_TRUE(cancelled.ok()) << cancelled.error();
                stopped->set_value(std::move(turn));
            });
        OrderedJson args = send_args(1, "a clock");
        args["skipCache"] = true;
        ASSERT_TRUE(turns.call("send_message", args).ok());
        auto stopping = stopped->get_future();
        ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        std::optional<TaskHandle> turn = stopping.get();
        ASSERT_TRUE(turn);
        ASSERT_TRUE(turn->wait_for(std::chrono::seconds(20)));
        EXPECT_EQ(turn->outcome(), TaskOutcome::cancelled);

        // Once the page has the stop acknowledged, nothing of the turn shows or ends it otherwise.
        const std::vector<PageEvent> events = turns.desktop->events();
        auto acknowledged = std::ranges::find(events, "agent://cancelled", &PageEvent::name);
        ASSERT_NE(acknowledged, events.end());
        for (auto later = std::next(acknowledged); later != events.end(); ++later)
            EXPECT_TRUE(later->name != "agent://render" && later->name != "agent://done" &&
                        later->name != "agent://error")
                << later->name << " after the stop";
        EXPECT_EQ(turns.desktop->named("agent://render").size(), c.shown_before ? 1u : 0u);
        EXPECT_TRUE(turns.desktop->named("agent://done").empty());
        // The library keeps only what was shown before the stop.
        const std::vector<AppSummary> apps = turns.app.store->list_apps().value();
        EXPECT_EQ(apps.size(), c.shown_before ? 1u : 0u);
        if (c.shown_before && apps.size() == 1)
            EXPECT_EQ(turns.app.store->versions(apps[0].id).value().versions.size(), 1u);
        auto rows = turns.turn_rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].outcome, "cancelled");
        EXPECT_EQ(rows[0].steps, static_cast<std::int64_t>(c.stop_at));
    }
}

TEST(TurnCommands, CancelForATaskWithNothingRunningStillClearsAndAnnounces) {
    TurnApp turns;
    Answer cancelled = turns.call("cancel", OrderedJson{{"task", 99}});
    ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(turns.desktop->named("approval://clear").size(), 1u);
    EXPECT_EQ(turns.desktop->named("agent://cancelled").size(), 1u);
    EXPECT_EQ(turns.app.state->tasks.get().count(99), 1u) << "an empty task is left behind";
}

TEST(TurnCommands, EightThreadsSendingForOneTaskStartOneTurn) {
    TurnApp turns;
    turns.model->push(ScriptedCall::hang());
    std::vector<Answer> answers(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = turns.call("send_message", send_args(5, "a board")); });
    for (std::thread& thread : threads) thread.join();
    int started = 0;
    for (const Answer& answer : answers) {
        if (answer.ok()) {
            ++started;
        } else {
            EXPECT_EQ(answer.error(), "Still working on the previous request. Press Esc to stop it.");
        }
    }
    EXPECT_EQ(started, 1);
    ASSERT_TRUE(turns.model->wait_for_calls(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(turns.model->requests().size(), 1u);
    turns.call("cancel", OrderedJson{{"task", 5}});
}

struct PictureCase {
    std::string name;
    std::size_t count;
    std::string media_type;
    std::size_t bytes;
    std::string error;  // empty: accepted
};

TEST(TurnCommands, PicturesAreCheckedBeforeAnythingStarts) {
    const std::vector<PictureCase> cases = {
        {"eight pass", 8, "image/png", 10, ""},
        {"nine are too many", 9, "image/png", 10, "At most 8 pictures fit in one message."},
        {"bmp is refused", 1, "image/bmp", 10, "Pictures of type image/bmp are not supported."},
        {"empty data", 1, "image/png", 0, "A picture is empty or too large."},
        {"exactly six million bytes", 1, "image/webp", 6'000'000, ""},
        {"one byte more", 1, "image/jpeg", 6'000'001, "A picture is empty or too large."},
    };
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TurnApp turns;
        turns.model->push(ScriptedCall::answer("ok"));
        OrderedJson args = send_args(1, "look");
        args["images"] = OrderedJson::array();
        for (std::size_t i = 0; i < c.count; ++i)
            args["images"].push_back({{"media_type", c.media_type}, {"data", std::string(c.bytes, 'A')}});
        Answer sent = turns.call("send_message", args);
        if (c.error.empty()) {
            EXPECT_TRUE(sent.ok()) << sent.error();
            EXPECT_TRUE(turns.desktop->wait_for("agent://done"));
            EXPECT_EQ(turns.model->requests().at(0).back().content.size(), c.count + 1)
                << "pictures, then text";
        } else {
            EXPECT_EQ(sent.error(), c.error);
            EXPECT_FALSE(turns.turn_of(1).has_value()) << "nothing started";
        }
    }
}

struct NoteCase {
    std::string name;
    OrderedJson extra;
    std::string expected_text;
};

TEST(TurnCommands, NotesOfDocumentsAndInterfaceErrorsFollowTheRequest) {
    const std::string whole(200'000, 'x');
    const std::vector<NoteCase> cases = {
        {"interface errors",
         {{"widgetErrors", {"x is undefined", "y failed"}}},
         "fix it\n\n(The current interface reported these errors: x is undefined | y failed)"},
        {"a document of exactly 200,000 characters",
         {{"documents", {{{"name", "a"}, {"text", "  " + whole + "\n"}}}}},
         "fix it\n\n(The user attached these documents.)\n\n<document name=\"a\">\n" + whole +
             "\n</document>"},
        {"a document of 200,001 characters",
         {{"documents", {{{"name", "a"}, {"text", whole + "é"}}}}},
         "fix it\n\n(The user attached these documents.)\n\n<document name=\"a\">\n" + whole +
             "\n[… the rest of the document was left out]\n</document>"},
        {"quotes in a name",
         {{"documents", {{{"name", "my \"best\" notes"}, {"text", "hi"}, {"kind", 1}}}}},
         "fix it\n\n(The user attached these documents.)\n\n<document name=\"my 'best' "
         "notes\">\nhi\n</document>"},
    };
    for (const NoteCase& c : cases) {
        SCOPED_TRACE(c.name);
        TurnApp turns;
        turns.model->push(ScriptedCall::answer("ok"));
        OrderedJson args = send_args(2, "fix it");
        for (const auto& [key, value] : c.extra.items()) args[key] = value;
        Answer sent = turns.call("send_message", args);
        ASSERT_TRUE(sent.ok()) << sent.error();
        ASSERT_TRUE(turns.model->wait_for_calls(1));
        EXPECT_EQ(user_text(turns.model->requests().at(0)), c.expected_text);
    }
}

TEST(TurnCommands, LikeAppNamesAreTrimmedAndOnlyTheFirstFiveKept) {
    TurnApp turns;
    std::map<std::string, std::int64_t> ids;
    for (std::string title : {"a", "b", "c", "d", "e", "f"})
        ids[title] =
            turns.app.store->insert_app("x" + title, title, "<p>" + title + "</p>", "local", "llama3", "en")
                .value();
    turns.model->push(ScriptedCall::answer("ok"));
    OrderedJson args = send_args(1, "like these");
    args["likeApps"] = {"  ", "a", " b ", "c", "d", "e", "f"};
    ASSERT_TRUE(turns.call("send_message", args).ok());
    ASSERT_TRUE(turns.model->wait_for_calls(1));
    const std::string text = user_text(turns.model->requests().at(0));
    for (const auto& [title, id] : ids)
        EXPECT_EQ(text.find("<reference_app id=\"" + std::to_string(id) + "\"") != std::string::npos,
                  title != "f")
            << title;
}

// Whether a request may be answered from the library: with nothing attached it may, and every attachment or
// flag that asks for a new app keeps it from the library. The statistics report never reopens and never gets
// the Scholar or OpenUI tools, whatever was sent.
TEST(TurnCommands, TheFlagsDecideWhetherTheLibraryIsTried) {
    struct Case {
        std::string name;
        OrderedJson extra;
        bool model_asked;
        bool citations = false;
        bool openui = false;
    };
    const std::vector<Case> cases = {
        {"nothing attached", OrderedJson::object(), false},
        {"skipCache", {{"skipCache", true}}, true},
        {"scholar", {{"scholar", true}}, true, true},
        {"office", {{"office", true}}, true, false, true},
        {"a document", {{"documents", {{{"name", "d"}, {"text", "t"}}}}}, true},
        {"a picture", {{"images", {{{"media_type", "image/png"}, {"data", "AAAA"}}}}}, true},
        {"a sheet", {{"sheets", {5}}}, true},
        {"a like-app name", {{"likeApps", {"Pomodoro"}}}, true},
        {"null flags and lists",
         {{"skipCache", nullptr}, {"documents", nullptr}, {"images", nullptr}},
         false},
        {"the statistics report", {{"stats", true}, {"scholar", true}, {"office", true}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnApp turns;
        ASSERT_TRUE(turns.app.store->insert_app("a pomodoro timer", "Pomodoro", "<p>tick</p>", "local",
                                                "llama3", "en"));
        turns.model->push(ScriptedCall::answer("made"));
        OrderedJson args = send_args(1, "a pomodoro timer");
        for (const auto& [key, value] : c.extra.items()) args[key] = value;
        Answer sent = turns.call("send_message", args);
        ASSERT_TRUE(sent.ok()) << sent.error();
        auto done = turns.desktop->wait_for("agent://done");
        ASSERT_TRUE(done);
        ASSERT_TRUE(turns.wait_turn_end(1));
        EXPECT_EQ(done->payload.contains("cached"), !c.model_asked);
        auto calls = turns.model->calls();
        ASSERT_EQ(calls.size(), c.model_asked ? 1u : 0u);
        if (!c.model_asked) continue;
        const auto offers = [&](std::string_view tool) {
            return std::ranges::find(calls[0].tools, tool) != calls[0].tools.end();
        };
        EXPECT_EQ(offers("set_citations"), c.citations);
        EXPECT_EQ(offers("render_openui"), c.openui);
    }
}

TEST(TurnCommands, TheStatisticsReportTakesItsOwnNoteAndWritesNoRow) {
    TurnApp turns;
    turns.model->push(ScriptedCall::answer("Your dashboard."));
    OrderedJson args = send_args(1, "");
    args["stats"] = true;
    args["widgetErrors"] = {"ignored"};
    ASSERT_TRUE(turns.call("send_message", args).ok());
    ASSERT_TRUE(turns.desktop->wait_for("agent://done"));
    ASSERT_TRUE(turns.wait_turn_end(1));
    const std::string text = user_text(turns.model->requests().at(0));
    EXPECT_TRUE(text.starts_with("\n\n(This is the `/stats` report.")) << text.substr(0, 80);
    EXPECT_NE(text.find("\nStatistics:\n{"), std::string::npos);
    EXPECT_EQ(text.find("ignored"), std::string::npos) << "interface errors are not used";
    EXPECT_TRUE(turns.turn_rows().empty());
}

// The report reads every turn of the library: it is made on the blocking pool, so the IPC strand (here the
// calling thread) and the event loop never wait for it.
TEST(TurnCommands, TheStatisticsReportIsMadeOffTheStrandAndTheEventLoop) {
    std::shared_ptr<CountingStore> counting;
    TurnApp turns(counting_store_options(counting));
    turns.model->push(ScriptedCall::answer("Your dashboard."));
    OrderedJson args = send_args(1, "");
    args["stats"] = true;
    ASSERT_TRUE(turns.call("send_message", args).ok());
    ASSERT_TRUE(turns.desktop->wait_for("agent://done"));
    ASSERT_TRUE(turns.wait_turn_end(1));
    EXPECT_NE(user_text(turns.model->requests().at(0)).find("\nStatistics:\n{"), std::string::npos);

    const std::vector<std::thread::id> threads = counting->threads_of("stats");
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(threads[0], std::this_thread::get_id()) << "the strand's thread";
    EXPECT_FALSE(turns.event_loop_threads().contains(threads[0]));
}

TEST(TurnCommands, AFailingStatisticsReportEndsTheRequestWithTheStoresTextAndNoTurn) {
    std::shared_ptr<CountingStore> counting;
    TurnApp turns(counting_store_options(counting));
    counting->refuse_stats = true;
    OrderedJson args = send_args(1, "");
    args["stats"] = true;
    ASSERT_TRUE(turns.call("send_message", args).ok());
    auto error = turns.desktop->wait_for("agent://error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload.dump(), R"({"message":"the library is busy","task":1})");
    ASSERT_TRUE(turns.wait_turn_end(1));
    EXPECT_TRUE(turns.model->requests().empty());
    EXPECT_TRUE(turns.turn_rows().empty());
    turns.model->push(ScriptedCall::answer("Hello."));
    EXPECT_TRUE(turns.call("send_message", send_args(1, "hello")).ok()) << "the task takes the next request";
    ASSERT_TRUE(turns.wait_turn_end(1));
}

TEST(TurnCommands, AnUnresolvedModelEndsTheTurnWithItsTextAndNoRow) {
    Config config;
    config.provider = "local";
    TurnApp turns(config);
    ASSERT_TRUE(turns.call("send_message", send_args(1, "a clock")).ok());
    auto error = turns.desktop->wait_for("agent://error");
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->payload["message"].get<std::string>().empty());
    ASSERT_TRUE(turns.wait_turn_end(1));
    EXPECT_TRUE(turns.turn_rows().empty());
    EXPECT_TRUE(turns.model->requests().empty());
}

TEST(TurnCommands, OutcomesOfRefusalsAndFailures) {
    struct Case {
        ScriptedCall call;
        std::string message;
        std::string outcome;
    };
    std::vector<Case> cases;
    cases.push_back({ScriptedCall::stop(llm::StopReason::refusal("policy")),
                     "The model declined this request (policy).", "refused"});
    cases.push_back(
        {ScriptedCall::stop(llm::StopReason::refusal("")), "The model declined this request.", "refused"});
    cases.push_back(
        {ScriptedCall::failure("The provider is overloaded."), "The provider is overloaded.", "error"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.message);
        TurnApp turns;
        turns.model->push(std::move(c.call));
        ASSERT_TRUE(turns.call("send_message", send_args(1, "a clock")).ok());
        auto error = turns.desktop->wait_for("agent://error");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->payload["message"], c.message);
        ASSERT_TRUE(turns.wait_turn_end(1));
        auto rows = turns.turn_rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].outcome, c.outcome);
        auto held = task_state(*turns.app.state, 1)->task_lock.try_lock();
        ASSERT_TRUE(held);
        EXPECT_TRUE(task_state(*turns.app.state, 1)->conversation(*held).messages.empty())
            << "the person's message is dropped again";
    }
}

TEST(TurnCommands, AFailingLibraryWriteIsOneLineAndTheTurnEndsNormally) {
    TurnApp turns;
    {
        sqlite3* db = nullptr;
        sqlite3_open((turns.app.dir.path() / "home" / "library.sqlite").string().c_str(), &db);
        ASSERT_EQ(sqlite3_exec(db, "DROP TABLE turns", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    turns.model->push(ScriptedCall::answer("Fine."));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(turns.call("send_message", send_args(1, "a clock")).ok());
    EXPECT_TRUE(turns.desktop->wait_for("agent://done"));
    ASSERT_TRUE(turns.wait_turn_end(1));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("moxalt: could not record turn statistics: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_TRUE(turns.desktop->named("agent://error").empty());
}

TEST(TurnCommands, ATurnCancelledAtQuitWritesItsRow) {
    TurnApp turns;
    turns.model->push(ScriptedCall::hang());
    ASSERT_TRUE(turns.call("send_message", send_args(1, "a clock")).ok());
    ASSERT_TRUE(turns.model->wait_for_calls(1));
    // Quitting stops the runtime, and destroying it drops the suspended turn.
    turns.runtime->stop();
    turns.app.state->services.runtime = nullptr;
    turns.forget_tasks();
    turns.runtime.reset();
    auto rows = turns.turn_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "cancelled");
}

TEST(TurnCommands, CancelWithdrawsTheTasksQuestionsAndLaterAnswersChangeNothing) {
    TurnApp turns;
    AppState& state = *turns.app.state;
    auto choice = state.choices.ask(6);
    auto tools = state.tool_reviews.ask(6);
    auto parts = state.part_reviews.ask(6);
    auto other = state.choices.ask(8);
    ASSERT_TRUE(turns.call("cancel", OrderedJson{{"task", 6}}).ok());
    EXPECT_TRUE(choice.answer->is_done());
    EXPECT_TRUE(tools.answer->is_done());
    EXPECT_TRUE(parts.answer->is_done());
    EXPECT_FALSE(other.answer->is_done()) << "another task's question stays";

    Answer late = turns.call("resolve_choice", OrderedJson{{"id", choice.id}, {"appId", 12}});
    ASSERT_TRUE(late.ok());
    EXPECT_EQ(*late.answer, "null");
    Answer unknown = turns.call("resolve_choice", OrderedJson{{"id", "nope"}, {"appId", nullptr}});
    EXPECT_EQ(*unknown.answer, "null");
    EXPECT_EQ(state.choices.size(), 1u);
}

TEST(TurnCommands, ResolveCommandsDeliverTheAnswerOnce) {
    TurnApp turns;
    AppState& state = *turns.app.state;
    auto choice = state.choices.ask(1);
    auto tools = state.tool_reviews.ask(1);
    auto parts = state.part_reviews.ask(1);
    EXPECT_TRUE(turns.call("resolve_choice", OrderedJson{{"id", choice.id}, {"appId", nullptr}}).ok());
    EXPECT_TRUE(
        turns.call("resolve_tool_review", OrderedJson{{"id", tools.id}, {"on", OrderedJson::array()}}).ok());
    EXPECT_TRUE(turns.call("resolve_part_review", OrderedJson{{"id", parts.id}, {"on", {2, 0, 2}}}).ok());
    EXPECT_TRUE(turns.call("resolve_part_review", OrderedJson{{"id", parts.id}, {"on", {5}}}).ok());
    EXPECT_EQ(state.choices.size() + state.tool_reviews.size() + state.part_reviews.size(), 0u);

    std::promise<std::string> seen;
    turns.runtime->spawn([](auto picked, auto tool_list, auto part_list,
                            std::promise<std::string>& out) -> asio::awaitable<void> {
        auto c = co_await picked.answer->wait();
        auto t = co_await tool_list.answer->wait();
        auto p = co_await part_list.answer->wait();
        out.set_value(std::to_string(c.has_value() && !c->has_value()) + std::to_string(t && t->empty()) +
                      std::to_string(p ? p->size() : 99));
    }(choice, tools, parts, seen));
    EXPECT_EQ(seen.get_future().get(), "113") << "none picked, empty list, [2,0,2] kept as sent";
}

TEST(TurnCommands, ResolveArgumentsOfTheWrongTypeFailBeforeAnything) {
    TurnApp turns;
    auto parts = turns.app.state->part_reviews.ask(1);
    EXPECT_EQ(
        turns.call("resolve_part_review", OrderedJson{{"id", parts.id}, {"on", {-1}}}).error(),
        "invalid args `on` for command `resolve_part_review`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(turns.call("resolve_choice", OrderedJson{{"id", parts.id}, {"appId", "12"}}).error(),
              "invalid args `appId` for command `resolve_choice`: invalid type: string \"12\", expected i64");
    EXPECT_EQ(
        turns.call("resolve_tool_review", OrderedJson{{"id", "x"}, {"on", {1}}}).error(),
        "invalid args `on` for command `resolve_tool_review`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(turns.app.state->part_reviews.size(), 1u);
    EXPECT_EQ(turns.app.call("cancel", R"({"token":"wrong","task":1})").error(), "unauthorized");
}

TEST(TurnCommands, CloseTaskDropsTheTaskItsPagesGrantsAndMidiClients) {
    TurnApp turns;
    std::vector<std::string> calls;
    turns.app.state->services.forget_widget_pages = [&](std::uint64_t task) {
        calls.push_back("pages " + std::to_string(task));
    };
    turns.app.state->services.release_task_midi_clients = [&](std::uint64_t task) {
        calls.push_back("midi " + std::to_string(task));
    };
    AppState& state = *turns.app.state;
    task_state(state, 4);
    state.session_grants.lock()->insert({4, std::string(kModelHolder), "run:ls"});
    state.session_grants.lock()->insert({5, std::string(kModelHolder), "run:ls"});
    ASSERT_TRUE(turns.call("close_task", OrderedJson{{"task", 4}}).ok());
    EXPECT_EQ(state.tasks.get().count(4), 0u);
    EXPECT_EQ(state.session_grants.get().size(), 1u) << "only the other task's grant stays";
    EXPECT_EQ(calls, (std::vector<std::string>{"pages 4", "midi 4"}));
    EXPECT_TRUE(turns.desktop->named("agent://cancelled").empty()) << "closing sends no event of its own";
}

TEST(TurnCommands, NewConversationWaitsForTheTurnAndGivesANewIdKeepingTheNumber) {
    TurnApp turns;
    AppState& state = *turns.app.state;
    turns.model->push(ScriptedCall::hang());
    ASSERT_TRUE(turns.call("send_message", send_args(9, "a clock")).ok());
    ASSERT_TRUE(turns.model->wait_for_calls(1));
    std::shared_ptr<TaskState> before = task_state(state, 9);
    const std::string old_id = before->id.get();
    state.session_grants.lock()->insert({9, std::string(kModelHolder), "run:ls"});

    std::optional<TaskHandle> turn = turns.turn_of(9);
    IpcAnswer answer = turns.call_and_wait("new_conversation", OrderedJson{{"task", 9}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, "null");
    std::shared_ptr<TaskState> after = task_state(state, 9);
    EXPECT_EQ(after.get(), before.get()) << "the task stays";
    EXPECT_NE(after->id.get(), old_id);
    EXPECT_TRUE(after->id.get().starts_with("moxalt-"));
    EXPECT_EQ(after->id.get().size(), 43u);
    auto held = after->task_lock.try_lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(after->conversation(*held).messages.empty());
    EXPECT_TRUE(after->conversation(*held).requests.empty());
    EXPECT_TRUE(state.session_grants.get().empty());
    // The turn lets go of the conversation before its record is written.
    ASSERT_TRUE(turn && turn->wait_for(std::chrono::seconds(5)));
    auto rows = turns.turn_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "cancelled");
}

}  // namespace
}  // namespace brelin::testing
