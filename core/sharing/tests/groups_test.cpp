// The groups' server work against the loopback fake, on a library file: bringing a shelf app into the
// library once, the person's own app, ids that cannot be part of a path, the picture as a nicety, the share
// body and the pass-through's answers.
#include "core/sharing/groups.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/api/tests/signed_in_client.hpp"
#include "core/sharing/inbox.hpp"
#include "core/tests/temp_env.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

using api::testing::Reply;

// Two adjacent raw strings that join into one JSON object. It has no prompt, so the app's stored
// prompt has to come from its title.
constexpr std::string_view kShelfApp =
    R"({"id":12,"title":"Choir rota","html":"<p>rota</p>",)"
    R"("windows":{"extra":[{"title":"Names","html":"<p>names</p>","shell":false}],"columns":2}})";
// Group, owner and app number in the order the route takes them; the picture's address is this one
// with "/thumb" added.
constexpr std::string_view kPath = "/v1/groups/g-1/apps/o1/12";

class GroupServer : public ::testing::Test {
  protected:
    // The value() throws when the library file cannot be opened, so no test runs on a null store.
    GroupServer() : store(open_sqlite_store((dir.path() / "library.sqlite").string()).value()) {}

    // The whole target must match, so a request for "/thumb" is not counted among those for the
    // app itself.
    std::size_t gets_of(std::string_view target) const {
        std::size_t n = 0;
        for (const auto& r : fx.server.calls()) n += r.method == "GET" && r.target == target;
        return n;
    }

    api::testing::SignedInClient fx;
    // Must stay declared before `store`: members are built in this order, and the constructor
    // opens the library file inside this folder.
    testing::TempDir dir;
    std::shared_ptr<SqliteStore> store;
};

// Three calls for the same shelf app: the first adds it, the second finds it by its page, the
// third says it is the person's own. The library count stays at 1 throughout.
TEST_F(GroupServer, OpeningAShelfAppTwiceAddsItOnce) {
    fx.server.on_signed_in("GET", std::string(kPath), Reply::json(200, std::string(kShelfApp)));
    fx.server.on_signed_in("GET", std::string(kPath) + "/thumb",
                           Reply::json(200, R"("data:image/png;base64,AAAA")"));
    auto first = copy_group_app(*fx.client, *store, "g-1", "o1", 12, false);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->title, "Choir rota");
    auto apps = store->apps_by_ids({first->app_id}).value();
    ASSERT_EQ(apps.size(), 1u);
    // Follows from the provider "shared"; accepting an inbox entry relies on the same mark to tell
    // received copies from the person's own apps.
    EXPECT_TRUE(apps[0].downloaded);
    EXPECT_EQ(apps[0].prompt, "Choir rota");
    ASSERT_EQ(store->get(first->app_id)->windows.extra.size(), 1u);
    EXPECT_EQ(store->app_thumb(first->app_id).value(), "data:image/png;base64,AAAA");
    EXPECT_FALSE(store->meta_get(gun_space_key(first->app_id)));  // a group's copy takes no space

    auto again = copy_group_app(*fx.client, *store, "g-1", "o1", 12, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->app_id, first->app_id);
    EXPECT_EQ(store->count_apps().value(), 1);
    EXPECT_EQ(gets_of(std::string(kPath) + "/thumb"), 1u);  // only for the app added

    // The person's own app: fetched for its title only.
    auto mine = copy_group_app(*fx.client, *store, "g-1", "o1", 12, true);
    ASSERT_TRUE(mine) << mine.error();
    // The number passed in comes back as it is. It is not looked up in the library, whose one app
    // is the copy added above.
    EXPECT_EQ(mine->app_id, 12);
    EXPECT_EQ(mine->title, "Choir rota");
    EXPECT_EQ(store->count_apps().value(), 1);
    // Each of the three calls fetches the app: its page is needed to search the library, and its
    // title for the person's own app. The picture above was asked for once.
    EXPECT_EQ(gets_of(kPath), 3u);
}

TEST_F(GroupServer, IdsThatAreNotGroupsSendNothing) {
    // Empty, a space, a two-byte non-ASCII letter, a slash, dots and a percent escape. The last
    // three could change which address the path names if they were put into it.
    for (const std::string bad : {"", "a b", "\xc3\xa9", "a/b", "..", "a%2e"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(copy_group_app(*fx.client, *store, bad, "o1", 12, false).error(), "Not a group.");
        // The owner's id is held to the same rule as the group's and fails with the same text.
        EXPECT_EQ(copy_group_app(*fx.client, *store, "g-1", bad, 12, false).error(), "Not a group.");
        EXPECT_EQ(share_app_with_group(*fx.client, bad, 12).error(), "Not a group.");
    }
    EXPECT_TRUE(check_group_id("Az09-_"));
    // Proves that the refusals came from the check itself and not from a server answering with the
    // same words.
    EXPECT_TRUE(fx.server.calls().empty());
}

TEST_F(GroupServer, APictureThatIsNotImageDataIsLeftOutAndTheAppStillOpens) {
    // In order: JSON that is no string, a web address, a prefix one byte short ("data:image" has
    // 10 bytes, 11 are needed) and a server failure.
    const Reply thumbs[] = {Reply::json(200, R"({"x":1})"), Reply::json(200, R"("https://x.invalid/a.png")"),
                            Reply::json(200, R"("data:image")"), Reply::text(500, "text/plain", "down")};
    int page = 0;
    for (const Reply& thumb : thumbs) {
        // Each time another page, so that each time an app is added.
        fx.server.on_signed_in(
            "GET", std::string(kPath),
            Reply::json(200, R"({"id":12,"title":"T","html":"<p>)" + std::to_string(++page) +
                                 R"(</p>","windows":{"extra":[],"columns":4}})"));
        // Registering the same route again replaces its earlier answer, so each round sees its own
        // picture.
        fx.server.on_signed_in("GET", std::string(kPath) + "/thumb", thumb);
        auto opened = copy_group_app(*fx.client, *store, "g-1", "o1", 12, false);
        ASSERT_TRUE(opened) << opened.error();
        // The value() shows that the read itself worked; the nullopt inside it means that no
        // picture is stored.
        EXPECT_EQ(store->app_thumb(opened->app_id).value(), std::nullopt);
    }
    // The pages "<p>1</p>" to "<p>4</p>" differ, so four apps were added. With one repeated page
    // the later rounds would find the first app, and their pictures would not be tested.
    EXPECT_EQ(store->count_apps().value(), 4);
}

TEST_F(GroupServer, AnUnreadableOrMissingShelfAppStoresNothing) {
    fx.server.on_signed_in("GET", std::string(kPath), Reply::json(200, R"({"id":12,"title":"T"})"));
    // The answer arrives with status 200 but has no page, so reading the record fails before the
    // store is touched.
    EXPECT_EQ(copy_group_app(*fx.client, *store, "g-1", "o1", 12, false).error(), "missing field `html`");
    // No route is registered for app 13, so this is the fake's own answer for an unknown address.
    EXPECT_EQ(copy_group_app(*fx.client, *store, "g-1", "o1", 13, false).error(), "Not found.");
    EXPECT_EQ(store->count_apps().value(), 0);
}

TEST_F(GroupServer, AWholePageLargerThanASmallRecordOpens) {
    // 12 << 20 is 12,582,912 letters, with 7 bytes of tags around them. A read limit meant for
    // small records would cut this body and the app would not open.
    const std::string page = "<p>" + std::string(12u << 20, 'r') + "</p>";
    fx.server.on_signed_in("GET", std::string(kPath),
                           Reply::json(200, Json{{"id", 12},
                                                 {"title", "Big"},
                                                 {"html", page},
                                                 {"windows", {{"extra", Json::array()}, {"columns", 4}}}}
                                                .dump()));
    auto opened = copy_group_app(*fx.client, *store, "g-1", "o1", 12, false);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(store->get(opened->app_id)->html.size(), page.size());
}

TEST_F(GroupServer, SharingSendsTheAppNumberAlone) {
    fx.server.on_signed_in("POST", "/v1/groups/g-1/apps", Reply::json(201, R"({"shared":true})"));
    ASSERT_TRUE(share_app_with_group(*fx.client, "g-1", 12));
    // The body holds the number and nothing else: neither page nor title travels with it.
    EXPECT_EQ(fx.last_body(), R"({"app":12})");
    fx.server.on_signed_in("POST", "/v1/groups/g-1/apps", Reply::text(422, "text/plain", "Not a member."));
    // The server's plain text becomes the error as it stands, with no address or status added.
    EXPECT_EQ(share_app_with_group(*fx.client, "g-1", 12).error(), "Not a member.");
}

TEST_F(GroupServer, ForwardingGivesTheServersAnswer) {
    fx.server.on_signed_in("DELETE", "/v1/groups/g-1/members/me", api::testing::no_content());
    fx.server.on_signed_in("PATCH", "/v1/groups/g-1", Reply::text(200, "text/plain", "renamed"));
    fx.server.on_signed_in("GET", "/v1/groups", Reply::json(200, R"([{"id":"g-1"}])"));
    // An answer without a body reads as JSON null.
    EXPECT_EQ(forward_group_call(*fx.client, "DELETE", "/v1/groups/g-1/members/me", std::nullopt).value(),
              Json(nullptr));
    EXPECT_EQ(fx.server.calls().back().body, "");
    // Text that is not JSON comes back as a JSON string instead of failing.
    EXPECT_EQ(forward_group_call(*fx.client, "PATCH", "/v1/groups/g-1", Json{{"name", "Choir"}}).value(),
              Json("renamed"));
    EXPECT_EQ(fx.last_body(), R"({"name":"Choir"})");
    EXPECT_EQ(forward_group_call(*fx.client, "GET", "/v1/groups", std::nullopt).value().dump(),
              R"([{"id":"g-1"}])");
    EXPECT_EQ(forward_group_call(*fx.client, "GET", "/v1/groups/none", std::nullopt).error(), "Not found.");
    const std::size_t sent = fx.server.calls().size();
    // The method is refused before sending: the count of requests is the same afterwards.
    EXPECT_EQ(forward_group_call(*fx.client, "OPTIONS", "/v1/groups", std::nullopt).error(),
              "Not a groups call.");
    EXPECT_EQ(fx.server.calls().size(), sent);
}

}  // namespace
}  // namespace brelin
