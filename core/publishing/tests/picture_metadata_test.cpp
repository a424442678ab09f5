#include "core/publishing/picture_metadata.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "core/picture.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"

namespace brelin::publish {
namespace {

using namespace std::string_literals;
using testing::make_picture;

const std::string kDamaged = "the picture is damaged";

std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string le32(std::uint32_t v) {
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

std::string png_chunk(std::string_view type, std::string_view data) {
    std::string typed = std::string(type) + std::string(data);
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(static_cast<std::uint32_t>(crc));
}

// Puts `chunks` into a PNG just before its first IDAT.
std::string png_with(std::string png, const std::string& chunks) {
    const std::size_t idat = png.find("IDAT") - 4;
    return png.insert(idat, chunks);
}

std::string jpeg_segment(unsigned char marker, std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size() + 2);
    return "\xFF"s + char(marker) + char(length >> 8) + char(length) + std::string(payload);
}

std::string webp_chunk(std::string_view id, std::string_view data) {
    std::string out = std::string(id) + le32(static_cast<std::uint32_t>(data.size())) + std::string(data);
    if (data.size() % 2) out += '\0';
    return out;
}

std::string riff_webp(const std::string& chunks) {
    return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WEBP" + chunks;
}

// The stripped picture is the same picture: same size, decoded without complaint.
void expect_same_picture(const std::string& stripped, const std::string& original) {
    auto a = decode_picture(stripped);
    auto b = decode_picture(original);
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(a->width(), b->width());
    EXPECT_EQ(a->height(), b->height());
}

TEST(PictureMetadata, TypesAreReadFromTheFirstBytes) {
    const std::pair<std::string, const char*> cases[] = {
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"GIF87a", "image/gif"},
        {"GIF89a..", "image/gif"},
        {"RIFF\0\0\0\0WEBP"s, "image/webp"},
        {"\x89PNG\r\n\x1a", nullptr},
        {"\xFF\xD8", nullptr},
        {"GIF88a", nullptr},
        {"RIFF\0\0\0\0WAVE"s, nullptr},
        {"<svg>", nullptr},
        {"", nullptr},
    };
    for (const auto& [bytes, type] : cases) {
        const auto found = sniff_picture_type(bytes);
        if (type) {
            EXPECT_EQ(found.value_or("none"), type);
        } else {
            EXPECT_FALSE(found.has_value()) << bytes;
        }
    }
    EXPECT_EQ(strip_picture_metadata("<svg/>").error(), "it is not a PNG, JPEG, GIF or WebP picture");
}

TEST(PictureMetadata, PngKeepsOnlyTheChunksThatDrawIt) {
    const std::string png = make_picture(8, 6, {200, 30, 30}, ".png");
    const std::string clean = strip_picture_metadata(png).value();
    const std::string dirty =
        png_with(png, png_chunk("tEXt", "Author\0Someone"s) + png_chunk("eXIf", "MM\0*") +
                          png_chunk("caBX", "credentials") + png_chunk("prVt", "private") +
                          png_chunk("tIME", "\x07\xea\x01\x01\0\0\0"s)) +
        "trailing bytes after the end";
    const std::string stripped = strip_picture_metadata(dirty).value();
    EXPECT_EQ(stripped, clean);
    for (const char* gone : {"tEXt", "eXIf", "caBX", "prVt", "tIME", "trailing"})
        EXPECT_EQ(stripped.find(gone), std::string::npos) << gone;
    expect_same_picture(stripped, png);

    const std::string kept = png_with(png, png_chunk("gAMA", be32(45455)));
    EXPECT_NE(strip_picture_metadata(kept).value().find("gAMA"), std::string::npos);
    EXPECT_EQ(strip_picture_metadata(png.substr(0, png.size() - 12)).error(), kDamaged) << "cut before IEND";
    EXPECT_EQ(strip_picture_metadata(png.substr(0, png.size() - 20)).error(), kDamaged);
}

TEST(PictureMetadata, JpegLosesEveryRecordButItsColourProfile) {
    const std::string jpeg = make_picture(16, 16, {10, 120, 240}, ".jpg");
    const std::string clean = strip_picture_metadata(jpeg).value();
    const std::string icc = jpeg_segment(0xE2, "ICC_PROFILE\0\x01\x01profile"s);
    const std::string added = jpeg_segment(0xE1, "Exif\0\0MM\0*GPS"s) +
                              jpeg_segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"s) + icc +
                              jpeg_segment(0xE2, "MPF\0index of pictures"s) +
                              jpeg_segment(0xFE, "a comment") + jpeg_segment(0xED, "Photoshop 3.0\0IPTC"s) +
                              "\xFF\xFF"s;  // two fill bytes
    const std::string dirty = jpeg.substr(0, 2) + added + jpeg.substr(2) + "\xFF\xD8\xFFmotion photo video";
    const std::string stripped = strip_picture_metadata(dirty).value();
    EXPECT_EQ(stripped, clean.substr(0, 2) + icc + clean.substr(2));
    for (const char* gone : {"Exif", "xmpmeta", "MPF", "comment", "Photoshop", "motion"})
        EXPECT_EQ(stripped.find(gone), std::string::npos) << gone;
    EXPECT_TRUE(decode_jpeg_strict(stripped).has_value());
    expect_same_picture(stripped, jpeg);
}

// A JFIF header without a thumbnail: "JFIF\0", version 1.1, no units, density 1 × 1, thumbnail 0 × 0.
const std::string kJfif = jpeg_segment(0xE0, "JFIF\0\1\1\0\0\1\0\1\0\0"s);

TEST(PictureMetadata, JpegScansAndTheTablesBetweenThemAreWalked) {
    const std::string head = "\xFF\xD8"s + kJfif + jpeg_segment(0xDB, "quant");
    const std::string scan1 = jpeg_segment(0xDA, "hdr1") + "coded\xFF\x00more\xFF\xD3rst"s;
    const std::string scan2 = jpeg_segment(0xDA, "hdr2") + "second\xFF\x00"s;
    const std::string dirty = head + scan1 + jpeg_segment(0xC4, "huff") + jpeg_segment(0xFE, "between") +
                              jpeg_segment(0xE1, "Exif\0\0"s) + scan2 + "\xFF\xD9" + "appended picture";
    EXPECT_EQ(strip_picture_metadata(dirty).value(),
              head + scan1 + jpeg_segment(0xC4, "huff") + scan2 + "\xFF\xD9");
}

TEST(PictureMetadata, AJpegThatBreaksOffAfterItsFirstScanIsCutAtItsLastWholePiece) {
    const std::string head = "\xFF\xD8"s + kJfif + jpeg_segment(0xDB, "quant");
    const std::string scan = jpeg_segment(0xDA, "hdr1") + "coded\xFF\x00more\xFF\xD3rst"s;
    const std::string exif = jpeg_segment(0xE1, "Exif\0\0MM\0*GPS 52.37N 4.89E"s);
    const std::string huff = jpeg_segment(0xC4, "huff");
    const std::pair<std::string, std::string> cases[] = {
        {head + scan + exif, head + scan},                                         // no end marker
        {head + scan + huff + exif, head + scan + huff},                           // tables kept, Exif not
        {head + scan + jpeg_segment(0xFE, "c"), head + scan},                      // a comment, no end marker
        {head + scan + "\xFF\xFE\x00\x01" + exif + "\xFF\xD9", head + scan},       // a length below 2
        {head + scan + "\xFF\xE1\x40\x00"s + "Exif\0\0GPS 52.37N"s, head + scan},  // a segment past the end
        {head + scan + "\xFF\xE1\x00"s, head + scan},                              // a length cut short
        {head + scan + huff + "<x:xmpmeta/>", head + scan + huff},  // no marker where one must be
        {head + scan + "\xFF"s, head + scan},                       // a lone FF
        {head + scan.substr(0, scan.size() - 3), head + scan.substr(0, scan.size() - 3)},  // coded data cut
        {head + scan + "x\xFF"s, head + scan + "x"},  // a lone FF ending coded data
    };
    for (const auto& [bytes, kept] : cases) {
        const auto stripped = strip_picture_metadata(bytes);
        ASSERT_TRUE(stripped.has_value()) << bytes;
        EXPECT_EQ(*stripped, kept + "\xFF\xD9") << bytes;
        EXPECT_EQ(stripped->find("GPS"), std::string::npos);
    }
    // Not even the first scan's header is whole: nothing of the picture can be shown.
    EXPECT_EQ(strip_picture_metadata(head + "\xFF\xDA\x40\x00hdr"s).error(), kDamaged);
    EXPECT_EQ(strip_picture_metadata(head + "\xFF\xDA\x00"s).error(), kDamaged);

    // A real picture without its end marker and with Exif behind its scan cleans to the clean picture.
    const std::string jpeg = make_picture(16, 16, {10, 120, 240}, ".jpg");
    const std::string clean = strip_picture_metadata(jpeg).value();
    const std::string open = jpeg.substr(0, jpeg.size() - 2) + exif;
    EXPECT_EQ(strip_picture_metadata(open).value(), clean);
    expect_same_picture(strip_picture_metadata(open).value(), jpeg);
}

TEST(PictureMetadata, JpegKeepsOnlyTheBareJfifHeader) {
    const std::string scan = jpeg_segment(0xDA, "hdr") + "coded"s + "\xFF\xD9";
    const std::string quant = jpeg_segment(0xDB, "quant");
    // A JFIF header with a 2 × 1 thumbnail of the uncropped picture, then a JFXX thumbnail and an AVI1
    // record.
    const std::string thumbed = jpeg_segment(0xE0, "JFIF\0\1\2\1\0\x48\0\x48\2\1RGBrgb"s);
    const std::string jfxx = jpeg_segment(0xE0, "JFXX\0\x10\xFF\xD8 thumbnail"s);
    const std::string avi = jpeg_segment(0xE0, "AVI1\0\0\0\0"s);
    const std::string stripped =
        strip_picture_metadata("\xFF\xD8"s + thumbed + jfxx + avi + quant + scan).value();
    EXPECT_EQ(stripped, "\xFF\xD8"s + jpeg_segment(0xE0, "JFIF\0\1\2\1\0\x48\0\x48\0\0"s) + quant + scan);
    for (const char* gone : {"RGBrgb", "JFXX", "thumbnail", "AVI1"})
        EXPECT_EQ(stripped.find(gone), std::string::npos) << gone;
    // A JFIF header too short to be one goes too.
    EXPECT_EQ(strip_picture_metadata("\xFF\xD8"s + jpeg_segment(0xE0, "JFIF\0\1\1"s) + quant + scan).value(),
              "\xFF\xD8"s + quant + scan);
}

TEST(PictureMetadata, DamagedJpegs) {
    for (const std::string& bytes : {"\xFF\xD8\xFF"s, "\xFF\xD8\xFF\xE0"s, "\xFF\xD8\xFF\xE0\x00"s}) {
        EXPECT_EQ(sniff_picture_type(bytes).value_or(""), "image/jpeg");
        EXPECT_EQ(strip_picture_metadata(bytes).error(), kDamaged);
    }
    const std::string head = "\xFF\xD8"s + kJfif;
    EXPECT_EQ(strip_picture_metadata(head + jpeg_segment(0xDB, "q") + "\0\0\0\0"s).error(), kDamaged)
        << "no start of scan";
    EXPECT_EQ(strip_picture_metadata(head + "\xFF\xDB\x00\x01xxxx"s).error(), kDamaged) << "length below 2";
    EXPECT_EQ(strip_picture_metadata(head + "\xFF\xDB\x40\x00xxxx"s).error(), kDamaged) << "past the end";
    EXPECT_EQ(strip_picture_metadata(head + "\x12\x34\x56\x78"s).error(), kDamaged) << "not a marker";
}

// A 1 × 1 GIF: header, a two-colour table, the given blocks, one image and the trailer.
std::string gif(const std::string& blocks) {
    return "GIF89a\x01\x00\x01\x00\x80\x00\x00"s + "\x00\x00\x00\xff\xff\xff"s + blocks +
           ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00"s + ";";
}

TEST(PictureMetadata, GifKeepsItsLoopAndLosesItsComments) {
    const std::string loop = "!\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"s;
    const std::string control = "!\xF9\x04\x04\x0a\x00\x00\x00"s;
    const std::string comment = "!\xFE\x05hello\x00"s;
    const std::string other_app = "!\xFF\x0BXMP DataXMP\x02<x\x00"s;
    const std::string short_app = "!\xFF\x03\x00"s;  // fewer than 14 bytes from the "!" to the end block
    const std::string stripped =
        strip_picture_metadata(gif(loop + comment + control + other_app + short_app + comment)).value();
    EXPECT_EQ(stripped, gif(loop + control));
    expect_same_picture(stripped, gif(""));

    EXPECT_EQ(strip_picture_metadata(gif("").substr(0, 12)).error(), kDamaged);
    const std::string no_trailer = gif("");
    EXPECT_EQ(strip_picture_metadata(no_trailer.substr(0, no_trailer.size() - 1)).error(), kDamaged);
    EXPECT_EQ(strip_picture_metadata(gif("!")).error(), kDamaged) << "an unknown block after the extension";
    EXPECT_EQ(strip_picture_metadata(gif("").insert(19, "?")).error(), kDamaged);
}

TEST(PictureMetadata, WebpLosesItsRecordsAndAnnouncesTheirAbsence) {
    for (std::size_t n = 12; n < 20; ++n) {
        const std::string tiny = "RIFF\xff\xff\0\0WEBP"s + std::string(n - 12, 'x');
        EXPECT_EQ(strip_picture_metadata(tiny).value(), "RIFF\x04\0\0\0WEBP"s) << n;
    }

    // libvips writes the picture with an extended header and an EXIF chunk of its own.
    const std::string written = make_picture(8, 8, {0, 128, 0}, ".webp");
    const std::size_t at = written.find("VP8 ");
    ASSERT_NE(at, std::string::npos);
    const std::uint32_t size =
        static_cast<std::uint8_t>(written[at + 4]) | static_cast<std::uint8_t>(written[at + 5]) << 8;
    const std::string vp8 = written.substr(at, 8 + size + (size & 1));  // the picture's own chunk
    const std::string vp8x_dirty = webp_chunk("VP8X", "\x2C\0\0\0\x07\0\0\x07\0\0"s);  // ICC, Exif, XMP
    const std::string vp8x_clean = webp_chunk("VP8X", "\x20\0\0\0\x07\0\0\x07\0\0"s);
    const std::string iccp = webp_chunk("ICCP", "odd");
    const std::string dirty = riff_webp(vp8x_dirty + iccp + vp8 + webp_chunk("EXIF", "MM\0*gps"s) +
                                        webp_chunk("XMP ", "<x:xmpmeta/>") + webp_chunk("C2PA", "x")) +
                              "tail";
    const std::string stripped = strip_picture_metadata(dirty).value();
    EXPECT_EQ(stripped, riff_webp(vp8x_clean + iccp + vp8));
    expect_same_picture(stripped, written);
    const std::string from_vips = strip_picture_metadata(written).value();
    EXPECT_EQ(from_vips.find("EXIF"), std::string::npos);
    EXPECT_EQ(from_vips.substr(from_vips.size() - vp8.size()), vp8);
    expect_same_picture(from_vips, written);
    EXPECT_EQ(strip_picture_metadata(riff_webp(vp8)).value(), riff_webp(vp8));
    EXPECT_EQ(strip_picture_metadata(riff_webp(vp8).substr(0, 30)).error(), kDamaged);
}

}  // namespace
}  // namespace brelin::publish
