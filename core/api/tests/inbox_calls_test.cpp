// The inbox, mail and site calls against a loopback fake: what each sends, the statuses that count as
// success or as a server without a file store, and the records they read.
#include "core/api/inbox_calls.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/api/record_reader.hpp"
#include "core/api/tests/signed_in_client.hpp"

namespace brelin::api {
namespace {

using testing::Reply;

using Fixture = testing::SignedInClient;

// The thumb, gun and note members are left out of the first record on purpose: the reader must
// fill them with an empty optional or empty text, while a required member that is absent makes the
// whole read fail.
TEST(InboxRecords, ItemAndAppReadTheirDefaultsAndRefuseGaps) {
    auto item = read_from_text(
        R"({"id":4,"from_name":"Bo","from_email":"bo@x.org","title":"Clock","prompt":"a clock","sent_at":9})",
        inbox_item_from_json);
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->note, "");
    EXPECT_FALSE(item->thumb);
    EXPECT_FALSE(item->gun);
    // The same record without its sent_at is refused rather than read as time 0, and the error
    // names the field exactly.
    EXPECT_EQ(read_from_text(R"({"id":4,"from_name":"Bo","from_email":"e","title":"t","prompt":"p"})",
                             inbox_item_from_json)
                  .error(),
              "missing field `sent_at`");

    // An app record is flat: the item's members sit beside html at the same level, and the reader
    // gathers them into app->item. The unknown member extra is ignored, and the absent windows
    // falls back to a default Windows.
    auto app =
        read_from_text(R"({"id":4,"from_name":"Bo","from_email":"e","title":"t","prompt":"p","sent_at":1,)"
                       R"("gun":"u-1/space","html":"<p>hi</p>","extra":true})",
                       inbox_app_from_json);
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(app->html, "<p>hi</p>");
    EXPECT_EQ(app->item.gun, "u-1/space");
    EXPECT_EQ(app->windows.columns, Windows{}.columns);
    EXPECT_EQ(
        read_from_text(R"({"id":4,"from_name":"Bo","from_email":"e","title":"t","prompt":"p","sent_at":1})",
                       inbox_app_from_json)
            .error(),
        "missing field `html`");
}

// Inbox item 6 has no route here, so the fake answers 404 for it. Deleting has to treat that as
// done, while the 500 for item 5 stays an error.
TEST(InboxCalls, RemovingSendingAndMail) {
    Fixture fx;
    fx.server.on_signed_in("DELETE", "/v1/inbox/4", testing::no_content());
    fx.server.on_signed_in("DELETE", "/v1/inbox/5", Reply::text(500, "text/plain", "oops"));
    fx.server.on_signed_in("POST", "/v1/inbox/send", Reply::json(200, "{}"));
    fx.server.on_signed_in("POST", "/v1/mail/send",
                           Reply::text(422, "text/plain", "That address is not allowed."));

    EXPECT_TRUE(delete_inbox_item(*fx.client, 4));
    auto gone = delete_inbox_item(*fx.client, 6);  // 404: already gone
    EXPECT_TRUE(gone) << gone.error();
    // An unexpected status is reported with the server's base address, the status number and the
    // body text.
    EXPECT_EQ(delete_inbox_item(*fx.client, 5).error(),
              "the API server at " + fx.server.base_url() + " answered 500 oops");

    ASSERT_TRUE(post_inbox_send(*fx.client, "bo@x.org", 7, "", std::nullopt));
    // Both members that hold nothing are still sent: no gun goes out as null and an empty note as
    // "". The body is parsed and dumped again before comparing, so the keys come out in
    // alphabetical order whatever order they were sent in.
    EXPECT_EQ(parse_json(fx.last_body())->dump(), R"({"app":7,"gun":null,"note":"","to":"bo@x.org"})");
    ASSERT_TRUE(post_inbox_send(*fx.client, "bo@x.org", 7, "look", std::string("u-1/sp")));
    EXPECT_EQ((*parse_json(fx.last_body()))["gun"], "u-1/sp");

    // A 422 carries a text meant for the user, so it becomes the whole error, without the address
    // and status that the 500 above is wrapped in.
    EXPECT_EQ(post_mail_send(*fx.client, {"a@x.org", "b@x.org", "c@x.org"}, "Hi", "Body").error(),
              "That address is not allowed.");
    EXPECT_EQ((*parse_json(fx.last_body()))["to"].dump(), R"(["a@x.org","b@x.org","c@x.org"])");
}

TEST(SiteCalls, ReadingTheSiteAndTheHandle) {
    Fixture fx;
    fx.server.on_signed_in(
        "GET", "/v1/site/me",
        Reply::json(200,
                    R"({"handle":null,"site":"https://s.example/ada","pages":[)"
                    R"({"slug":"clock","title":"Clock","published_at":5,"gun":{"owner":"u","uid":"s"}}],)"
                    R"("handle_suggestion":"ada"})"));
    auto site = get_site_me(*fx.client);
    ASSERT_TRUE(site) << site.error();
    EXPECT_FALSE(site->handle);
    ASSERT_EQ(site->pages.size(), 1u);
    // The gun is an object with owner and uid here, not the "u-1/space" text that the inbox
    // records use.
    EXPECT_EQ(site->pages[0].gun, (SiteSpace{"u", "s"}));
    EXPECT_FALSE(site->pages[0].url);

    // The handle in the answer wins over the one asked for: asking for "ada" and getting "ada-l"
    // yields "ada-l". When the answer holds no handle, as null or as JSON that is not an object,
    // the requested "ada" is returned.
    for (const auto& [answer, handle] :
         {std::pair{R"({"handle":"ada-l"})", "ada-l"}, std::pair{R"({"handle":null})", "ada"},
          std::pair{R"("fine")", "ada"}}) {
        fx.server.on_signed_in("PUT", "/v1/site/handle", Reply::json(200, answer));
        // An error turns into "?", which matches no expected handle, so a failed call shows up as
        // a mismatch with the answer that caused it.
        EXPECT_EQ(put_site_handle(*fx.client, "ada").value_or("?"), handle) << answer;
    }
    // The fallback to the requested handle needs valid JSON; a 200 with plain text is still an
    // error.
    fx.server.on_signed_in("PUT", "/v1/site/handle", Reply::text(200, "text/plain", "ok then"));
    EXPECT_TRUE(put_site_handle(*fx.client, "ada").error().starts_with("Failed to read JSON: "));

    fx.server.on_signed_in("GET", "/v1/site/me", Reply::json(200, R"({"handle":"a","pages":[]})"));
    EXPECT_EQ(get_site_me(*fx.client).error(), "Failed to read JSON: missing field `site`");
}

TEST(SiteCalls, TheFileStore) {
    Fixture fx;
    fx.server.on_signed_in("POST", "/v1/site/files/missing", Reply::json(200, R"({"missing":["b.png"]})"));
    // The result has two layers: the outer one fails on an error, the inner one is empty when the
    // server has no file store. Both must hold before the list is read with **.
    auto missing = site_files_missing(*fx.client, {"a.png", "b.png"});
    ASSERT_TRUE(missing && *missing);
    EXPECT_EQ(**missing, std::vector<std::string>{"b.png"});
    EXPECT_EQ(fx.last_body(), R"({"files":["a.png","b.png"]})");

    // 405 means the server has no file store, so the call succeeds with an empty optional instead
    // of an error.
    fx.server.on_signed_in("POST", "/v1/site/files/missing", Reply::text(405, "text/plain", ""));
    auto none = site_files_missing(*fx.client, {"a.png"});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // A 200 without the missing member is an error; it must not be taken for an empty list or for
    // a server without a store.
    fx.server.on_signed_in("POST", "/v1/site/files/missing", Reply::json(200, R"({"gone":[]})"));
    EXPECT_EQ(site_files_missing(*fx.client, {"a.png"}).error(),
              "Failed to read JSON: missing field `missing`");

    // The space becomes %20 and the slash %2F, so the name "a b/.png" stays a single path segment.
    fx.server.on_signed_in("PUT", "/v1/site/files/a%20b%2F.png", Reply::json(200, "{}"));
    // The file goes out as raw bytes, not as JSON: 0x89 on its own is not valid UTF-8, and the
    // body must come back byte for byte.
    ASSERT_TRUE(put_site_file(*fx.client, "a b/.png", std::string("\x89PNG", 4)));
    EXPECT_EQ(fx.last_body(), std::string("\x89PNG", 4));
    // The count taken before the call shows that ".." is refused locally, with no request sent.
    const std::size_t sent = fx.server.calls().size();
    EXPECT_EQ(put_site_file(*fx.client, "..", "x").error(), "That name cannot be part of a server address.");
    EXPECT_EQ(fx.server.calls().size(), sent);
}

}  // namespace
}  // namespace brelin::api
