#pragma once
// HEIF pictures (HEIC and AVIF) through libheif: recognising them by their "ftyp" box, decoding them and
// writing them as JPEG. Thread-safe.

#include <expected>
#include <string>
#include <string_view>

#include "core/picture.hpp"

namespace brelin {

// At least 12 bytes, "ftyp" at bytes 4 to 7 and a HEIC major brand ("mif1", "msf1", "heic", "heim", "heis",
// "heix", "hevc", "hevm", "hevs", "hevx").
bool is_heic(std::string_view bytes);
// is_heic, or the major brand "mif2", "mif3", "avif" or "avis".
bool is_heif_content(std::string_view bytes);

// The primary picture, upright, as 8-bit RGB. Errors are the reason alone ("missing ftyp box",
// "ftyp too short", "not a HEIF file", libheif's text, "the picture is damaged").
std::expected<Picture, std::string> decode_heif_picture(std::string_view bytes);

// The picture as JPEG at `quality`; with `publishing_size` its longer side is brought down to 2560 pixels.
// Errors: "Could not read the HEIC file: <reason>", "Could not write the JPG: <reason>".
std::expected<std::string, std::string> decode_heic(std::string_view bytes, bool publishing_size,
                                                    int quality);

}  // namespace brelin
