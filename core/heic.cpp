/*
 * Recognises HEIF bytes by the brand in their first box and turns them into a Picture or a JPEG.
 * decode_heif_picture first checks the box itself, then takes libheif from context to image handle
 * to decoded image, testing the size before pixels are decoded, and copies the rows into a tight
 * RGB buffer. decode_heic builds on it: it shrinks the picture if asked and encodes it, putting a
 * prefix before each error. No state is kept between calls.
 */
#include "core/heic.hpp"

#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace brelin {

namespace {

// The array size has to equal the number of entries: a spare one would be an empty view, equal to
// the empty brand that major_brand gives for bytes without the box, and is_heic would accept them.
constexpr std::array<std::string_view, 10> kHeicBrands = {"mif1", "msf1", "heic", "heim", "heis",
                                                          "heix", "hevc", "hevm", "hevs", "hevx"};
constexpr std::array<std::string_view, 4> kOtherHeifBrands = {"mif2", "mif3", "avif", "avis"};
// What the decoder accepts as the major or a compatible brand.
constexpr std::array<std::string_view, 10> kDecodableBrands = {"heic", "heix", "hevc", "hevx", "mif1",
                                                               "msf1", "mif2", "mif3", "avif", "avis"};

template <std::size_t N>
bool one_of(std::string_view brand, const std::array<std::string_view, N>& brands) {
    return std::find(brands.begin(), brands.end(), brand) != brands.end();
}

std::string_view major_brand(std::string_view bytes) {
    if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return {};
    return bytes.substr(8, 4);
}

// Needs four bytes from `at` on; the callers check the length. The cast to unsigned char keeps
// bytes from 0x80 up from being sign-extended.
std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// Our own check of the first box before libheif sees the bytes: none when it names a decodable brand.
std::optional<std::string> check_ftyp(std::string_view bytes) {
    if (bytes.size() < 8 || bytes.substr(4, 4) != "ftyp") return "missing ftyp box";
    std::uint64_t size = read_be32(bytes, 0);
    std::size_t header = 8;
    // A size field of 1 means the real size follows as 64 bits in bytes 8 to 15, and 0 means the
    // box runs to the end of the data.
    if (size == 1) {
        if (bytes.size() < 16) return "ftyp too short";
        size = static_cast<std::uint64_t>(read_be32(bytes, 8)) << 32 | read_be32(bytes, 12);
        header = 16;
    } else if (size == 0) {
        size = bytes.size();
    }
    // The body must hold the major brand and the four version bytes after it. For a size of 24
    // with an 8-byte header the body has 16 bytes: major brand at 0, version at 4, compatible
    // brands at 8 and 12.
    if (size < header + 8 || size > bytes.size()) return "ftyp too short";
    const std::string_view body = bytes.substr(header, static_cast<std::size_t>(size) - header);
    if (one_of(body.substr(0, 4), kDecodableBrands)) return std::nullopt;
    for (std::size_t at = 8; at + 4 <= body.size(); at += 4)
        if (one_of(body.substr(at, 4), kDecodableBrands)) return std::nullopt;
    return "not a HEIF file";
}

struct ContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleFree {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageFree {
    void operator()(heif_image* image) const { heif_image_release(image); }
};

std::string heif_text(const heif_error& error) {
    return error.message && *error.message ? error.message : "the HEIF decoder failed";
}

}  // namespace

bool is_heic(std::string_view bytes) {
    return one_of(major_brand(bytes), kHeicBrands);
}

bool is_heif_content(std::string_view bytes) {
    return is_heic(bytes) || one_of(major_brand(bytes), kOtherHeifBrands);
}

std::expected<Picture, std::string> decode_heif_picture(std::string_view bytes) {
    if (auto refused = check_ftyp(bytes)) return std::unexpected(*refused);
    std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    if (!context) return std::unexpected(std::string("the HEIF decoder could not start"));
    // libheif's own bound on pixels, the square of this side: 512 MiB of RGBA.
    heif_context_set_maximum_image_size_limit(context.get(), 11585);
    // libheif reads straight from `bytes`, which must stay in place until the context is freed at
    // the end of this method.
    heif_error error =
        heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr);
    if (error.code != heif_error_Ok) return std::unexpected(heif_text(error));
    heif_image_handle* raw_handle = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &raw_handle);
    if (error.code != heif_error_Ok) return std::unexpected(heif_text(error));
    std::unique_ptr<heif_image_handle, HandleFree> handle(raw_handle);
    // Negative sizes become 0 before the cast, which would otherwise make them huge. In 64 bits
    // the product of two int sizes and 4 cannot overflow.
    const auto width = static_cast<std::uint64_t>(std::max(heif_image_handle_get_width(handle.get()), 0));
    const auto height = static_cast<std::uint64_t>(std::max(heif_image_handle_get_height(handle.get()), 0));
    if (width == 0 || height == 0 || width * height * 4 > kMaxPicturePixelBytes)
        return std::unexpected(std::string("the picture is too large (") + std::to_string(width) + " × " +
                               std::to_string(height) + " pixels)");
    heif_image* raw_image = nullptr;
    error = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                              nullptr);
    if (error.code != heif_error_Ok) return std::unexpected(heif_text(error));
    std::unique_ptr<heif_image, ImageFree> image(raw_image);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (plane == nullptr || w <= 0 || h <= 0 || stride < w * 3)
        return std::unexpected(std::string("the picture is damaged"));
    // Rows in the plane may be padded: with w = 5 and a stride of 16, row 1 starts at byte 16 in
    // the plane but at byte 15 in `packed`, and 15 bytes are copied.
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(w) * h * 3);
    for (int row = 0; row < h; ++row)
        std::memcpy(packed.data() + static_cast<std::size_t>(row) * w * 3,
                    plane + static_cast<std::size_t>(row) * stride, static_cast<std::size_t>(w) * 3);
    return picture_from_rgb(w, h, packed.data());
}

std::expected<std::string, std::string> decode_heic(std::string_view bytes, bool publishing_size,
                                                    int quality) {
    auto picture = decode_heif_picture(bytes);
    if (!picture) return std::unexpected("Could not read the HEIC file: " + picture.error());
    if (publishing_size) {
        // 4000 × 3000 becomes 2560 × 1920, and a picture whose longer side is 2560 or less keeps
        // its size. For 10000 × 1 the height rounds to 0, so the lower bound raises it to 1.
        const int longer = std::max(picture->width(), picture->height());
        if (longer > 2560) {
            const int width = std::max(1, static_cast<int>(std::lround(picture->width() * 2560.0 / longer)));
            const int height =
                std::max(1, static_cast<int>(std::lround(picture->height() * 2560.0 / longer)));
            auto smaller = resize_picture(*picture, width, height);
            if (!smaller) return std::unexpected("Could not read the HEIC file: " + smaller.error());
            picture = std::move(*smaller);
        }
    }
    auto jpeg = encode_jpeg(*picture, quality);
    if (!jpeg) return std::unexpected("Could not write the JPG: " + jpeg.error());
    return std::move(*jpeg);
}

}  // namespace brelin
