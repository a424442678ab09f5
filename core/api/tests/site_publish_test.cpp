// Publishing a page, taking it down and the shared-data key pair, against the loopback fake server.
#include "core/api/site_publish.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/api/shared_calls.hpp"
#include "core/api/tests/signed_in_client.hpp"

namespace brelin::api {
namespace {

using testing::Reply;
using testing::SignedInClient;

// Publishes and deletes pages and reads the key pair through a signed-in client, then checks the
// requests the fake server recorded. Publishing first asks which digests the server lacks, then
// uploads those blobs, then sends the page; a failed step ends the run. RecordedPictures supplies
// the picture callbacks and counts their runs, which shows whether pictures went as files or
// inline. Answers have to be registered before the call that needs them, and registering the same
// method and target again replaces the earlier answer.
constexpr std::string_view kPage =
    R"({"slug":"My-Quiz","title":"Quiz","published_at":5,"url":null,"gun":null})";

// A recording stand-in for the picture checks: two pictures, one blob each.
struct RecordedPictures {
    int checks = 0;
    int inlines = 0;
    // Both callbacks capture this, so the recorder has to outlive the returned value and stay
    // where it is. The tests keep it as a local variable for that reason.
    PublishPictures pictures() {
        return PublishPictures{
            [this]() -> std::expected<publish::PreparedPictures, std::string> {
                ++checks;
                publish::PreparedPictures prepared;
                // Each file entry ends with the text that begins its blob. The server's "missing"
                // list uses the same texts, so "bbb" in an answer leads to the bytes "B-bytes".
                prepared.files.push_back({12, "a.png", "image/png", 3, 1, "aaa"});
                prepared.files.push_back({3, "b.png", "image/png", 3, 1, "bbb"});
                prepared.blobs.push_back({"aaa", "A-bytes", "image/png"});
                prepared.blobs.push_back({"bbb", "B-bytes", "image/png"});
                return prepared;
            },
            [this]() -> std::expected<std::vector<publish::PageInlineFile>, std::string> {
                ++inlines;
                return std::vector<publish::PageInlineFile>{{12, "a.png", "image/png", 1, "A-bytes"}};
            }};
    }
};

PublishRequest request() {
    PublishRequest r;
    r.app_title = "Quiz";
    // The header comment carries a prompt that must not be published; the first publishing test
    // searches the sent HTML for it.
    r.app_file = "<!-- moxalt-app {\"title\":\"Quiz\",\"prompt\":\"secret request\"} -->\n<p>quiz</p>";
    // The padding and the capitals are deliberate: the page's target is "/v1/site/apps/My-Quiz",
    // so the slug is trimmed but keeps its case.
    r.slug = " My-Quiz ";
    return r;
}

TEST(PublishSiteApp, UploadsOnlyWhatTheServerLacksAndSendsTheSpace) {
    SignedInClient fx;
    RecordedPictures recorded;
    // Only one of the two digests is missing, so three requests are due: this query, the upload of
    // "bbb" and the page.
    fx.server.on_signed_in("POST", "/v1/site/files/missing", Reply::json(200, R"({"missing":["bbb"]})"));
    fx.server.on_signed_in("PUT", "/v1/site/files/bbb", Reply::json(200, "{}"));
    fx.server.on_signed_in("PUT", "/v1/site/apps/My-Quiz", Reply::json(200, std::string(kPage)));
    PublishRequest r = request();
    r.title = "  Typed  ";
    r.gun_owner = "owner-key";
    r.gun_uid = "uid-1";
    auto page = publish_site_app(*fx.client, r, recorded.pictures());
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->slug, "My-Quiz");
    auto calls = fx.server.calls();
    // This has to be an ASSERT, because the lines below index up to calls[2] and would read past
    // the end of a shorter list.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].body, R"({"files":["aaa","bbb"]})");
    EXPECT_EQ(calls[1].target, "/v1/site/files/bbb");
    EXPECT_EQ(calls[1].body, "B-bytes");
    // Blobs are uploaded as plain bytes, even though this one is declared as "image/png".
    EXPECT_EQ(calls[1].header("Content-Type"), "application/octet-stream");
    Json body = parse_json(calls[2].body).value();
    EXPECT_EQ(body["title"], "Typed");
    // The page lists both digests, including "aaa", which the server already held and which was
    // not uploaded in this run.
    EXPECT_EQ(body["files"], Json::array({"aaa", "bbb"}));
    EXPECT_EQ(to_json_text(body["shared"]), R"({"gun":{"owner":"owner-key","uid":"uid-1"}})");
    const std::string html = body["html"].get<std::string>();
    EXPECT_TRUE(html.starts_with("<p>quiz</p>")) << html;
    EXPECT_EQ(html.find("secret request"), std::string::npos);  // the request stays home
    EXPECT_NE(html.find("aaa"), std::string::npos);             // the digest element
    EXPECT_EQ(recorded.inlines, 0);
}

// A 405 to the digest query is taken to mean that the server stores no files. Nothing is uploaded,
// the inline callback runs once, and the page goes out with an empty "files" array and the picture
// as base64 in its HTML.
TEST(PublishSiteApp, AServerWithoutFilesGetsThePicturesInline) {
    SignedInClient fx;
    RecordedPictures recorded;
    fx.server.on_signed_in("POST", "/v1/site/files/missing", Reply::text(405, "text/plain", ""));
    fx.server.on_signed_in("PUT", "/v1/site/apps/My-Quiz", Reply::json(200, std::string(kPage)));
    PublishRequest r = request();
    // A title of nothing but spaces counts as not given, so "Quiz" is sent.
    r.title = "   ";
    r.gun_owner = "owner-key";  // an owner alone sends no space
    ASSERT_TRUE(publish_site_app(*fx.client, r, recorded.pictures()));
    auto calls = fx.server.calls();
    ASSERT_EQ(calls.size(), 2u);
    Json body = parse_json(calls[1].body).value();
    EXPECT_EQ(body["title"], "Quiz");
    EXPECT_EQ(body["files"], Json::array());
    EXPECT_EQ(to_json_text(body["shared"]), R"({"gun":null})");
    EXPECT_NE(body["html"].get<std::string>().find("QS1ieXRlcw=="), std::string::npos);  // "A-bytes"
    EXPECT_EQ(recorded.inlines, 1);
}

TEST(PublishSiteApp, FailuresStopTheStepsAfterThem) {
    SignedInClient fx;
    RecordedPictures recorded;
    fx.server.on_signed_in("POST", "/v1/site/files/missing",
                           Reply::json(200, R"({"missing":["aaa","bbb"]})"));
    // Blobs are sent in their prepared order, so the failure of "aaa" leaves two recorded
    // requests: the query and this upload.
    fx.server.on_signed_in("PUT", "/v1/site/files/aaa", Reply::text(422, "text/plain", "bad file"));
    EXPECT_EQ(publish_site_app(*fx.client, request(), recorded.pictures()).error(), "bad file");
    EXPECT_EQ(fx.server.calls().size(), 2u);  // neither the second upload nor the page

    // The second run starts again from the digest query, so both uploads need a good answer before
    // the page request can be reached.
    fx.server.on_signed_in("PUT", "/v1/site/files/aaa", Reply::json(200, "{}"));
    fx.server.on_signed_in("PUT", "/v1/site/files/bbb", Reply::json(200, "{}"));
    // A 409 on the page is reported with the server and the status around its text, unlike the 422
    // above, whose text comes back bare.
    fx.server.on_signed_in("PUT", "/v1/site/apps/My-Quiz",
                           Reply::text(409, "text/plain", "That name is taken."));
    EXPECT_EQ(publish_site_app(*fx.client, request(), recorded.pictures()).error(),
              "the API server at " + fx.server.base_url() + " answered 409 That name is taken.");

    PublishRequest dots = request();
    // The name is checked after trimming, so " .. " is refused as "..". The check comes before the
    // digest query, which is why the count of requests stays the same.
    dots.slug = " .. ";
    const std::size_t sent = fx.server.calls().size();
    EXPECT_EQ(publish_site_app(*fx.client, dots, recorded.pictures()).error(),
              "That name cannot be part of a server address.");
    EXPECT_EQ(fx.server.calls().size(), sent);
}

TEST(SiteCalls, DeletingAPageKeepsTheSlugOneSegment) {
    SignedInClient fx;
    // Passing true adds "?data=delete", and passing false sends no query at all. The slug is
    // trimmed and keeps its capitals.
    fx.server.on_signed_in("DELETE", "/v1/site/apps/MY-QUIZ?data=delete", testing::no_content());
    fx.server.on_signed_in("DELETE", "/v1/site/apps/a%2Fb%3Fc", testing::no_content());
    ASSERT_TRUE(delete_site_app(*fx.client, " MY-QUIZ ", true));
    ASSERT_TRUE(delete_site_app(*fx.client, "a/b?c", false));
    EXPECT_EQ(fx.server.calls().back().target, "/v1/site/apps/a%2Fb%3Fc");
    // No answer is registered for this slug, and the call reports a failure instead of treating
    // the page as already deleted.
    EXPECT_FALSE(delete_site_app(*fx.client, "gone", false));
}

TEST(SharedCalls, TheServersKeyPair) {
    SignedInClient fx;
    // The result has two layers: value() opens the expected, and the optional inside it is empty.
    // A missing pair is therefore a success, while the 401 at the end is an error.
    EXPECT_FALSE(get_gun_pair(*fx.client).value());  // 404: none kept
    fx.server.on_signed_in("GET", "/v1/gun/pair", Reply::json(200, R"({"pub":"P","priv":"S"})"));
    EXPECT_EQ(to_json_text(get_gun_pair(*fx.client).value().value()), R"({"priv":"S","pub":"P"})");
    // A raw control character is not allowed inside a JSON string, so parsing fails within the
    // private key. An ordinary literal is needed because a raw one would keep \x01 as four
    // characters.
    fx.server.on_signed_in("GET", "/v1/gun/pair",
                           Reply::json(200, "{\"pub\":\"P\",\"priv\":\"SECRET\x01\"}"));
    const std::string fault = get_gun_pair(*fx.client).error();
    EXPECT_TRUE(fault.starts_with("Failed to read JSON: ")) << fault;
    EXPECT_NE(fault.find("line 1"), std::string::npos) << fault;
    // The error may say where parsing failed but must not quote the text there, since that would
    // put the private key into a message.
    EXPECT_EQ(fault.find("SECRET"), std::string::npos) << fault;
    fx.server.on("GET", "/v1/gun/pair", Reply::text(401, "text/plain", "no"));
    EXPECT_TRUE(get_gun_pair(*fx.client).error().starts_with("signed_out:"));
}

}  // namespace
}  // namespace brelin::api
