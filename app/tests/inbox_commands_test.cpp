// The inbox and sending commands through the real IPC entry, on a library on this computer and on a library
// file with a session at a loopback fake server.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/desktop/desktop_shell.hpp"
#include "app/tests/counting_store.hpp"
#include "app/tests/server_app.hpp"
#include "core/sharing/inbox.hpp"

namespace brelin::testing {
namespace {

using api::testing::Recorded;
using api::testing::Reply;

// One complete inbox entry, shared by both accept tests. Its prompt is two blanks, so accepting it
// must fall back on the title, and its single extra window makes the windows save a step of its
// own that can fail.
constexpr std::string_view kEntry =
    R"({"id":4,"from_name":"Bo","from_email":"bo@x.org","title":"Clock","prompt":"  ","sent_at":9,)"
    R"("thumb":"data:image/png;base64,AAAA","gun":"key-1/space-9","html":"<p>clock</p>",)"
    R"("windows":{"extra":[{"title":"Notes","html":"<p>notes</p>","shell":false}],"columns":3}})";

// Each call carries complete arguments, so the shared error can only mean that the library has no
// server, not that a key was missing.
TEST(InboxCommands, ALocalLibraryNeedsAServer) {
    TestApp app;
    const std::string text = "Sending apps needs a Brelin server: this library is only on this computer.";
    EXPECT_EQ(error_of(app.call_with_token("inbox_list")), text);
    EXPECT_EQ(error_of(app.call_with_token("inbox_accept", {{"id", 4}})), text);
    EXPECT_EQ(
        error_of(app.call_with_token("send_email", {{"to", {"a@x.org"}}, {"subject", "s"}, {"body", "b"}})),
        text);
}

// Googletest builds a new object for every TEST_F, so the recorded calls and stored apps of one
// test do not reach the next.
class ServerInbox : public ::testing::Test, public ServerApp {};

TEST_F(ServerInbox, TheListKeepsNineKeysAndAsksWithoutPicturesWhenTold) {
    // The reply leaves out note, thumb and gun and adds an unknown key. The answer must fill the
    // gaps with "", null and null and drop the extra key.
    server.on_signed_in(
        "GET", "/v1/inbox",
        Reply::json(200, R"([{"id":4,"from_name":"Bo","from_email":"bo@x.org","title":"Clock",)"
                         R"("prompt":"a clock","sent_at":9,"extra":1}])"));
    // The query string is part of the registered target. The two lists therefore differ in content
    // as well as in the recorded call.
    server.on_signed_in("GET", "/v1/inbox?pictures=false", Reply::json(200, "[]"));
    Answer all = call("inbox_list", OrderedJson::object());
    ASSERT_TRUE(all.ok()) << all.error();
    // Comparing text rather than parsed JSON also pins the order of the keys.
    EXPECT_EQ(
        to_json_text(all.json()),
        R"([{"id":4,"from_name":"Bo","from_email":"bo@x.org","title":"Clock","prompt":"a clock","note":"",)"
        R"("sent_at":9,"thumb":null,"gun":null}])");
    EXPECT_EQ(server.calls().back().target, "/v1/inbox");
    ASSERT_TRUE(call("inbox_list", {{"pictures", false}}).ok());
    EXPECT_EQ(server.calls().back().target, "/v1/inbox?pictures=false");

    // Registering the route again replaces the earlier reply. An object where an array belongs
    // must come back as an error, not pass for an empty inbox.
    server.on_signed_in("GET", "/v1/inbox", Reply::json(200, R"({"items":[]})"));
    EXPECT_TRUE(error_of(call("inbox_list", OrderedJson::object())).starts_with("Failed to read JSON: "));

    // The picture arrives as plain text and is passed on as a JSON string. Nothing is registered
    // for entry 5 below, which gives the 404.
    server.on_signed_in("GET", "/v1/inbox/4/thumb",
                        Reply::text(200, "text/plain", "data:image/png;base64,AAAA"));
    EXPECT_EQ(call("inbox_thumb", {{"id", 4}}).json(), "data:image/png;base64,AAAA");
    EXPECT_TRUE(call("inbox_thumb", {{"id", 5}}).json().is_null());  // 404: no picture
}

TEST_F(ServerInbox, AcceptingAddsOnceRecordsTheSpaceAndRemovesTheEntry) {
    int deletes = 0;
    server.on_signed_in("GET", "/v1/inbox/4", Reply::json(200, std::string(kEntry)));
    // A handler instead of a fixed reply, so that the test can count how often the entry is
    // removed.
    server.on("DELETE", "/v1/inbox/4", [&deletes](const Recorded&) {
        ++deletes;
        return api::testing::no_content();
    });
    Answer accepted = call("inbox_accept", {{"id", 4}});
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    const std::int64_t id = accepted.json()["app_id"].get<std::int64_t>();
    // The store picks the id, so it is spliced into the expected text.
    EXPECT_EQ(to_json_text(accepted.json()), R"({"app_id":)" + std::to_string(id) + R"(,"title":"Clock"})");
    EXPECT_EQ(store->meta(id)->prompt, "Clock");  // a blank request becomes the title
    EXPECT_EQ(store->app_thumb(id).value(), "data:image/png;base64,AAAA");
    // Must be an ASSERT: the next line indexes element 0 and would read past the end of an empty
    // list.
    ASSERT_EQ(store->get(id)->windows.extra.size(), 1u);
    EXPECT_EQ(store->get(id)->windows.extra[0].title, "Notes");
    // The space is not kept with the app itself but under a meta key built from the app's id.
    EXPECT_EQ(store->meta_get(gun_space_key(id)), "key-1/space-9");
    EXPECT_EQ(deletes, 1);

    // The same page again: the same app, nothing added.
    Answer again = call("inbox_accept", {{"id", 4}});
    // The fake server still serves entry 4 after the DELETE, so this accept sees the same page
    // twice and has to recognise it by what the library already holds.
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.json()["app_id"], id);
    EXPECT_EQ(store->count_apps().value(), 1);

    // Gone meanwhile.
    EXPECT_EQ(error_of(call("inbox_accept", {{"id", 8}})), "That app is no longer in your inbox.");
    // Declining what is already gone succeeds.
    Answer declined = call("inbox_decline", {{"id", 8}});
    // No DELETE reply exists for entry 8, so the server's 404 has to count as done. The answer is
    // null, as there is no app to name.
    ASSERT_TRUE(declined.ok()) << declined.error();
    EXPECT_TRUE(declined.json().is_null());
}

// Builds the app by hand instead of using ServerApp, because the store has to be wrapped in one
// that can be told to fail.
TEST(InboxCommands, AFailedWindowsSaveKeepsTheAppAndTheEntryAndTheRetryAnswersThatApp) {
    api::testing::FakeApiServer server;
    TempDir dir;
    auto sqlite = open_sqlite_store((dir.path() / "library.sqlite").string()).value();
    // The wrapper and sqlite share one library. The commands go through the wrapper, while the
    // checks below read sqlite directly.
    auto store = std::make_shared<CountingStore>(sqlite);
    AppState state(std::string(kTestToken), Config{}, store,
                   api::connect_api_server(server.base_url(), server.issue_token()).value());
    // Sets the signed-in user directly, with a role above guest, since the gate would refuse a
    // guest's inbox_accept.
    state.user.set(AuthUser{"u-1", "ada@example.com", "Ada", Role::User});
    CommandRegistry registry;
    register_all_commands(registry, state.services);
    // The registry must be filled before it is moved in here. The second argument runs handed-over
    // work at once on the calling thread, so the test needs no waiting.
    auto dispatcher =
        Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); }).value();
    std::atomic<int> deletes = 0;
    server.on_signed_in("GET", "/v1/inbox/4", Reply::json(200, std::string(kEntry)));
    server.on("DELETE", "/v1/inbox/4", [&deletes](const Recorded&) {
        ++deletes;
        return api::testing::no_content();
    });

    // The failure falls in the middle of accepting: the app is already inserted, the DELETE not
    // yet sent.
    store->refuse_set_windows = 1;
    EXPECT_EQ(error_of(call_with_test_token(*dispatcher, &state, "inbox_accept", {{"id", 4}})),
              "the disk is full");
    EXPECT_EQ(deletes, 0);                       // the entry stays in the inbox
    ASSERT_EQ(sqlite->count_apps().value(), 1);  // and the app in the library
    // The failed call answered only an error, so the id has to come from the library.
    const std::int64_t id = sqlite->list_apps().value().at(0).id;

    // The retry finds the app left by the first try, answers its id, adds the missing space and
    // then removes the entry. Inserting again would make the count 2.
    Answer retried = call_with_test_token(*dispatcher, &state, "inbox_accept", {{"id", 4}});
    ASSERT_TRUE(retried.ok()) << retried.error();
    EXPECT_EQ(retried.json()["app_id"], id);
    EXPECT_EQ(sqlite->count_apps().value(), 1);
    EXPECT_EQ(sqlite->meta_get(gun_space_key(id)), "key-1/space-9");  // a received copy without one yet
    EXPECT_EQ(deletes, 1);
}

TEST_F(ServerInbox, SendingNeedsAnAppAndRecordsTheSpaceOnlyAfterTheServerTookIt) {
    server.on_signed_in("POST", "/v1/inbox/send", Reply::json(200, "{}"));
    EXPECT_EQ(error_of(call("send_current_app", {{"task", 1}, {"to", "bo@x.org"}, {"note", ""}})),
              "Open or build an app first.");
    // The missing app is noticed locally, before any request goes out.
    EXPECT_TRUE(server.calls().empty());

    const std::int64_t id = store->insert_app("a clock", "Clock", "<p>clock</p>", "p", "m", "en").value();
    {
        // The conversation can be reached only with the task lock held. The block ends the hold
        // before the commands run for the same task.
        auto entry = task_state(*state, 1);
        auto held = entry->task_lock.try_lock();
        ASSERT_TRUE(held);
        entry->conversation(*held).current_app = CurrentApp{id, "Clock"};
    }
    // All three sends succeed, but only a value of the form key/space is recorded. That row has to
    // come last, because its meta key would stay in the store and spoil the check of a later row.
    for (const auto& [gun, kept] :
         {std::pair<OrderedJson, bool>{nullptr, false}, std::pair<OrderedJson, bool>{"no-slash", false},
          std::pair<OrderedJson, bool>{"key-1/space-9", true}}) {
        Answer sent =
            call("send_current_app", {{"task", 1}, {"to", "bo@x.org"}, {"note", "hi"}, {"gun", gun}});
        ASSERT_TRUE(sent.ok()) << sent.error();
        EXPECT_TRUE(sent.json().is_null());
        EXPECT_EQ(store->meta_get(gun_space_key(id)).has_value(), kept) << gun.dump();
        EXPECT_EQ((*parse_json(server.calls().back().body))["app"], id);
    }
    // A refused send records nothing.
    store->meta_delete(gun_space_key(id));
    // The space sent with this request is well formed, so only the refusal can explain why nothing
    // is recorded. The server's text becomes the command's error unchanged.
    server.on_signed_in("POST", "/v1/inbox/send", Reply::text(422, "text/plain", "No such person."));
    EXPECT_EQ(
        error_of(call("send_current_app", {{"task", 1}, {"to", "x@x.org"}, {"note", ""}, {"gun", "k/s"}})),
        "No such person.");
    EXPECT_FALSE(store->meta_get(gun_space_key(id)));

    server.on_signed_in("POST", "/v1/mail/send", Reply::text(400, "text/plain", "Too many recipients."));
    EXPECT_EQ(
        error_of(call("send_email", {{"to", {"a@x.org", "b@x.org"}}, {"subject", "Hi"}, {"body", "B"}})),
        "Too many recipients.");
    EXPECT_EQ((*parse_json(server.calls().back().body))["to"].dump(), R"(["a@x.org","b@x.org"])");
}

TEST(InboxCommands, GuestsCannotChangeApps) {
    ServerApp app(Role::Guest);
    // The pair types are spelled out because nested braces alone would not tell the compiler to
    // build OrderedJson values.
    for (const auto& [name, args] :
         {std::pair<std::string, OrderedJson>{"inbox_accept", {{"id", 4}}},
          std::pair<std::string, OrderedJson>{"send_current_app",
                                              {{"task", 1}, {"to", "a@x.org"}, {"note", ""}}},
          std::pair<std::string, OrderedJson>{"send_email",
                                              {{"to", {"a@x.org"}}, {"subject", "s"}, {"body", "b"}}}})
        EXPECT_EQ(error_of(app.call(name, args)), "Your account cannot change apps.") << name;
    // The refusal comes from the role alone, so not even a failed request reaches the server.
    EXPECT_TRUE(app.server.calls().empty());
}

// A desktop that answers the focus and service questions as told and records the notifications.
class RecordingDesktop : public DesktopShell {
  public:
    void emit(std::string, std::string, std::string) override {}
    void restore_main_window() override {}
    void quit() override {}
    void set_tray_labels(std::string, std::string) override {}
    // An empty result stands for a desktop that cannot tell whether the window has focus.
    std::optional<bool> window_has_focus(const std::string& label) override {
        asked_label = label;
        return focused;
    }
    std::optional<NotificationService> notification_service() override { return service; }
    std::expected<void, std::string> show_notification(std::string title, std::string body) override {
        shown.emplace_back(std::move(title), std::move(body));
        return {};
    }
    // Both answers start out empty, and the test sets them before each call.
    std::optional<bool> focused;
    std::optional<NotificationService> service;
    std::string asked_label;
    std::vector<std::pair<std::string, std::string>> shown;
};

TEST(InboxCommands, NotifyInboxOnlyWhenTheWindowIsNotLookedAt) {
    TestApp app;
    const std::string args = R"({"title":"Bo & Co sent <you> an app","body":"\"Clock\" <b>&</b> more"})";
    // The same arguments serve every call. They put quotes, angle brackets and ampersands in the
    // body, to show later whether it was escaped.
    EXPECT_EQ(*app.call("notify_inbox", args).answer, "false");  // no desktop in this run
    auto desktop = std::make_shared<RecordingDesktop>();
    app.state->services.desktop = desktop;
    struct Case {
        std::optional<bool> focused;
        std::optional<DesktopShell::NotificationService> service;
        std::string answer;
    };
    // A notification needs a window known to be unfocused and a service to show it. Unknown focus
    // counts as looked at, so the first three rows show nothing and the last two fill shown[0] and
    // shown[1].
    const Case cases[] = {
        {true, DesktopShell::NotificationService{true}, "false"},
        {std::nullopt, DesktopShell::NotificationService{true}, "false"},
        {false, std::nullopt, "false"},
        {false, DesktopShell::NotificationService{true}, "true"},
        {false, DesktopShell::NotificationService{false}, "true"},
    };
    for (const Case& c : cases) {
        desktop->focused = c.focused;
        desktop->service = c.service;
        Answer answer = app.call("notify_inbox", args);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer.answer, c.answer);
    }
    EXPECT_EQ(desktop->asked_label, "main");
    ASSERT_EQ(desktop->shown.size(), 2u);
    EXPECT_EQ(desktop->shown[0].first, "Bo & Co sent <you> an app");
    // The service in this row was set to true, so the body is escaped while the title stays as it
    // was. With false, in the last row, the body goes out untouched.
    EXPECT_EQ(desktop->shown[0].second, "&quot;Clock&quot; &lt;b&gt;&amp;&lt;/b&gt; more");
    EXPECT_EQ(desktop->shown[1].second, "\"Clock\" <b>&</b> more");
    EXPECT_FALSE(app.call("notify_inbox", R"({"title":"t"})").ok());
}

}  // namespace
}  // namespace brelin::testing
