#include <gtest/gtest.h>

#include "core/publishing/thumb.hpp"
#include "core/publishing/today.hpp"

namespace brelin {
namespace {

using namespace std::chrono;

TEST(TodayUtcDate, WritesTheUtcDay) {
    const std::vector<std::pair<sys_seconds, std::string>> cases = {
        {sys_days{2026y / March / 5} + 0h, "2026-03-05"},
        {sys_days{2026y / March / 5} + 23h + 59min, "2026-03-05"},
        {sys_days{2024y / February / 29} + 12h, "2024-02-29"},
        {sys_days{2025y / December / 31} + 23h + 59min, "2025-12-31"},
        {sys_days{1969y / July / 20} + 20h, "1970-01-01"},
        {sys_days{1970y / January / 1} - 1s, "1970-01-01"},
    };
    for (const auto& [at, text] : cases) EXPECT_EQ(utc_date(at), text);
    EXPECT_EQ(today_utc_date().size(), 10u);
}

TEST(ThumbDataUrl, KeepsOnlyBoundedPictureDataUrls) {
    const std::string prefix = "data:image/";
    EXPECT_TRUE(is_thumb_data_url(prefix));
    EXPECT_FALSE(is_thumb_data_url("data:image"));
    EXPECT_TRUE(is_thumb_data_url(prefix + std::string(kMaxThumbBytes - prefix.size(), 'a')));
    EXPECT_FALSE(is_thumb_data_url(prefix + std::string(kMaxThumbBytes - prefix.size() + 1, 'a')));
    EXPECT_FALSE(is_thumb_data_url("DATA:image/png;base64,AAAA"));
    EXPECT_FALSE(is_thumb_data_url("data:text/html,<p>hi</p>"));
    EXPECT_EQ(thumb_data_url(std::string("data:image/png;base64,AA")), "data:image/png;base64,AA");
    EXPECT_EQ(thumb_data_url(std::string("data:text/plain,AAAAAAAA")), std::nullopt);
    EXPECT_EQ(thumb_data_url(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace brelin
