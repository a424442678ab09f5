#include "core/publishing/picture_checks.hpp"

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "core/publishing/picture_metadata.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"

namespace brelin::publish {
namespace {

using brelin::testing::make_picture;

LoadedPicture stored(std::int64_t id, std::string name, std::string bytes, std::string mime = "image/png") {
    PictureSource source;
    source.kind = PictureKind::File;
    source.id = id;
    source.name = std::move(name);
    source.mime = std::move(mime);
    return {std::move(source), std::make_shared<const std::string>(std::move(bytes)), 1700};
}

LoadedPicture web(std::string url, std::string bytes) {
    PictureSource source;
    source.kind = PictureKind::Web;
    source.url = std::move(url);
    return {std::move(source), std::make_shared<const std::string>(std::move(bytes)), 0};
}

TEST(PictureChecks, NamesAndHeic) {
    EXPECT_TRUE(is_heic_file("photo.HEIC", "application/octet-stream"));
    EXPECT_TRUE(is_heic_file("photo", "image/heif-sequence"));
    EXPECT_FALSE(is_heic_file("photo.png", "image/png"));
    EXPECT_EQ(stored_picture_name("photo.HEIC", ""), "photo.jpg");
    EXPECT_EQ(stored_picture_name("photo", "image/heic"), "photo.jpg");
    EXPECT_EQ(stored_picture_name("a.png", "image/png"), "a.png");
    PictureSource folder;
    folder.kind = PictureKind::Folder;
    folder.folder = "Trips";
    folder.path = "sea/a.png";
    EXPECT_EQ(picture_display_name(folder), "Trips/sea/a.png");
}

TEST(PictureChecks, SizeTypeAndOneBlobPerDistinctPicture) {
    const std::string png = make_picture(4, 4, {10, 20, 30}, ".png");
    auto prepared = check_publish_pictures(
        {stored(1, "a.png", png), stored(1, "a.png", png), web("https://x.org/p.png", png)});
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_EQ(prepared->entries.files.size(), 2u);
    ASSERT_EQ(prepared->entries.fetched.size(), 1u);
    ASSERT_EQ(prepared->blobs.size(), 1u);
    const std::string cleaned = strip_picture_metadata(png).value();
    EXPECT_EQ(prepared->blobs[0].sha256, sha256_hex(cleaned));
    EXPECT_EQ(prepared->entries.files[0].created_at, 1700);
    EXPECT_EQ(prepared->entries.fetched[0].sha256, prepared->blobs[0].sha256);

    std::string large = png + std::string(kMaxPublishedPicture - png.size(), '\0');
    EXPECT_TRUE(check_publish_pictures({stored(2, "b.png", large)}));  // exactly 10 MiB passes
    large += '\0';
    EXPECT_EQ(check_publish_pictures({stored(2, "b.png", large)}).error(),
              "\u201cb.png\u201d: too large to publish (10 MB; the limit is 10 MB).");
    EXPECT_EQ(check_publish_pictures({stored(3, "x.png", "just text")}).error(),
              "\u201cx.png\u201d: it is not a PNG, JPEG, GIF or WebP picture.");
    EXPECT_TRUE(check_publish_pictures({})->blobs.empty());
}

TEST(PictureChecks, InlineCarriesOnlySmallStoredPictures) {
    const std::string png = make_picture(4, 4, {10, 20, 30}, ".png");
    EXPECT_EQ(
        inline_stored_picture({web("https://x.org/p.png", png)}).error(),
        "\u201chttps://x.org/p.png\u201d: this server cannot carry pictures from shared folders or the web. "
        "Untick it.");
    EXPECT_EQ(
        inline_stored_picture({stored(1, "big.png", png + std::string(3145729 - png.size(), '\0'))}).error(),
        "\u201cbig.png\u201d: too large to publish (3 MB; the limit is 3 MB).");
    auto inlined = inline_stored_picture({stored(7, "a.png", png)});
    ASSERT_TRUE(inlined) << inlined.error();
    ASSERT_EQ(inlined->size(), 1u);
    EXPECT_EQ((*inlined)[0].id, 7);
    EXPECT_EQ((*inlined)[0].mime, "image/png");
}

}  // namespace
}  // namespace brelin::publish
