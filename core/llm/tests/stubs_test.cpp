#include "core/llm/stubs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin::llm {
namespace {

constexpr const char* kGif = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

std::string b64(std::size_t n, char c = 'A') {
    return std::string(n, c);
}

TEST(ImageRefId, IsSipHash13OfTheTextAndAnFfByte) {
    // Values from an independent SipHash-1-3 (zero keys).
    EXPECT_EQ(image_ref_id(""), "30406ea523c5");
    EXPECT_EQ(image_ref_id("abc"), "ef09e0f4895a");
    EXPECT_EQ(image_ref_id("AAAAAAA"), "892e22f92347");  // the terminator fills the block
    EXPECT_EQ(image_ref_id("AAAAAAAA"), "f7496ac451b2");
    EXPECT_EQ(image_ref_id("0123456789abcdefXYZ"), "f3cb3232fb6b");
}

TEST(StubImageUrls, ReplacesOnlyLargePictures) {
    ImageRefs refs;
    const std::string small = "<img src=\"data:image/png;base64," + b64(999) + "\">";
    EXPECT_FALSE(stub_image_urls(small, refs));
    EXPECT_FALSE(stub_image_urls("plain text", refs));
    EXPECT_FALSE(stub_image_urls("data:image/;base64," + b64(5000), refs));
    EXPECT_FALSE(stub_image_urls("data:image/png;charset=x;base64," + b64(5000), refs));
    EXPECT_TRUE(refs.empty());

    const std::string data = b64(1000);
    const std::string text = "<img src=\"data:image/png;base64," + data + "\">";
    auto stubbed = stub_image_urls(text, refs);
    ASSERT_TRUE(stubbed);
    const std::string id = image_ref_id(data);
    EXPECT_EQ(*stubbed, "<img src=\"data:image/png;base64,brelin-img-" + id + "\">");
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs.at(id), "data:image/png;base64," + data);
}

TEST(StubImageUrls, SvgAndRepeatedPictures) {
    ImageRefs refs;
    const std::string svg = "data:image/svg+xml;base64," + b64(2000, 'P');
    auto stubbed = stub_image_urls("a " + svg + " b " + svg + " c", refs);
    ASSERT_TRUE(stubbed);
    const std::string ref = "data:image/svg+xml;base64,brelin-img-" + image_ref_id(b64(2000, 'P'));
    EXPECT_EQ(*stubbed, "a " + ref + " b " + ref + " c");
    EXPECT_EQ(refs.size(), 1u);
}

TEST(RestoreImageRefs, RoundTripsExactly) {
    ImageRefs refs;
    const std::string text = "x data:image/png;base64," + b64(4000, 'Q') + "== y data:image/jpeg;base64," +
                             b64(999, 'Z') + " z data:image/webp;base64," + b64(1500, 'w') + "+/";
    auto stubbed = stub_image_urls(text, refs);
    ASSERT_TRUE(stubbed);
    EXPECT_LT(stubbed->size(), 1200u);
    auto restored = restore_image_refs(*stubbed, refs);
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, text);
}

TEST(RestoreImageRefs, HandlesWhatTheModelWrites) {
    ImageRefs refs;
    const std::string png = "data:image/png;base64," + b64(3000, 'R');
    ASSERT_TRUE(stub_image_urls(png, refs));
    const std::string id = image_ref_id(b64(3000, 'R'));

    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"no reference", std::nullopt},
        {"brelin-img-", std::nullopt},
        {"brelin-img-xyz", std::nullopt},
        // Unknown ids become the one-pixel picture.
        {"url(brelin-img-0123456789ab)", std::string("url(") + kGif + ")"},
        // On its own, inside CSS.
        {"url(brelin-img-" + id + ")", "url(" + png + ")"},
        // Behind another media type's prefix: the stored URL replaces the prefix too.
        {"<img src=\"data:image/jpeg;base64,brelin-img-" + id + "\">", "<img src=\"" + png + "\">"},
        // A prefix without a media type is not taken along.
        {"data:image/;base64,brelin-img-" + id, "data:image/;base64," + png},
        // Twice in a row: the second prefix lies after the first replacement.
        {"data:image/png;base64,brelin-img-" + id + " data:image/png;base64,brelin-img-" + id,
         png + " " + png},
    };
    for (const auto& c : cases) EXPECT_EQ(restore_image_refs(c.text, refs), c.expected) << c.text;
}

TEST(ImageRefsInValues, StubAndRestoreEveryTextAtAnyDepth) {
    ImageRefs refs;
    const std::string png = "data:image/png;base64," + b64(1200, 'K');
    const std::string key = "data:image/png;base64," + b64(1200, 'M');  // a member name is never changed
    nlohmann::json input = {{"html", "<img src=\"" + png + "\">"},
                            {"nested", {{"list", {png, 5, true, nullptr}}}},
                            {key, "small"}};
    const nlohmann::json original = input;
    auto stubbed = stub_image_urls_in_value(input, refs);
    EXPECT_EQ(input, original);
    EXPECT_EQ(refs.size(), 1u);
    EXPECT_EQ(stubbed["nested"]["list"][0],
              "data:image/png;base64,brelin-img-" + image_ref_id(b64(1200, 'K')));
    EXPECT_EQ(stubbed["nested"]["list"][1], 5);
    EXPECT_TRUE(stubbed.contains(key));
    restore_image_refs_in_value(stubbed, refs);
    EXPECT_EQ(stubbed, original);
}

}  // namespace
}  // namespace brelin::llm
