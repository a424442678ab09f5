/*
 * Two paths turn loaded pictures into what a page carries: one builds entry lists beside separate
 * hashed blobs, the other puts the cleaned bytes into the entry itself. In both, a picture gets
 * its display name first, because a refusal quotes it, then passes the size limit, and only then
 * is typed and stripped by clean. The first refusal returns at once and drops whatever was
 * gathered for earlier pictures. Nothing is kept between calls.
 */
#include "core/publishing/picture_checks.hpp"

#include <fmt/format.h>

#include "base/hash.hpp"
#include "core/publishing/picture_metadata.hpp"
#include "core/text/ascii_case.hpp"

namespace brelin::publish {
namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string extension_of(std::string_view name) {
    // The last dot counts, so "a.tar.HEIC" gives "heic"; a name with no dot, or one ending in a
    // dot, gives an empty text.
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : lowered(name.substr(dot + 1));
}

std::string too_large(std::string_view name, std::uint64_t size, std::uint64_t limit) {
    return picture_message(name, fmt::format("too large to publish ({}; the limit is {})",
                                             megabytes_text(size), megabytes_text(limit)));
}

struct Cleaned {
    std::string mime;
    std::string bytes;
};

// Typed by the bytes, then stripped of metadata; refusals name the picture.
std::expected<Cleaned, std::string> clean(std::string_view name, std::string_view bytes) {
    auto mime = sniff_picture_type(bytes);
    // The SVG test runs only after the type sniff has failed, so it never turns a recognised
    // picture away; it just picks the more helpful refusal.
    if (!mime && looks_like_svg(bytes)) return std::unexpected(picture_message(name, kSvgPictureReason));
    if (!mime) return std::unexpected(picture_message(name, "it is not a PNG, JPEG, GIF or WebP picture"));
    auto stripped = strip_picture_metadata(bytes);
    if (!stripped) return std::unexpected(picture_message(name, stripped.error()));
    return Cleaned{std::string(*mime), std::move(*stripped)};
}

// A null pointer reads as zero bytes, so callers need no null test. The view borrows the shared
// string and must not outlive the picture's hold on it.
std::string_view bytes_of(const LoadedPicture& picture) {
    return picture.bytes ? std::string_view(*picture.bytes) : std::string_view();
}

}  // namespace

std::string picture_message(std::string_view name, std::string_view reason) {
    return fmt::format("\u201c{}\u201d: {}{}", name, reason, reason.ends_with('.') ? "" : ".");
}

bool is_heic_file(std::string_view name, std::string_view mime) {
    const std::string extension = extension_of(name);
    // The extension alone is enough, whatever the media type says. The media type is matched by
    // its start, so "image/heic-sequence" counts too.
    if (extension == "heic" || extension == "heif") return true;
    const std::string type = lowered(mime);
    return type.starts_with("image/heic") || type.starts_with("image/heif");
}

bool is_svg_file(std::string_view name, std::string_view mime) {
    const std::string extension = extension_of(name);
    return extension == "svg" || extension == "svgz" || lowered(mime).starts_with("image/svg");
}

std::string stored_picture_name(std::string_view name, std::string_view mime) {
    if (!is_heic_file(name, mime)) return std::string(name);
    // "IMG_1.HEIC" becomes "IMG_1.jpg", and "scan" with a HEIC media type becomes "scan.jpg". Only
    // the name changes here; the bytes are not converted.
    const std::size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot)) + ".jpg";
}

std::string picture_display_name(const PictureSource& source) {
    switch (source.kind) {
        case PictureKind::File:
            return stored_picture_name(source.name, source.mime);
        case PictureKind::Folder:
            return source.folder + "/" + source.path;
        case PictureKind::Web:
            break;
    }
    return source.url;
}

// Copies the three entry lists and leaves the blobs behind; entries refer to them by hash.
PageFiles page_files_of(const PreparedPictures& prepared) {
    return PageFiles{prepared.files, prepared.folders, prepared.fetched};
}

std::expected<PreparedPictures, std::string> check_publish_pictures(
    const std::vector<LoadedPicture>& pictures) {
    PreparedPictures prepared;
    for (const LoadedPicture& picture : pictures) {
        const std::string name = picture_display_name(picture.source);
        const std::string_view bytes = bytes_of(picture);
        // The limit applies to the bytes as loaded, before metadata is stripped, and a picture of
        // exactly 10485760 bytes still passes.
        if (bytes.size() > kMaxPublishedPicture)
            return std::unexpected(too_large(name, bytes.size(), kMaxPublishedPicture));
        auto cleaned = clean(name, bytes);
        if (!cleaned) return std::unexpected(std::move(cleaned.error()));
        // Hashing after cleaning lets two files that differ only in dropped metadata share one
        // blob.
        std::string hash = sha256_hex(cleaned->bytes);
        // Read now because the bytes may be moved into a blob below; the entries therefore give
        // the cleaned size, not the loaded one.
        const std::uint64_t size = cleaned->bytes.size();
        switch (picture.source.kind) {
            case PictureKind::File:
                prepared.files.push_back(
                    PageFile{picture.source.id, name, cleaned->mime, size, picture.stamp, hash});
                break;
            case PictureKind::Folder:
                prepared.folders.push_back(PageFolderFile{picture.source.folder, picture.source.path,
                                                          cleaned->mime, size, picture.stamp, hash});
                break;
            case PictureKind::Web:
                prepared.fetched.push_back(PageFetched{picture.source.url, cleaned->mime, size, hash});
                break;
        }
        bool known = false;
        // Inputs A, B, A give three entries but two blobs. This step must follow the switch, since
        // it moves the hash that the entries copy.
        for (const PreparedBlob& blob : prepared.blobs) known = known || blob.sha256 == hash;
        if (!known)
            prepared.blobs.push_back(PreparedBlob{std::move(hash), std::move(cleaned->bytes), cleaned->mime});
    }
    return prepared;
}

std::expected<std::vector<PageInlineFile>, std::string> inline_stored_picture(
    const std::vector<LoadedPicture>& pictures) {
    std::vector<PageInlineFile> inlined;
    for (const LoadedPicture& picture : pictures) {
        // Tested before the name and size, so a folder or web picture is refused for its kind even
        // when it is also too large.
        if (picture.source.kind != PictureKind::File)
            return std::unexpected(picture_message(picture_display_name(picture.source),
                                                   "this server cannot carry pictures from shared folders or "
                                                   "the web. Untick it."));
        const std::string name = stored_picture_name(picture.source.name, picture.source.mime);
        const std::string_view bytes = bytes_of(picture);
        if (bytes.size() > kMaxInlinePicture)
            return std::unexpected(too_large(name, bytes.size(), kMaxInlinePicture));
        auto cleaned = clean(name, bytes);
        if (!cleaned) return std::unexpected(std::move(cleaned.error()));
        // There is no sharing by hash on this path: the same picture given twice is carried twice.
        inlined.push_back(PageInlineFile{picture.source.id, name, std::move(cleaned->mime), picture.stamp,
                                         std::move(cleaned->bytes)});
    }
    return inlined;
}

}  // namespace brelin::publish
