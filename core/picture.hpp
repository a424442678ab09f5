#pragma once
// Decoding, turning, flattening, resizing and JPEG encoding of pictures, over libvips (PNG, JPEG, WebP, GIF,
// TIFF), gdk-pixbuf's "bmp" and "ico" loaders and libheif (HEIC, AVIF). The loader is picked by our own
// sniff of the first bytes, never by a library's guess: ImageMagick, PDF and SVG loaders are never reached.
// A picture whose width × height × 4 is above 512 MiB is refused from its header, before a pixel is decoded.
//
// Thread-safe: nothing is shared between calls (libvips keeps no operation cache here).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

inline constexpr std::uint64_t kMaxPicturePixelBytes = 512ull << 20;  // width × height × 4

enum class PictureFormat { unknown, png, jpeg, webp, gif, tiff, bmp, ico, heif };

// The format by the first bytes; heif when an "ftyp" box names a HEIF or AVIF brand.
PictureFormat sniff_picture(std::string_view bytes);

// A decoded picture, 8 bits per band: 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) bands. Move-only.
class Picture {
  public:
    Picture() = default;
    ~Picture();
    Picture(Picture&& other) noexcept : image_(other.image_) { other.image_ = nullptr; }
    Picture& operator=(Picture&& other) noexcept;
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    int width() const;
    int height() const;
    int bands() const;
    // The EXIF orientation (1 to 8) the decoder found, or 0.
    int orientation() const;

    // Takes over a libvips image (a `VipsImage*`).
    static Picture adopt(void* vips_image);
    void* vips() const { return image_; }

  private:
    void* image_ = nullptr;
};

// The whole picture decoded into memory (rotation and alpha left as they are). Errors are the decoder's
// reason ("not a picture format this app reads", "the picture is too large (W × H pixels)", libvips' text).
std::expected<Picture, std::string> decode_picture(std::string_view bytes);

// A JPEG only, failing on a truncated or damaged file rather than showing grey where data is missing.
std::expected<Picture, std::string> decode_jpeg_strict(std::string_view bytes);

// Width, height and bands of a JPEG from its header: marker segments walked by their lengths up to the first
// frame header; none at the first byte that is no marker. Reads nothing of the picture's data.
struct JpegHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 0;
};
std::optional<JpegHeader> read_jpeg_header(std::string_view bytes);

// Walks of headers at many places of one buffer (a scan for embedded JPEGs). Each segment is walked once: a
// walk that reaches a segment an earlier walk went through gives none, since that walk already reported the
// frame it leads to. So hostile nesting (starts hidden inside segments of a chain) keeps the scan linear.
class JpegHeaderScan {
  public:
    explicit JpegHeaderScan(std::string_view buffer) : buffer_(buffer), walked_(buffer.size()) {}
    // The header of a JPEG starting at `at` of the buffer.
    std::optional<JpegHeader> header_at(std::size_t at);

  private:
    std::string_view buffer_;
    std::vector<bool> walked_;
};

// An 8-bit RGB picture from packed pixels (width × height × 3 bytes).
std::expected<Picture, std::string> picture_from_rgb(int width, int height, const std::uint8_t* pixels);

// Turned and mirrored by an EXIF orientation (1 to 8); any other value leaves it as it is.
std::expected<Picture, std::string> apply_orientation(const Picture& picture, int orientation);

// 8-bit RGB: a picture with alpha laid on white, (c × a + 255 × (255 − a)) ÷ 255 in integers.
std::expected<Picture, std::string> flatten_on_white(const Picture& picture);

// 8-bit RGBA: grey made RGB, an opaque alpha band added where there is none.
std::expected<Picture, std::string> to_rgba(const Picture& picture);

enum class ResizeKernel { linear, lanczos3 };

// Resized to exactly width × height (no aspect kept), one pass for each direction, with the linear
// (triangle) kernel or Lanczos of radius 3.
std::expected<Picture, std::string> resize_picture(const Picture& picture, int width, int height,
                                                   ResizeKernel kernel = ResizeKernel::linear);

// PNG bytes (metadata left out).
std::expected<std::string, std::string> encode_png(const Picture& picture);

// JPEG bytes at a quality of 1 to 100 (metadata left out).
std::expected<std::string, std::string> encode_jpeg(const Picture& picture, int quality);

// The packed 8-bit pixels, band after band (for tests and checks).
std::string picture_pixels(const Picture& picture);

}  // namespace brelin
