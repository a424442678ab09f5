// Opening web and mail addresses: the scheme check before anything is started, and the opener's failure.
#include "app/desktop/external_url.hpp"

#include <gtest/gtest.h>

#include "app/tests/url_recorder.hpp"

namespace brelin {
namespace {

// Runs each address through open_external_url, so the scheme check and the hand-over to the opener
// are tested together.
TEST(ExternalUrl, OnlyWebAndMailSchemesReachTheOpener) {
    AppServices services;
    testing::UrlRecorder recorder(services);
    struct Case {
        std::string address;
        bool opened;
    };
    // The scheme is compared without regard to case. "example.com" and "https" fail for want of a
    // colon, and the leading space fails because it becomes part of the scheme: " https" is not
    // "https".
    const Case cases[] = {
        {"https://example.com/a?b=c", true},
        {"http://example.com", true},
        {"MAILTO:ada@example.com", true},
        {"HtTpS://example.com", true},
        {"ftp://example.com/file", false},
        {"example.com", false},
        {"", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"https", false},
        {" https://example.com", false},
    };
    // Collects the accepted addresses in order, to be compared with what the recorder received; a
    // refused address that got through would show up as an extra entry.
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        auto opened = open_external_url(services, c.address);
        EXPECT_EQ(opened.has_value(), c.opened) << c.address;
        if (c.opened) {
            expected.push_back(c.address);
        } else {
            EXPECT_EQ(opened.error(), "Only web and email addresses can be opened.") << c.address;
        }
    }
    EXPECT_EQ(recorder.opened(), expected) << "addresses are passed on unchanged, refusals never";
}

TEST(ExternalUrl, AFailingOpenerGivesTheBrowserText) {
    AppServices services;
    testing::UrlRecorder recorder(services);
    // The opener's own text must follow the fixed prefix word for word.
    recorder.fail_with("No application is registered as handling this file");
    EXPECT_EQ(open_external_url(services, "https://example.com").error(),
              "Could not open the browser: No application is registered as handling this file");
}

TEST(ExternalUrl, WithoutADesktopNothingIsOpened) {
    // Default services hold no opener. The address needs an allowed scheme, since the scheme is
    // checked first and would otherwise give the other error.
    EXPECT_EQ(open_external_url(AppServices{}, "https://example.com").error(),
              "Could not open the browser: no desktop is available");
}

}  // namespace
}  // namespace brelin
