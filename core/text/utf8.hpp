#pragma once
// Small UTF-8 helpers for texts that come from outside (model output, server bodies): they never fail on
// invalid bytes, which count as one character each.

#include <cstddef>
#include <string>
#include <string_view>

namespace brelin {

// Unicode White_Space (U+0009..000D, U+0020, U+0085, U+00A0, U+1680, U+2000..200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool is_unicode_white_space(char32_t c);

std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// The first `count` characters (Unicode scalar values) of the text, never cutting one apart.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace brelin
