// The invitation-code operations through the executor against a loopback fake of the server: the guard, the
// one request of each operation and the server's answers and refusals handed back as they came.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/state/state.hpp"
#include "app/tests/test_app.hpp"
#include "app/tools/exec/invites.hpp"
#include "app/tools/sysop/parse.hpp"
#include "app/tools/sysop/run.hpp"
#include "core/api/api_client.hpp"
#include "core/api/tests/fake_server.hpp"
#include "core/async/runtime.hpp"

namespace brelin {
namespace {
using namespace std::chrono_literals;
using api::testing::FakeApiServer;
using api::testing::Reply;

// Given both for a purely local library and for a server client without a session token.
constexpr std::string_view kNeedsServer =
    "Invite codes need a Brelin server: this library is only on this computer.";
// Used twice over: for the local role check, and for a 403 from the server that comes without a
// text.
constexpr std::string_view kAdminsOnly = "Only an administrator can manage invite codes.";

// Runs one operation on the runtime and waits for it. The result starts as an error, so a task
// that never ran cannot pass for a success.
SysOpResult run_in(Runtime& runtime, AppState& state, const SysOp& op) {
    SysOpResult result = std::unexpected(std::string("did not run"));
    // The operation is taken by value, so it lives in the coroutine's frame for as long as the
    // task runs; state and result are references into the waiting caller.
    auto work = [](SysOp held, AppState& on, SysOpResult& out) -> asio::awaitable<void> {
        out = co_await run_sysop(held, on);
    };
    TaskHandle handle = runtime.spawn(work(op, state, result));
    EXPECT_TRUE(handle.wait_for(10s));
    return result;
}

// Goes through the real parser, so fields left out of the arguments get their defaults. Arguments
// the parser refuses throw here.
SysOp parsed(std::string_view name, std::string_view args) {
    return parse_sysop(name, parse_json(args).value(), {}, nullptr).value();
}

// Members build on one another in order: the client needs the server's address, the app needs the
// client. The runtime's initializer has also run by the time the constructor body hands out its
// pointer.
class ExecInvites : public ::testing::Test {
  protected:
    ExecInvites()
        : client(*api::connect_api_server(server.base_url(), "")),
          app(testing::TestApp::Options{.library_server = client}) {
        token = server.issue_token();
        // Both this token and the administrator role are needed: without either, the operations
        // are refused before a request goes out.
        client->set_session_token(token);
        app.state->user.set(AuthUser{"u-1", "ada@example.com", "Ada", Role::Administrator});
        app.state->services.runtime = runtime.get();
    }
    SysOpResult run(const SysOp& op) { return run_in(*runtime, *app.state, op); }

    FakeApiServer server;
    std::shared_ptr<api::ApiClient> client;
    testing::TestApp app;
    std::string token;
    std::unique_ptr<Runtime> runtime = Runtime::start({.io_threads = 2, .blocking_threads = 2});
};

TEST_F(ExecInvites, EachOperationSendsItsOneRequest) {
    // The user is trimmed and encoded ("@" becomes %40), and a blank one sends no parameter at
    // all. Create fills in an empty name, 10 codes, 30 days and a credit of "100", sent as text. A
    // code is trimmed but keeps its case.
    struct Case {
        std::string name;
        SysOp op;
        std::string method;
        std::string target;
        std::string body;  // JSON, or empty for none
        std::string answer;
    } cases[] = {
        {"list for a user", sysop::InvitesList{" user@example.com "}, "GET",
         "/v1/admin/invites?user=user%40example.com", "",
         R"([{"id":3,"name":"Friends","owner":"ada","codes":10,"used":2,"credit":"100","expired":false}])"},
        {"list, blank user", sysop::InvitesList{"   "}, "GET", "/v1/admin/invites", "", "[]"},
        {"list, no user", sysop::InvitesList{}, "GET", "/v1/admin/invites", "", "[]"},
        {"show", sysop::InvitesShow{7}, "GET", "/v1/admin/invites/7", "",
         R"({"id":7,"codes":["…12Xy"],"revoked":false})"},
        {"create with only a user", parsed("invites_create", R"({"user":"sam@example.com"})"), "POST",
         "/v1/admin/invites",
         R"({"name":"","user":"sam@example.com","count":10,"days":30,"credit_usd":"100"})",
         R"({"id":8,"codes":["AB-12-XY"]})"},
        {"revoke a batch", sysop::InvitesRevoke{12}, "POST", "/v1/admin/invites/12/revoke", "",
         R"({"unused":4})"},
        {"revoke a code", sysop::InvitesRevokeCode{" ab-12-Xy "}, "POST", "/v1/admin/invites/revoke-code",
         R"({"code":"ab-12-Xy"})", R"({"revoked":true})"},
    };
    for (const Case& c : cases) {
        server.on_signed_in(c.method, c.target, Reply::json(200, c.answer));
        // The fake server keeps the calls of all rows, so each row measures only what it added.
        const std::size_t before = server.calls().size();
        SysOpResult result = run(c.op);
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(*result, Json::parse(c.answer)) << c.name;
        const auto calls = server.calls();
        // Stops the test here, since calls.back() would otherwise belong to another row.
        ASSERT_EQ(calls.size(), before + 1) << c.name;
        const auto& sent = calls.back();
        EXPECT_EQ(sent.method, c.method) << c.name;
        EXPECT_EQ(sent.target, c.target) << c.name;
        EXPECT_EQ(sent.header("Authorization"), "Bearer " + token) << c.name;
        // An empty body is compared as text because Json::parse throws on empty input. Other
        // bodies are compared as JSON, so key order does not matter.
        if (c.body.empty())
            EXPECT_EQ(sent.body, "") << c.name;
        else
            EXPECT_EQ(Json::parse(sent.body), Json::parse(c.body)) << c.name;
    }
}

TEST_F(ExecInvites, RefusalsOfTheServerReadPlainly) {
    // A text from the server wins, trimmed: " Gone " reads "Gone". A blank one gets a sentence
    // chosen by status, 403 or 404. A 200 with an empty body is an error as well, because it is
    // not JSON.
    struct Case {
        std::int64_t id;
        Reply reply;
        std::string error;
    } cases[] = {
        {1, Reply::text(403, "text/plain", ""), std::string(kAdminsOnly)},
        {2, Reply::text(403, "text/plain", "Admins of this team only."), "Admins of this team only."},
        {3, Reply::text(404, "text/plain", " "),
         "This server cannot manage invite codes from the app; it needs updating."},
        {4, Reply::text(404, "text/plain", " Gone "), "Gone"},
        {5, Reply::text(200, "application/json", ""), ""},
    };
    for (const Case& c : cases) {
        // Each row has its own id and so its own path, which keeps one row's reply from answering
        // another.
        server.on_signed_in("GET", "/v1/admin/invites/" + std::to_string(c.id), c.reply);
        SysOpResult result = run(sysop::InvitesShow{c.id});
        ASSERT_FALSE(result) << c.id;
        // An empty expectation stands for the JSON failure, where only the opening of the message
        // is fixed.
        if (c.error.empty())
            EXPECT_TRUE(result.error().starts_with("Failed to read JSON: ")) << result.error();
        else
            EXPECT_EQ(result.error(), c.error) << c.id;
    }
}

TEST_F(ExecInvites, OnlyASignedInAdministratorGetsThrough) {
    // The session token is still valid here, so the role alone causes the refusal.
    app.state->user.set(AuthUser{"u-2", "sam@example.com", "Sam", Role::PowerUser});
    for (const SysOp& op : {SysOp(sysop::InvitesList{}), parsed("invites_create", R"({"user":"x"})")})
        EXPECT_EQ(run(op).error(), kAdminsOnly);
    EXPECT_EQ(invite_admin_guard(*app.state).error(), kAdminsOnly);

    // The role is restored before the token is cleared, so the second refusal can only come from
    // the missing session.
    app.state->user.set(AuthUser{"u-1", "ada@example.com", "Ada", Role::Administrator});
    client->set_session_token("");
    for (const SysOp& op : {SysOp(sysop::InvitesList{}), SysOp(sysop::InvitesRevoke{3})})
        EXPECT_EQ(run(op).error(), kNeedsServer);
    // Covers both halves: neither the wrong role nor the missing session let a request out.
    EXPECT_TRUE(server.calls().empty());
}

TEST(ExecInvitesLocal, ALocalLibraryHasNoInviteCodes) {
    // No library server is given, unlike in the fixture, and all five kinds of operation must then
    // give the same answer.
    testing::TestApp app;
    auto runtime = Runtime::start({.io_threads = 1, .blocking_threads = 1});
    for (const SysOp& op : {SysOp(sysop::InvitesList{}), SysOp(sysop::InvitesShow{1}),
                            parsed("invites_create", R"({"user":"x"})"), SysOp(sysop::InvitesRevoke{1}),
                            SysOp(sysop::InvitesRevokeCode{"ab"})})
        EXPECT_EQ(run_in(*runtime, *app.state, op).error(), kNeedsServer);
    // The guard refuses by itself too, not only by way of the executor.
    EXPECT_FALSE(invite_admin_guard(*app.state));
}

}  // namespace
}  // namespace brelin
