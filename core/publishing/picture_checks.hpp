#pragma once
// The checks every picture passes before it goes out with a published page: typed by its bytes, at most
// 10 MiB, cleaned of hidden metadata and named by the SHA-256 of the cleaned bytes (one blob per distinct
// picture); and the stricter inline path for servers that keep no page files (stored files of at most 3 MiB,
// carried in the page). Pure: loaded pictures in, prepared lists or the first picture's refusal out.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/publishing/page_files.hpp"

namespace brelin::publish {

inline constexpr std::uint64_t kMaxPublishedPicture = 10ull << 20;
inline constexpr std::uint64_t kMaxInlinePicture = 3ull << 20;

enum class PictureKind { File, Folder, Web };

// Where a picture comes from: a stored file (its record's id, name, media type, size, digest and creation
// time), a file of a shared folder (folder, path) or a web address (url).
struct PictureSource {
    PictureKind kind = PictureKind::File;
    std::int64_t id = 0;
    std::string name;
    std::string mime;
    std::int64_t size = 0;
    std::string sha256;  // of the stored bytes, as the library keeps it (may be empty)
    std::int64_t created_at = 0;
    std::string folder;
    std::string path;
    std::string url;
};

// A source with its bytes (shared with whoever loaded them, read in place) and the loader's time value:
// the stored file's creation or the folder file's change, passed through to the page's element.
struct LoadedPicture {
    PictureSource source;
    std::shared_ptr<const std::string> bytes;
    std::int64_t stamp = 0;
};

struct PreparedBlob {
    std::string sha256;
    std::string bytes;  // cleaned
    std::string mime;
};

// One entry per picture in `files`, `folders` or `fetched` by its kind, in input order; several entries may
// name one blob.
struct PreparedPictures {
    std::vector<PreparedBlob> blobs;  // one per distinct cleaned picture, in order of first appearance
    std::vector<PageFile> files;
    std::vector<PageFolderFile> folders;
    std::vector<PageFetched> fetched;
};

// The entries as a page names them (embed_page_files).
PageFiles page_files_of(const PreparedPictures& prepared);

// A message about one picture: "“<name>”: <reason>.", the closing full stop not doubled.
std::string picture_message(std::string_view name, std::string_view reason);

// Why an SVG drawing is refused, in the sentence of picture_message.
inline constexpr std::string_view kSvgPictureReason =
    "it is an SVG drawing, and a published page carries only PNG, JPEG, GIF and WebP pictures";
// Whether a stored file is an SVG drawing, by its extension (svg, svgz) or media type (image/svg...).
bool is_svg_file(std::string_view name, std::string_view mime);

// Whether a stored file is a HEIC/HEIF picture, by its extension or media type.
bool is_heic_file(std::string_view name, std::string_view mime);
// A stored picture's name as the page carries it: a HEIC/HEIF file's with ".jpg" for its extension.
std::string stored_picture_name(std::string_view name, std::string_view mime);
// The name a picture is shown and refused under: the stored name, "<folder>/<path>", or the address.
std::string picture_display_name(const PictureSource& source);

// Every picture checked, cleaned and hashed, in order; the first refusal ends the check with its text.
std::expected<PreparedPictures, std::string> check_publish_pictures(
    const std::vector<LoadedPicture>& pictures);
// Stored files only, each at most 3 MiB, cleaned: for a server that keeps no page files.
std::expected<std::vector<PageInlineFile>, std::string> inline_stored_picture(
    const std::vector<LoadedPicture>& pictures);

}  // namespace brelin::publish
