#pragma once
// Word characters as privacy and the column classifier see them, and the characters on either side of a
// byte offset in UTF-8 text. Pure; thread-safe.

#include <cstddef>
#include <string_view>

namespace brelin {

// An ASCII letter or digit, "_", or a character of code 170 or more that is alphabetic, or of code 178 or
// more that is numeric.
bool is_word_char(char32_t c);

// The character that ends just before byte `at` / starts at byte `at`; none (a non-word character) at the
// edges of the text. A bad UTF-8 sequence reads as U+FFFD.
char32_t char_before(std::string_view text, std::size_t at);
char32_t char_at(std::string_view text, std::size_t at);

// Whether the span [start, end) stands alone: the characters just outside it are not word characters.
bool is_whole_word(std::string_view text, std::size_t start, std::size_t end);

}  // namespace brelin
