// Sharing an app's data and the shared calls of apps through the real IPC entry: the app on screen with its
// identifier, rules and received space; another person's keys; keeping a space; and which space an app's
// data lives in. On a library file, with the maker's server as a loopback fake behind the web-app client.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "app/account/site.hpp"
#include "app/account/web_app_client.hpp"
#include "app/tests/server_app.hpp"
#include "core/shared/declaration.hpp"
#include "core/sharing/inbox.hpp"

namespace brelin::testing {
namespace {

using api::testing::Recorded;
using api::testing::Reply;

constexpr std::string_view kRelayHealth =
    R"({"name":"moxalt-server","version":"1.4.0","protocol":2,"gun_relay":"wss://relay.example/gun"})";
constexpr std::string_view kSite =
    R"({"handle":"ann","site":"https://pages.example/","pages":[)"
    R"({"slug":"QUIZ-page","title":"Quiz","published_at":5,"gun":{"owner":"me-pub","uid":"quiz-uid"}},)"
    R"({"slug":"no-space","title":"Poll","published_at":6}],"handle_suggestion":null})";
constexpr std::string_view kSignInText = "Sign in to your Brelin account to share data.";

std::string block(std::string_view json) {
    return R"(<script type="application/json" id="brelin-shared">)" + std::string(json) + "</script>";
}
const std::string kDeclared = "<h1>Quiz</h1>" + block(R"({"Slots":{"write":"owner"}})");
const std::string kSlots = R"({"Slots":{"write":"owner","read":"public","perVisitor":10,"max":500}})";
const std::string kBadlyDeclared = "<h1>Poll</h1>" + block(R"({"Slots":{"write":"nobody"}})");

std::string bad_declaration_error() {
    return (*shared::parse(kBadlyDeclared))["error"].get<std::string>();
}

// A library on this computer whose web-app client is the fake's (with a relay unless told otherwise).
class GunCommands : public ::testing::Test {
  public:
    GunCommands() { server.set_health(Reply::json(200, std::string(kRelayHealth))); }

    void sign_in() { app.state->services.web_app->set(connect(server.issue_token())); }
    void sign_out() { app.state->services.web_app->set(connect("")); }
    std::shared_ptr<api::ApiClient> connect(const std::string& token) {
        return api::connect_api_server(server.base_url(), token).value();
    }

    std::int64_t add_app(const std::string& title, const std::string& page) {
        return app.store->insert_app("make it", title, page, "p", "m", "en").value();
    }
    void show(std::int64_t id, std::uint64_t task = 1) {
        auto entry = task_state(*app.state, task);
        auto held = entry->task_lock.try_lock();
        ASSERT_TRUE(held);
        entry->conversation(*held).current_app = CurrentApp{id, "shown"};
    }
    void publish(std::int64_t id, const std::string& slug) {
        app.store->meta_set(published_app_key(id), slug);
        app.store->meta_set(published_meta_key(slug), std::to_string(id));
    }
    void set_meta(const std::string& key, const std::string& value) { app.store->meta_set(key, value); }
    std::string uid_of(std::int64_t id) {
        return app.store->meta_get("app-uid:" + std::to_string(id)).value_or("");
    }

    std::size_t site_calls() const {
        std::size_t n = 0;
        for (const Recorded& r : server.calls()) n += r.target == "/v1/site/me";
        return n;
    }
    std::string answer_text(const Answer& a) {
        return a.ok() ? to_json_text(a.json()) : "error: " + a.error();
    }

    TestApp app;
    api::testing::FakeApiServer server;
};

TEST_F(GunCommands, TheAppOnScreenWithoutAnySignIn) {
    const std::int64_t quiz = add_app("Quiz", kDeclared);
    show(quiz);
    Answer first = app.call_with_token("gun_current_app", {{"task", 1}});
    ASSERT_TRUE(first.ok()) << first.error();
    const std::string uid = uid_of(quiz);
    ASSERT_FALSE(uid.empty());
    EXPECT_EQ(
        to_json_text(first.json()),
        R"({"uid":")" + uid + R"(","title":"Quiz","shared":{"collections":)" + kSlots + R"(},"space":null})");
    EXPECT_EQ(app.call_with_token("gun_current_app", {{"task", 1}}).json()["uid"], uid);

    const std::int64_t plain = add_app("Plain", "<p>nothing shared</p>");
    show(plain, 2);
    EXPECT_TRUE(app.call_with_token("gun_current_app", {{"task", 2}}).json()["shared"].is_null());

    // A copy received from someone else: their space, and an identifier of its own.
    const std::int64_t poll = add_app("Poll", kBadlyDeclared);
    app.store->meta_set(gun_space_key(poll), "bo-pub/bo-uid");
    show(poll, 3);
    OrderedJson received = app.call_with_token("gun_current_app", {{"task", 3}}).json();
    EXPECT_EQ(received["space"], "bo-pub/bo-uid");
    EXPECT_EQ(received["shared"]["error"], bad_declaration_error());
    EXPECT_NE(received["uid"], "bo-uid");
    EXPECT_NE(received["uid"], uid);
    EXPECT_TRUE(server.calls().empty());
}

TEST_F(GunCommands, TheAppOnScreenRefusals) {
    EXPECT_EQ(error_of(app.call_with_token("gun_current_app", {{"task", 1}})), "Open or build an app first.");
    const std::int64_t id = add_app("Quiz", kDeclared);
    show(id);
    {
        auto entry = task_state(*app.state, 1);
        auto busy = entry->task_lock.try_lock();
        ASSERT_TRUE(busy);
        EXPECT_EQ(error_of(app.call_with_token("gun_current_app", {{"task", 1}})),
                  "Still working on the previous request. Press Esc to stop it.");
    }
    ASSERT_TRUE(app.store->delete_current(id).value());
    EXPECT_EQ(error_of(app.call_with_token("gun_current_app", {{"task", 1}})),
              "That app is no longer in the library.");
    EXPECT_EQ(error_of(app.call("gun_current_app", R"({"token":"wrong","task":1})")), "unauthorized");
}

TEST_F(GunCommands, LookingSomeoneUp) {
    sign_in();
    server.on_signed_in("GET", "/v1/gun/keys?email=a%2Bb%26c%3Dd%40x.invalid",
                        Reply::json(200, R"({"pub":"P","epub":"E","name":"Bo"})"));
    server.on_signed_in("GET", "/v1/gun/keys?email=down%40x.invalid", Reply::text(500, "text/plain", "down"));
    server.on_signed_in("GET", "/v1/gun/keys?email=odd%40x.invalid", Reply::text(200, "text/plain", "<p>"));

    Answer found = app.call_with_token("gun_lookup", {{"email", " \ta+b&c=d@x.invalid\n "}});
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found.json(), OrderedJson::parse(R"({"epub":"E","name":"Bo","pub":"P"})"));
    EXPECT_EQ(server.calls().back().target, "/v1/gun/keys?email=a%2Bb%26c%3Dd%40x.invalid");

    Answer nobody = app.call_with_token("gun_lookup", {{"email", "nobody@x.invalid"}});  // 404
    ASSERT_TRUE(nobody.ok()) << nobody.error();
    EXPECT_TRUE(nobody.json().is_null());
    EXPECT_EQ(error_of(app.call_with_token("gun_lookup", {{"email", "down@x.invalid"}})),
              "the API server at " + server.base_url() + " answered 500 down");
    EXPECT_TRUE(error_of(app.call_with_token("gun_lookup", {{"email", "odd@x.invalid"}}))
                    .starts_with("Failed to read JSON: "));
}

TEST_F(GunCommands, KeepingASpace) {
    sign_in();
    for (Reply answer : {Reply::json(200, R"({"kept":true})"), Reply::text(201, "text/plain", "not json"),
                         api::testing::no_content()}) {
        server.on_signed_in("POST", "/v1/gun/spaces", answer);
        Answer kept = app.call_with_token("gun_keep", {{"uid", "3f2a-Quiz_9"}});
        ASSERT_TRUE(kept.ok()) << kept.error();
        EXPECT_TRUE(kept.json().is_null());
        EXPECT_EQ(server.calls().back().body, R"({"uid":"3f2a-Quiz_9"})");
    }
    ASSERT_TRUE(app.call_with_token("gun_keep", {{"uid", std::string(64, 'u')}}).ok());

    const std::size_t sent = server.calls().size();
    for (const std::string uid : {std::string(), std::string("a b"), std::string("a/b"),
                                  std::string("\xc3\xa9"), std::string("../x"), std::string(65, 'u')})
        EXPECT_EQ(error_of(app.call_with_token("gun_keep", {{"uid", uid}})),
                  "That is not a shared-data space.")
            << uid;
    EXPECT_EQ(server.calls().size(), sent);

    server.on_signed_in("POST", "/v1/gun/spaces", Reply::text(500, "text/plain", "down"));
    EXPECT_EQ(error_of(app.call_with_token("gun_keep", {{"uid", "q"}})),
              "the API server at " + server.base_url() + " answered 500 down");
}

TEST_F(GunCommands, LookingUpAndKeepingNeedASignIn) {
    sign_out();
    EXPECT_EQ(error_of(app.call_with_token("gun_lookup", {{"email", "bo@x.invalid"}})), kSignInText);
    EXPECT_EQ(error_of(app.call_with_token("gun_keep", {{"uid", "q"}})), kSignInText);
    EXPECT_TRUE(server.calls().empty());
}

// ---- shared calls ----

class SharedCalls : public GunCommands {
  public:
    // The answer of shared_call (twice, the second naming another space in its args) and shared_call_app,
    // which must agree.
    std::string ask(std::int64_t id, std::uint64_t task = 1) {
        show(id, task);
        const std::string listed = answer_text(app.call_with_token(
            "shared_call", {{"task", task}, {"method", "shared_list"}, {"args", {{"c", "Slots"}}}}));
        const OrderedJson elsewhere = {{"space", "evil-pub/evil-uid"},
                                       {"gun", {{"owner", "evil-pub"}, {"uid", "x"}}}};
        EXPECT_EQ(answer_text(app.call_with_token(
                      "shared_call", {{"task", task}, {"method", "shared_op"}, {"args", elsewhere}})),
                  listed);
        EXPECT_EQ(answer_text(app.call_with_token(
                      "shared_call_app", {{"appId", id}, {"method", "shared_list"}, {"args", nullptr}})),
                  listed);
        return listed;
    }
};

struct SpaceCase {
    std::string name;
    std::string page;
    std::function<void(SharedCalls&, std::int64_t)> setup;
    // The answer, with "UID" for the app's own identifier.
    std::string answer;
    std::size_t site_calls;  // over the three calls of each case
};

TEST_F(SharedCalls, WhereAnAppsDataLives) {
    sign_in();
    server.on_signed_in("GET", "/v1/site/me", Reply::json(200, std::string(kSite)));
    const std::string draft = R"({"unpublished":true,"app":"UID","collections":)" + kSlots + "}";
    const std::vector<SpaceCase> cases = {
        {"never published nor received", kDeclared, nullptr, draft, 0},
        {"received", kDeclared,
         [](SharedCalls& s, std::int64_t id) { s.set_meta(gun_space_key(id), "bo-pub/bo-uid"); },
         R"({"gun":{"owner":"bo-pub","uid":"bo-uid"}})", 0},
        {"two slashes", kDeclared,
         [](SharedCalls& s, std::int64_t id) { s.set_meta(gun_space_key(id), "a/b/c"); },
         R"({"gun":{"owner":"a","uid":"b/c"}})", 0},
        {"only a slash", kDeclared,
         [](SharedCalls& s, std::int64_t id) { s.set_meta(gun_space_key(id), "/"); },
         R"({"gun":{"owner":"","uid":""}})", 0},
        {"no slash", kDeclared,
         [](SharedCalls& s, std::int64_t id) { s.set_meta(gun_space_key(id), "bo-pub"); }, draft, 0},
        {"slug taken over by another app", kDeclared,
         [](SharedCalls& s, std::int64_t id) {
             s.publish(id, "taken");
             s.set_meta(published_meta_key("taken"), std::to_string(id + 1000));
             s.set_meta(published_gun_key("taken"), "me-pub/old-uid");
         },
         draft, 0},
        {"page listed in other capitals", kDeclared,
         [](SharedCalls& s, std::int64_t id) { s.publish(id, "Quiz-Page"); },
         R"({"gun":{"owner":"me-pub","uid":"quiz-uid"}})", 1},
        {"published space stored before a received one", kDeclared,
         [](SharedCalls& s, std::int64_t id) {
             s.publish(id, "stored");
             s.set_meta(published_gun_key("stored"), "me-pub/stored-uid");
             s.set_meta(gun_space_key(id), "bo-pub/bo-uid");
         },
         R"({"gun":{"owner":"me-pub","uid":"stored-uid"}})", 0},
        {"page without a space", kDeclared,
         [](SharedCalls& s, std::int64_t id) { s.publish(id, "no-space"); }, draft, 3},
        {"page no longer on the site", kDeclared,
         [](SharedCalls& s, std::int64_t id) { s.publish(id, "gone"); }, draft, 3},
        {"invalid declaration", kBadlyDeclared, nullptr,
         R"({"unpublished":true,"app":"UID","collections":{},"error":)" +
             OrderedJson(bad_declaration_error()).dump() + "}",
         0},
        {"no declaration", "<p>plain</p>", nullptr, R"({"unpublished":true,"app":"UID","collections":{}})",
         0},
    };
    for (const SpaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t id = add_app(c.name, c.page);
        if (c.setup) c.setup(*this, id);
        const std::size_t before = site_calls();
        std::string expected = c.answer;
        const std::string answer = ask(id);
        if (auto at = expected.find("UID"); at != std::string::npos) expected.replace(at, 3, uid_of(id));
        EXPECT_EQ(answer, expected);
        EXPECT_EQ(site_calls() - before, c.site_calls);
    }
    // The first answer of the site was kept under the page's normalised slug.
    EXPECT_EQ(app.store->meta_get(published_gun_key("quiz-page")), "me-pub/quiz-uid");
}

TEST_F(SharedCalls, SignedOutOrWithoutARelayThePublishedAppWorksOnItsDraft) {
    const std::int64_t received = add_app("Received", kDeclared);
    app.store->meta_set(gun_space_key(received), "bo-pub/bo-uid");
    const std::int64_t published = add_app("Published", kDeclared);
    publish(published, "quiz-page");
    server.on_signed_in("GET", "/v1/site/me", Reply::json(200, std::string(kSite)));

    sign_out();
    EXPECT_EQ(ask(received), R"({"gun":{"owner":"bo-pub","uid":"bo-uid"}})");
    EXPECT_TRUE(ask(published).starts_with(R"({"unpublished":true,)"));

    server.set_health(Reply::json(200, std::string(api::testing::kBaselineHealth)));
    sign_in();  // a server without a relay
    EXPECT_TRUE(ask(published).starts_with(R"({"unpublished":true,)"));
    EXPECT_EQ(site_calls(), 0u);
}

TEST_F(SharedCalls, ASiteThatCannotBeReadFailsTheCall) {
    sign_in();
    server.on_signed_in("GET", "/v1/site/me", Reply::text(500, "text/plain", "down"));
    const std::int64_t id = add_app("Quiz", kDeclared);
    publish(id, "quiz-page");
    show(id);
    EXPECT_EQ(
        error_of(app.call_with_token("shared_call", {{"task", 1}, {"method", "shared_list"}, {"args", {}}})),
        "the API server at " + server.base_url() + " answered 500 down");
}

TEST_F(SharedCalls, TheSlugIsConfirmedOnEveryCall) {
    sign_in();
    server.on_signed_in("GET", "/v1/site/me", Reply::json(200, std::string(kSite)));
    const std::int64_t id = add_app("Quiz", kDeclared);
    publish(id, "quiz-page");
    const std::string space = R"({"gun":{"owner":"me-pub","uid":"quiz-uid"}})";
    EXPECT_EQ(ask(id), space);
    EXPECT_EQ(site_calls(), 1u);

    // Another app takes the page over: this one's kept slug no longer counts.
    const std::int64_t other = add_app("Other", "<p>other</p>");
    app.store->meta_set(published_meta_key("quiz-page"), std::to_string(other));
    EXPECT_TRUE(ask(id).starts_with(R"({"unpublished":true,)"));
    // Published again under a new name, whose page has no space yet.
    publish(id, "no-space");
    EXPECT_TRUE(ask(id).starts_with(R"({"unpublished":true,)"));
    EXPECT_EQ(site_calls(), 4u);
}

TEST_F(SharedCalls, AnAppGoneFromTheLibrary) {
    const std::int64_t gone = add_app("Gone", kDeclared);
    const std::int64_t gone_received = add_app("Gone too", kDeclared);
    app.store->meta_set(gun_space_key(gone_received), "bo-pub/bo-uid");
    ASSERT_TRUE(app.store->delete_current(gone).value());
    ASSERT_TRUE(app.store->delete_current(gone_received).value());
    auto ask_app = [&](std::int64_t id) {
        return answer_text(
            app.call_with_token("shared_call_app", {{"appId", id}, {"method", "shared_list"}, {"args", {}}}));
    };
    EXPECT_EQ(ask_app(gone), "error: That app is no longer in the library.");
    EXPECT_EQ(ask_app(gone_received), R"({"gun":{"owner":"bo-pub","uid":"bo-uid"}})");
}

TEST_F(SharedCalls, ArgumentsAndTheAppOnScreen) {
    EXPECT_EQ(
        error_of(app.call_with_token("shared_call", {{"task", 1}, {"method", "shared_list"}, {"args", {}}})),
        "Open or build an app first.");
    EXPECT_EQ(error_of(app.call_with_token("shared_call", {{"task", 1}, {"method", "shared_list"}})),
              "command shared_call missing required key args");
    EXPECT_EQ(error_of(app.call_with_token("shared_call", {{"task", 1}, {"args", {}}})),
              "command shared_call missing required key method");
    EXPECT_EQ(error_of(app.call_with_token("shared_call_app", {{"method", "shared_list"}, {"args", {}}})),
              "command shared_call_app missing required key appId");
    EXPECT_EQ(
        error_of(app.call(R"(shared_call_app)", R"({"token":"wrong","appId":1,"method":"m","args":1})")),
        "unauthorized");
}

}  // namespace
}  // namespace brelin::testing
