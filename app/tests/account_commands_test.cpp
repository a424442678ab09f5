// The account card's commands against a loopback fake of the maker's server: the picture's checks, upload,
// removal and reading, the usage and the deletion of the account.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/account/web_app_client.hpp"
#include "app/secrets/secrets.hpp"
#include "app/tests/test_app.hpp"
#include "base/sealed.hpp"
#include "core/api/tests/fake_server.hpp"

namespace brelin {
namespace {

using api::testing::FakeApiServer;
using api::testing::Recorded;
using api::testing::Reply;
using testing::Answer;
using testing::TestApp;

// Where the session token is stored. The fixture fills this entry and the deletion test expects
// the command to empty it, so it must stay the entry the app itself uses.
const CredentialEntry kApiToken{"com.kolvane.brelin", "api-token"};

constexpr std::string_view kUser = R"({"id":"u-7","email":"ada@example.com","name":"Ada","role":"user"})";

// The length comes from the view, so a NUL inside a std::string does not cut the bytes short; a
// plain literal still ends at its first NUL.
std::string b64(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Signs one user in everywhere the commands may look: the client's session token, the user in the
// app state and the token in the credential store. The deletion test then checks that the client
// and the store are cleared together.
class AccountCommands : public ::testing::Test {
  protected:
    AccountCommands()
        : client(*api::connect_api_server(server.base_url(), "")),
          app(TestApp::Options{.library_server = client}) {
        // The client was connected with an empty token, because the token is issued only here; it
        // gets the real one before any test body runs.
        token = server.issue_token();
        client->set_session_token(token);
        app.state->user.set(AuthUser{"u-7", "ada@example.com", "Ada", Role::User});
        // `value()` throws when the write fails, so a test never runs with only half of the
        // sign-in in place.
        app.credentials.store->write(kApiToken, token).value();
    }

    // A string is taken as a data URL to upload; nullptr becomes a JSON null, which asks for the
    // picture to be removed.
    Answer set_avatar(OrderedJson picture) {
        OrderedJson args = OrderedJson::object();
        args["picture"] = std::move(picture);
        return app.call_with_token("set_avatar", args);
    }

    // The order matters: members are built from top to bottom, `client` needs the address of
    // `server`, and `app` is given `client`. Destruction runs the other way, so the server
    // outlives both.
    FakeApiServer server;
    std::shared_ptr<api::ApiClient> client;
    TestApp app;
    std::string token;
};

TEST_F(AccountCommands, PictureChecksComeInOrderBeforeAnyRequest) {
    const std::string gif_head = "data:image/gif;base64,";
    struct Case {
        std::string picture;
        std::string error;
    };
    // The limit counts the characters of the whole data URL, not the decoded bytes: the 22 of
    // gif_head plus 409578 make 409600, while 16 plus 409585 make 409601. The second case also
    // lacks `;base64`, which alone would give "could not be read" as in the fifth, so its answer
    // proves that the size is checked first. The type is compared with case, hence the refusal of
    // IMAGE/PNG.
    const Case cases[] = {
        // Exactly at the limit goes on to the next check; one byte more is refused first of all.
        {gif_head + std::string(409600 - gif_head.size(), 'A'),
         "The picture must be a PNG, JPEG or WebP image."},
        {"data:image/png,x" + std::string(409585, 'A'), "The picture is too large."},
        {"data:image/gif;base64,R0lGODlh", "The picture must be a PNG, JPEG or WebP image."},
        {"data:IMAGE/PNG;base64,iVBORw==", "The picture must be a PNG, JPEG or WebP image."},
        {"data:image/png,iVBORw==", "The picture could not be read."},
        {"data:image/png;base64,@@@@", "The picture could not be read."},
        {"data:image/png;base64,iVBORw", "The picture could not be read."},  // padding is required
        {"image/png;base64,iVBORw==", "The picture could not be read."},
        {"data:image/png;base64", "The picture could not be read."},
    };
    // The label is cut to 40 characters so that a failure does not print a picture of 400
    // thousand.
    for (const Case& c : cases) EXPECT_EQ(set_avatar(c.picture).error(), c.error) << c.picture.substr(0, 40);
    EXPECT_TRUE(server.calls().empty());
}

TEST_F(AccountCommands, APictureIsUploadedAsItsBytesAndReadBack) {
    // The byte 0xFF never occurs in UTF-8, so a picture handled as text on the way up or down
    // would not compare equal.
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "pixels";
    server.on_signed_in("PUT", "/v1/account/avatar", Reply::json(200, "{}"));
    auto set = set_avatar("data:image/jpeg;base64," + b64(jpeg));
    ASSERT_TRUE(set.ok()) << set.error();
    // `answer` is the JSON text as returned, here the word null for a command without a result;
    // `json()` used below is the parsed value.
    EXPECT_EQ(*set.answer, "null");
    const Recorded put = server.calls().back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(put.body, jpeg);
    EXPECT_EQ(put.header("Authorization"), "Bearer " + token);

    // The parameter after the type is dropped: `image/jpeg; q=1` comes back as
    // `data:image/jpeg;base64,` and the bytes.
    server.on_signed_in("GET", "/v1/account/avatar", Reply::text(200, "image/jpeg; q=1", jpeg));
    auto read = app.call_with_token("get_avatar");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.json(), "data:image/jpeg;base64," + b64(jpeg));
    // A stored picture of a type that the upload refuses reads as no picture, not as an error.
    server.on_signed_in("GET", "/v1/account/avatar", Reply::text(200, "image/gif", "GIF89a"));
    EXPECT_EQ(*app.call_with_token("get_avatar").answer, "null");

    server.on_signed_in("DELETE", "/v1/account/avatar", Reply::json(200, "{}"));
    auto removed = set_avatar(nullptr);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(server.calls().back().method, "DELETE");
}

TEST_F(AccountCommands, UploadRefusalsAreWorded) {
    // The escape ends before `P`, which is no hex digit, so the picture is four bytes long.
    const std::string png = "data:image/png;base64," + b64("\x89PNG");
    struct Case {
        Reply reply;
        std::string error;
    };
    // 404 and 405 both mean that the route is unknown to the server and get a fixed text, whatever
    // the body says. For the other statuses the server's own words are shown: the `error` field of
    // a JSON body, otherwise the plain body.
    const Case cases[] = {
        {Reply::text(404, "text/plain", "Not Found"), "This server does not keep pictures yet."},
        {Reply::text(405, "text/plain", ""), "This server does not keep pictures yet."},
        {Reply::json(400, R"({"error":"Too big."})"), "Too big."},
        {Reply::text(400, "text/plain", "bad picture"), "bad picture"},
        {Reply::text(500, "text/plain", "disk full"), "disk full"},
    };
    for (const Case& c : cases) {
        // Registering the same method and path again replaces the earlier reply, which lets one
        // loop walk through the cases.
        server.on("PUT", "/v1/account/avatar", c.reply);
        EXPECT_EQ(set_avatar(png).error(), c.error);
    }
    // Reading is more lenient than uploading: the 404 that gave an error above means just "no
    // picture" here.
    server.on("GET", "/v1/account/avatar", Reply::text(404, "text/plain", ""));
    EXPECT_EQ(*app.call_with_token("get_avatar").answer, "null");
}

TEST_F(AccountCommands, UsageIsPassedThroughAsTheServerWroteIt) {
    // The keys are not in alphabetical order, so a trip through a JSON type that sorts them, such
    // as plain nlohmann::json, would change the text and fail the comparison.
    const std::string usage =
        R"({"cost":"$1.20","calls":3,"models":[{"model":"m","calls":3,"input":10,"output":5,"cost":"$1.20"}],"months":[{"month":"2026-12","cost":"$1.20"}]})";
    server.on_signed_in("GET", "/v1/account/usage", Reply::json(200, usage));
    auto answer = app.call_with_token("account_usage");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer.answer, usage);
    server.on("GET", "/v1/account/usage", Reply::text(404, "text/plain", ""));
    EXPECT_EQ(*app.call_with_token("account_usage").answer, "null");
    // The text is passed on unchanged but still has to parse. Only the start of the error is
    // compared, since the rest is the detail of the failure.
    server.on("GET", "/v1/account/usage", Reply::text(200, "application/json", "not json"));
    EXPECT_TRUE(app.call_with_token("account_usage").error().starts_with("Failed to read JSON: "));
}

TEST_F(AccountCommands, ARefusedDeletionKeepsTheSessionAndADeletionEndsIt) {
    // The refusal comes first on purpose: the deletion below then runs with the very session that
    // the refusal had to leave alone, in the client as well as in the store.
    server.on("DELETE", "/v1/account", Reply::text(403, "text/plain", "You are the last administrator."));
    OrderedJson args = OrderedJson::parse(R"({"email":"ada@example.com"})");
    EXPECT_EQ(app.call_with_token("delete_account", args).error(), "You are the last administrator.");
    EXPECT_EQ(client->session_token(), token);
    EXPECT_EQ(app.credentials.store->peek(kApiToken), token);

    server.on_signed_in("DELETE", "/v1/account", Reply::json(200, "{}"));
    auto deleted = app.call_with_token("delete_account", args);
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(server.calls().back().body, R"({"email":"ada@example.com"})");
    // The answer is a status record that already shows the signed-out state, so the caller needs
    // no second request to learn it.
    OrderedJson record = deleted.json();
    EXPECT_EQ(record["auth"]["signed_in"], false);
    EXPECT_EQ(record["me"], nullptr);
    EXPECT_EQ(client->session_token(), "");
    EXPECT_FALSE(app.credentials.store->peek(kApiToken).has_value());
    EXPECT_FALSE(api_token_from_env_or_keychain(app.credentials.store.get()).has_value())
        << "a restart finds no stored session";
}

// Without an account the two reading commands answer null, while the two changing ones fail with a
// text. Even removing a picture, which `null` asks for, is refused.
TEST(AccountWithoutServer, ALocalLibraryWithoutAWebSessionHasNoAccount) {
    TestApp app;
    EXPECT_EQ(*app.call_with_token("get_avatar").answer, "null");
    EXPECT_EQ(*app.call_with_token("account_usage").answer, "null");
    EXPECT_EQ(app.call_with_token("set_avatar", OrderedJson::parse(R"({"picture":null})")).error(),
              "Sign in to an account to give it a picture.");
    EXPECT_EQ(app.call_with_token("delete_account", OrderedJson::parse(R"({"email":"a@b"})")).error(),
              "Sign in to your Brelin server first.");
}

TEST(AccountWithoutServer, AWebSessionKeepsThePictureOnTheWebService) {
    FakeApiServer server;
    std::string token = server.issue_token();
    TestApp app;
    // Address and token have to be in place before the first command: the slot reads both when it
    // makes its client and then keeps that client.
    app.state->services.web_app->set_server_url(server.base_url());
    keep_web_token(app.credentials.store.get(), token);
    server.on_signed_in("GET", "/v1/account/avatar", Reply::text(200, "image/png", "\x89PNG"));
    auto read = app.call_with_token("get_avatar");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.json(), "data:image/png;base64," + b64("\x89PNG"));
    EXPECT_EQ(*app.call_with_token("account_usage").answer, "null") << "usage needs the library server";
}

}  // namespace
}  // namespace brelin
