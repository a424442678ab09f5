#pragma once
// Pictures put on the web with a published page: their type read from their bytes, and everything removed
// that a picture carries besides what it needs to be shown (camera and editor records, places, names,
// comments, thumbnails and whole other pictures appended to the file). Block by block, never decoding a
// pixel.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brelin::publish {

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the first bytes; none for anything else.
std::optional<std::string_view> sniff_picture_type(std::string_view bytes);

// Whether the bytes are an SVG drawing: after an optional byte-order mark, XML declaration, comments and
// document type, an <svg> element.
bool looks_like_svg(std::string_view bytes);

// The picture less its metadata, of the same type; else "it is not a PNG, JPEG, GIF or WebP picture" or
// "the picture is damaged" (the callers put them into sentences of their own). A JPEG that breaks off after
// its first scan is cut after its last whole piece and ends with an end marker, so nothing unread is kept.
std::expected<std::string, std::string> strip_picture_metadata(std::string_view bytes);

}  // namespace brelin::publish
