/*
 * Checks how picture bytes are recognised, decoded, flattened, shrunk and renamed before an
 * upload, and how files are read under a size bound. Small builders put together TIFF, BMP, PNG
 * and box-structured bytes by hand, so a test can set a single header field and leave out the
 * rest. Results travel back as bytes and are decoded again, which lets the tests judge width,
 * bands and pixel values instead of comparing encoder output. The raw scanning tests feed large
 * hostile inputs and bound the elapsed time, so a scan whose cost grows with the square of the
 * input fails there.
 */
#include "core/upload_picture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core/heic.hpp"
#include "core/picture.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

using testing::make_heic;
using testing::make_jpeg_oriented;
using testing::make_picture;

// Puts the low byte first, so 274 (0x0112) becomes 12 01. Bits above the sixteenth are dropped,
// which le32 avoids by passing each half separately.
std::string le16(unsigned v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
}
std::string le32(std::uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}
// PNG header fields and box sizes store the high byte first: 100000 is 0x000186A0 and becomes 00
// 01 86 A0.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF),
            static_cast<char>(v & 0xFF)};
}
// The CRC-32 that PNG chunks carry, worked out bit by bit without a table. The register starts
// with all bits set and is inverted at the end; leaving out either step gives a checksum that a
// PNG reader rejects.
std::uint32_t crc32_of(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        // The cast keeps a byte above 0x7F from being sign-extended, which would flip the upper 24
        // bits of the register too.
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}
// The size field counts its own four bytes and the four of the type, hence the 8. A 26-byte body
// gives a box of 34 bytes. The type has to be exactly four characters, or the body would start at
// the wrong place.
std::string box(const std::string& type, const std::string& body) {
    return be32(8 + body.size()) + type + body;
}

// A little-endian TIFF header whose first directory holds only the orientation.
std::string tiff_with_orientation(unsigned orientation) {
    // The directory starts at offset 8, right after the header, and has one entry: tag 274, type 3
    // (a 16-bit number), count 1. The value field is four bytes wide, so the 16-bit orientation is
    // followed by two zero bytes. The last zero says that no further directory follows. The whole
    // is 26 bytes long.
    return "II" + le16(42) + le32(8) + le16(1) + le16(274) + le16(3) + le32(1) + le16(orientation) + le16(0) +
           le32(0);
}

// A 24-bit BMP of one colour.
std::string make_bmp(int width, int height) {
    // BMP rows are padded to a multiple of four bytes. At width 5 the pixels take 15 bytes and the
    // row 16, so three rows make 48 bytes of pixel data and a file of 102.
    const int row = (width * 3 + 3) / 4 * 4;
    std::string pixels;
    for (int y = 0; y < height; ++y) {
        std::string line;
        for (int x = 0; x < width; ++x) line += std::string("\x20\x40\xC0", 3);
        line.resize(static_cast<std::size_t>(row), '\0');
        pixels += line;
    }
    // The pixel data begins at 54, after a 14-byte file header and a 40-byte information header.
    // Both the file size and the offset field depend on that sum, so an added header field would
    // have to change them together.
    return "BM" + le32(54 + pixels.size()) + le32(0) + le32(54) + le32(40) + le32(width) + le32(height) +
           le16(1) + le16(24) + le32(0) + le32(pixels.size()) + le32(2835) + le32(2835) + le32(0) + le32(0) +
           pixels;
}

// Uses EXPECT because ASSERT returns without a value and does not compile in a function that
// returns one. After a failure the test is marked failed and goes on with an empty Picture.
Picture decoded(const std::string& bytes) {
    auto picture = decode_picture(bytes);
    EXPECT_TRUE(picture.has_value()) << (picture ? "" : picture.error());
    return picture ? std::move(*picture) : Picture();
}

TEST(Pictures, FlattenOnWhiteUsesIntegerArithmetic) {
    Picture png = decoded(make_picture(4, 3, {200, 10, 0, 128}, ".png"));
    ASSERT_EQ(png.bands(), 4);
    auto flat = flatten_on_white(png);
    ASSERT_TRUE(flat.has_value());
    const std::string pixels = picture_pixels(*flat);
    // Three bytes for each of the 12 pixels, 36 in all: the alpha band is gone and the rows have
    // no padding.
    ASSERT_EQ(pixels.size(), 4u * 3 * 3);
    EXPECT_EQ(static_cast<unsigned char>(pixels[0]), 227);  // (200 × 128 + 255 × 127) ÷ 255
    // (10 × 128 + 255 × 127) ÷ 255 is 33665 ÷ 255, a little over 132. The zero channel below gives
    // exactly 127, the share of white alone.
    EXPECT_EQ(static_cast<unsigned char>(pixels[1]), 132);
    EXPECT_EQ(static_cast<unsigned char>(pixels[2]), 127);

    // Grey becomes RGB of the same value, and encodes as a colour JPEG.
    auto grey = flatten_on_white(decoded(make_picture(4, 3, {77}, ".png")));
    ASSERT_TRUE(grey.has_value()) << grey.error();
    EXPECT_EQ(grey->bands(), 3);
    EXPECT_EQ(picture_pixels(*grey).substr(0, 3), std::string(3, '\x4d'));
    auto jpeg = encode_jpeg(*grey, 90);
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(decoded(*jpeg).bands(), 3);
}

TEST(Pictures, HugeHeaderIsRefusedBeforeDecoding) {
    // A PNG header of 100,000 × 100,000 pixels, its checksum right, and no pixels.
    std::string png = make_picture(1, 1, {0, 0, 0}, ".png");
    // Width and height sit at offset 16, after the 8-byte signature and the chunk's length and
    // type. The checksum has to be computed after this change, since it covers these bytes.
    png.replace(16, 8, be32(100000) + be32(100000));
    // The checksum covers the four type bytes and the 13 data bytes, 17 in all from offset 12, and
    // is stored right behind them at 29. With a stale value the file could be refused for its
    // checksum and the size check would not be reached.
    png.replace(29, 4, be32(crc32_of(png.substr(12, 17))));
    const auto start = std::chrono::steady_clock::now();
    auto again = reencode_picture(png, std::nullopt);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Could not read the picture: the picture is too large (100000 × 100000 pixels)");
    // At three bytes a pixel the picture would need 30 GB, so a quick answer shows that the
    // refusal rests on the header.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Pictures, FitJpegShrinksFromTheOriginal) {
    Picture rgb = decoded(make_picture(1200, 900, {0, 0, 0}, ".png", true));
    auto whole = fit_jpeg(rgb, std::nullopt);
    ASSERT_TRUE(whole.has_value());
    // The limit is derived from the unlimited result, so it stays clearly too small for the
    // full-size picture whatever size the encoder happens to produce.
    const std::uint64_t limit = whole->size() / 5;
    auto fitted = fit_jpeg(rgb, limit);
    ASSERT_TRUE(fitted.has_value()) << fitted.error();
    EXPECT_LE(fitted->size(), limit);
    Picture smaller = decoded(*fitted);
    EXPECT_LT(smaller.width(), 1200);
    // Rounding to whole pixels can shift the ratio slightly, so 1.333 is compared with a
    // tolerance.
    EXPECT_NEAR(static_cast<double>(smaller.width()) / smaller.height(), 1200.0 / 900.0, 0.02);
    // Ten bytes cannot hold even the headers of a JPEG, so shrinking has to give up with an error
    // at some point and not go on for ever.
    EXPECT_EQ(fit_jpeg(rgb, 10).error(), kNotSmallEnoughText);
}

TEST(Pictures, RawPreviewTakesTheLargestWholePicture) {
    const std::string thumbnail = make_picture(16, 12, {255, 0, 0}, ".jpg");
    const std::string preview = make_picture(60, 40, {0, 0, 255}, ".jpg", true);
    // The filler byte 0x11 cannot form a JPEG start marker, so the header alone offers no picture;
    // the last check of this test relies on that.
    const std::string header = tiff_with_orientation(1) + std::string(100, '\x11');
    auto raw =
        raw_preview(header + thumbnail + std::string(50, '\0') + preview, "shot.CR2", kLocalUploadLimit);
    ASSERT_TRUE(raw.has_value()) << raw.error();
    EXPECT_EQ(raw->name, "shot.jpg");
    // The preview comes after the thumbnail and is larger. A scan that stopped at the first
    // picture would give width 16.
    EXPECT_EQ(decoded(raw->bytes).width(), 60);

    // A truncated preview does not decode: the thumbnail is taken.
    auto cut = raw_preview(header + thumbnail + preview.substr(0, preview.size() / 2), "shot.nef",
                           kLocalUploadLimit);
    ASSERT_TRUE(cut.has_value()) << cut.error();
    EXPECT_EQ(decoded(cut->bytes).width(), 16);

    EXPECT_EQ(raw_preview(header, "empty.dng", kLocalUploadLimit).error(), kRawNoPictureText);
}

TEST(Pictures, RawOrientationFromTheContainer) {
    const std::string preview = make_picture(40, 20, {10, 200, 10}, ".jpg");
    // A TIFF-based raw turned by its directory.
    auto tiff = raw_preview(tiff_with_orientation(6) + preview, "a.arw", kLocalUploadLimit);
    ASSERT_TRUE(tiff.has_value());
    // Orientation 6 is a quarter turn, so the stored 40 × 20 picture comes out 20 × 40.
    EXPECT_EQ(decoded(tiff->bytes).width(), 20);
    // A CR3: moov / uuid (Canon's) / CMT1 holding a TIFF header with orientation 6.
    static const char kCanon[] = "\x85\xc0\xb6\x87\x82\x0f\x11\xe0\x81\x11\xf4\xce\x46\x2b\x6a\x48";
    // Boxes are built from the inside out because each size depends on the finished body: the
    // 26-byte TIFF makes a CMT1 box of 34 bytes, the 16 identifier bytes bring the uuid box to 58,
    // and moov is 66. The explicit 16 leaves out the terminating zero of the character array.
    const std::string cr3 =
        box("ftyp", "crx " + be32(1) + "crx isom") +
        box("moov", box("uuid", std::string(kCanon, 16) + box("CMT1", tiff_with_orientation(6)))) +
        box("mdat", preview);
    auto turned = raw_preview(cr3, "IMG_2.CR3", kLocalUploadLimit);
    ASSERT_TRUE(turned.has_value()) << turned.error();
    Picture upright = decoded(turned->bytes);
    EXPECT_EQ(upright.width(), 20);
    EXPECT_EQ(upright.height(), 40);
    // The picture's own orientation wins over the container's.
    auto own =
        raw_preview(tiff_with_orientation(6) + make_jpeg_oriented(40, 20, 1), "b.arw", kLocalUploadLimit);
    EXPECT_EQ(decoded(own->bytes).width(), 20);
    auto own8 =
        raw_preview(tiff_with_orientation(1) + make_jpeg_oriented(40, 20, 8), "b.arw", kLocalUploadLimit);
    // The container asks for no turn here, so a width of 20 can only come from orientation 8
    // inside the JPEG.
    EXPECT_EQ(decoded(own8->bytes).width(), 20);
}

TEST(Pictures, RawScanOfJpegStartsStaysLinear) {
    // Over 22 million start markers follow one another with no picture behind them. A scan that
    // read on to the end of the data from each start would miss the time bound by far.
    std::string starts;
    starts.reserve(64u << 20);
    while (starts.size() + 3 <= (64u << 20)) starts += "\xFF\xD8\xFF";
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(raw_preview(starts, "x.cr2", kLocalUploadLimit).error(), kRawNoPictureText);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
}

// Starts hidden inside the segments of one long chain: each start's walk would run to the chain's end.
TEST(Pictures, RawScanOfNestedStartsStaysLinear) {
    std::string chain = "\xFF\xD8";
    while (chain.size() + 6 <= (16u << 20)) chain += std::string("\xFF\xE0\x00\x06\xFF\xD8", 6);
    chain += "\xFF\xD9";
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(raw_preview(chain, "x.nef", kLocalUploadLimit).error(), kRawNoPictureText);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
}

// Many frame headers that lead to nothing cost a few decoding attempts, not one each; a real picture that is
// the largest is still found among them.
TEST(Pictures, RawScanTriesOnlyTheLargestFew) {
    // A start marker and one frame header for a 2 × 2 picture with a single component, then
    // nothing to decode. The explicit length 15 is needed because the literal contains zero bytes.
    // A million copies make 15 MB.
    const std::string tiny("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x02\x00\x02\x01\x01\x11\x00", 15);
    std::string headers;
    for (int i = 0; i < 1000000; ++i) headers += tiny;
    const std::string preview = make_picture(60, 40, {0, 0, 255}, ".jpg");
    const auto begin = std::chrono::steady_clock::now();
    auto raw = raw_preview(headers + preview, "many.arw", kLocalUploadLimit);
    ASSERT_TRUE(raw.has_value()) << raw.error();
    // By its frame header the 60 × 40 preview is larger than each 2 × 2 candidate, so it ranks
    // first although it stands last in the data.
    EXPECT_EQ(decoded(raw->bytes).width(), 60);
    EXPECT_EQ(raw_preview(headers + "\xFF\xD9", "none.arw", kLocalUploadLimit).error(), kRawNoPictureText);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

TEST(Pictures, PreparedNamesAndContents) {
    const std::string png = make_picture(8, 6, {1, 2, 3}, ".png");
    const std::string tiff = make_picture(8, 6, {1, 2, 3}, ".tif");
    const std::string heic = make_heic(64, 48);
    // Only the signature is real. That is enough because a GIF is recognised by its first bytes
    // and handed on unchanged.
    const std::string gif_like = "GIF89a" + std::string(20, '\0');
    struct Case {
        std::string name, bytes, expected_name;
        PictureFormat expected_format;
        bool same_bytes;
    };
    // The format comes from the bytes, not from the name: HEIC data called .jpg is still
    // converted, and PNG data called .tif keeps its bytes and only gets the matching extension.
    // Data of no known format keeps both name and bytes.
    const std::vector<Case> cases = {
        {"IMG_1.HEIC", heic, "IMG_1.jpg", PictureFormat::jpeg, false},
        {"IMG_1.jpg", heic, "IMG_1.jpg", PictureFormat::jpeg, false},
        {"scan.tif", png, "scan.png", PictureFormat::png, true},
        {"scan.tif", tiff, "scan.jpg", PictureFormat::jpeg, false},
        {"icon.bmp", make_bmp(5, 3), "icon.jpg", PictureFormat::jpeg, false},
        {"a.gif", gif_like, "a.gif", PictureFormat::gif, true},
        {"notes.txt", "hello", "notes.txt", PictureFormat::unknown, true},
    };
    for (const Case& c : cases) {
        auto prepared = prepare_picture(c.name, c.bytes, kLocalUploadLimit);
        ASSERT_TRUE(prepared.has_value()) << c.name << ": " << prepared.error();
        EXPECT_EQ(prepared->name, c.expected_name) << c.name;
        EXPECT_EQ(sniff_picture(prepared->bytes), c.expected_format) << c.name;
        if (c.same_bytes) {
            EXPECT_EQ(prepared->bytes, c.bytes) << c.name;
        }
    }
    // Above the limit a picture is made smaller and becomes a JPEG.
    const std::string big = make_picture(900, 700, {0, 0, 0}, ".png", true);
    auto smaller = prepare_picture("big.png", big, big.size() / 4);
    ASSERT_TRUE(smaller.has_value()) << smaller.error();
    EXPECT_EQ(smaller->name, "big.jpg");
    EXPECT_LE(smaller->bytes.size(), big.size() / 4);
    // A transparent PNG is laid on white.
    auto clear = reencode_picture(make_picture(30, 30, {0, 0, 0, 0}, ".png"), std::nullopt);
    ASSERT_TRUE(clear.has_value()) << clear.error();
    // The source pixels are black with zero alpha, so ignoring alpha would give values near 0. The
    // margin below 255 allows for JPEG loss.
    EXPECT_GT(static_cast<unsigned char>(picture_pixels(decoded(*clear))[0]), 250);
}

TEST(Pictures, HeicDecoderReasons) {
    struct Case {
        std::string bytes, expected;
    };
    // Each input gets one step further than the one before: no ftyp box, an ftyp box whose body
    // ends after the main brand, and a complete one that names a brand outside HEIF.
    const std::vector<Case> cases = {
        {"not a heif file at all", "Could not read the HEIC file: missing ftyp box"},
        {be32(12) + "ftyp" + "heic", "Could not read the HEIC file: ftyp too short"},
        {box("ftyp", std::string("qt  ") + be32(0) + "qt  "),
         "Could not read the HEIC file: not a HEIF file"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_heic(c.bytes, false, 90).error(), c.expected);
    EXPECT_TRUE(is_heic(make_heic(16, 16)));
    auto jpeg = decode_heic(make_heic(64, 48), true, 85);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    EXPECT_EQ(decoded(*jpeg).width(), 64);
}

TEST(ReadFileLimited, OnlyRegularFilesWithinTheBound) {
    testing::TempDir dir;
    const auto file = dir.path() / "a.txt";
    std::ofstream(file) << "hi";
    const auto big = dir.path() / "big.txt";
    // The left side of the comma creates the file, which resize_file needs to exist, and the right
    // side passes its path on. One byte over the limit is the smallest size to be refused:
    // 26214400 + 1.
    std::filesystem::resize_file((std::ofstream(big), big), kReadFileLimit + 1);
    const auto fifo = dir.path() / "pipe.txt";
    // Nobody writes to this pipe, so a plain blocking open or read would hang the test; the
    // refusal has to come without waiting for data.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto link = dir.path() / "link.txt";
    std::filesystem::create_symlink(file, link);

    EXPECT_EQ(read_file_limited(file)->bytes, "hi");
    EXPECT_TRUE(read_file_limited(file)->modified_at.has_value());
    // A link is followed, and the kind of its target decides.
    EXPECT_EQ(read_file_limited(link)->bytes, "hi");
    EXPECT_EQ(read_file_limited(big).error(), "File is too large (26214401 bytes).");
    EXPECT_EQ(read_file_limited(fifo).error(), kNotAFileText);
    EXPECT_EQ(read_file_limited(dir.path()).error(), kNotAFileText);
    EXPECT_EQ(read_file_limited("/dev/null").error(), kNotAFileText);
    EXPECT_EQ(read_file_limited(dir.path() / "missing").error(), "No such file or directory");
}

}  // namespace
}  // namespace brelin
