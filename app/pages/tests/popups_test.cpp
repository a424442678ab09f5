#include "app/pages/popups.hpp"

#include <gtest/gtest.h>

namespace brelin {
namespace {

TEST(Popups, OnlyAboutAddresses) {
    for (std::string_view url : {"about:blank", "ABOUT:blank", "about:srcdoc", ""})
        EXPECT_TRUE(is_about_url(url)) << url;
    for (std::string_view url :
         {"https://example.com", "http://about:blank@evil", "javascript:1", "file:///etc/passwd",
          "aboutx:blank", "data:text/html,x", "blank", "widget://x/"})
        EXPECT_FALSE(is_about_url(url)) << url;
}

TEST(Popups, LabelsGrowAndLimitHolds) {
    auto first = next_popup_label("about:blank", 0);
    ASSERT_TRUE(first.has_value());
    auto n = std::stoul(first->substr(6));
    EXPECT_EQ(next_popup_label("about:blank", 7), "popup-" + std::to_string(n + 1));
    EXPECT_EQ(next_popup_label("about:blank", 8), std::nullopt);
    EXPECT_EQ(next_popup_label("https://example.com", 0), std::nullopt);
    // Refusals do not use up numbers.
    EXPECT_EQ(next_popup_label("about:blank", 1), "popup-" + std::to_string(n + 2));
    EXPECT_TRUE(is_popup_label("popup-3"));
    EXPECT_FALSE(is_popup_label("popup"));
}

TEST(Popups, TitleFallsBackWhenBlank) {
    EXPECT_EQ(popup_title(""), "Brelin");
    EXPECT_EQ(popup_title("   "), "Brelin");
    EXPECT_EQ(popup_title(" Report "), " Report ");
}

}  // namespace
}  // namespace brelin
