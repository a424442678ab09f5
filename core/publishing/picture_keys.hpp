#pragma once
// The key texts that name a picture between the back end and the publish dialog: "file:<id>" for a stored
// file, "folder:" and the compact JSON pair [folder, path] for a file of a shared folder, "web:<address>"
// for a picture on the web; which stored files count as pictures a page may carry; and which keys a call
// chose. Pure: texts and records in, texts and records out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/publishing/picture_checks.hpp"
#include "store/files.hpp"

namespace brelin::publish {

// What every key that cannot be read back, or names no stored picture any more, is answered with.
inline constexpr std::string_view kPictureGoneText = "A picture you chose is no longer there.";

// The source of a stored file: its id, name, media type, size, digest and creation time.
PictureSource stored_picture_source(const VFile& file);

// The key text of a source.
std::string picture_key(const PictureSource& source);

// A key read back without the library: a folder or web source whole, a stored file's source with only its
// id (the library gives the rest). None for any text that is no key: "file:" without a decimal number that
// fits 64 bits (one "+" or "-" allowed), "folder:" without a JSON array whose first two items are texts
// (more items are ignored), "web:" without an http or https address, and every other text.
std::optional<PictureSource> read_picture_key(std::string_view key);

// A stored file a page may carry: its media type exactly "image/png", "image/gif", "image/jpeg" or
// "image/webp", or a HEIC/HEIF picture (is_heic_file).
bool is_publishable_picture_file(const VFile& file);

// The chosen keys: `keys` when the call gave them, else one "file:<id>" per stored-file id, in order.
std::vector<std::string> chosen_picture_keys(const std::optional<std::vector<std::string>>& keys,
                                             const std::vector<std::int64_t>& file_ids);

}  // namespace brelin::publish
