// Opening web and mail addresses: the scheme check before anything is started, and the opener's failure.
#include "app/desktop/external_url.hpp"

#include <gtest/gtest.h>

#include "app/tests/url_recorder.hpp"

namespace brelin {
namespace {

TEST(ExternalUrl, OnlyWebAndMailSchemesReachTheOpener) {
    testing::UrlRecorder recorder;
    struct Case {
        std::string address;
        bool opened;
    };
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
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        auto opened = open_external_url(c.address);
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
    testing::UrlRecorder recorder;
    recorder.fail_with("No application is registered as handling this file");
    EXPECT_EQ(open_external_url("https://example.com").error(),
              "Could not open the browser: No application is registered as handling this file");
}

TEST(ExternalUrl, WithoutADesktopNothingIsOpened) {
    UrlOpener before = install_url_opener({});
    EXPECT_EQ(open_external_url("https://example.com").error(),
              "Could not open the browser: no desktop is available");
    install_url_opener(std::move(before));
}

}  // namespace
}  // namespace brelin
