#pragma once
// A picture's embedded colour profile rewritten in a standard form before the picture is published: the
// profile's colour description alone (white point, primaries, tone curves, adaptation, black point) under a
// header of constants, so the picture keeps its colours while the profile's dates, device maker and model,
// creator, description, copyright and any other record stay behind. Pure: bytes in, bytes out.

#include <optional>
#include <string>
#include <string_view>

namespace brelin::publish {

// The standard form of an RGB or grey matrix-and-curves profile (the kind cameras, phones and editors embed);
// none for any other profile (lookup tables, other colour spaces) or a damaged one, which the caller drops.
std::optional<std::string> standard_colour_profile(std::string_view profile);

}  // namespace brelin::publish
