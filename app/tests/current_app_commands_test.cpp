/*
 * Sends commands about the app a task has open through the fixture's token-carrying call, then
 * reads the store or the recorded screen events to see what changed. The CurrentAppCommands tests
 * share a fixture that puts an app in the library and opens it in task 1, the task a call names by
 * default. The sharing tests build their own AppFileApp, because they differ in where the library
 * is and who is signed in. Refusals are compared as full texts, so rewording a message means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include "app/tests/app_file_fixture.hpp"
#include "store/windows.hpp"

namespace brelin {
namespace {

using testing::AppFileApp;

// GoogleTest builds a new fixture for each TEST_F, so a test starts with its own AppFileApp and
// has nothing open in task 1 until it calls open_app.
struct CurrentAppCommands : ::testing::Test {
    // An app in the library, open in task 1.
    std::int64_t open_app(std::string html = "<title>Clock</title><p>c</p>",
                          std::string request = "a clock") {
        auto id = app.store->insert_app(request, "Clock", html, "", "", "");
        EXPECT_TRUE(id);
        app.open(1, *id, request);
        return *id;
    }
    testing::Answer call(std::string name, OrderedJson args = OrderedJson::object()) {
        // Fills in task 1 only when the test named no task, so a test can still ask about another
        // one, such as 77 below.
        if (!args.contains("task")) args["task"] = 1;
        return app.call_with_token(std::move(name), std::move(args));
    }
    AppFileApp app;
};

TEST_F(CurrentAppCommands, TaskAppAnswersTheIdNullOrBusy) {
    EXPECT_EQ(call("task_app", {{"task", 77}}).json(), OrderedJson(nullptr));
    const std::int64_t id = open_app();
    EXPECT_EQ(call("task_app").json(), OrderedJson(id));
    // The held lock plays a request that is still running. turn owns it until the end of the test;
    // task_app then answers the bare word, while rename answers the full sentence.
    auto turn = task_state(*app.state, 1)->task_lock.try_lock();
    EXPECT_EQ(call("task_app").error(), "busy");
    EXPECT_EQ(call("rename_current_app", {{"title", "x"}}).error(),
              "Still working on the previous request. Press Esc to stop it.");
}

TEST_F(CurrentAppCommands, ThumbnailsAreCheckedBeforeTheTask) {
    const std::string prefix = "data:image/png;base64,";
    auto turn = task_state(*app.state, 1)->task_lock.try_lock();  // a task that would answer busy
    // The prefix has 22 characters, so 299,979 letters make 300,001, one more than is accepted.
    // The other two are a cut-off prefix and a type that is no image. With the lock still held,
    // getting the picture message instead of the busy one proves which check runs first.
    for (const std::string& bad : {prefix + std::string(300'001 - prefix.size(), 'A'),
                                   std::string("data:imag"), std::string("data:text/plain;AAAAAAAAAA")})
        EXPECT_EQ(call("set_current_app_thumb", {{"thumb", bad}}).error(),
                  "That screenshot cannot be saved.");
    // Frees the task, since the accepted picture below has to get past the busy check as well.
    turn.reset();
    const std::int64_t id = open_app();
    // Exactly 300,000 characters, the longest accepted value, which must come back from the store
    // unchanged.
    const std::string largest = prefix + std::string(300'000 - prefix.size(), 'A');
    EXPECT_EQ(call("set_current_app_thumb", {{"thumb", largest}}).json(), OrderedJson(nullptr));
    EXPECT_EQ(app.store->app_thumb(id).value(), largest);
}

TEST_F(CurrentAppCommands, RenameCleansTheTitle) {
    const std::int64_t id = open_app();
    // Spaces alone count as no name, so the title is trimmed before it is checked.
    EXPECT_EQ(call("rename_current_app", {{"title", "   "}}).error(), "The name cannot be empty.");
    const std::string long_title(100, 'a');
    // 100 letters are cut to 80 and the ellipsis is added after them, so the stored title has 81
    // characters. The command answers the title as stored, not as typed.
    const std::string stored = std::string(80, 'a') + "\u2026";
    EXPECT_EQ(call("rename_current_app", {{"title", long_title}}).json(), stored);
    EXPECT_EQ(app.store->meta(id)->title, stored);
    // The task still has the app open after it is deleted from the store, so rename has to notice
    // the missing record itself.
    ASSERT_TRUE(app.store->delete_app(id));
    EXPECT_EQ(call("rename_current_app", {{"title", "x"}}).error(), "That app is no longer in the library.");
}

TEST_F(CurrentAppCommands, CompletedMarks) {
    // With no app open the answer is a plain false, not an error.
    EXPECT_EQ(call("current_app_completed").json(), OrderedJson(false));
    const std::int64_t id = open_app();
    EXPECT_EQ(call("set_current_app_completed", {{"completed", true}}).json(), OrderedJson(true));
    EXPECT_TRUE(app.store->app_completed(id).value());
    EXPECT_EQ(call("current_app_completed").json(), OrderedJson(true));
    EXPECT_EQ(call("save_current_app_source", {{"html", "<p>new</p>"}}).error(),
              "This app is marked completed. Mark it editable to change it.");
    // The refused save must leave the single version made by insert_app.
    EXPECT_EQ(app.store->versions(id)->versions.size(), 1u);
}

TEST_F(CurrentAppCommands, DuplicateCopiesWindowsCitationsAndThumbnail) {
    const std::int64_t id = open_app("<p>orig</p>", "a clock \u2192 bigger");
    Windows windows;
    // One extra window in a two-leaf tree gives the copy something beyond the main page to carry
    // over.
    windows.extra.push_back(Window{"Side", "<p>side</p>", false});
    windows.tree = Node::make_split(SplitDir::Right, {50, 50}, {Node::make_leaf(0), Node::make_leaf(1)});
    ASSERT_TRUE(app.store->set_windows(id, windows));
    ASSERT_TRUE(app.store->set_app_citations(id, "[{\"title\":\"src\"}]"));
    ASSERT_TRUE(app.store->set_app_thumb(id, std::string("data:image/png;base64,AAAA")));

    // Differs from the stored title "Clock" only in case and outer spaces, and still counts as the
    // same name.
    EXPECT_EQ(call("duplicate_current_app", {{"title", "  CLOCK "}}).error(),
              "Give the copy a different name.");
    auto copied = call("duplicate_current_app", {{"title", "Clock 2"}});
    ASSERT_TRUE(copied.ok()) << copied.error();
    const OrderedJson answer = copied.json();
    // OrderedJson keeps insertion order, so this checks that id is written first.
    EXPECT_EQ(answer.begin().key(), "id");
    EXPECT_EQ(answer["title"], "Clock 2");
    const std::int64_t copy = answer["id"].get<std::int64_t>();
    EXPECT_NE(copy, id);
    // The copy keeps the whole request chain, including the part after the arrow.
    EXPECT_EQ(app.store->meta(copy)->prompt, "a clock \u2192 bigger");
    EXPECT_EQ(app.store->get(copy)->windows.extra.size(), 1u);
    EXPECT_EQ(app.store->app_citations(copy).value(), std::optional<std::string>("[{\"title\":\"src\"}]"));
    EXPECT_EQ(app.store->app_thumb(copy).value(), std::optional<std::string>("data:image/png;base64,AAAA"));
    // The copy does not become the task's app.
    EXPECT_EQ(call("task_app").json(), OrderedJson(id));
}

TEST_F(CurrentAppCommands, SourceIsShownFormattedAndSavedAsAVersion) {
    const std::int64_t id = open_app("<html><body><p>x</p></body></html>", "a clock \u2192 red");
    auto source = call("current_app_source");
    ASSERT_TRUE(source.ok()) << source.error();
    EXPECT_NE(source.json().get<std::string>().find("<p>"), std::string::npos);
    EXPECT_EQ(call("save_current_app_source", {{"html", " \n "}}).error(), "The code cannot be empty.");
    // The same source as the stored one is no change: the answer is null, nothing is drawn, and
    // the count of 2 versions further down shows that none was added here.
    EXPECT_EQ(call("save_current_app_source", {{"html", "<html><body><p>x</p></body></html>"}}).json(),
              OrderedJson(nullptr));
    EXPECT_TRUE(app.screen->events().empty());

    // A single space between the closing tags is enough to count as a change.
    auto saved = call("save_current_app_source", {{"html", "<html><body><p>x</p> </body></html>"}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.json().dump(),
              OrderedJson({{"title", "Clock"}, {"prompt", "a clock"}, {"path", ""}}).dump());
    EXPECT_EQ(app.store->versions(id)->versions.size(), 2u);
    // The page is drawn before the turn is reported done; the next check relies on this order to
    // find the text at index 1.
    EXPECT_EQ(app.screen->event_names(), (std::vector<std::string>{"agent://render", "agent://done"}));
    EXPECT_EQ(app.screen->events()[1].payload["text"],
              "Your changes to the code are saved as version 2, now the current app.");
}

TEST_F(CurrentAppCommands, DescriptionFallsBackToTheFirstRequest) {
    const std::int64_t id = open_app("<p>d</p>", "  plan a trip  \u2192 in June");
    // Nothing is stored as a description yet, so the first request stands in for it: the text
    // before the arrow, with its outer spaces removed.
    EXPECT_EQ(call("current_app_description").json(), "plan a trip");
    ASSERT_TRUE(app.store->set_app_description(id, ""));
    EXPECT_EQ(call("current_app_description").json(), "");
}

TEST_F(CurrentAppCommands, SaveToCacheAddsWhatIsShownOnce) {
    const OrderedJson screen = {{"kind", "text"}, {"text", "hello"}};
    EXPECT_EQ(call("save_to_cache", {{"screen", screen}}).json().dump(),
              OrderedJson({{"title", "Answer"}, {"added", true}}).dump());
    // The identical screen is recognised the second time: added turns false, the title stays the
    // same and the library still holds one app.
    EXPECT_EQ(call("save_to_cache", {{"screen", screen}}).json().dump(),
              OrderedJson({{"title", "Answer"}, {"added", false}}).dump());
    EXPECT_EQ(app.apps(), 1);
}

TEST(CurrentAppSharing, NeedsAServerLibrary) {
    AppFileApp local;
    // Both values are refused, so the kind of library is checked before it matters whether the
    // call shares or unshares.
    for (bool value : {true, false})
        EXPECT_EQ(local.call_with_token("set_current_app_public", {{"task", 1}, {"public", value}}).error(),
                  "Sharing needs a Brelin server: this library is only on this computer.");
}

TEST(CurrentAppSharing, GuestsMayOnlyUnshare) {
    AppFileApp server(AppFileApp::Options{.server_library = true});
    server.sign_in(Role::Guest);
    EXPECT_EQ(server.call_with_token("set_current_app_public", {{"task", 1}, {"public", true}}).error(),
              "Your account cannot share apps.");
    // Getting the message about a missing app shows that unsharing passed the account check, which
    // stopped the call above.
    EXPECT_EQ(server.call_with_token("set_current_app_public", {{"task", 1}, {"public", false}}).error(),
              "Open or build an app first.");
}

TEST(CurrentAppSharing, MakesPublicWithPromptsDescriptionAndAKeptPicture) {
    AppFileApp server(AppFileApp::Options{.server_library = true});
    server.sign_in(Role::User);
    auto id = server.store->insert_app("r", "T", "<p>t</p>", "", "", "");
    server.open(1, *id);
    auto shared = server.call_with_token("set_current_app_public", {{"task", 1},
                                                                    {"public", true},
                                                                    {"thumb", "not a picture"},
                                                                    {"prompts", true},
                                                                    {"description", "A timer."}});
    ASSERT_TRUE(shared.ok()) << shared.error();
    EXPECT_EQ(shared.json(), OrderedJson(true));
    EXPECT_TRUE(server.store->app_public(*id).value());
    EXPECT_TRUE(server.store->app_prompts_public(*id).value());
    EXPECT_EQ(server.store->app_description(*id).value(), std::optional<std::string>("A timer."));
    // A picture that cannot be used is dropped without failing the call, unlike in
    // set_current_app_thumb: the app is shared and its thumbnail stays unset.
    EXPECT_EQ(server.store->app_thumb(*id).value(), std::nullopt);
    // The answer is the new public state, so false here means the unsharing worked.
    EXPECT_EQ(server.call_with_token("set_current_app_public", {{"task", 1}, {"public", false}}).json(),
              OrderedJson(false));
    EXPECT_FALSE(server.store->app_public(*id).value());
}

}  // namespace
}  // namespace brelin
