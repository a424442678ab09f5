// set_app_mode, prompts_window_open, open_link and open_debug through the real IPC entry, with a desktop
// shell that records what it is asked (no restart is started, no window made) and a loopback fake server.
#include <gtest/gtest.h>

#include <fstream>

#include "app/desktop/desktop_shell.hpp"
#include "app/pages/prompts_window.hpp"
#include "app/tests/test_app.hpp"
#include "app/tests/url_recorder.hpp"
#include "core/api/tests/fake_server.hpp"
#include "core/config.hpp"

namespace brelin {
namespace {

using testing::TestApp;

// Counts what the commands ask of the desktop and does nothing else, so a test can tell a refused
// command from one that got through. The content for the prompts window is kept in the order it
// came.
class RecordingDesktop : public DesktopShell {
  public:
    void emit(std::string, std::string, std::string) override {}
    void restore_main_window() override {}
    void quit() override { ++quits; }
    void set_tray_labels(std::string, std::string) override {}
    std::expected<void, std::string> open_prompts_window(std::string content_json) override {
        prompts.push_back(std::move(content_json));
        return {};
    }
    std::expected<void, std::string> open_debug_window() override {
        ++debug_opens;
        return {};
    }
    std::expected<void, std::string> start_new_instance() override {
        // Counted before the error is returned, so a restart that fails still shows up as an
        // attempt.
        ++restarts;
        if (restart_error) return std::unexpected(*restart_error);
        return {};
    }
    void dismiss_prompts_window() override { ++dismissals; }
    std::expected<void, std::string> show_prompts_window() override {
        ++shows;
        return {};
    }
    void close_prompts_window() override { ++closes; }
    int quits = 0, restarts = 0, debug_opens = 0, dismissals = 0, shows = 0, closes = 0;
    // When set, start_new_instance fails with this text.
    std::optional<std::string> restart_error;
    std::vector<std::string> prompts;
};

// The app with the recording desktop plugged in. The test shares ownership of the desktop, so its
// counts stay readable after a test resets the pointer in the services.
struct AppWindowApp : TestApp {
    explicit AppWindowApp(Config config = {}) : TestApp(Options{false, std::move(config)}) {
        state->services.desktop = desktop;
    }
    // Reads the settings back from disk. Tests compare this with state->config, the copy in
    // memory, because a failed save must leave both unchanged.
    Config saved() const { return load_config(); }
    // A call from another window than the main one.
    testing::Answer call_from(std::string label, std::string command, std::string args = "{}") {
        // The callback below writes into this local by reference, so call_from suits only commands
        // that answer before ipc_entry returns.
        testing::Answer result;
        result.taken = ipc_entry(
            *dispatcher, state.get(),
            IpcRequest{std::move(command), std::move(args), {}, std::move(label), "app://localhost"},
            [&result](IpcAnswer answer) {
                // Counting the replies, rather than noting that one came, makes a second answer to
                // the same call visible.
                ++result.replies;
                result.answer = std::move(answer);
            });
        return result;
    }
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
};

constexpr std::string_view kExample =
    "Enter the server address as a web address, e.g. https://brelin.example.com";

TEST(SetAppMode, RefusalsCheckNoServerAndChangeNothing) {
    struct Case {
        std::string mode, url, error;
    };
    // Modes are matched exactly, so "LOCAL" is as unknown as an empty one. The addresses fail for
    // different reasons (no scheme, a scheme other than web, blank, no host, mail), yet share one
    // message that shows a good example.
    const Case cases[] = {
        {"LOCAL", "", "Unknown mode."},
        {"", "", "Unknown mode."},
        {"web", "brelin.example.com", std::string(kExample)},
        {"web", "ftp://brelin.example.com", std::string(kExample)},
        {"web", "   ", std::string(kExample)},
        {"web", "https://", std::string(kExample)},
        {"web", "mailto:a@example.com", std::string(kExample)},
    };
    for (const Case& c : cases) {
        // A fresh app for each case, so a settings file written by one case cannot be mistaken for
        // the work of another.
        AppWindowApp app;
        auto answer = app.call_with_token("set_app_mode", {{"mode", c.mode}, {"url", c.url}});
        EXPECT_EQ(answer.error(), c.error) << c.mode << " " << c.url;
        EXPECT_EQ(app.desktop->restarts, 0);
        // The app starts without a settings file, so its absence shows that nothing was saved.
        EXPECT_FALSE(std::filesystem::exists(app.config_file()));
        EXPECT_FALSE(app.state->config.get().storage);
    }
}

TEST(SetAppMode, WebChecksTheCleanedAddressSavesAndRestarts) {
    api::testing::FakeApiServer server;
    Config config;
    // Both flags start as true, so finding them false later shows that the switch cleared them.
    config.own_login = true;
    config.own_login_any_role = true;
    AppWindowApp app(config);
    auto answer =
        app.call_with_token("set_app_mode", {{"mode", "web"}, {"url", "  " + server.base_url() + "// \t"}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json(), nullptr);
    // The address is stored without the blanks, the tab and the two slashes that were added around
    // it above.
    const Storage want{StorageMode::api, server.base_url()};
    EXPECT_EQ(app.saved().storage, want);
    EXPECT_EQ(app.state->config.get().storage, want);
    // A settings file without a storage counts as "api" with no address: an address is a change.
    EXPECT_FALSE(app.saved().own_login);
    EXPECT_FALSE(app.saved().own_login_any_role);
    // One new instance is started and the running one is asked to quit, once each.
    EXPECT_EQ(app.desktop->restarts, 1);
    EXPECT_EQ(app.desktop->quits, 1);
    // The one request is the check of the server made before the address is accepted.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(SetAppMode, AServerThatFailsItsCheckLeavesTheSettings) {
    api::testing::FakeApiServer server;
    // The server can be reached but its health answer is a 500. That is enough to refuse the
    // switch, and neither the file nor the desktop is touched.
    server.set_health(api::testing::Reply::text(500, "text/plain", "down"));
    AppWindowApp app;
    auto answer = app.call_with_token("set_app_mode", {{"mode", "web"}, {"url", server.base_url()}});
    EXPECT_FALSE(answer.ok());
    EXPECT_FALSE(std::filesystem::exists(app.config_file()));
    EXPECT_EQ(app.desktop->restarts, 0);
}

TEST(SetAppMode, LocalKeepsTheAddressAndOnlyAChangeClearsOwnLogin) {
    api::testing::FakeApiServer server;
    const std::string url = server.base_url();
    Config config;
    config.own_login = true;
    config.own_login_any_role = true;
    // The stored mode and address are what a later call is compared with to decide whether it is a
    // change.
    config.storage = Storage{StorageMode::api, url};
    {
        // The same storage again: own_login stays, the settings are still written and the program restarts.
        AppWindowApp app(config);
        ASSERT_TRUE(app.call_with_token("set_app_mode", {{"mode", "web"}, {"url", url}}).ok());
        EXPECT_TRUE(app.saved().own_login);
        EXPECT_TRUE(app.saved().own_login_any_role);
        EXPECT_EQ(app.desktop->restarts, 1);
    }
    // A new app, again with the server storage and both flags set, so this switch does not build
    // on the block above.
    AppWindowApp app(config);
    ASSERT_TRUE(app.call_with_token("set_app_mode", {{"mode", "local"}, {"url", "ignored"}}).ok());
    // The url passed with "local" is not used. The known server address stays next to the new
    // mode.
    EXPECT_EQ(app.saved().storage, (Storage{StorageMode::local, url}));
    EXPECT_FALSE(app.saved().own_login);
    // Set again in memory, because the switch to local has just cleared it. Without this the last
    // check would pass even if the way back cleared nothing.
    app.state->config.lock()->own_login = true;
    // Back to the same address: a change of mode.
    ASSERT_TRUE(app.call_with_token("set_app_mode", {{"mode", "web"}, {"url", url}}).ok());
    EXPECT_EQ(app.saved().storage, (Storage{StorageMode::api, url}));
    EXPECT_FALSE(app.saved().own_login);
}

TEST(SetAppMode, AFailedSaveChangesNothingAndAFailedRestartKeepsTheSave) {
    Config config;
    config.own_login = true;
    AppWindowApp app(config);
    // From here on the settings cannot be written, so the command fails at the save.
    app.break_settings_folder();
    auto answer = app.call_with_token("set_app_mode", {{"mode", "local"}, {"url", ""}});
    EXPECT_TRUE(answer.error().starts_with("Could not save settings: ")) << answer.error();
    // Memory must not run ahead of the disk: the storage is still unset and own_login still true
    // after the failed save.
    EXPECT_FALSE(app.state->config.get().storage);
    EXPECT_TRUE(app.state->config.get().own_login);
    EXPECT_EQ(app.desktop->restarts, 0);

    Config on_server;
    // A server must be configured here, since switching to local without one does not restart and
    // the restart error would not be reached.
    on_server.storage = Storage{StorageMode::api, "https://brelin.example.com"};
    AppWindowApp restarting(on_server);
    restarting.desktop->restart_error = "No such file or directory";
    answer = restarting.call_with_token("set_app_mode", {{"mode", "local"}, {"url", ""}});
    EXPECT_EQ(answer.error(), "Could not restart: No such file or directory");
    // The save comes before the restart and is not rolled back, so the next start uses the new
    // mode.
    EXPECT_EQ(restarting.saved().storage->mode, StorageMode::local);
    // The running program quits only once a new instance has started. Otherwise a failed restart
    // would leave the user with no program at all.
    EXPECT_EQ(restarting.desktop->quits, 0);
}

// A first run without any server: working offline is a setting only; what is on screen stays.
TEST(SetAppMode, LocalWithoutAnyServerSavesTheSettingAndDoesNotRestart) {
    Config config;
    config.own_login = true;
    AppWindowApp app(config);
    auto answer = app.call_with_token("set_app_mode", {{"mode", "local"}, {"url", ""}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    // This case answers with an object, while a switch to a server answers null.
    EXPECT_EQ(answer.json()["offline"], true);
    // The mode is recorded with no address, as there was none to keep.
    EXPECT_EQ(app.saved().storage, (Storage{StorageMode::local, std::nullopt}));
    // Unlike the switch away from a server address, going from no storage to local leaves
    // own_login alone.
    EXPECT_TRUE(app.saved().own_login);
    EXPECT_EQ(app.desktop->restarts, 0);
    EXPECT_EQ(app.desktop->quits, 0);
}

// Uses TestApp directly, because AppWindowApp has no way to pass the server_library option. The
// desktop is therefore plugged in by hand.
TEST(SetAppMode, ASignedOutServerLibraryChecksOnlyTheToken) {
    TestApp::Options options;
    options.server_library = true;
    TestApp app(options);
    auto desktop = std::make_shared<RecordingDesktop>();
    app.state->services.desktop = desktop;
    // Nobody is signed in to the server library, and the switch still goes through: a user must be
    // able to leave a server they cannot sign in to.
    EXPECT_TRUE(app.call_with_token("set_app_mode", {{"mode", "local"}, {"url", ""}}).ok());
    EXPECT_EQ(desktop->restarts, 1);
    EXPECT_EQ(app.call("set_app_mode", R"({"token":"wrong","mode":"local","url":""})").error(),
              "unauthorized");
    // Reading the arguments comes before the guard.
    EXPECT_NE(app.call("set_app_mode", R"({"token":"wrong","mode":"local"})").error(), "unauthorized");
}

TEST(OpenLink, OnlyHttpsAfterNormalizingWithTheTokenAlone) {
    struct Case {
        std::string url, opened, error;
    };
    // An empty error marks a case that should open. A bare host gains https and a final slash. The
    // http address is a valid web address and fails only the https rule, while the file address
    // already fails the earlier rule and gets a different message.
    const Case cases[] = {
        {"https://example.com/terms", "https://example.com/terms", ""},
        {"example.com", "https://example.com/", ""},
        {"http://example.com/", "", "Only https links can be opened."},
        {"", "", "Enter an address or a search."},
        {"file:///etc/passwd", "", "Only http and https addresses can be opened."},
    };
    for (const Case& c : cases) {
        AppWindowApp app;
        // Takes the place of the browser. It is made anew with each app, so opened() holds the
        // addresses of this case alone.
        testing::UrlRecorder urls(app.state->services);
        auto answer = app.call_with_token("open_link", {{"url", c.url}});
        if (c.error.empty()) {
            EXPECT_TRUE(answer.ok()) << c.url << ": " << answer.error();
            EXPECT_EQ(urls.opened(), std::vector<std::string>{c.opened});
        } else {
            EXPECT_EQ(answer.error(), c.error) << c.url;
            EXPECT_TRUE(urls.opened().empty());
        }
    }
}

TEST(PromptsWindowOpen, KeepsTheLastContentAndHandsItToTheWindow) {
    AppWindowApp app;
    ASSERT_TRUE(app.call_with_token("prompts_window_open", {{"content", {{"title", "Quiz"}}}}).ok());
    ASSERT_TRUE(app.call_with_token("prompts_window_open", {{"content", {{"title", "Timer"}}}}).ok());
    // The load is made as the window labelled "prompts". It returns the content of the second
    // open, which replaced the first.
    auto loaded = app.call_from("prompts", "prompts_window_load");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.json()["content"].dump(), R"({"title":"Timer"})");
    // The desktop received both contents, each as JSON text and in order.
    EXPECT_EQ(app.desktop->prompts,
              (std::vector<std::string>{R"({"title":"Quiz"})", R"({"title":"Timer"})"}));
    EXPECT_EQ(app.call("prompts_window_open", R"({"token":"wrong","content":1})").error(), "unauthorized");
    // The call with the wrong token did not reach the desktop.
    EXPECT_EQ(app.desktop->prompts.size(), 2u);
}

TEST(PromptsWindow, ItsOwnCommandsAnswerOnlyThePromptsWindow) {
    AppWindowApp app;
    // These calls do not come from the prompts window, so they are refused. The same commands
    // succeed below without a token, because the window's label is what counts.
    for (const char* command : {"prompts_window_load", "prompts_window_show", "prompts_window_close"})
        EXPECT_EQ(app.call(command).error(), "unauthorized") << command;
    // A sum of zero covers both counters, as neither can go below zero.
    EXPECT_EQ(app.desktop->shows + app.desktop->closes, 0);

    ASSERT_TRUE(app.call_with_token("prompts_window_open",
                                    {{"content", {{"title", "Quiz"}, {"items", {{{"p", "a quiz"}}}}}}})
                    .ok());
    auto loaded = app.call_from("prompts", "prompts_window_load");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // Both sides are parsed into Json, so the order of the keys does not matter here. The dump()
    // comparison in the test above does depend on it.
    EXPECT_EQ(Json::parse(loaded.json().dump()),
              Json::parse(R"({"content":{"title":"Quiz","items":[{"p":"a quiz"}]},"transparent":false})"));
    ASSERT_TRUE(app.call_from("prompts", "prompts_window_show").ok());
    ASSERT_TRUE(app.call_from("prompts", "prompts_window_close").ok());
    EXPECT_EQ(app.desktop->shows, 1);
    EXPECT_EQ(app.desktop->closes, 1);
}

TEST(PromptsWindow, DismissChecksTheTokenOnlyAndSucceedsWithoutAWindow) {
    AppWindowApp app;
    EXPECT_EQ(app.call("prompts_window_dismiss", R"({"token":"wrong"})").error(), "unauthorized");
    // The refused call must not have closed anything, so the count is checked before the valid
    // call.
    EXPECT_EQ(app.desktop->dismissals, 0);
    auto answer = app.call_with_token("prompts_window_dismiss");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json(), nullptr);
    EXPECT_EQ(app.desktop->dismissals, 1);
    // With no desktop at all, dismissing still answers null: there is no window, which is the
    // state the caller asked for.
    app.state->services.desktop.reset();
    EXPECT_EQ(app.call_with_token("prompts_window_dismiss").json(), nullptr);
}

TEST(OpenDebug, AsksTheDesktopAfterTheGuard) {
    AppWindowApp app;
    ASSERT_TRUE(app.call_with_token("open_debug").ok());
    ASSERT_TRUE(app.call_with_token("open_debug").ok());
    // Two calls reach the desktop twice. The command does not remember that the window was already
    // opened.
    EXPECT_EQ(app.desktop->debug_opens, 2);
    EXPECT_EQ(app.call("open_debug", R"({"token":"wrong"})").error(), "unauthorized");
    app.state->services.desktop.reset();
    // Unlike a dismissal, opening needs a desktop, so its absence is reported as an error.
    EXPECT_EQ(app.call_with_token("open_debug").error(), "There are no windows in this run.");
}

}  // namespace
}  // namespace brelin
