/*
 * Checks what is left of a picture once strip_picture_metadata has rewritten it, for PNG, JPEG,
 * GIF and WebP. Most tests assemble a file from small pieces, plant records in it and compare the
 * result byte for byte with the pieces that should remain, then decode it where it is a real
 * picture. Damage must end in the kDamaged error, except in a JPEG with a whole scan header, which
 * is cut and closed instead. Colour profiles pass through standard_colour_profile, so the
 * container tests expect that standard form and not the bytes that were put in.
 */
#include "core/publishing/picture_metadata.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/picture.hpp"
#include "core/publishing/colour_profile.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"
#include "core/tests/fixtures/picture_records.hpp"

namespace brelin::publish {
namespace {

using namespace std::string_literals;
using testing::make_picture;

const std::string kDamaged = "the picture is damaged";

using testing::png_chunk;
using testing::picture_records::be32;

// Reads four bytes, highest first, as PNG lengths and colour profile tables store them. Each byte
// becomes unsigned before it is widened, because a char of 0xFF may be negative and would fill the
// upper bits with ones.
std::size_t be32_at(const std::string& b, std::size_t at) {
    return static_cast<std::size_t>(static_cast<std::uint8_t>(b[at])) << 24 |
           static_cast<std::size_t>(static_cast<std::uint8_t>(b[at + 1])) << 16 |
           static_cast<std::size_t>(static_cast<std::uint8_t>(b[at + 2])) << 8 |
           static_cast<std::uint8_t>(b[at + 3]);
}
using testing::riff_webp;
using testing::webp_chunk;

// Puts `chunks` into a PNG just before its first IDAT.
std::string png_with(std::string png, const std::string& chunks) {
    // A PNG chunk begins with a four-byte length ahead of its type, so the chunk starts four bytes
    // before the letters IDAT. Inserting at the letters themselves would split the length from its
    // type.
    const std::size_t idat = png.find("IDAT") - 4;
    return png.insert(idat, chunks);
}

std::string jpeg_segment(unsigned char marker, std::string_view payload) {
    return testing::jpeg_record(marker, payload);
}

// The stripped picture is the same picture: same size, decoded without complaint.
void expect_same_picture(const std::string& stripped, const std::string& original) {
    auto a = decode_picture(stripped);
    auto b = decode_picture(original);
    // The assertions must come before the sizes are read, since a failed decode holds an error and
    // no picture.
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(a->width(), b->width());
    EXPECT_EQ(a->height(), b->height());
}

TEST(PictureMetadata, TypesAreReadFromTheFirstBytes) {
    // Rows with NUL bytes need the s suffix, or the literal would end at the first NUL. Near
    // misses stand beside the hits: seven of PNG's eight signature bytes, and a RIFF file that
    // holds WAVE, must give no type.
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
    // The undecorated picture is stripped too, because the encoder may write chunks of its own.
    // Comparing with this result leaves the planted chunks as the only difference.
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

    // gAMA changes how the colours are shown, so it has to stay. It stores the gamma times 100000,
    // which makes 45455 about 1/2.2.
    const std::string kept = png_with(png, png_chunk("gAMA", be32(45455)));
    EXPECT_NE(strip_picture_metadata(kept).value().find("gAMA"), std::string::npos);
    // IEND takes 12 bytes: length, type and checksum of four bytes each, with no data. Cutting 12
    // leaves whole chunks but no end, while cutting 20 also breaks into the chunk before it.
    EXPECT_EQ(strip_picture_metadata(png.substr(0, png.size() - 12)).error(), kDamaged) << "cut before IEND";
    EXPECT_EQ(strip_picture_metadata(png.substr(0, png.size() - 20)).error(), kDamaged);
}

TEST(PictureMetadata, JpegLosesEveryRecordButItsColourProfile) {
    const std::string jpeg = make_picture(16, 16, {10, 120, 240}, ".jpg");
    const std::string clean = strip_picture_metadata(jpeg).value();
    const std::string profile = standard_colour_profile(testing::device_colour_profile()).value();
    // The two bytes after the name say piece 1 of 1. The profile is already in its standard form,
    // so the segment can be expected back unchanged.
    const std::string icc = jpeg_segment(0xE2, "ICC_PROFILE\0\x01\x01"s + profile);
    const std::string added = jpeg_segment(0xE1, "Exif\0\0MM\0*GPS"s) +
                              jpeg_segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"s) + icc +
                              jpeg_segment(0xE2, "MPF\0index of pictures"s) +
                              jpeg_segment(0xFE, "a comment") + jpeg_segment(0xED, "Photoshop 3.0\0IPTC"s) +
                              "\xFF\xFF"s;  // two fill bytes
    // The records go in right after the two-byte start marker, and the extra bytes go behind the
    // end marker. Those begin like a second JPEG, which must not be taken for more of the first.
    const std::string dirty = jpeg.substr(0, 2) + added + jpeg.substr(2) + "\xFF\xD8\xFFmotion photo video";
    const std::string stripped = strip_picture_metadata(dirty).value();
    // The profile's segment keeps its place after the start marker, ahead of the segments that
    // were there before. The fill bytes vanish with the other records.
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
    // FF 00 stands for a plain FF in the coded data and FF D3 is a restart marker. Neither ends
    // the scan, so the walk has to go on to the next real marker.
    const std::string scan1 = jpeg_segment(0xDA, "hdr1") + "coded\xFF\x00more\xFF\xD3rst"s;
    const std::string scan2 = jpeg_segment(0xDA, "hdr2") + "second\xFF\x00"s;
    const std::string dirty = head + scan1 + jpeg_segment(0xC4, "huff") + jpeg_segment(0xFE, "between") +
                              jpeg_segment(0xE1, "Exif\0\0"s) + scan2 + "\xFF\xD9" + "appended picture";
    // The Huffman table between the scans must survive, since the second scan may need it. The
    // comment and the Exif record beside it go, and so does what follows the end marker.
    EXPECT_EQ(strip_picture_metadata(dirty).value(),
              head + scan1 + jpeg_segment(0xC4, "huff") + scan2 + "\xFF\xD9");
}

// A whole scan header is enough to keep the picture. What follows is copied up to the last whole
// piece, and an end marker is written in place of the missing or unreachable one. Because a broken
// segment is dropped entirely, the GPS text in a half-written Exif record cannot slip through as
// coded data.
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
        // Each expected text leaves out the end marker, so the comparison adds it here. It must be
        // there in every row, even where the input had none.
        EXPECT_EQ(*stripped, kept + "\xFF\xD9") << bytes;
        EXPECT_EQ(stripped->find("GPS"), std::string::npos);
    }
    // Not even the first scan's header is whole: nothing of the picture can be shown.
    EXPECT_EQ(strip_picture_metadata(head + "\xFF\xDA\x40\x00hdr"s).error(), kDamaged);
    EXPECT_EQ(strip_picture_metadata(head + "\xFF\xDA\x00"s).error(), kDamaged);

    // A real picture without its end marker and with Exif behind its scan cleans to the clean picture.
    const std::string jpeg = make_picture(16, 16, {10, 120, 240}, ".jpg");
    const std::string clean = strip_picture_metadata(jpeg).value();
    // The last two bytes are the end marker FF D9. Taking them off and adding Exif gives a file
    // whose final segment is whole but which never ends.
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
    // A JFXX record shares the marker E0 with the JFIF header, so the walk has to look at the name
    // inside the segment and not just at the marker.
    const std::string jfxx = jpeg_segment(0xE0, "JFXX\0\x10\xFF\xD8 thumbnail"s);
    const std::string avi = jpeg_segment(0xE0, "AVI1\0\0\0\0"s);
    const std::string stripped =
        strip_picture_metadata("\xFF\xD8"s + thumbed + jfxx + avi + quant + scan).value();
    // Version 1.2 and the density of 72 by 72 stay, while the thumbnail size 2 by 1 becomes 0 by 0
    // and its 2 × 1 × 3 = 6 colour bytes go. The segment length shrinks to match, or a decoder
    // would look for the next marker in the wrong place.
    EXPECT_EQ(stripped, "\xFF\xD8"s + jpeg_segment(0xE0, "JFIF\0\1\2\1\0\x48\0\x48\0\0"s) + quant + scan);
    for (const char* gone : {"RGBrgb", "JFXX", "thumbnail", "AVI1"})
        EXPECT_EQ(stripped.find(gone), std::string::npos) << gone;
    // A JFIF header too short to be one goes too.
    EXPECT_EQ(strip_picture_metadata("\xFF\xD8"s + jpeg_segment(0xE0, "JFIF\0\1\1"s) + quant + scan).value(),
              "\xFF\xD8"s + quant + scan);
}

TEST(PictureMetadata, DamagedJpegs) {
    // Three bytes are enough to recognise a JPEG, so such stubs do reach the JPEG walk. It must
    // report damage instead of reading a marker or a length past the end.
    for (const std::string& bytes : {"\xFF\xD8\xFF"s, "\xFF\xD8\xFF\xE0"s, "\xFF\xD8\xFF\xE0\x00"s}) {
        EXPECT_EQ(sniff_picture_type(bytes).value_or(""), "image/jpeg");
        EXPECT_EQ(strip_picture_metadata(bytes).error(), kDamaged);
    }
    const std::string head = "\xFF\xD8"s + kJfif;
    EXPECT_EQ(strip_picture_metadata(head + jpeg_segment(0xDB, "q") + "\0\0\0\0"s).error(), kDamaged)
        << "no start of scan";
    // The length counts its own two bytes, so 1 is impossible. In the next row it claims 0x4000 =
    // 16384 bytes, far more than are left.
    EXPECT_EQ(strip_picture_metadata(head + "\xFF\xDB\x00\x01xxxx"s).error(), kDamaged) << "length below 2";
    EXPECT_EQ(strip_picture_metadata(head + "\xFF\xDB\x40\x00xxxx"s).error(), kDamaged) << "past the end";
    EXPECT_EQ(strip_picture_metadata(head + "\x12\x34\x56\x78"s).error(), kDamaged) << "not a marker";
}

// A 1 × 1 GIF: header, a two-colour table, the given blocks, one image and the trailer.
std::string gif(const std::string& blocks) {
    // Signature and screen description take 13 bytes and the two colours 6, so the blocks begin at
    // byte 19. Tests below cut and insert by these positions.
    return "GIF89a\x01\x00\x01\x00\x80\x00\x00"s + "\x00\x00\x00\xff\xff\xff"s + blocks +
           ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00"s + ";";
}

TEST(PictureMetadata, GifKeepsItsLoopAndLosesItsComments) {
    const std::string loop = "!\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"s;
    const std::string control = "!\xF9\x04\x04\x0a\x00\x00\x00"s;
    const std::string comment = "!\xFE\x05hello\x00"s;
    const std::string other_app = "!\xFF\x0BXMP DataXMP\x02<x\x00"s;
    // The block length 3 swallows the 00 and the "!\xFE" of the comment that follows, and
    // "\x05hello" then reads as the next block up to its closing 00. That makes 13 bytes, too few
    // for the 11-byte application name behind its three lead bytes, so nothing may be compared
    // with NETSCAPE there.
    const std::string short_app = "!\xFF\x03\x00"s;  // fewer than 14 bytes from the "!" to the end block
    const std::string stripped =
        strip_picture_metadata(gif(loop + comment + control + other_app + short_app + comment)).value();
    EXPECT_EQ(stripped, gif(loop + control));
    expect_same_picture(stripped, gif(""));

    // Twelve bytes end inside the 13-byte screen description.
    EXPECT_EQ(strip_picture_metadata(gif("").substr(0, 12)).error(), kDamaged);
    const std::string no_trailer = gif("");
    EXPECT_EQ(strip_picture_metadata(no_trailer.substr(0, no_trailer.size() - 1)).error(), kDamaged);
    // The lone "!" takes the image's comma for its label and the next 00 for its end. The walk
    // then meets another 00, which starts no known block.
    EXPECT_EQ(strip_picture_metadata(gif("!")).error(), kDamaged) << "an unknown block after the extension";
    // Byte 19 is where the first block is due, so the "?" stands in place of a block's first byte.
    EXPECT_EQ(strip_picture_metadata(gif("").insert(19, "?")).error(), kDamaged);
}

TEST(PictureMetadata, WebpLosesItsRecordsAndAnnouncesTheirAbsence) {
    // A chunk header needs 8 bytes behind the 12 of the RIFF header, so files of 12 to 19 bytes
    // hold no chunk at all. They come out as an empty container whose size is 4, for the letters
    // WEBP alone, whatever size the input claimed.
    for (std::size_t n = 12; n < 20; ++n) {
        const std::string tiny = "RIFF\xff\xff\0\0WEBP"s + std::string(n - 12, 'x');
        EXPECT_EQ(strip_picture_metadata(tiny).value(), "RIFF\x04\0\0\0WEBP"s) << n;
    }

    // libvips writes the picture with an extended header and an EXIF chunk of its own.
    const std::string written = make_picture(8, 8, {0, 128, 0}, ".webp");
    const std::size_t at = written.find("VP8 ");
    ASSERT_NE(at, std::string::npos);
    // The length is stored lowest byte first. Its two low bytes suffice for an 8 by 8 picture,
    // whose chunk is far below 65536 bytes.
    const std::uint32_t size =
        static_cast<std::uint8_t>(written[at + 4]) | static_cast<std::uint8_t>(written[at + 5]) << 8;
    // Chunks are padded to an even length and the pad byte is not counted in the size, so a chunk
    // of 5 bytes takes 8 + 5 + 1 = 14.
    const std::string vp8 = written.substr(at, 8 + size + (size & 1));  // the picture's own chunk
    // The flags 0x2C are 0x20 for the profile, 0x08 for Exif and 0x04 for XMP. Width and height
    // are stored less one, so 7 means 8.
    const std::string vp8x_dirty = webp_chunk("VP8X", "\x2C\0\0\0\x07\0\0\x07\0\0"s);  // ICC, Exif, XMP
    const std::string vp8x_clean = webp_chunk("VP8X", "\0\0\0\0\x07\0\0\x07\0\0"s);
    // These bytes have no standard form, so the chunk is dropped and the profile flag has to be
    // cleared with the other two. A flag left standing would announce a chunk that is not there.
    const std::string iccp = webp_chunk("ICCP", "not a profile");
    const std::string dirty = riff_webp(vp8x_dirty + iccp + vp8 + webp_chunk("EXIF", "MM\0*gps"s) +
                                        webp_chunk("XMP ", "<x:xmpmeta/>") + webp_chunk("C2PA", "x")) +
                              "tail";
    const std::string stripped = strip_picture_metadata(dirty).value();
    EXPECT_EQ(stripped, riff_webp(vp8x_clean + vp8));
    expect_same_picture(stripped, written);
    const std::string from_vips = strip_picture_metadata(written).value();
    EXPECT_EQ(from_vips.find("EXIF"), std::string::npos);
    EXPECT_EQ(from_vips.substr(from_vips.size() - vp8.size()), vp8);
    expect_same_picture(from_vips, written);
    EXPECT_EQ(strip_picture_metadata(riff_webp(vp8)).value(), riff_webp(vp8));
    // Thirty bytes leave room for the chunk's header and only 10 bytes of its data. Unlike the
    // tiny files above, this one has a chunk that promises more than there is.
    EXPECT_EQ(strip_picture_metadata(riff_webp(vp8).substr(0, 30)).error(), kDamaged);
}

// The profile's tag data by signature, as the profile's own table gives it.
std::string tag_of(const std::string& profile, std::string_view signature) {
    // The table follows the 128-byte header: a count at 128, then entries of 12 bytes from 132
    // with signature, offset and size. Entry 2, for example, starts at 156, its offset at 160 and
    // its size at 164. A signature that is not listed gives an empty string.
    for (std::size_t i = 0; i < be32_at(profile, 128); ++i)
        if (std::string_view(profile).substr(132 + 12 * i, 4) == signature)
            return profile.substr(be32_at(profile, 132 + 12 * i + 4), be32_at(profile, 132 + 12 * i + 8));
    return "";
}

TEST(PictureMetadata, AColourProfileKeepsItsColoursAndLosesItsDevice) {
    const std::string device = testing::device_colour_profile();
    const std::string standard = standard_colour_profile(device).value();
    for (std::string_view planted : testing::kPlantedTexts)
        EXPECT_EQ(standard.find(planted), std::string::npos) << planted;
    for (const char* gone : {"desc", "cprt", "dmnd", "dmdd"}) EXPECT_EQ(tag_of(standard, gone), "") << gone;
    for (const char* colour : {"wtpt", "rXYZ", "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC"})
        EXPECT_EQ(tag_of(standard, colour), tag_of(device, colour)) << colour;
    // Version 2.1 is written in the standard header.
    EXPECT_EQ(standard.substr(8, 4), "\x02\x10\0\0"s);
    EXPECT_EQ(standard.substr(24, 12), std::string(12, '\0')) << "no date";
    EXPECT_EQ(standard.substr(40, 24), std::string(24, '\0'))
        << "no platform, flags, maker, model, attributes";
    EXPECT_EQ(standard.substr(80, 48), std::string(48, '\0')) << "no creator, id";
    // The standard form must map to itself, or stripping a picture twice would change it again.
    EXPECT_EQ(standard_colour_profile(standard).value(), standard);

    // What is not an RGB or grey matrix-and-curves profile, or is damaged, has no standard form.
    const auto with = [&](std::size_t at, std::string_view bytes) {
        // Bytes are overwritten and not inserted, so the profile keeps its length and the offsets
        // in its tag table stay true apart from the field under test.
        std::string changed = device;
        changed.replace(at, bytes.size(), bytes);
        return changed;
    };
    // Each row spoils one thing in a profile that was accepted above. The positions follow the
    // table layout: 132 + 5 × 12 = 192 is the signature of the sixth entry, and 132 + 4 × 12 + 4 =
    // 184 is the offset of the fifth.
    const std::pair<std::string, const char*> refused[] = {
        {with(16, "CMYK"), "another colour space"},
        {with(36, "nope"), "no signature"},
        {with(8, "\x07"), "an unknown version"},
        {with(132 + 5 * 12, "A2B0"), "a lookup table in place of the red column"},
        {with(0, "\x7f\0\0\0"s), "a size past the end"},
        {device.substr(0, 200), "cut short"},
        {with(132 + 4 * 12 + 4, "\x7f\0\0\0"s), "a tag past the end"},
        {"", "nothing"},
    };
    for (const auto& [bytes, why] : refused) EXPECT_FALSE(standard_colour_profile(bytes).has_value()) << why;
}

// The markers of a JPEG's segments before its first scan.
std::vector<int> header_markers(const std::string& b) {
    std::vector<int> markers;
    // The walk begins at 2, behind the start marker, and needs four bytes for a marker and its
    // length. It stops at the first byte that is not FF, so fill bytes are fine but any other
    // stray byte ends the list.
    for (std::size_t pos = 2; pos + 4 <= b.size() && static_cast<std::uint8_t>(b[pos]) == 0xFF;) {
        const int marker = static_cast<std::uint8_t>(b[pos + 1]);
        markers.push_back(marker);
        // Coded data follows the scan header and has no segment lengths to step over, so the walk
        // must end here.
        if (marker == 0xDA) break;
        // The length counts its own two bytes but not the marker's two, hence the extra 2.
        pos += 2 + (static_cast<std::uint8_t>(b[pos + 2]) << 8 | static_cast<std::uint8_t>(b[pos + 3]));
    }
    return markers;
}

TEST(PictureMetadata, EveryContainerIsWalkedToItsLeaves) {
    const std::string profile = standard_colour_profile(testing::device_colour_profile()).value();
    struct Row {
        const char* what;
        std::string dirty;
        int width, height;
    };
    // The checks after the loop pick rows by index, 0 to 3, so the order here must stay as it is.
    const Row rows[] = {
        {"PNG with a named device profile", testing::png_with_device_profile(), 24, 16},
        {"JPEG with a device profile, APP14 and reserved segments", testing::jpeg_with_device_records(), 24,
         16},
        {"GIF with plain text and unknown extensions", testing::gif_with_extensions(), 1, 1},
        {"WebP with Exif inside an animation frame", testing::webp_with_nested_records(), 24, 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string stripped = strip_picture_metadata(row.dirty).value();
        for (std::string_view planted : testing::kPlantedTexts)
            EXPECT_EQ(stripped.find(planted), std::string::npos) << planted;
        // These are record names and tags rather than planted texts, so an emptied record left in
        // place would also be caught.
        for (const char* gone : {"Exif", "EXIF", "XMP", "tEXt", "XYZW", "Ducky", "desc"})
            EXPECT_EQ(stripped.find(gone), std::string::npos) << gone;
        // The same picture, decoded without complaint (the JPEG's reserved segments stop the decoder before).
        auto decoded = decode_picture(stripped);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(std::pair(decoded->width(), decoded->height()), std::pair(row.width, row.height));
        EXPECT_EQ(strip_picture_metadata(stripped).value(), stripped) << "cleaning twice changes nothing";
    }

    // The profile stays, in its standard form, under a name that says nothing.
    const std::string png = strip_picture_metadata(rows[0].dirty).value();
    const std::size_t iccp = png.find("iCCP");
    ASSERT_NE(iccp, std::string::npos);
    // The name takes 11 bytes, then come its NUL and a 0 for the compression method: 13 bytes
    // before the compressed profile.
    EXPECT_EQ(png.substr(iccp + 4, 13), "ICC profile\0\0"s);
    // The buffer is exactly as long as the expected profile. A longer one fails in uncompress, and
    // a shorter one shows in the comparison, because length is set to the number of bytes written.
    uLongf length = static_cast<uLongf>(profile.size());
    std::string inflated(profile.size(), '\0');
    // The chunk's length stands four bytes before its type and covers the 13 leading bytes, which
    // are taken off below to get the compressed size.
    const std::size_t size = be32_at(png, iccp - 4);
    ASSERT_EQ(
        uncompress(reinterpret_cast<Bytef*>(inflated.data()), &length,
                   reinterpret_cast<const Bytef*>(png.data() + iccp + 17), static_cast<uLong>(size - 13)),
        Z_OK);
    EXPECT_EQ(inflated.substr(0, length), profile);

    // JPEG: the two profile pieces, read in their numbered order, as one; Adobe's colour transform alone; no
    // other application record, no reserved or unknown segment.
    const std::string jpeg = strip_picture_metadata(rows[1].dirty).value();
    EXPECT_NE(jpeg.find("ICC_PROFILE\0\x01\x01"s + profile), std::string::npos);
    // After the name come a version, two flag fields and the transform byte. The flags are
    // expected as zero, while the 1 must stay, since it tells a decoder that the colours are
    // stored as YCbCr.
    EXPECT_NE(jpeg.find(jpeg_segment(0xEE, "Adobe\0\x64\0\0\0\0\x01"s)), std::string::npos);
    for (int marker : header_markers(jpeg))
        EXPECT_TRUE(marker == 0xE0 || marker == 0xE2 || marker == 0xEE || marker == 0xDB || marker == 0xC4 ||
                    marker == 0xC0 || marker == 0xC2 || marker == 0xDA)
            << "marker " << marker;
    EXPECT_TRUE(decode_jpeg_strict(jpeg).has_value());

    // GIF: the loop count and the frame's control, each from its fields alone.
    EXPECT_EQ(strip_picture_metadata(rows[2].dirty).value(),
              rows[2].dirty.substr(0, 19) + "!\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"s +
                  "!\xF9\x04\x04\x0a\x00\x00\x00"s +
                  ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;"s);

    // WebP: the extended header announces the profile and the animation only; the frame keeps its picture.
    const std::string webp = strip_picture_metadata(rows[3].dirty).value();
    // The file holds one frame and nothing after it, so all from "VP8 " to the end is that frame's
    // picture. It is used below to build the expected frame, whose stated size must have shrunk
    // with the Exif removed.
    const std::size_t vp8 = webp.find("VP8 ");
    ASSERT_NE(vp8, std::string::npos);
    const std::string frame_chunks = webp.substr(vp8);
    // The flags 0x22 are 0x20 for the profile and 0x02 for animation. The canvas is stored less
    // one, so 0x17 and 0x0F mean 24 by 16. With its 8-byte header the chunk takes 18 bytes, which
    // puts the profile at byte 30.
    EXPECT_EQ(webp.substr(12, 18), webp_chunk("VP8X", "\x22\0\0\0\x17\0\0\x0F\0\0"s));
    EXPECT_EQ(webp.substr(30, 8 + profile.size()), webp_chunk("ICCP", profile));
    // A frame starts with 16 bytes: position, width and height less one, a duration of 0x64 = 100
    // milliseconds and a flag byte. Its picture chunks follow inside the same chunk, which is why
    // the walk has to go into it.
    const std::string tail = webp_chunk("ANIM", std::string(6, '\0')) +
                             webp_chunk("ANMF", "\0\0\0\0\0\0\x17\0\0\x0F\0\0\x64\0\0\0"s + frame_chunks);
    EXPECT_EQ(webp.substr(30 + 8 + profile.size()), tail);
}

TEST(PictureMetadata, AnSvgDrawingIsToldApart) {
    // A byte order mark, an XML declaration, comments and a document type may come first, and the
    // ">" inside the bracketed part must not end the document type early. The first element then
    // decides: its name must be svg, with or without a prefix, and something must follow it, so
    // "<svgx>" and a cut-off "<svg" do not count.
    const std::pair<std::string, bool> cases[] = {
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<svg>", true},
        {"<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" [ <!ENTITY a \"<b>\"> ]>\r\n<svg\tviewBox=\"0 0 1 "
         "1\">",
         true},
        {"  <svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\">", true},
        {"<svgx>", false},
        {"<html><svg></svg></html>", false},
        {"<?xml version=\"1.0\"", false},
        {"<svg", false},
        {"", false},
    };
    for (const auto& [bytes, svg] : cases) EXPECT_EQ(looks_like_svg(bytes), svg) << bytes;
}

}  // namespace
}  // namespace brelin::publish
