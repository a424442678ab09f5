// The in-app browser's commands through the real IPC entry, with a desktop shell that records what its view
// is asked.
#include <gtest/gtest.h>

#include "app/desktop/desktop_shell.hpp"
#include "app/tests/test_app.hpp"

namespace brelin {
namespace {

using testing::TestApp;

// Stands in for the windows and keeps what the commands pass on, so tests can check the address,
// rect and actions after the commands have done their own checks. The members that the browser
// commands do not need are left empty.
class BrowsingDesktop : public DesktopShell {
  public:
    void emit(std::string, std::string, std::string) override {}
    void restore_main_window() override {}
    void quit() override {}
    void set_tray_labels(std::string, std::string) override {}
    std::expected<void, std::string> browser_open(std::string address, BrowserRect rect) override {
        opened.push_back(address);
        last_rect = rect;
        open = true;
        return {};
    }
    std::expected<void, std::string> browser_nav(std::string action) override {
        // The open check comes before the action check, so a closed view answers that the browser
        // is not open even for an unknown action.
        if (!open) return std::unexpected(std::string(kBrowserNotOpen));
        auto chosen = browser_action(action);
        if (!chosen) return std::unexpected(chosen.error());
        // Recorded only after browser_action accepted the name, so the list holds known actions
        // alone.
        actions.push_back(action);
        return {};
    }
    std::expected<void, std::string> browser_bounds(BrowserRect rect) override {
        last_rect = rect;
        return {};
    }
    std::expected<void, std::string> browser_visible(bool shown) override {
        visible = shown;
        return {};
    }
    // Closing clears only the flag. The recorded addresses, actions and rect stay, so a test can
    // still read them afterwards.
    void close_browser_view() override { open = false; }

    std::vector<std::string> opened, actions;
    BrowserRect last_rect;
    bool open = false;
    // Starts as true so that a test hiding the view sees the value change.
    bool visible = true;
};

// The TestApp base and the desktop member are both ready before the constructor body runs, so the
// body can hand the desktop to the services. The pointer is shared, which lets a test keep reading
// the recorder and even take the desktop away from the app.
struct BrowserApp : TestApp {
    BrowserApp() { state->services.desktop = desktop; }
    std::shared_ptr<BrowsingDesktop> desktop = std::make_shared<BrowsingDesktop>();
};

// The y value has a fraction so that a conversion to whole numbers on the way to the view would
// show.
const OrderedJson kRect = {{"x", 10}, {"y", 20.5}, {"width", 640}, {"height", 480}};

// What is typed decides the scheme: the loopback address and localhost with a port get http, a
// bare domain gets https, and a full address keeps its own. A missing path becomes "/". The
// command answers the same address it gives the view, so the caller learns what was really opened.
TEST(BrowserOpen, NormalizesTheAddressAndAnswersIt) {
    struct Case {
        const char* typed;
        const char* address;  // nullptr: refused with `error`
        const char* error;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", "http://127.0.0.1:8080/", nullptr},
        {"localhost:3000/x", "http://localhost:3000/x", nullptr},
        {"example.com", "https://example.com/", nullptr},
        {"https://example.com/a?b=c", "https://example.com/a?b=c", nullptr},
        {"", nullptr, "Enter an address or a search."},
        {"file:///etc/passwd", nullptr, "Only http and https addresses can be opened."},
    };
    for (const Case& c : cases) {
        // A new app for each case keeps the recorded addresses to that case alone.
        BrowserApp app;
        auto answer = app.call_with_token("browser_open", {{"url", c.typed}, {"rect", kRect}});
        if (c.address) {
            ASSERT_TRUE(answer.ok()) << c.typed << ": " << answer.error();
            EXPECT_EQ(answer.json(), c.address);
            EXPECT_EQ(app.desktop->opened, std::vector<std::string>{c.address});
        } else {
            EXPECT_EQ(answer.error(), c.error) << c.typed;
            EXPECT_TRUE(app.desktop->opened.empty());
        }
    }
}

// A single word without a dot is a search too, not a host name. The host of the search page is
// left open here; only https and the encoded query are fixed, with a space written as %20.
TEST(BrowserOpen, WordsBecomeASearchWithTheirQuery) {
    for (const char* typed : {"two words", "oneword"}) {
        BrowserApp app;
        auto answer = app.call_with_token("browser_open", {{"url", typed}, {"rect", kRect}});
        ASSERT_TRUE(answer.ok()) << answer.error();
        const std::string address = answer.json();
        EXPECT_TRUE(address.starts_with("https://")) << address;
        const std::string query = std::string(typed) == "two words" ? "q=two%20words" : "q=oneword";
        // The query may be the first parameter or a later one, so both separators are accepted.
        EXPECT_TRUE(address.find("?" + query) != std::string::npos || address.find("&" + query) != std::string::npos)
            << address;
    }
}

TEST(BrowserOpen, TheRectIsReadAndCheckedBeforeTheView) {
    BrowserApp app;
    ASSERT_TRUE(app.call_with_token("browser_open", {{"url", "example.com"}, {"rect", kRect}}).ok());
    EXPECT_EQ(app.desktop->last_rect.y, 20.5);
    EXPECT_EQ(app.desktop->last_rect.width, 640);
    EXPECT_EQ(app.call_with_token("browser_open", {{"url", "example.com"}}).error(),
              "command browser_open missing required key rect");
    // A plain number, a width given as text and a missing height all get the same message, which
    // names the command and the argument.
    for (OrderedJson bad : {OrderedJson(5), OrderedJson({{"x", 1}, {"y", 1}, {"width", "640"}, {"height", 1}}),
                            OrderedJson({{"x", 1}, {"y", 1}, {"width", 1}})})
        EXPECT_EQ(app.call_with_token("browser_bounds", {{"rect", bad}}).error(),
                  "invalid args `rect` for command `browser_bounds`: expected an object with the numbers x, y, "
                  "width and height");
    // The arguments are read before the token is checked: with a wrong token, the empty rect is
    // reported first, and only a complete rect gets as far as "unauthorized".
    EXPECT_EQ(app.call("browser_open", R"({"token":"wrong","url":"example.com","rect":{}})").error(),
              "invalid args `rect` for command `browser_open`: expected an object with the numbers x, y, width "
              "and height");
    EXPECT_EQ(app.call("browser_open",
                       R"({"token":"wrong","url":"example.com","rect":{"x":0,"y":0,"width":1,"height":1}})")
                  .error(),
              "unauthorized");
    // Only the first call reached the view; neither the missing rect nor the wrong token opened
    // anything.
    EXPECT_EQ(app.desktop->opened.size(), 1u);
}

TEST(BrowserNav, NeedsAnOpenViewAndAKnownAction) {
    BrowserApp app;
    EXPECT_EQ(app.call_with_token("browser_nav", {{"action", "back"}}).error(), "The browser is not open.");
    ASSERT_TRUE(app.call_with_token("browser_open", {{"url", "example.com"}, {"rect", kRect}}).ok());
    for (const char* action : {"back", "forward", "reload"})
        EXPECT_TRUE(app.call_with_token("browser_nav", {{"action", action}}).ok()) << action;
    // The view is open here, so the refusal is about the name itself, and "jump" is absent from
    // the recorded actions.
    EXPECT_EQ(app.call_with_token("browser_nav", {{"action", "jump"}}).error(), "Unknown browser action `jump`.");
    EXPECT_EQ(app.desktop->actions, (std::vector<std::string>{"back", "forward", "reload"}));
    ASSERT_TRUE(app.call_with_token("browser_visible", {{"visible", false}}).ok());
    EXPECT_FALSE(app.desktop->visible);
    ASSERT_TRUE(app.call_with_token("browser_close").ok());
    EXPECT_EQ(app.call_with_token("browser_nav", {{"action", "back"}}).error(), "The browser is not open.");
}

// With no desktop, placing, showing and closing a view have nothing to act on and answer null,
// while opening reports the missing window.
TEST(BrowserCommands, WithoutWindowsOnlyOpeningAndNavigatingFail) {
    BrowserApp app;
    app.state->services.desktop.reset();
    EXPECT_EQ(app.call_with_token("browser_open", {{"url", "example.com"}, {"rect", kRect}}).error(),
              "main window not found");
    // An unknown action on purpose: without a desktop the answer is still that the browser is not
    // open, the same order of checks the fake view keeps.
    EXPECT_EQ(app.call_with_token("browser_nav", {{"action", "jump"}}).error(), "The browser is not open.");
    EXPECT_EQ(app.call_with_token("browser_bounds", {{"rect", kRect}}).json(), nullptr);
    EXPECT_EQ(app.call_with_token("browser_visible", {{"visible", true}}).json(), nullptr);
    EXPECT_EQ(app.call_with_token("browser_close").json(), nullptr);
}

// The scheme decides and its case is ignored, as the HTTPS address shows. The app's own schemes,
// ipc, app and widget, are refused along with file, javascript and ftp, and so is text without a
// scheme.
TEST(BrowserRules, TheViewGoesOnlyToWebAndInlineAddresses) {
    for (const char* address : {"http://a.example/", "HTTPS://a.example/", "about:blank", "blob:https://a/1", "data:text/html,x"})
        EXPECT_TRUE(browser_may_navigate(address)) << address;
    for (const char* address : {"file:///etc/passwd", "ipc://localhost/get_status", "app://localhost/index.html",
                                "widget://x/", "javascript:alert(1)", "ftp://a/", "nothing"})
        EXPECT_FALSE(browser_may_navigate(address)) << address;
    // Opening in place is narrower than navigating: a data address may be navigated to but does
    // not open in place.
    EXPECT_TRUE(browser_opens_in_place("https://a.example/"));
    EXPECT_FALSE(browser_opens_in_place("data:text/html,x"));
}

}  // namespace
}  // namespace brelin
