/*
 * Calls the sample and tutorial commands through a test app and checks what each leaves behind.
 * Opening a sample passes from the command to the app store, the task's state and the events sent
 * to the screen, and the tests look at each of these. Whether the app is kept depends on the
 * library in use and on who is signed in. The remaining tests read the embedded pages and script
 * directly, since the commands serve that text to the page.
 */
#include <gtest/gtest.h>

#include "app/samples/embedded.hpp"
#include "app/samples/samples.hpp"
#include "app/tests/app_file_fixture.hpp"

namespace brelin {
namespace {

using testing::AppFileApp;

// The second opening finds the app already stored, so the count stays at one while the page is
// shown again, with one render and one done event per opening. The prompt is trimmed, and one of
// only spaces gives way to the sample's title.
TEST(OpenSample, AddsTheSampleOnceAndOpensIt) {
    AppFileApp app;
    auto opened = app.call_with_token("open_sample",
                                      {{"task", 1}, {"sample", "loan"}, {"prompt", " a loan calculator "}});
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(
        opened.json().dump(),
        OrderedJson({{"title", "Loan Calculator"}, {"prompt", "a loan calculator"}, {"path", ""}}).dump());
    auto again = app.call_with_token("open_sample", {{"task", 1}, {"sample", "loan"}, {"prompt", "  "}});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.json()["prompt"], "Loan Calculator");
    ASSERT_EQ(app.apps(), 1);
    // Looks the app up by the sample's full page, so the stored page has to equal the embedded
    // one.
    const std::int64_t id = *app.store->find_by_html(find_sample("loan")->page).value();
    EXPECT_EQ(app.store->versions(id)->versions.at(0).provider, "sample");
    EXPECT_EQ(app.call_with_token("task_app", {{"task", 1}}).json(), OrderedJson(id));
    EXPECT_EQ(app.screen->event_names(),
              (std::vector<std::string>{"agent://render", "agent://done", "agent://render", "agent://done"}));
}

// Samples are found by id and not by title: "Fireworks" is refused although "fireworks" opens.
TEST(OpenSample, RefusesUnknownSamplesAndBusyTasks) {
    AppFileApp app;
    EXPECT_EQ(
        app.call_with_token("open_sample", {{"task", 1}, {"sample", "Fireworks"}, {"prompt", ""}}).error(),
        "Unknown sample.");
    // Keeps task 2 busy until it is answered below, so the refusal has to be checked before that.
    // Neither refusal may leave an app behind.
    auto release = app.start_turn(2);
    EXPECT_EQ(app.call_with_token("open_sample", {{"task", 2}, {"sample", "split"}, {"prompt", ""}}).error(),
              "Still working on the previous request. Press Esc to stop it.");
    release->answer(true);
    EXPECT_EQ(app.apps(), 0);
}

// Nobody is signed in to the server library, so the page opens but no app is stored and the task
// has no app id. The prompt still joins the task's conversation.
TEST(OpenSample, ASignedOutServerLibraryShowsTheSampleWithoutKeepingIt) {
    AppFileApp app(AppFileApp::Options{.server_library = true});
    auto opened =
        app.call_with_token("open_sample", {{"task", 1}, {"sample", "fireworks"}, {"prompt", "fireworks!"}});
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened.json()["title"], "Fireworks");
    EXPECT_EQ(app.apps(), 0);
    EXPECT_EQ(app.call_with_token("task_app", {{"task", 1}}).json(), OrderedJson(nullptr));
    auto entry = task_state(*app.state, 1);
    auto held = entry->task_lock.try_lock();
    // The conversation is reached through the held lock, so the task lock has to be taken first.
    EXPECT_EQ(entry->conversation(*held).requests, std::vector<std::string>{"fireworks!"});
}

// Unlike the signed-out case, a signed-in guest gets an error and not an unsaved sample.
TEST(OpenSample, ASignedInGuestCannotAddTheSample) {
    AppFileApp app(AppFileApp::Options{.server_library = true});
    app.sign_in(Role::Guest);
    EXPECT_EQ(app.call_with_token("open_sample", {{"task", 1}, {"sample", "split"}, {"prompt", ""}}).error(),
              "Your account cannot create new apps. Open one from /discover to use or change it.");
}

TEST(Samples, EveryPageIsThereAndTitled) {
    for (const Sample& sample : all_samples()) {
        // A low floor that catches an empty or cut-off page without fixing its exact size.
        EXPECT_GT(sample.page.size(), 2000u) << sample.id;
        EXPECT_NE(sample.page.find("<title>" + sample.title + "</title>"), std::string::npos) << sample.id;
    }
}

// Each call gives a new page id, and the first page can still be found after the second call. The
// script has to be in the page in full, with no outside source to load.
TEST(TutorialApp, ServesTheSolarSystemWithThreeJsInline) {
    AppFileApp app;
    auto first = app.call_with_token("tutorial_app", {{"task", 4}});
    auto second = app.call_with_token("tutorial_app", {{"task", 4}});
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_NE(first.json(), second.json());
    const std::string page = app.screen->find_widget_page(first.json().get<std::string>()).value();
    EXPECT_EQ(page.find("cdnjs"), std::string::npos);
    EXPECT_EQ(page.find("<script src="), std::string::npos);
    EXPECT_NE(page.find(std::string(samples::embedded_three_js())), std::string::npos);
    EXPECT_NE(page.find("<title>Solar System</title>"), std::string::npos);
}

// Inside an inline script, "</script" ends the element even within a string or comment and in
// upper or lower case, so the search runs on a lowercased copy.
TEST(TutorialApp, TheLibraryCannotEndItsScriptElementEarly) {
    std::string code(samples::embedded_three_js());
    ASSERT_GT(code.size(), 500'000u);
    // Pins the exact size, so replacing the embedded library means updating this number.
    EXPECT_EQ(code.size(), 603445u) << "three.js r128 as npm three@0.128.0 ships it";
    // The cast to unsigned char is needed because tolower() is undefined for negative values,
    // which bytes above 127 can become.
    for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(code.find("</script"), std::string::npos);
}

}  // namespace
}  // namespace brelin
