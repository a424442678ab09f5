// The coach commands through the real IPC entry, against a loopback fake clarifier.

#include <gtest/gtest.h>

#include <future>

#include "app/tests/test_app.hpp"
#include "core/async/runtime.hpp"
#include "core/clarifier/tests/fake_clarifier.hpp"
#include "core/llm/tests/model_test_support.hpp"

namespace brelin {
namespace {

using testing::FakeClarifier;
using testing::TestApp;

// A null wait leaves "waitMs" out altogether, so tests cover the call without it; any other value
// is passed on unchecked, which lets a test send -5.
OrderedJson match_args(std::string request, OrderedJson wait = nullptr) {
    OrderedJson args{{"request", std::move(request)}, {"lang", "en"}};
    if (!wait.is_null()) args["waitMs"] = std::move(wait);
    return args;
}

TEST(CoachMatchCommand, AnswersTheLocalMatchWithoutAClarifier) {
    TestApp app;
    auto debug = std::make_shared<llm::testing::RecordingDebugSink>();
    app.state->services.debug_sink = debug;
    auto answer = app.call_with_token("coach_match", match_args("a pomodoro timer"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    const OrderedJson s = answer.json();
    EXPECT_EQ(s["rule"], "timer");
    std::vector<std::string> keys;
    // The order of the keys is part of the check, which is why the answer is read as ordered JSON
    // and the names are collected in sequence.
    for (const auto& [key, _] : s["questions"][0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "multi", "after", "options"}));
    EXPECT_EQ(s["questions"][0]["options"][0],
              OrderedJson::parse(
                  R"({"id":"pomodoro","label":"Pomodoro","adds":"Use Pomodoro cycles: 25 minutes of )"
                  R"(focus, then a 5-minute break, with a longer break after four rounds.","chosen":true})"));
    // No match is a successful answer of null, not an error.
    EXPECT_EQ(app.call_with_token("coach_match", match_args("hello there")).json(), OrderedJson(nullptr));
    auto events = debug->of_kind("event:coach");
    // One event per call, so the request that matched nothing is reported as well.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(Json::parse(events[0].a)["why"], "the prompt clarifier is off in settings");
}

TEST(CoachMatchCommand, AsksTheClarifierWhenItIsOn) {
    TestApp::Options options;
    options.config.coach_clarifier = true;
    TestApp app(options);
    FakeClarifier fake;
    // The reply names the kind "chart" with 0.95. The request itself has no local match, as the
    // call before the login shows, so a "chart" rule can only come from this reply.
    fake.answer(FakeClarifier::answer_json(
        {{"generic", FakeClarifier::noul(0.9)}, {"kind", FakeClarifier::choice("chart", 0.95)}}));
    app.state->http = FakeClarifier::http();
    // The setting is on but the slot is still empty, so the command falls back to the local match
    // and answers null instead of failing.
    auto no_login = app.call_with_token("coach_match", match_args("show my numbers"));
    EXPECT_EQ(no_login.json(), OrderedJson(nullptr));
    app.state->clarifier.set(fake.client());
    auto answer = app.call_with_token("coach_match", match_args("show my numbers", 1500));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json()["rule"], "chart");
    // One request after two calls: the call without a login sent nothing.
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.bodies()[0]["state"]["request"], "show my numbers");
}

TEST(CoachMatchCommand, RunsAsACoroutineOnTheRuntime) {
    TestApp::Options options;
    options.config.coach_clarifier = true;
    TestApp app(options);
    // Two threads of each sort against six waiting calls. If a waiting call held its thread, the
    // calls could not all wait at once.
    auto runtime = Runtime::start({.io_threads = 2, .blocking_threads = 2});
    app.state->services.runtime = runtime.get();
    FakeClarifier fake;
    // The fake keeps this reply back until the gate opens, so each call runs into its own 300 ms
    // wait.
    auto gate = fake.hold(FakeClarifier::answer_json({}));
    app.state->http = FakeClarifier::http();
    app.state->clarifier.set(fake.client());
    // Several calls wait for the silent clarifier at once: none holds a thread, all answer the local match.
    std::vector<std::shared_ptr<std::promise<IpcAnswer>>> answers;
    // All six calls are started before any answer is awaited. Each callback holds a share of its
    // promise, so the promise lives until the answer is set, whichever thread delivers it.
    for (int i = 0; i < 6; ++i) {
        auto answer = std::make_shared<std::promise<IpcAnswer>>();
        answers.push_back(answer);
        OrderedJson args = match_args("a pomodoro timer", 300);
        // The entry is called directly here, without the helper that adds the token, so the token
        // goes in by hand.
        args["token"] = std::string(testing::kTestToken);
        ipc_entry(*app.dispatcher, app.state.get(),
                  IpcRequest{"coach_match", to_json_text(args), {}, "main", "app://localhost"},
                  [answer](IpcAnswer a) { answer->set_value(std::move(a)); });
    }
    for (auto& answer : answers) {
        auto future = answer->get_future();
        // The 20 seconds only keep a broken run from hanging; the calls themselves ask for a wait
        // of 300 ms.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto text = future.get();
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(Json::parse(*text)["rule"], "timer");
    }
    // Opened only after all six answers were checked, so none of them can have come from the
    // clarifier.
    gate->open();
}

TEST(CoachMatchCommand, ArgumentsAndRefusals) {
    TestApp app;
    EXPECT_EQ(app.call_with_token("coach_match", {{"lang", "en"}}).error(),
              "command coach_match missing required key request");
    // A negative wait is refused as an invalid argument, not taken as zero.
    EXPECT_TRUE(app.call_with_token("coach_match", match_args("a timer", -5))
                    .error()
                    .starts_with("invalid args `waitMs` for command `coach_match`"));
    // The other arguments are valid, so the wrong token alone causes the refusal.
    EXPECT_EQ(app.call("coach_match", R"({"token":"nope","request":"a timer","lang":"en"})").error(),
              "unauthorized");

    // A guest of a server library is refused before anything is asked.
    TestApp::Options server;
    server.server_library = true;
    server.config.coach_clarifier = true;
    TestApp guest(server);
    guest.sign_in(Role::Guest);
    FakeClarifier fake;
    guest.state->http = FakeClarifier::http();
    // A working clarifier is in place and the setting is on, so a role check that came too late
    // would show up as a request at the fake.
    guest.state->server_clarifier.set(fake.client());
    EXPECT_EQ(guest.call_with_token("coach_match", match_args("a timer")).error(),
              "Your account has no access to the model.");
    EXPECT_EQ(guest.call_with_token("coach_compose", {{"request", "x"}}).error(),
              "Your account has no access to the model.");
    EXPECT_TRUE(fake.requests().empty());
}

TEST(CoachComposeCommand, BuildsTheRequest) {
    TestApp app;
    // The suggestion is a real answer of coach_match, so the test also proves that one command's
    // output fits the other's input.
    const OrderedJson suggestion = app.call_with_token("coach_match", match_args("a timer")).json();
    OrderedJson args{{"request", " a timer "},
                     {"suggestion", suggestion},
                     {"picked", OrderedJson::parse(R"([["kind","countdown"],["alert","flash"],["x","y"]])")}};
    auto answer = app.call_with_token("coach_compose", args);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json(),
              "a timer. Make it a countdown from a time I set. Flash the screen when time is up, "
              "without sound.");

    // A pick must have both the question and the option; a list of one is refused, not ignored
    // like an unknown pair.
    args["picked"] = OrderedJson::parse(R"([["kind"]])");
    EXPECT_TRUE(app.call_with_token("coach_compose", args)
                    .error()
                    .starts_with("invalid args `picked` for command `coach_compose`: invalid type: sequence, "
                                 "expected a pair of texts"));
    // The picks are made valid again first, so the next error can only be about the suggestion.
    args["picked"] = OrderedJson::array();
    args["suggestion"] = OrderedJson{{"rule", "timer"}};
    EXPECT_EQ(app.call_with_token("coach_compose", args).error(),
              "invalid args `suggestion` for command `coach_compose`: missing field `questions`");
    // A suggestion that is absent gets a different message from one that is present but lacks a
    // field.
    args.erase("suggestion");
    EXPECT_EQ(app.call_with_token("coach_compose", args).error(),
              "command coach_compose missing required key suggestion");
}

}  // namespace
}  // namespace brelin
