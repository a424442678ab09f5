// Error reports and feedback against a loopback fake of the maker's server.
#include "app/diagnostics/error_reports.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/account/feedback.hpp"
#include "app/commands/registrars.hpp"
#include "app/diagnostics/debug_log.hpp"
#include "app/diagnostics/error_reports_switch.hpp"
#include "app/tests/test_app.hpp"
#include "base/version.hpp"
#include "core/http/blocking.hpp"
#include "core/llm/tests/fake_provider.hpp"
#include "core/tests/loopback_port.hpp"
#include "store/client_info.hpp"

namespace brelin {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Reply;
using testing::kTestToken;
using testing::TestApp;

// Claims that no debug window is open and drops whatever is emitted, so the log can be activated
// without a desktop and the tests read its backlog instead.
struct NoWindows final : DebugWindows {
    bool has_window(std::string_view) override { return false; }
    void emit(std::string_view, std::string_view, const OrderedJson&) override {}
};

// A reporter over a fresh debug log whose reports are sent at once on the calling thread.
struct Reporting {
    Reporting() { log.activate(std::make_shared<NoWindows>()); }
    // The "//" added to the base address puts the trimming of trailing slashes into each test that
    // uses this. The token is captured by value because the reporter asks for it later, when a
    // report is sent. An empty token stands for having no session.
    void set_up(const FakeProvider& server, std::string token = "session-secret") {
        reporter.set_up({error_report_destination(server.base_url() + "//"), [token] { return token; },
                         [](std::function<void()> work) { work(); }});
    }
    // Picks the messages of "local_error" entries out of the log's backlog, in backlog order. They
    // show what was recorded on this computer, whether or not the server got anything.
    std::vector<std::string> local_errors() {
        std::vector<std::string> out;
        for (const auto& r : log.backlog())
            if (r["kind"] == "local_error") out.push_back(r["data"]["message"].get<std::string>());
        return out;
    }
    DebugLog log;
    // Must stay below log: members are built in declaration order, and the reporter is constructed
    // from the log and has to be destroyed before it.
    ErrorReporter reporter{log};
};

class ErrorReports : public ::testing::Test {
  protected:
    // The switch lives outside the fixture, so it is put back on both before and after each test.
    // Otherwise a test that turns it off and stops at a failed ASSERT would silence the tests
    // after it.
    void SetUp() override { set_error_reports_on(true); }
    void TearDown() override { set_error_reports_on(true); }
    FakeProvider server;
    Reporting r;
};

TEST(ErrorReportTexts, DestinationAndCrashMessage) {
    EXPECT_EQ(error_report_destination("https://brelin.example///"), "https://brelin.example/v1/errors");
    EXPECT_EQ(error_report_destination("http://127.0.0.1:9"), "http://127.0.0.1:9/v1/errors");
    EXPECT_EQ(crash_message("index out of range", "app/agent/turn.cpp", 212),
              "index out of range (app/agent/turn.cpp:212)");
    // Without a message the place is dropped too: file and line are passed here, yet the text is
    // just "panic".
    EXPECT_EQ(crash_message(std::nullopt, "app/agent/turn.cpp", 212), "panic");
}

TEST(ErrorReportTexts, PlatformIsLinuxAndTheMachine) {
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    // Compared with what uname gives at run time, so the test holds on any machine type, for
    // instance "linux x86_64".
    EXPECT_EQ(platform_text(), std::string("linux ") + names.machine);
}

TEST_F(ErrorReports, ALocalErrorIsPostedWithItsFieldsInOrderAndTheToken) {
    server.on("POST", "/v1/errors", Reply::json(204, ""));
    r.set_up(server);
    r.reporter.report("page", "TypeError: x is undefined", "at f (app.js:1)", "opening the library");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/errors");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer session-secret");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Compared as text rather than parsed, because the order of the fields is part of the check.
    // The first piece needs the x delimiter: the stack "at f (app.js:1)" followed by a quote would
    // otherwise end the raw string.
    EXPECT_EQ(requests[0].body,
              R"x({"kind":"page","message":"TypeError: x is undefined","stack":"at f (app.js:1)",)x"
              R"("context":"opening the library","app_version":")" + std::string(kAppVersion) + R"(","os":")" +
                  platform_text() + R"("})");
    EXPECT_EQ(r.local_errors(), (std::vector<std::string>{"TypeError: x is undefined"}));
}

TEST_F(ErrorReports, EachKindAndMessageIsSentOnceAndAtMostTwentyInARun) {
    server.on("POST", "/v1/errors", Reply::json(200, "{}"));
    r.set_up(server);
    r.reporter.report("page", "same", "", "");
    // A new stack and context do not make a new report, so this one is held back; the next line
    // sends the same message under another kind and does go out.
    r.reporter.report("page", "same", "other stack", "other context");
    r.reporter.report("llm", "same", "", "");
    EXPECT_EQ(server.requests().size(), 2u) << "kind and message make the key";
    // Two reports have gone out already, so of these 25 distinct ones "error 0" to "error 17"
    // reach the limit of 20 and the last 7 stay local. The log gets all of them: 3 + 25 = 28.
    for (int i = 0; i < 25; ++i) r.reporter.report("page", "error " + std::to_string(i), "", "");
    EXPECT_EQ(server.requests().size(), 20u);
    EXPECT_EQ(r.local_errors().size(), 28u) << "every report still shows in the debug window";
}

TEST_F(ErrorReports, RefusedTokenIsRetriedWithoutIt) {
    // Refuses only requests that carry a token, so the second attempt can succeed only if the
    // header was left out. The body must be the same both times.
    server.on("POST", "/v1/errors", [](const llm::testing::Recorded& req) {
        return req.has_header("Authorization") ? Reply::json(401, R"({"error":"expired"})")
                                               : Reply::json(204, "");
    });
    r.set_up(server);
    r.reporter.report("startup", "could not reach the server", "", "");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].has_header("Authorization"));
    EXPECT_FALSE(requests[1].has_header("Authorization"));
    EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST_F(ErrorReports, WithoutATokenNoHeaderAndNoRetry) {
    // The same refusal as with a stale token, but there is no header to drop, so the first 401
    // ends the matter.
    server.on("POST", "/v1/errors", Reply::json(401, ""));
    r.set_up(server, "");
    r.reporter.report("page", "m", "", "");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has_header("Authorization"));
}

TEST_F(ErrorReports, NothingIsPostedForALocalLibraryOrWithReportsOff) {
    server.on("POST", "/v1/errors", Reply::json(204, ""));
    // The reporter has no destination before set_up, so the report is logged and goes no further.
    r.reporter.report("page", "not set up", "", "");
    // Without a set-up, build gives nothing back. It does not log either: its message is missing
    // from the local errors checked below.
    EXPECT_FALSE(r.reporter.build("page", "not set up either", "", ""));
    r.set_up(server);
    set_error_reports_on(false);
    r.reporter.report("page", "switched off", "", "");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(r.local_errors(), (std::vector<std::string>{"not set up", "switched off"}));
    set_error_reports_on(true);
    // Repeats the kind and message of the report made while the switch was off. Had that one been
    // remembered as sent, this would be dropped as a duplicate and the count would stay 0.
    r.reporter.report("page", "switched off", "", "");
    EXPECT_EQ(server.requests().size(), 1u) << "a report not sent while off was not counted as sent";
}

TEST_F(ErrorReports, AnUnreachableServerIsSilent) {
    // Nothing listens at this address, so connecting fails. The post runs inside report, which
    // must still return normally and leave its local entry.
    r.reporter.set_up({testing::closed_loopback_url() + "/v1/errors", [] { return std::string("t"); },
                       [](std::function<void()> work) { work(); }});
    r.reporter.report("page", "m", "", "");
    EXPECT_EQ(r.local_errors().size(), 1u);
}

TEST_F(ErrorReports, ReportErrorCommandChecksTheTokenAndAnswersNull) {
    server.on("POST", "/v1/errors", Reply::json(204, ""));
    r.set_up(server);
    TestApp app;
    CommandRegistry registry;
    app.state->services.reporter = &r.reporter;
    register_report_commands(registry, app.state->services);
    // Work runs at once on the calling thread. The call helper below depends on this, since its
    // answer callback writes to a local variable by reference and must have run before the helper
    // returns.
    auto dispatcher = Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); });
    ASSERT_TRUE(dispatcher);
    auto call = [&](std::string args) {
        testing::Answer result;
        ipc_entry(**dispatcher, app.state.get(),
                  IpcRequest{"report_error", std::move(args), {}, "main", "app://localhost"},
                  [&result](IpcAnswer answer) { result.answer = std::move(answer); });
        return result;
    };
    EXPECT_EQ(call(R"({"token":"wrong","kind":"page","message":"m"})").error(), "unauthorized");
    // A missing key is answered with its name, not with a token refusal. Neither this call nor the
    // one before it may reach the server.
    EXPECT_EQ(call(R"({"token":"x","message":"m"})").error(),
              "command report_error missing required key kind");
    EXPECT_TRUE(server.requests().empty());
    auto answered = call(to_json_text(
        OrderedJson{{"token", kTestToken}, {"kind", "page"}, {"message", "boom"}, {"stack", nullptr}}));
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(*answered.answer, "null");
    ASSERT_EQ(server.requests().size(), 1u);
    // The page may pass null for the stack; it is posted as an empty string, not as null.
    EXPECT_EQ(Json::parse(server.requests()[0].body)["stack"], "");
    set_error_reports_on(false);
    // With reports off the page still gets a plain null answer. The message is logged, but the
    // request count stays at 1.
    EXPECT_EQ(
        *call(to_json_text(OrderedJson{{"token", kTestToken}, {"kind", "page"}, {"message", "off"}})).answer,
        "null");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(r.local_errors(), (std::vector<std::string>{"boom", "off"}));
}

// --- Feedback ---

TEST(Feedback, LocalChecksComeBeforeAnyRequest) {
    FakeProvider server;
    EXPECT_EQ(send_feedback_to(server.base_url(), "", {6, "great"}).error(), "Stars are 1 to 5.");
    // Zero stars means none were picked, and a message of nothing but white space counts as empty,
    // so there is nothing to send.
    EXPECT_EQ(send_feedback_to(server.base_url(), "", {0, " \t\n "}).error(),
              "Pick some stars or write a few words first.");
    EXPECT_TRUE(server.requests().empty());
}

TEST(Feedback, WithoutAServerItSaysSoPlainly) {
    EXPECT_EQ(send_feedback_to("", "", {3, "hi"}).error(), "This needs a Brelin server, and none is set up.");
    // Spaces and slashes are trimmed from the address first, which leaves " / " empty and so the
    // same as no server.
    EXPECT_EQ(send_feedback_to(" / ", "", {3, "hi"}).error(), "This needs a Brelin server, and none is set up.");
    // Mistakes in what the person wrote are still named first.
    EXPECT_EQ(send_feedback_to("", "", {6, "hi"}).error(), "Stars are 1 to 5.");
    // A build with a default address gives the command a server to use, so the last check can hold
    // only where that text is empty.
    if (!std::string_view(DEFAULT_SERVER_URL).empty()) GTEST_SKIP() << "this build names a server";
    TestApp app;  // a library on this computer, no server address anywhere
    EXPECT_EQ(app.call_with_token("send_feedback", {{"stars", 4}, {"message", "nice"}}).error(),
              "This needs a Brelin server, and none is set up.");
}

TEST(Feedback, BodyAndHeadersAsSent) {
    FakeProvider server;
    server.on("POST", "/v1/feedback", Reply::json(201, "{}"));
    // Stars without words are enough, and so are words without stars in the next call. The slash
    // at the end of the address must not double up in the path.
    ASSERT_TRUE(send_feedback_to(server.base_url() + "/", "tok", {3, ""}));
    ASSERT_TRUE(send_feedback_to(server.base_url(), "", {0, "  Lovely app \n"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/feedback");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[0].body,
              R"({"stars":3,"message":"","app_version":")" + std::string(kAppVersion) + R"(","os":")" +
                  platform_text() + R"("})");
    EXPECT_FALSE(requests[1].has_header("Authorization"));
    EXPECT_EQ(Json::parse(requests[1].body)["message"], "Lovely app");
}

TEST(Feedback, EachAnswerGivesItsText) {
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    // The server's words are trimmed and quoted as they came, JSON included. A blank body or a 404
    // gives the status line instead, and 599 has no standard reason phrase, so only its number is
    // shown.
    const Case cases[] = {
        {404, "no feedback here", "Could not send the feedback (the server said 404 Not Found)."},
        {500, "  database down \n", "Could not send the feedback: database down"},
        {500, "   ", "Could not send the feedback (the server said 500 Internal Server Error)."},
        {422, R"({"error":"too long"})", R"(Could not send the feedback: {"error":"too long"})"},
        {599, "", "Could not send the feedback (the server said 599)."},
    };
    for (const auto& c : cases) {
        FakeProvider server;
        server.on("POST", "/v1/feedback", Reply::text(c.status, "text/plain", c.body));
        auto sent = send_feedback_to(server.base_url(), "", {4, "ok"});
        ASSERT_FALSE(sent) << c.status;
        EXPECT_EQ(sent.error(), c.text) << c.status;
    }
}

TEST(Feedback, TheServersAnswerIsReadUpTo4KiB) {
    FakeProvider server;
    // The answer comes in pieces of 1000 bytes, so the limit falls inside the fifth: 4000 bytes
    // plus 96 make 4096. The cut must be exact and not rounded to a piece.
    server.on("POST", "/v1/feedback", Reply::text(400, "text/plain", std::string(10'000, 'e')).pieces(1000));
    auto sent = send_feedback_to(server.base_url(), "", {4, "ok"});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Could not send the feedback: " + std::string(4096, 'e'));
}

TEST(Feedback, A401WithATokenIsSentOnceMoreWithoutIt) {
    FakeProvider server;
    // Accepts only a request without a token, so success here proves that the second attempt
    // dropped the stale one.
    server.on("POST", "/v1/feedback", [](const llm::testing::Recorded& req) {
        return req.has_header("Authorization") ? Reply::json(401, "expired") : Reply::json(204, "");
    });
    EXPECT_TRUE(send_feedback_to(server.base_url(), "old", {5, ""}));
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(Feedback, AnUnreachableServerNamesTheFailure) {
    auto sent = send_feedback_to(testing::closed_loopback_url(), "", {5, ""});
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with("Could not send the feedback: ")) << sent.error();
    // The reason after the prefix depends on the system, so the test asks only that there is one.
    EXPECT_GT(sent.error().size(), std::string("Could not send the feedback: ").size());
}

class TokenedServer final : public ServerSession {
  public:
    bool is_signed_in() const override { return true; }
    std::string session_token() const override { return "library-session"; }
};

TEST(Feedback, CommandSendsToTheConfiguredServerWithItsSession) {
    FakeProvider server;
    server.on("POST", "/v1/feedback", Reply::json(204, ""));
    TestApp app;
    std::filesystem::create_directories(app.config_file().parent_path());
    // The state below gets a default Config, so the server's address has to come from this file.
    // The temporary stream closes at the end of the statement, which puts the text on disk before
    // any command runs.
    std::ofstream(app.config_file()) << "[storage]\nmode = \"api\"\napi_url = \"" << server.base_url()
                                     << "\"\n";
    // A state of its own, sharing the app's store and dispatcher, because the session has to be
    // the signed-in one above.
    auto state = std::make_unique<AppState>(std::string(kTestToken), Config{}, app.store,
                                            std::make_shared<TokenedServer>());
    auto call = [&](OrderedJson args) {
        testing::Answer result;
        ipc_entry(*app.dispatcher, state.get(),
                  IpcRequest{"send_feedback", to_json_text(args), {}, "main", "app://localhost"},
                  [&result](IpcAnswer answer) { result.answer = std::move(answer); });
        return result;
    };
    // Both calls have bad stars or a bad token and must end before any request is made.
    EXPECT_EQ(call({{"token", "wrong"}, {"stars", 3}, {"message", "x"}}).error(), "unauthorized");
    EXPECT_EQ(call({{"token", kTestToken}, {"stars", 6}, {"message", "x"}}).error(), "Stars are 1 to 5.");
    EXPECT_TRUE(server.requests().empty());
    auto sent = call({{"token", kTestToken}, {"stars", 3}, {"message", ""}});
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(*sent.answer, "null");
    ASSERT_EQ(server.requests().size(), 1u);
    // The header carries the session's token, not kTestToken, which only admits the page's call.
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer library-session");
}

}  // namespace
}  // namespace brelin
