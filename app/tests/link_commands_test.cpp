// open_in_system_browser and open_email through the real IPC entry, with a recorder in place of the
// desktop's opener: what reaches it (the parser's form, one address) and the refusals that never do.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/tests/test_app.hpp"
#include "app/tests/url_recorder.hpp"

namespace brelin::testing {
namespace {

// One row of the table: the command, its `url` argument and the outcome. A row fills either
// `opened` or `error`, and the loop picks its checks by whether `opened` is empty.
struct LinkCase {
    std::string command;
    std::string url;
    std::string opened;  // empty: refused with `error`
    std::string error;
};

TEST(LinkCommands, OnlyTheirOwnSchemesReachTheOpenerInTheParsersForm) {
    // The first row expects the spaces trimmed, the scheme and host in lower case and a final
    // slash added. "example.com" has no scheme, so it gets a different refusal from an address
    // that parses but has the wrong scheme.
    const std::vector<LinkCase> cases = {
        {"open_in_system_browser", " HTTPS://Example.COM ", "https://example.com/", ""},
        {"open_in_system_browser", "http://example.com/a b?q=1", "http://example.com/a%20b?q=1", ""},
        {"open_in_system_browser", "example.com", "", "That is not a web address."},
        {"open_in_system_browser", "ftp://example.com/file", "",
         "Only web addresses can be opened in the browser."},
        {"open_in_system_browser", "mailto:ada@example.org", "",
         "Only web addresses can be opened in the browser."},
        {"open_in_system_browser", "javascript:alert(1)", "",
         "Only web addresses can be opened in the browser."},
        {"open_email", "mailto:ada@example.org?subject=Hi", "mailto:ada@example.org?subject=Hi", ""},
        {"open_email", "https://example.com", "", "Only email addresses can be opened in the email app."},
        {"open_email", "ada@example.org", "", "That is not an email address."},
    };
    TestApp app;
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.command + " " + c.url);
        // A new recorder for each row, made before the call, so that `opened()` holds this row's
        // addresses alone.
        UrlRecorder recorder(app.state->services);
        Answer answer = app.call_with_token(c.command, {{"url", c.url}});
        if (c.opened.empty()) {
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error(), c.error);
            EXPECT_TRUE(recorder.opened().empty());
        } else {
            ASSERT_TRUE(answer.ok()) << answer.error();
            EXPECT_TRUE(answer.json().is_null());
            // Comparing the whole list also catches an address that was opened twice.
            EXPECT_EQ(recorder.opened(), std::vector<std::string>{c.opened});
        }
    }
}

TEST(LinkCommands, TheOpenersFailureIsTheAnswer) {
    TestApp app;
    UrlRecorder recorder(app.state->services);
    recorder.fail_with("no browser");
    // The answer is the command's own prefix followed by the opener's text, here "no browser".
    EXPECT_EQ(app.call_with_token("open_in_system_browser", {{"url", "https://example.com"}}).error(),
              "Could not open the browser: no browser");
    recorder.fail_with("");
    // Without the session token nothing is opened.
    EXPECT_FALSE(app.call("open_email", R"({"url":"mailto:ada@example.org","token":"wrong"})").ok());
    // Covers the whole test: neither the failed open nor the call with the wrong token left an
    // entry.
    EXPECT_TRUE(recorder.opened().empty());
}

}  // namespace
}  // namespace brelin::testing
