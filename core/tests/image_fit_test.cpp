#include "core/image_fit.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "core/tests/fixtures/file_fixtures.hpp"

namespace brelin {
namespace {

std::string b64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

nlohmann::json response(const std::string& type, const std::string& body) {
    return {{"status", 200}, {"headers", {{"content-type", type}}}, {"body", b64(body)}};
}

TEST(WebPictures, Budget) {
    EXPECT_EQ(web_picture_budget(5), 10u * 1024);
    EXPECT_EQ(web_picture_budget(500), 150u * 1024);
    EXPECT_EQ(web_picture_budget(75), 75u * 1024);
}

TEST(WebPictures, LargePictureIsScaledFromTheStartSide) {
    const std::string png = testing::make_picture(2000, 1000, {0, 0, 0}, ".png", true);
    // A budget below the picture that it meets at the start side (the setting keeps real budgets lower).
    const std::uint64_t budget = png.size() / 2 / 1024 * 1024;
    auto result = response("IMAGE/PNG", png);
    fit_web_picture(result, budget, false);
    EXPECT_EQ(result["encoding"], "base64");
    EXPECT_EQ(result["width"], 1568);
    EXPECT_EQ(result["height"], 784);
    EXPECT_EQ(result["headers"]["content-type"], "image/jpeg");
    EXPECT_EQ(result["original_bytes"], png.size());
    EXPECT_LE(result["bytes"].get<std::size_t>(), budget);
    EXPECT_EQ(result["note"], "Scaled down and re-encoded as a JPEG to fit the " +
                                  std::to_string(budget / 1024) +
                                  " KB limit for web pictures (set in Settings).");

    auto tight = response("image/png", png);
    fit_web_picture(tight, 10 * 1024, false);
    EXPECT_LT(tight["width"].get<int>(), 1568);
    EXPECT_LE(tight["bytes"].get<std::size_t>(), 10u * 1024);
}

TEST(WebPictures, OtherBodies) {
    auto svg = response("image/svg+xml", "<svg/>");
    fit_web_picture(svg, 10240, false);
    EXPECT_EQ(svg["body"], "<svg/>");
    EXPECT_FALSE(svg.contains("encoding"));
    auto kept = response("text/plain", "hi");
    fit_web_picture(kept, 10240, true);
    EXPECT_EQ(kept["body"], b64("hi"));
    nlohmann::json broken = {{"headers", {{"content-type", "text/plain"}}}, {"body", "%%%"}};
    fit_web_picture(broken, 10240, false);
    EXPECT_EQ(broken["body"], "");
    auto small = response("image/png", testing::make_picture(4, 4, {1, 2, 3}, ".png"));
    const auto body = small["body"];
    fit_web_picture(small, 10240, false);
    EXPECT_EQ(small["body"], body);
    EXPECT_EQ(small["encoding"], "base64");
    auto junk = response("image/png", std::string(20000, 'x'));
    fit_web_picture(junk, 10240, false);
    EXPECT_EQ(junk["body"], "");
    EXPECT_TRUE(junk["note"].get<std::string>().starts_with("Left out: not a picture it can read ("));
}

}  // namespace
}  // namespace brelin
