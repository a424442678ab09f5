/*
 * Runs generated pictures through the checks made before publishing and looks at what comes out:
 * the lists of files, folder files and web pictures, and the blobs to upload. Expected digests are
 * worked out from strip_picture_metadata and sha256_hex, so the tests hold the checks to the
 * cleaned bytes and not to the bytes passed in. Failures are compared as whole sentences, each
 * beginning with the picture's name in curly quotes.
 */
#include "core/publishing/picture_checks.hpp"

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "core/publishing/picture_metadata.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"

namespace brelin::publish {
namespace {

using brelin::testing::make_picture;

// The last value, 1700, is the time of the file, which a test below expects back as created_at.
LoadedPicture stored(std::int64_t id, std::string name, std::string bytes, std::string mime = "image/png") {
    PictureSource source;
    source.kind = PictureKind::File;
    source.id = id;
    source.name = std::move(name);
    source.mime = std::move(mime);
    return {std::move(source), std::make_shared<const std::string>(std::move(bytes)), 1700};
}

// Has neither an id nor a declared type, so its type can only come from the bytes.
LoadedPicture web(std::string url, std::string bytes) {
    PictureSource source;
    source.kind = PictureKind::Web;
    source.url = std::move(url);
    return {std::move(source), std::make_shared<const std::string>(std::move(bytes)), 0};
}

TEST(PictureChecks, NamesAndHeic) {
    // Either sign is enough: the ending in any case with a general type, or the type alone with no
    // ending.
    EXPECT_TRUE(is_heic_file("photo.HEIC", "application/octet-stream"));
    EXPECT_TRUE(is_heic_file("photo", "image/heif-sequence"));
    EXPECT_FALSE(is_heic_file("photo.png", "image/png"));
    EXPECT_EQ(stored_picture_name("photo.HEIC", ""), "photo.jpg");
    // A name without an ending gains .jpg instead of having one replaced.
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
    // One stored picture twice and the same content from the web: each mention is listed, but a
    // single blob is left to upload.
    auto prepared = check_publish_pictures(
        {stored(1, "a.png", png), stored(1, "a.png", png), web("https://x.org/p.png", png)});
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_EQ(prepared->files.size(), 2u);
    ASSERT_EQ(prepared->fetched.size(), 1u);
    ASSERT_EQ(prepared->blobs.size(), 1u);
    // The digest must belong to the stripped picture, since those are the bytes that get
    // published.
    const std::string cleaned = strip_picture_metadata(png).value();
    EXPECT_EQ(prepared->blobs[0].sha256, sha256_hex(cleaned));
    EXPECT_EQ(prepared->files[0].created_at, 1700);
    EXPECT_EQ(prepared->fetched[0].sha256, prepared->blobs[0].sha256);

    // Zeros after the end of the PNG bring it to the exact limit. One more is refused although
    // stripping drops appended bytes, so the size that counts is that of the picture as loaded.
    std::string large = png + std::string(kMaxPublishedPicture - png.size(), '\0');
    EXPECT_TRUE(check_publish_pictures({stored(2, "b.png", large)}));  // exactly 10 MiB passes
    large += '\0';
    EXPECT_EQ(check_publish_pictures({stored(2, "b.png", large)}).error(),
              "\u201cb.png\u201d: too large to publish (10 MB; the limit is 10 MB).");
    // Declared as image/png by the helper and still refused: the bytes decide the type, not the
    // declaration.
    EXPECT_EQ(check_publish_pictures({stored(3, "x.png", "just text")}).error(),
              "\u201cx.png\u201d: it is not a PNG, JPEG, GIF or WebP picture.");
    // No pictures at all is a success with nothing to upload.
    EXPECT_TRUE(check_publish_pictures({})->blobs.empty());
}

TEST(PictureChecks, InlineCarriesOnlySmallStoredPictures) {
    const std::string png = make_picture(4, 4, {10, 20, 30}, ".png");
    // A web picture has no file name, so its address stands in the message.
    EXPECT_EQ(
        inline_stored_picture({web("https://x.org/p.png", png)}).error(),
        "\u201chttps://x.org/p.png\u201d: this server cannot carry pictures from shared folders or the web. "
        "Untick it.");
    // 3,145,729 is one byte over 3 MiB, so this way of sending has a lower limit than the 10 MiB
    // above.
    EXPECT_EQ(
        inline_stored_picture({stored(1, "big.png", png + std::string(3145729 - png.size(), '\0'))}).error(),
        "\u201cbig.png\u201d: too large to publish (3 MB; the limit is 3 MB).");
    auto inlined = inline_stored_picture({stored(7, "a.png", png)});
    ASSERT_TRUE(inlined) << inlined.error();
    ASSERT_EQ(inlined->size(), 1u);
    EXPECT_EQ((*inlined)[0].id, 7);
    EXPECT_EQ((*inlined)[0].mime, "image/png");
}

// A JPEG with a comment and an Exif segment put in after its start.
std::string with_metadata(const std::string& jpeg) {
    auto segment = [](unsigned char marker, const std::string& payload) {
        // A JPEG segment's length counts its own two bytes but not the marker, and is written high
        // byte first: the 13 characters "taken at home" give 15, stored as 00 0F.
        const std::size_t length = payload.size() + 2;
        return std::string("\xFF") + char(marker) + char(length >> 8) + char(length & 0xFF) + payload;
    };
    // The first two bytes are the start marker and must stay in front, or the result would no
    // longer be recognised as a JPEG.
    return jpeg.substr(0, 2) + segment(0xFE, "taken at home") + segment(0xE1, "Exif\0\0GPS 52.1 4.3") +
           jpeg.substr(2);
}

TEST(PictureChecks, CleanedCopiesShareOneBlobAndHeicTravelsAsJpeg) {
    const std::string jpeg = make_picture(8, 8, {30, 60, 90}, ".jpg");
    const std::string tagged = with_metadata(jpeg);
    // Guards the test itself: if nothing had been put in, a single blob below would prove nothing.
    ASSERT_NE(tagged, jpeg);
    const std::string cleaned = strip_picture_metadata(jpeg).value();
    // The second is HEIC by name and the third by declared type, yet both hold JPEG bytes; both
    // should be listed under a .jpg name.
    auto prepared = check_publish_pictures({stored(1, "plain.jpg", jpeg, "image/jpeg"),
                                            stored(2, "photo.HEIC", tagged, "application/octet-stream"),
                                            stored(3, "photo", jpeg, "image/heic")});
    ASSERT_TRUE(prepared) << prepared.error();
    // Bytes that differ only in their metadata are one picture on the server.
    ASSERT_EQ(prepared->blobs.size(), 1u);
    // Compared with the cleaned copy of the plain picture, so the tagged one must strip down to
    // the very same bytes.
    EXPECT_EQ(prepared->blobs[0].bytes, cleaned);
    EXPECT_EQ(prepared->blobs[0].mime, "image/jpeg");
    ASSERT_EQ(prepared->files.size(), 3u);
    for (const PageFile& f : prepared->files) EXPECT_EQ(f.sha256, sha256_hex(cleaned)) << f.name;
    EXPECT_EQ(prepared->files[1].name, "photo.jpg");
    EXPECT_EQ(prepared->files[2].name, "photo.jpg");
    // The size listed is that of the cleaned bytes, not of the longer tagged picture.
    EXPECT_EQ(prepared->files[1].size, cleaned.size());

    // The lists keep the order of the input, so the third file still has id 3.
    const PageFiles named = page_files_of(*prepared);
    EXPECT_EQ(named.files.size(), 3u);
    EXPECT_EQ(named.files[2].id, 3);
    EXPECT_TRUE(named.folders.empty());
}

// The cut picture keeps 12 bytes: the 8 of the signature and 4 of the first block. That is enough
// to be known as a PNG, so the message speaks of damage and not of a wrong type.
TEST(PictureChecks, FolderEntriesCarryTheirTimeAndDamageIsNamed) {
    PictureSource source;
    source.kind = PictureKind::Folder;
    source.folder = "Trips";
    source.path = "a.png";
    const std::string png = make_picture(4, 4, {1, 2, 3}, ".png");
    auto prepared =
        check_publish_pictures({LoadedPicture{source, std::make_shared<const std::string>(png), 1690000000}});
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_EQ(prepared->folders.size(), 1u);
    // For a folder file the loaded time ends up in modified, where a stored file has created_at.
    EXPECT_EQ(prepared->folders[0].modified, 1690000000);
    EXPECT_EQ(prepared->folders[0].path, "a.png");
    // A PNG cut short after its signature.
    EXPECT_EQ(check_publish_pictures(
                  {LoadedPicture{source, std::make_shared<const std::string>(png.substr(0, 12)), 0}})
                  .error(),
              "\u201cTrips/a.png\u201d: the picture is damaged.");
    // The helper adds the quotes, the colon and the space; the full stop has to come with the
    // text.
    EXPECT_EQ(picture_message("a", "gone."), "\u201ca\u201d: gone.");
}

}  // namespace
}  // namespace brelin::publish
