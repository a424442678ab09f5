// The billing commands against a loopback fake of the maker's server: the billing record as the server
// sends it, the billing page opened only when it is a web page, the app-store commands that sell nothing
// here, and a store build.
#include <gtest/gtest.h>

#include "app/tests/test_app.hpp"
#include "app/tests/url_recorder.hpp"
#include "app/updates/update_host.hpp"
#include "core/api/api_client.hpp"
#include "core/api/tests/fake_server.hpp"

namespace brelin {
namespace {

using api::testing::FakeApiServer;
using api::testing::Reply;
using testing::TestApp;

// Shared by the three commands that need a server. billing_status is the exception: without a
// server it still succeeds and reports payments as false.
constexpr std::string_view kSignInFirst = "Sign in to your Brelin server first.";

// Every setting except store_build keeps its default, so what differs in the store build test
// follows from that one flag.
class StoreBuildHost : public UpdateHost {
  public:
    UpdateSettings settings() const override {
        UpdateSettings s;
        s.store_build = true;
        return s;
    }
};

// Members are built in the order they are declared, and each needs the ones before it: the client
// takes the server's address and a token it issued, the app takes the client as its library
// server, and the recorder takes the app's services. Reordering them would read objects that are
// not built yet.
class BillingCommands : public ::testing::Test {
  protected:
    BillingCommands()
        : client(*api::connect_api_server(server.base_url(), server.issue_token())),
          app(TestApp::Options{.library_server = client}) {
        // The user is set directly instead of through a sign-in request, so server.calls() is
        // still empty when a test begins; the store build test relies on that.
        app.state->user.set(AuthUser{"u-7", "ada@example.com", "Ada", Role::User});
    }
    // Only for a command that is expected to succeed: the answer text and the parsed value are
    // both taken without a check.
    Json json(const testing::Answer& answer) { return parse_json(*answer.answer).value(); }
    // Linking again replaces the reply for the next open_billing, which lets one test walk through
    // many server answers.
    void link(Reply reply) { server.on_signed_in("POST", "/v1/billing/link", std::move(reply)); }

    FakeApiServer server;
    std::shared_ptr<api::ApiClient> client;
    TestApp app;
    testing::UrlRecorder opened{app.state->services};
};

// The wrong token is tried on billing_status because that command would otherwise succeed here, so
// the refusal can only come from the token check.
TEST(BillingLocal, ALibraryOnThisComputerSellsNothingAndAsksNobody) {
    TestApp app;
    testing::UrlRecorder opened(app.state->services);
    EXPECT_EQ(app.call_with_token("billing_status").json(), OrderedJson::parse(R"({"payments":false})"));
    EXPECT_EQ(app.call_with_token("open_billing").error(), kSignInFirst);
    EXPECT_EQ(app.call_with_token("store_packs").error(), kSignInFirst);
    EXPECT_EQ(app.call_with_token("store_buy", {{"productId", "credit_10"}}).error(), kSignInFirst);
    EXPECT_EQ(app.call("billing_status", R"({"token":"wrong"})").error(), "unauthorized");
    EXPECT_TRUE(opened.opened().empty());
}

// The zeta member with its nested object and list shows that the record is passed on whole rather
// than rebuilt from known fields. Both sides are compared as parsed values, so spacing does not
// count. Even with payments true, store_packs stays empty and store_buy is refused.
TEST_F(BillingCommands, TheRecordPassesUnchangedWithItsExtraMembers) {
    const std::string record =
        R"({"payments":true,"plan":"payg","balance":"$4.20","plan_credit":"$0.00","zeta":{"b":1,"a":[1,2]}})";
    server.on_signed_in("GET", "/v1/billing", Reply::json(200, record));
    EXPECT_EQ(json(app.call_with_token("billing_status")), parse_json(record).value());
    EXPECT_EQ(server.calls().back().header("Authorization"), "Bearer " + client->session_token());
    EXPECT_EQ(app.call_with_token("store_packs").json(), OrderedJson::array());
    EXPECT_EQ(app.call_with_token("store_buy", {{"productId", "credit_10"}}).error(),
              "Purchases aren't available here.");
}

TEST_F(BillingCommands, AnAnswerThatIsNoJsonObjectIsRefused) {
    // Each body is valid JSON, so parsing succeeds and it is the check for an object that refuses
    // it. A null record is refused like the others, not read as a server without billing.
    for (const char* body : {"[1,2]", "\"paid\"", "42", "null", "true"}) {
        server.on_signed_in("GET", "/v1/billing", Reply::json(200, body));
        EXPECT_EQ(app.call_with_token("billing_status").error(),
                  "The server sent a billing record that is not a JSON object.")
            << body;
    }
}

TEST_F(BillingCommands, AServerWithoutBillingIsNotSellingAndA401EndsTheSession) {
    server.on_signed_in("GET", "/v1/billing", Reply::text(404, "text/plain", "no billing"));
    EXPECT_EQ(json(app.call_with_token("billing_status")), Json::parse(R"({"payments":false})"));
    EXPECT_EQ(app.call_with_token("store_packs").json(), OrderedJson::array());
    EXPECT_EQ(app.call_with_token("store_buy", {{"productId", "x"}}).error(),
              "Purchases aren't available here.");

    // Unlike the 404 above, which reads as payments false, a refused token is reported once as an
    // error that begins with signed_out.
    server.revoke(client->session_token());
    EXPECT_EQ(app.call_with_token("billing_status").error(),
              "signed_out: not signed in to the API server at " + server.base_url());
    // After that error the session is over: the next billing_status answers payments false, as a
    // library on this computer does, and the unchanged call count proves that no request was sent.
    const std::size_t asked = server.calls().size();
    EXPECT_EQ(json(app.call_with_token("billing_status")), Json::parse(R"({"payments":false})"));
    EXPECT_EQ(server.calls().size(), asked);
}

TEST_F(BillingCommands, OnlyAWebPageIsOpened) {
    const std::string local_page = "http://127.0.0.1:" + std::to_string(server.port()) + "/pay";
    link(Reply::json(200, R"({"url":")" + local_page + R"("})"));
    auto answer = app.call_with_token("open_billing");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json(), nullptr);
    EXPECT_EQ(opened.opened(), std::vector<std::string>{local_page});

    struct Case {
        std::string body;
        std::string error;
    };
    // The messages tell three stages apart: no string under url (missing, a number, or a body that
    // is a list), a string that is no usable address (empty, or with another scheme), and an
    // address that is not accepted as a web page.
    const Case cases[] = {
        {R"({"url":"http://10.0.0.1/x"})", "The server sent an address that is not a web page."},
        {R"({"url":"pay now"})", "The server sent an address that is not a web page."},
        {R"({"url":"ftp://files.example/pay"})", "Only http and https addresses can be opened."},
        {R"({"url":""})", "Enter an address or a search."},
        {R"({})", "The server sent no billing page."},
        {R"({"url":7})", "The server sent no billing page."},
        {R"(["https://pay.example"])", "The server sent no billing page."},
    };
    for (const Case& c : cases) {
        link(Reply::json(200, c.body));
        EXPECT_EQ(app.call_with_token("open_billing").error(), c.error) << c.body;
    }
    link(Reply::text(200, "text/html", "<html>pay</html>"));
    // Only the prefix is compared, because the rest of the message is the parser's own wording.
    EXPECT_TRUE(app.call_with_token("open_billing").error().starts_with("Failed to read JSON: "));
    link(Reply::text(500, "text/plain", "billing is down"));
    EXPECT_EQ(app.call_with_token("open_billing").error(), "billing is down");
    EXPECT_EQ(opened.opened().size(), 1u);  // 10.0.0.1 was never contacted

    link(Reply::json(200, R"({"url":"https://pay.example/checkout?x=1"})"));
    // The address itself is acceptable here, so the error comes from the opener, and its reason is
    // appended to the message.
    opened.fail_with("no browser");
    EXPECT_EQ(app.call_with_token("open_billing").error(), "Could not open the browser: no browser");
}

TEST_F(BillingCommands, AStoreBuildLeavesBillingToTheStore) {
    // The server is set to answer payments true, so the false below can only come from the build
    // being a store build, and the empty call list shows that neither command asked it.
    app.state->services.update_host = std::make_shared<StoreBuildHost>();
    server.on_signed_in("GET", "/v1/billing", Reply::json(200, R"({"payments":true})"));
    EXPECT_EQ(json(app.call_with_token("billing_status")), Json::parse(R"({"payments":false})"));
    EXPECT_EQ(app.call_with_token("open_billing").error(),
              "Buy credit in the store you installed Brelin from.");
    EXPECT_TRUE(server.calls().empty());
    // This build is none.
    EXPECT_FALSE(built_in_update_settings().store_build);
    EXPECT_TRUE(built_in_update_settings().feed_url.empty());
    EXPECT_EQ(built_in_update_settings().kind, InstallerKind::unknown);
}

// Padding after the name, spaces or zero bytes, is ignored, but a space before it is not, and case
// matters: "appimage" is unknown. The deb marker is 3 + 24 = 27 bytes, as long as the @@ text that
// is refused, so length does not decide.
TEST(InstallerKind, TheMarkerNamesALinuxPackageOrNothing) {
    EXPECT_EQ(installer_kind_from_marker("AppImage                   "), InstallerKind::appimage);
    EXPECT_EQ(installer_kind_from_marker(std::string("deb") + std::string(24, '\0')), InstallerKind::deb);
    EXPECT_EQ(installer_kind_from_marker("rpm"), InstallerKind::rpm);
    for (std::string_view other : {"NSIS", "MSI", "@@BRELIN_INSTALLER_KIND@@__", "appimage", " deb", ""})
        EXPECT_EQ(installer_kind_from_marker(other), InstallerKind::unknown) << other;
}

}  // namespace
}  // namespace brelin
