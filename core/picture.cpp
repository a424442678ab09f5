/*
 * Decodes picture bytes into libvips images held by Picture, and turns, flattens, resizes and
 * encodes them. decode_picture chooses the reader from the leading bytes: gdk-pixbuf for BMP and
 * ICO, the HEIF decoder, or libvips, whose result is brought to 8 bits and fully decoded before it
 * is returned. Each non-empty Picture owns one reference to its image, and the transforms return a
 * new Picture without changing their argument. libvips has to be started before it is used, which
 * the decoders and picture_from_rgb see to. The JPEG header walk needs no library and reads only
 * raw bytes.
 */
#include "core/picture.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <vips/vips.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/try.hpp"
#include "core/heic.hpp"

namespace brelin {

namespace {

// Runs the set-up once for the process, whichever thread comes first; the others wait until it is
// done. A failed start is not tried again.
void start_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("brelin") != 0) return;
        // A second guard behind our own sniff: loaders not meant for files from outside stay off.
        vips_block_untrusted_set(TRUE);
        // Operations are not kept: a cache would hold the bytes and pixels of the person's pictures.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
    });
}

std::string vips_reason() {
    // libvips adds messages to one buffer until it is cleared. The text is copied first, then
    // cleared so that it does not turn up in the next failure's reason.
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // libvips writes "domain: message" lines; keep the last, which says what went wrong.
    if (auto cut = text.rfind('\n'); cut != std::string::npos) text.erase(0, cut + 1);
    return text.empty() ? std::string("the picture library failed") : text;
}

VipsImage* as_vips(const Picture& picture) {
    return static_cast<VipsImage*>(picture.vips());
}

std::string too_large_text(std::uint64_t width, std::uint64_t height) {
    return fmt::format("the picture is too large ({} × {} pixels)", width, height);
}

// Counts four bytes a pixel whatever the real number of bands, since a picture may become RGBA
// later: 1000 × 500 counts as 2,000,000 bytes. A zero side is refused.
bool pixel_bytes_fit(std::uint64_t width, std::uint64_t height) {
    return width > 0 && height > 0 && width * height * 4 <= kMaxPicturePixelBytes;
}

// The caller must make sure that four bytes exist from `at`. Going through unsigned char keeps a
// byte above 0x7F from being sign-extended: 10 27 00 00 gives 0x2710, or 10,000.
std::uint32_t read_le32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// 8 bits per band, in sRGB or grey: 16-bit, CMYK and other spaces converted.
std::expected<Picture, std::string> to_8bit(Picture picture) {
    VipsImage* in = as_vips(picture);
    const VipsInterpretation space = vips_image_guess_interpretation(in);
    // A picture that already fits is handed back as it is, with no conversion step added.
    const bool plain = vips_image_get_format(in) == VIPS_FORMAT_UCHAR &&
                       (space == VIPS_INTERPRETATION_sRGB || space == VIPS_INTERPRETATION_B_W ||
                        space == VIPS_INTERPRETATION_MULTIBAND) &&
                       vips_image_get_bands(in) <= 4;
    if (plain) return picture;
    VipsImage* converted = nullptr;
    // Grey stays in grey, so a 16-bit grey picture does not grow to three colour bands.
    const bool grey = space == VIPS_INTERPRETATION_B_W || space == VIPS_INTERPRETATION_GREY16;
    if (vips_colourspace(in, &converted, grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr))
        return std::unexpected(vips_reason());
    // Owns the intermediate image so that it is released on every return. The images made from it
    // hold their own references to their input.
    Picture coloured = Picture::adopt(converted);
    VipsImage* cast = nullptr;
    if (vips_cast_uchar(converted, &cast, nullptr)) return std::unexpected(vips_reason());
    Picture result = Picture::adopt(cast);
    // Bands after the fourth are dropped; bands 0 to 3 stay as they are.
    if (result.bands() > 4) {
        VipsImage* first = nullptr;
        if (vips_extract_band(cast, &first, 0, "n", 4, nullptr)) return std::unexpected(vips_reason());
        return Picture::adopt(first);
    }
    return result;
}

// Decodes every pixel now, so a damaged file fails here rather than later while encoding.
std::expected<Picture, std::string> into_memory(VipsImage* loaded) {
    Picture lazy = Picture::adopt(loaded);
    // The size is known from the header, so it is checked before the copy below makes room for the
    // pixels.
    if (!pixel_bytes_fit(static_cast<std::uint64_t>(lazy.width()), static_cast<std::uint64_t>(lazy.height())))
        return std::unexpected(too_large_text(lazy.width(), lazy.height()));
    auto eight = TRY(to_8bit(std::move(lazy)));
    // libvips works lazily, and a loader reading from a buffer uses the caller's bytes without
    // copying them. Evaluating into memory here lets the result outlive those bytes.
    VipsImage* copied = vips_image_copy_memory(as_vips(eight));
    if (copied == nullptr) return std::unexpected(vips_reason());
    return Picture::adopt(copied);
}

std::expected<Picture, std::string> load_with_vips(PictureFormat format, std::string_view bytes,
                                                   bool strict) {
    void* data = const_cast<char*>(bytes.data());
    const std::size_t size = bytes.size();
    VipsImage* out = nullptr;
    int failed = 0;
    // A strict load treats a file that is cut short as an error; otherwise libvips delivers what
    // it could decode.
    const VipsFailOn fail_on = strict ? VIPS_FAIL_ON_TRUNCATED : VIPS_FAIL_ON_NONE;
    switch (format) {
        case PictureFormat::png:
            failed = vips_pngload_buffer(data, size, &out, "fail_on", fail_on, nullptr);
            break;
        case PictureFormat::jpeg:
            failed = vips_jpegload_buffer(data, size, &out, "fail_on", fail_on, nullptr);
            break;
        case PictureFormat::webp:
            failed = vips_webpload_buffer(data, size, &out, "fail_on", fail_on, nullptr);
            break;
        case PictureFormat::gif:
            failed = vips_gifload_buffer(data, size, &out, "fail_on", fail_on, nullptr);
            break;
        case PictureFormat::tiff:
            failed = vips_tiffload_buffer(data, size, &out, "fail_on", fail_on, nullptr);
            break;
        // Unknown content sent here by decode_picture ends in this refusal.
        default:
            return std::unexpected(std::string("not a picture format this app reads"));
    }
    if (failed || out == nullptr) return std::unexpected(vips_reason());
    return into_memory(out);
}

// BMP and ICO through gdk-pixbuf's own loaders, asked for by name.
std::expected<Picture, std::string> load_with_pixbuf(PictureFormat format, std::string_view bytes) {
    if (format == PictureFormat::bmp && bytes.size() >= 26) {
        // In the usual BMP header the width is at byte 18 and the height at byte 22, four bytes
        // each, hence the 26 bytes asked for above.
        const auto width = static_cast<std::int32_t>(read_le32(bytes, 18));
        const auto height = static_cast<std::int32_t>(read_le32(bytes, 22));
        // A negative height marks rows stored from the top down, so only its size counts. It is
        // widened to 64 bits first because the absolute value of the lowest 32-bit number does not
        // fit in 32 bits.
        const std::uint64_t w = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(width)));
        const std::uint64_t h = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(height)));
        if (!pixel_bytes_fit(w, h)) return std::unexpected(too_large_text(w, h));
    }
    GError* error = nullptr;
    GdkPixbufLoader* loader =
        gdk_pixbuf_loader_new_with_type(format == PictureFormat::bmp ? "bmp" : "ico", &error);
    if (loader == nullptr) {
        std::string reason = error ? error->message : "no loader for the picture";
        if (error) g_error_free(error);
        return std::unexpected(reason);
    }
    // Refuses a size the header gives before the loader makes room for its pixels.
    bool too_large = false;
    g_signal_connect(loader, "size-prepared",
                     G_CALLBACK(+[](GdkPixbufLoader* self, gint width, gint height, gpointer flag) {
                         // A negative size becomes 0, which pixel_bytes_fit refuses.
                         if (!pixel_bytes_fit(static_cast<std::uint64_t>(std::max(width, 0)),
                                              static_cast<std::uint64_t>(std::max(height, 0)))) {
                             *static_cast<bool*>(flag) = true;
                             // The handler cannot stop the load, so it asks for a single pixel
                             // instead and leaves the refusal to the flag, read after the loader
                             // is closed.
                             gdk_pixbuf_loader_set_size(self, 1, 1);
                         }
                     }),
                     &too_large);
    const bool wrote =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
    // The loader must be closed even after a failed write. GLib expects an empty error to fill in,
    // so after a failed write none is passed and the first reason is kept.
    const bool closed = gdk_pixbuf_loader_close(loader, wrote ? &error : nullptr);
    std::expected<Picture, std::string> result =
        std::unexpected(std::string("the picture could not be read"));
    // Tested first, because a load reduced to 1 × 1 may well have succeeded.
    if (too_large) {
        result = std::unexpected(std::string("the picture is too large"));
    } else if (!wrote || !closed) {
        if (error) result = std::unexpected(std::string(error->message));
    } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        const int width = gdk_pixbuf_get_width(pixbuf);
        const int height = gdk_pixbuf_get_height(pixbuf);
        const int channels = gdk_pixbuf_get_n_channels(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        // Pixbuf rows can end in padding, while libvips expects them without gaps. A row of 3 RGB
        // pixels has 9 bytes but may take up 12, so each row is copied on its own.
        std::vector<std::uint8_t> packed(static_cast<std::size_t>(width) * height * channels);
        for (int row = 0; row < height; ++row)
            std::memcpy(packed.data() + static_cast<std::size_t>(row) * width * channels,
                        pixels + static_cast<std::size_t>(row) * stride,
                        static_cast<std::size_t>(width) * channels);
        // libvips makes its own copy, so `packed` may go when this block ends.
        VipsImage* image = vips_image_new_from_memory_copy(packed.data(), packed.size(), width, height,
                                                           channels, VIPS_FORMAT_UCHAR);
        result = image ? std::expected<Picture, std::string>(Picture::adopt(image))
                       : std::unexpected(vips_reason());
    }
    if (error) g_error_free(error);
    // The pixbuf belongs to the loader, so the loader is released only after its pixels were
    // copied.
    g_object_unref(loader);
    return result;
}

}  // namespace

Picture::~Picture() {
    if (image_ != nullptr) g_object_unref(image_);
}

// Releases the image held so far and empties `other`, so that one reference is released exactly
// once. Without the self check, moving a picture onto itself would drop its own image.
Picture& Picture::operator=(Picture&& other) noexcept {
    if (this != &other) {
        if (image_ != nullptr) g_object_unref(image_);
        image_ = other.image_;
        other.image_ = nullptr;
    }
    return *this;
}

// Takes over the caller's reference and adds none. To share an image that another Picture owns,
// call g_object_ref first, as apply_orientation does.
Picture Picture::adopt(void* vips_image) {
    Picture picture;
    picture.image_ = vips_image;
    return picture;
}

int Picture::width() const {
    return image_ ? vips_image_get_width(as_vips(*this)) : 0;
}
int Picture::height() const {
    return image_ ? vips_image_get_height(as_vips(*this)) : 0;
}
int Picture::bands() const {
    return image_ ? vips_image_get_bands(as_vips(*this)) : 0;
}

int Picture::orientation() const {
    int value = 0;
    // Asking for the tag's type first keeps a picture without the tag from leaving a message in
    // the libvips error buffer. A missing tag gives 0.
    if (image_ == nullptr || vips_image_get_typeof(as_vips(*this), VIPS_META_ORIENTATION) == 0) return 0;
    if (vips_image_get_int(as_vips(*this), VIPS_META_ORIENTATION, &value)) return 0;
    return value;
}

PictureFormat sniff_picture(std::string_view b) {
    // substr stops at the end of the data, so input shorter than `head` simply does not match.
    auto starts = [&](std::string_view head) { return b.substr(0, head.size()) == head; };
    if (starts("\x89PNG\r\n\x1a\n")) return PictureFormat::png;
    if (starts("\xFF\xD8\xFF")) return PictureFormat::jpeg;
    // RIFF is a container for other kinds of data too; the name at byte 8 tells WebP apart.
    if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return PictureFormat::webp;
    if (starts("GIF87a") || starts("GIF89a")) return PictureFormat::gif;
    // The lengths are given because a string_view made from the bare literal would end at the zero
    // byte: the second mark would shrink to "MM" and match far more.
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)))
        return PictureFormat::tiff;
    if (starts("BM") && b.size() >= 26) return PictureFormat::bmp;
    if (starts(std::string_view("\0\0\1\0", 4)) && b.size() >= 6) return PictureFormat::ico;
    if (is_heif_content(b)) return PictureFormat::heif;
    return PictureFormat::unknown;
}

std::expected<Picture, std::string> decode_picture(std::string_view bytes) {
    start_vips();
    const PictureFormat format = sniff_picture(bytes);
    switch (format) {
        case PictureFormat::bmp:
        case PictureFormat::ico:
            return load_with_pixbuf(format, bytes);
        case PictureFormat::heif:
            return decode_heif_picture(bytes);
        // Takes unknown content as well, which load_with_vips refuses.
        default:
            return load_with_vips(format, bytes, false);
    }
}

// Does not look at the format: bytes that are no JPEG fail in the JPEG loader itself.
std::expected<Picture, std::string> decode_jpeg_strict(std::string_view bytes) {
    start_vips();
    return load_with_vips(PictureFormat::jpeg, bytes, true);
}

namespace {

// The marker walk of a JPEG header from `start` of `b`; `walked` (one flag per byte of `b`) marks the
// segments gone through and ends a walk that reaches one marked before.
std::optional<JpegHeader> walk_jpeg_header(std::string_view b, std::size_t start, std::vector<bool>* walked) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(b[at]); };
    // `start` is compared with the size first, because the subtraction after it would wrap around
    // for a start past the end.
    if (start > b.size() || b.size() - start < 4 || byte(start) != 0xFF || byte(start + 1) != 0xD8)
        return std::nullopt;
    std::size_t at = start + 2;
    while (at + 4 <= b.size()) {
        // A flag array kept between calls stops a walk that runs into the chain of an earlier one,
        // so many starts in one buffer do not go through the same segments again and again.
        if (walked != nullptr) {
            if ((*walked)[at]) return std::nullopt;
            (*walked)[at] = true;
        }
        if (byte(at) != 0xFF) return std::nullopt;
        const unsigned marker = byte(at + 1);
        // Only segments with a length may come before the frame header.
        if (marker == 0xFF || marker == 0x00 || marker == 0xD8 || marker == 0xD9 ||
            (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)
            return std::nullopt;
        // The length has its high byte first and counts its own two bytes but not the marker, so
        // less than 2 is impossible. With 00 10 at a segment starting at 2, the length is 16 and
        // the next segment starts at 2 + 2 + 16 = 20.
        const std::size_t length = static_cast<std::size_t>(byte(at + 2)) << 8 | byte(at + 3);
        if (length < 2) return std::nullopt;
        // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // coding conditions).
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // The fields up to the component count take 8 bytes: length 2, sample precision 1,
            // height 2, width 2, components 1. The whole segment must be present, not just these
            // fields.
            if (length < 8 || at + 2 + length > b.size()) return std::nullopt;
            JpegHeader header;
            header.height = static_cast<std::uint32_t>(byte(at + 5)) << 8 | byte(at + 6);
            header.width = static_cast<std::uint32_t>(byte(at + 7)) << 8 | byte(at + 8);
            header.components = byte(at + 9);
            // A frame that leaves its height at zero counts as having no usable header.
            if (header.width == 0 || header.height == 0 || header.components == 0) return std::nullopt;
            return header;
        }
        if (marker == 0xDA) return std::nullopt;  // scan data before any frame header
        at += 2 + length;
    }
    return std::nullopt;
}

}  // namespace

// A single walk needs no flags: each step moves on by at least 4 bytes, so it ends by itself.
std::optional<JpegHeader> read_jpeg_header(std::string_view b) {
    return walk_jpeg_header(b, 0, nullptr);
}

// Passes the scan's own flags, so what one call walked through stays marked for the next. Asking
// twice for the same start gives none the second time once a segment there was marked.
std::optional<JpegHeader> JpegHeaderScan::header_at(std::size_t at) {
    return walk_jpeg_header(buffer_, at, &walked_);
}

// `pixels` must hold width × height × 3 bytes, row after row without padding. They are copied, so
// the caller may free them afterwards.
std::expected<Picture, std::string> picture_from_rgb(int width, int height, const std::uint8_t* pixels) {
    start_vips();
    VipsImage* image = vips_image_new_from_memory_copy(pixels, static_cast<std::size_t>(width) * height * 3,
                                                       width, height, 3, VIPS_FORMAT_UCHAR);
    if (image == nullptr) return std::unexpected(vips_reason());
    return Picture::adopt(image);
}

std::expected<Picture, std::string> apply_orientation(const Picture& picture, int orientation) {
    VipsImage* in = as_vips(picture);
    VipsImage* turned = nullptr;
    int failed = 0;
    switch (orientation) {
        case 2:
            failed = vips_flip(in, &turned, VIPS_DIRECTION_HORIZONTAL, nullptr);
            break;
        case 3:
            failed = vips_rot(in, &turned, VIPS_ANGLE_D180, nullptr);
            break;
        case 4:
            failed = vips_flip(in, &turned, VIPS_DIRECTION_VERTICAL, nullptr);
            break;
        case 6:
            failed = vips_rot(in, &turned, VIPS_ANGLE_D90, nullptr);
            break;
        case 8:
            failed = vips_rot(in, &turned, VIPS_ANGLE_D270, nullptr);
            break;
        case 5:
        case 7: {
            // Transpose (5) and transverse (7): a quarter turn and a mirror.
            VipsImage* quarter = nullptr;
            // Traced for 5 on the rows "a b" and "c d": the quarter turn clockwise gives "c a" and
            // "d b", the mirror then "a c" and "b d", so rows have become columns. For 7 the turn
            // goes the other way and the result is "d b" and "c a".
            if (vips_rot(in, &quarter, orientation == 5 ? VIPS_ANGLE_D90 : VIPS_ANGLE_D270, nullptr))
                return std::unexpected(vips_reason());
            // Releases the half-way image at the end of this block; `turned` keeps its own
            // reference to it.
            Picture hold = Picture::adopt(quarter);
            failed = vips_flip(quarter, &turned, VIPS_DIRECTION_HORIZONTAL, nullptr);
            break;
        }
        default:
            // Orientation 1 and values outside 1 to 8 need no turn. The result shares the image,
            // so it needs a reference of its own.
            g_object_ref(in);
            return Picture::adopt(in);
    }
    if (failed) return std::unexpected(vips_reason());
    // Evaluates the turn now and gives an image of its own, so removing the tag below does not
    // touch the caller's picture.
    VipsImage* copied = vips_image_copy_memory(turned);
    g_object_unref(turned);
    if (copied == nullptr) return std::unexpected(vips_reason());
    // The pixels are upright now; the tag must not turn them again.
    vips_image_remove(copied, VIPS_META_ORIENTATION);
    return Picture::adopt(copied);
}

std::expected<Picture, std::string> flatten_on_white(const Picture& picture) {
    const int bands = picture.bands();
    VipsImage* in = as_vips(picture);
    if (bands == 3) {
        // Already RGB: the same pixels, shared.
        g_object_ref(in);
        return Picture::adopt(in);
    }
    if (bands == 1) {
        VipsImage* three = nullptr;
        // The one grey band is used three times, which gives equal red, green and blue.
        VipsImage* parts[3] = {in, in, in};
        if (vips_bandjoin(parts, &three, 3, nullptr)) return std::unexpected(vips_reason());
        Picture joined = Picture::adopt(three);
        VipsImage* rgb = nullptr;
        // Changes no pixel: the copy only marks the joined bands as sRGB instead of grey.
        if (vips_copy(three, &rgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr))
            return std::unexpected(vips_reason());
        return Picture::adopt(rgb);
    }
    // With alpha: laid on white in integers, pixel by pixel.
    const std::size_t count = static_cast<std::size_t>(picture.width()) * picture.height();
    std::string pixels = picture_pixels(picture);
    // picture_pixels returns an empty string on failure, which this check catches before the loop
    // reads from it.
    if (pixels.size() != count * static_cast<std::size_t>(bands))
        return std::unexpected(std::string("the picture's pixels are incomplete"));
    std::vector<std::uint8_t> out(count * 3);
    const auto* p = reinterpret_cast<const std::uint8_t*>(pixels.data());
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* px = p + i * bands;
        const unsigned alpha = px[bands - 1];
        for (int c = 0; c < 3; ++c) {
            // Two bands are grey and alpha, so the grey value serves all three colours.
            const unsigned value = bands == 2 ? px[0] : px[c];
            // Alpha 255 keeps the value and alpha 0 gives white. A value of 100 at alpha 128 gives
            // (12,800 + 32,385) / 255 = 177, rounded down.
            out[i * 3 + c] = static_cast<std::uint8_t>((value * alpha + 255u * (255u - alpha)) / 255u);
        }
    }
    return picture_from_rgb(picture.width(), picture.height(), out.data());
}

std::expected<Picture, std::string> to_rgba(const Picture& picture) {
    const int bands = picture.bands();
    if (bands == 4) {
        g_object_ref(as_vips(picture));
        return Picture::adopt(as_vips(picture));
    }
    VipsImage* colour = as_vips(picture);
    // Declared out here because `colour` may point to its image after the block below has ended.
    Picture grey_rgb;
    if (bands <= 2) {
        // Grey (with or without alpha) into three equal bands, its alpha kept.
        VipsImage* grey = nullptr;
        if (vips_extract_band(colour, &grey, 0, nullptr)) return std::unexpected(vips_reason());
        Picture grey_band = Picture::adopt(grey);
        VipsImage* parts[4] = {grey, grey, grey, nullptr};
        int count = 3;
        Picture alpha_band;
        if (bands == 2) {
            VipsImage* alpha = nullptr;
            if (vips_extract_band(colour, &alpha, 1, nullptr)) return std::unexpected(vips_reason());
            alpha_band = Picture::adopt(alpha);
            parts[3] = alpha;
            count = 4;
        }
        VipsImage* joined = nullptr;
        if (vips_bandjoin(parts, &joined, count, nullptr)) return std::unexpected(vips_reason());
        grey_rgb = Picture::adopt(joined);
        // Grey with alpha has its four bands already, so it must not get the opaque band added
        // further down.
        if (count == 4) {
            VipsImage* tagged = nullptr;
            if (vips_copy(joined, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr))
                return std::unexpected(vips_reason());
            return Picture::adopt(tagged);
        }
        colour = joined;
    }
    VipsImage* with_alpha = nullptr;
    // Pictures that reach this point have no alpha; the constant band of 255 makes them fully
    // opaque.
    if (vips_bandjoin_const1(colour, &with_alpha, 255.0, nullptr)) return std::unexpected(vips_reason());
    Picture joined = Picture::adopt(with_alpha);
    VipsImage* tagged = nullptr;
    if (vips_copy(with_alpha, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr))
        return std::unexpected(vips_reason());
    return Picture::adopt(tagged);
}

std::expected<std::string, std::string> encode_png(const Picture& picture) {
    void* buffer = nullptr;
    std::size_t length = 0;
    // Stripping leaves metadata such as the orientation tag out of the file, so a picture that
    // needs turning must be turned before it is encoded.
    if (vips_pngsave_buffer(as_vips(picture), &buffer, &length, "strip", TRUE, nullptr))
        return std::unexpected(vips_reason());
    // The buffer belongs to the caller and comes from GLib, so it is copied and then freed with
    // g_free.
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

std::expected<Picture, std::string> resize_picture(const Picture& picture, int width, int height,
                                                   ResizeKernel kernel) {
    VipsImage* in = as_vips(picture);
    // Each side has its own scale, so the proportions may change: 4000 × 3000 to 1000 × 1000 uses
    // 0.25 and about 0.333. The picture must not be empty, as its sides are the divisors.
    const double hscale = static_cast<double>(width) / picture.width();
    const double vscale = static_cast<double>(height) / picture.height();
    VipsImage* resized = nullptr;
    const VipsKernel vips_kernel =
        kernel == ResizeKernel::lanczos3 ? VIPS_KERNEL_LANCZOS3 : VIPS_KERNEL_LINEAR;
    if (vips_resize(in, &resized, hscale, "vscale", vscale, "kernel", vips_kernel, nullptr))
        return std::unexpected(vips_reason());
    Picture result = Picture::adopt(resized);
    if (result.width() != width || result.height() != height) {
        // Rounding inside libvips may miss by a pixel: trim or pad to the size asked for.
        VipsImage* exact = nullptr;
        // Centres the picture in the asked size; where a pixel is missing, the edge pixels are
        // repeated, so no dark line appears.
        if (vips_gravity(resized, &exact, VIPS_COMPASS_DIRECTION_CENTRE, width, height, "extend",
                         VIPS_EXTEND_COPY, nullptr))
            return std::unexpected(vips_reason());
        // The assignment drops this function's reference to `resized`; `exact` still holds the one
        // it needs.
        result = Picture::adopt(exact);
    }
    return result;
}

std::expected<std::string, std::string> encode_jpeg(const Picture& picture, int quality) {
    void* buffer = nullptr;
    std::size_t length = 0;
    // As in encode_png the metadata is left out, the orientation tag with it.
    if (vips_jpegsave_buffer(as_vips(picture), &buffer, &length, "Q", quality, "strip", TRUE, nullptr))
        return std::unexpected(vips_reason());
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

// For an 8-bit picture the bytes number width × height × bands, with no padding between rows, and
// flatten_on_white steps through them on that footing. An empty string means failure.
std::string picture_pixels(const Picture& picture) {
    std::size_t size = 0;
    void* memory = vips_image_write_to_memory(as_vips(picture), &size);
    if (memory == nullptr) {
        // The reason is not passed on, so it is cleared here rather than left to appear in a later
        // message.
        vips_error_clear();
        return {};
    }
    std::string pixels(static_cast<const char*>(memory), size);
    g_free(memory);
    return pixels;
}

}  // namespace brelin
