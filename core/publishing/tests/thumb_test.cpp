/*
 * Checks the filter for picture data URLs by prefix, letter case and length, then the optional
 * form's kept and dropped results.
 */
#include "core/publishing/thumb.hpp"

#include <gtest/gtest.h>

namespace brelin {
namespace {

TEST(ThumbDataUrl, KeepsOnlyBoundedPictureDataUrls) {
    const std::string prefix = "data:image/";
    EXPECT_TRUE(is_thumb_data_url(prefix));
    EXPECT_FALSE(is_thumb_data_url("data:image"));
    // The padding brings the whole text to exactly 300'000 bytes, 11 + 299'989, the longest length
    // kept.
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
