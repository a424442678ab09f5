#pragma once
// The pictures chosen in the publish dialog, named by their keys ("file:<id>", "folder:<JSON pair>",
// "web:<address>"), resolved and loaded for the picture checks. A stored HEIC/HEIF picture is loaded as the
// JPEG the page carries.
//
// Blocks (library, picture decoding): call it on the pool for blocking work. Thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/publishing/picture_checks.hpp"
#include "store/files.hpp"

namespace brelin {

class Store;

inline constexpr std::string_view kPictureGoneText = "A picture you chose is no longer there.";

// "file:" and the id in decimal.
std::string file_picture_key(std::int64_t id);
// The stored-file id of a "file:" key (an optional "+" allowed); none for any other text.
std::optional<std::int64_t> file_key_id(std::string_view key);

// A stored file's picture as it is published: HEIC/HEIF converted to JPEG. The conversion's text on failure.
std::expected<std::string, std::string> publishable_stored_bytes(const VFile& file, std::string bytes);
// Whether a stored file is a picture a page may carry: PNG, GIF, JPEG or WebP by its media type, or HEIC.
bool is_publishable_picture(const VFile& file);

// The pictures of `keys`, in order; the first that cannot be loaded ends it with its text.
std::expected<std::vector<publish::LoadedPicture>, std::string> load_publish_pictures(
    Store& store, const std::vector<std::string>& keys);

}  // namespace brelin
