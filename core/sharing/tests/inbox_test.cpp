// The inbox's server work against the loopback fake, on a library file: what accepting adds, keeps and
// removes, whose shared-data space an app takes, and the listing, picture and declining requests.
#include "core/sharing/inbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/api/tests/signed_in_client.hpp"
#include "core/tests/temp_env.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

using api::testing::Recorded;
using api::testing::Reply;

constexpr std::string_view kPicture = "data:image/png;base64,iVBORw0KGgo=";

// The defaults make an entry that is accepted in full. The prompt is blank so that the title has
// to stand in for it, and `thumb` and `gun` are Json so that a case can send null.
struct Entry {
    std::int64_t id = 7;
    std::string title = "Quiz";
    std::string prompt = "   ";
    Json thumb = std::string(kPicture);
    Json gun = "k/u";
    std::string html = "<p>quiz</p>";
};

// The windows are the same for every entry: two extra ones and 3 columns. Tests that look at
// windows rely on these numbers.
std::string entry_json(const Entry& e) {
    Json out = {{"id", e.id},       {"from_name", "Bo"},  {"from_email", "bo@x.invalid"},
                {"title", e.title}, {"prompt", e.prompt}, {"sent_at", 1700000000},
                {"thumb", e.thumb}, {"gun", e.gun},       {"html", e.html}};
    out["windows"] = Json::parse(R"({"extra":[{"title":"Notes","html":"<p>n</p>","shell":false},)"
                                 R"({"title":"Scores","html":"<p>s</p>","shell":false}],"columns":3})");
    return out.dump();
}

// The fake's inbox: entries answered until they are removed, and a count of removals by entry.
class InboxServer : public ::testing::Test {
  protected:
    InboxServer() : store(open_sqlite_store((dir.path() / "library.sqlite").string()).value()) {}

    // The entry is answered until a DELETE removes it; 404 after that.
    void offer(const Entry& e) {
        const std::string path = "/v1/inbox/" + std::to_string(e.id);
        // Shared by both handlers, because they outlive this call. It is atomic since the fake may
        // run them on a thread other than the test's.
        auto gone = std::make_shared<std::atomic<bool>>(false);
        // The body is made into text now and kept by the handler, so the caller's Entry need not
        // live on.
        fx.server.on("GET", path, [gone, body = entry_json(e)](const Recorded&) {
            return *gone ? Reply::json(404, R"({"error":"gone"})") : Reply::json(200, body);
        });
        fx.server.on("DELETE", path, [gone, this](const Recorded&) {
            ++deletes;
            *gone = true;
            return api::testing::no_content();
        });
    }

    // Offers the entry and accepts it in one step. The title checked is the entry's, which is what
    // accepting returns even when the library keeps another title for that page.
    std::int64_t accept(const Entry& e) {
        offer(e);
        auto accepted = accept_inbox_app(*fx.client, *store, e.id);
        EXPECT_TRUE(accepted) << accepted.error();
        EXPECT_EQ(accepted->title, e.title);
        return accepted ? accepted->app_id : 0;
    }

    api::testing::SignedInClient fx;
    testing::TempDir dir;
    std::shared_ptr<SqliteStore> store;
    std::atomic<int> deletes = 0;
};

TEST_F(InboxServer, AcceptingAddsASharedAppWithItsWindowsPictureAndSpace) {
    const Entry e;
    const std::int64_t id = accept(e);
    auto apps = store->apps_by_ids({id}).value();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_TRUE(apps[0].downloaded);    // provider "shared"
    EXPECT_EQ(apps[0].prompt, "Quiz");  // a blank request becomes the title
    EXPECT_EQ(apps[0].title, "Quiz");
    const CachedApp app = store->get(id).value();
    EXPECT_EQ(app.html, "<p>quiz</p>");
    ASSERT_EQ(app.windows.extra.size(), 2u);
    EXPECT_EQ(app.windows.extra[1].title, "Scores");
    EXPECT_EQ(app.windows.columns, 3);
    EXPECT_EQ(store->app_thumb(id).value(), kPicture);
    // Default entries carry "k/u"; it is recorded because this entry added the app.
    EXPECT_EQ(store->meta_get(gun_space_key(id)), "k/u");
    EXPECT_EQ(deletes, 1);
    // The removal comes last. Were it sent before the app is stored, a failing store would lose
    // the entry.
    EXPECT_EQ(fx.server.calls().back().method, "DELETE");
    EXPECT_EQ(fx.server.calls().back().target, "/v1/inbox/7");

    // Removed: the entry is gone now.
    EXPECT_EQ(accept_inbox_app(*fx.client, *store, 7).error(), "That app is no longer in your inbox.");
    EXPECT_EQ(store->count_apps().value(), 1);
}

TEST_F(InboxServer, OnlyImageDataIsKeptAsAPictureAndOnlyASpaceWithASlash) {
    struct Case {
        Json thumb;
        Json gun;
        std::optional<std::string> picture;
        std::optional<std::string> space;
    };
    // The picture and the space are judged apart: the second case loses both, the third keeps its
    // bare 11-byte prefix, the fourth loses a web address but keeps its space. In the fifth the
    // upper-case prefix fails, while "/" alone is enough for a space.
    const Case cases[] = {
        {std::string(kPicture), "k/u", std::string(kPicture), "k/u"},
        {"data:image", "k", std::nullopt, std::nullopt},  // 10 bytes; no "/" in the space
        {"data:image/", nullptr, "data:image/", std::nullopt},
        {"https://x.invalid/p.png", "owner/uid/more", std::nullopt, "owner/uid/more"},
        {"DATA:IMAGE/png;base64,AAAA", "/", std::nullopt, "/"},
        {nullptr, "", std::nullopt, std::nullopt},
    };
    std::int64_t number = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thumb.dump() + " " + c.gun.dump());
        Entry e;
        // The entries get the ids 21 to 26, so each has routes of its own on the fake.
        e.id = ++number;
        e.thumb = c.thumb;
        e.gun = c.gun;
        e.prompt = "a quiz of capitals";
        // A page of its own makes each entry add an app. With a page already in the library the
        // picture would be skipped whatever its text.
        e.html = "<p>quiz " + std::to_string(number) + "</p>";
        const std::int64_t id = accept(e);
        EXPECT_EQ(store->app_thumb(id).value(), c.picture);
        EXPECT_EQ(store->meta_get(gun_space_key(id)), c.space);
        // A prompt that is not blank is stored as sent and not replaced by the title.
        EXPECT_EQ(store->meta(id)->prompt, "a quiz of capitals");
    }
    // Six cases, six removals: a refused picture or space does not keep an entry in the inbox.
    EXPECT_EQ(deletes, 6);
}

TEST_F(InboxServer, AnAppAlreadyInTheLibraryKeepsItsOwnSpace) {
    // One of the person's own apps: whoever holds its page cannot give it their space.
    const std::int64_t own = store->insert_app("a quiz", "My quiz", "<p>own</p>", "p", "m", "en").value();
    // The provider "p" instead of "shared" is what makes these two the person's own.
    const std::int64_t own_shared =
        store->insert_app("a poll", "Poll", "<p>poll</p>", "p", "m", "en").value();
    store->meta_set(gun_space_key(own_shared), "me/poll-space");
    // Copies received earlier, one without a space and one with.
    Entry first;
    first.id = 40;
    // Null leaves this received copy without a space, the one state in which a later sender's
    // space may still be taken.
    first.gun = nullptr;
    first.html = "<p>received</p>";
    const std::int64_t received = accept(first);
    Entry second;
    second.id = 41;
    second.gun = "bo/first";
    second.html = "<p>received with space</p>";
    const std::int64_t received_spaced = accept(second);

    struct Case {
        std::int64_t app;
        std::string html;
        std::optional<std::string> space_after;
    };
    // All four pages come back with the space "eve/taken". The two own apps are turned away for
    // not being received, whether or not they have a space. The third is a received copy without
    // one and takes it; the fourth is received too but keeps "bo/first".
    const Case cases[] = {
        {own, "<p>own</p>", std::nullopt},
        {own_shared, "<p>poll</p>", "me/poll-space"},
        {received, "<p>received</p>", "eve/taken"},
        {received_spaced, "<p>received with space</p>", "bo/first"},
    };
    std::int64_t number = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html);
        Entry e;
        e.id = ++number;
        e.title = "Sent back";
        e.gun = "eve/taken";
        e.html = c.html;
        // The two copies accepted above have raised the counter already, so each case measures its
        // own step of one.
        const int before = deletes;
        // The same id as before shows that the app was found by its page and not added again.
        EXPECT_EQ(accept(e), c.app);
        EXPECT_EQ(deletes, before + 1);  // the entry still leaves the inbox
        EXPECT_EQ(store->meta_get(gun_space_key(c.app)), c.space_after);
    }
    EXPECT_EQ(store->meta(own)->title, "My quiz");  // the existing app keeps its title
    // Two own apps and two received copies; the four entries sent back added none.
    EXPECT_EQ(store->count_apps().value(), 4);
}

TEST_F(InboxServer, AWholePageLargerThanASmallRecordIsAccepted) {
    // The page is 12 MiB and 7 bytes. It passes because accepting reads the entry up to
    // kMaxRpcAnswerBytes, not up to the limit for an error text.
    Entry e;
    e.html = "<p>" + std::string(12u << 20, 'q') + "</p>";  // over the 10 MiB of an error text, too
    const std::int64_t id = accept(e);
    EXPECT_EQ(store->get(id).value().html.size(), e.html.size());
}

TEST_F(InboxServer, AnUnreadableEntryStoresNothing) {
    // Status 200 but most fields are missing, so the failure comes from reading the record; entry
    // 9 fails as a request instead.
    fx.server.on("GET", "/v1/inbox/8", Reply::json(200, R"({"id":8,"title":"x"})"));
    fx.server.on("GET", "/v1/inbox/9", Reply::text(500, "text/plain", "down"));
    EXPECT_TRUE(accept_inbox_app(*fx.client, *store, 8).error().starts_with("Failed to read JSON: "));
    EXPECT_EQ(accept_inbox_app(*fx.client, *store, 9).error(),
              "the API server at " + fx.server.base_url() + " answered 500 down");
    EXPECT_EQ(store->count_apps().value(), 0);
    // Neither failure may remove the entry, or the person could not try again.
    for (const Recorded& r : fx.server.calls()) EXPECT_NE(r.method, "DELETE");
}

TEST_F(InboxServer, ListingPicturesAndDeclining) {
    fx.server.on_signed_in(
        "GET", "/v1/inbox",
        Reply::json(200, R"([{"id":4,"from_name":"Bo","from_email":"bo@x.invalid","title":"Clock",)"
                         R"("prompt":"a clock","sent_at":9,"thumb":null,"gun":"k/u","other":1}])"));
    fx.server.on_signed_in("GET", "/v1/inbox?pictures=false", Reply::json(200, "[]"));
    // This record has no note and has a key the reader does not know: the note reads as empty and
    // the key is ignored. The null picture reads as none.
    auto items = fetch_inbox(*fx.client, true);
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].note, "");
    EXPECT_FALSE((*items)[0].thumb);
    EXPECT_EQ((*items)[0].gun, "k/u");
    EXPECT_EQ(fx.server.calls().back().target, "/v1/inbox");
    ASSERT_TRUE(fetch_inbox(*fx.client, false));
    EXPECT_EQ(fx.server.calls().back().target, "/v1/inbox?pictures=false");

    // The record has "id" twice. Such an object is refused as unreadable instead of letting one of
    // the two values win.
    fx.server.on_signed_in(
        "GET", "/v1/inbox",
        Reply::json(200, R"([{"id":4,"id":5,"from_name":"Bo","from_email":"e","title":"t","prompt":"p",)"
                         R"("sent_at":9}])"));
    EXPECT_TRUE(fetch_inbox(*fx.client, true).error().starts_with("Failed to read JSON: "));

    fx.server.on_signed_in("GET", "/v1/inbox/4/thumb", Reply::text(200, "text/plain", ""));
    fx.server.on_signed_in("GET", "/v1/inbox/6/thumb", Reply::text(500, "text/plain", "down"));
    // An empty body with status 200 is a picture text of no length, not the absence that 404
    // stands for in the next check.
    EXPECT_EQ(fetch_inbox_thumb(*fx.client, 4).value(), "");
    EXPECT_EQ(fetch_inbox_thumb(*fx.client, 5).value(), std::nullopt);  // 404
    // Any other failing status is an error, so a server that is down is not taken for an entry
    // without a picture.
    EXPECT_FALSE(fetch_inbox_thumb(*fx.client, 6));

    fx.server.on_signed_in("DELETE", "/v1/inbox/4", api::testing::no_content());
    EXPECT_TRUE(decline_inbox_app(*fx.client, 4));
    // No DELETE route exists for entry 5, so the fake's 404 has to count as success.
    EXPECT_TRUE(decline_inbox_app(*fx.client, 5));  // already gone
    EXPECT_EQ(fx.server.calls().back().target, "/v1/inbox/5");
}

}  // namespace
}  // namespace brelin
