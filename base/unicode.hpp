#pragma once
// Unicode text rules shared by the library and the layers above it: full lower case (with the final-sigma
// rule), white space and alphanumeric tests by Unicode properties, and the normalised form of a request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

// Full Unicode lower case of a whole text (a capital sigma that ends a word becomes a final sigma).
// None when the text is not valid UTF-8.
std::optional<std::string> unicode_lower(std::string_view text);
// Full Unicode upper case of a whole text ("ß" becomes "SS"). None when the text is not valid UTF-8.
std::optional<std::string> unicode_upper(std::string_view text);

// The full lower-case mapping of one code point on its own (one to three code points, no context).
std::u32string lower_char(char32_t c);
// Full Unicode case folding of one code point ("ß" and "ẞ" become "ss", "Σ" and "ς" become "σ"): the
// context-free mapping that makes texts equal regardless of letter case.
std::u32string fold_char(char32_t c);
// Whether the full lower case of the code point differs from it (Unicode Changes_When_Lowercased).
bool changes_when_lowercased(char32_t c);
// Whether the case folding of the code point differs from it (Unicode Changes_When_Casefolded).
bool changes_when_casefolded(char32_t c);

// Unicode White_Space.
bool is_white_space(char32_t c);
// Unicode Alphabetic, or numeric (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Whether the bytes are well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view text);
// The text with invalid UTF-8 sequences replaced by U+FFFD (each maximal bad sequence once).
std::string utf8_lossy(std::string_view bytes);
// Code points of valid UTF-8 text (invalid sequences read as U+FFFD).
std::u32string utf8_decode(std::string_view text);
void utf8_append(std::string& out, char32_t c);

// The pieces of a text between runs of Unicode white space, empty pieces dropped.
std::vector<std::string> split_white(std::string_view text);
// Those pieces joined by one space: every run of white space becomes one space, none at either end.
std::string collapse_white(std::string_view text);
// The text without Unicode white space at either end, or at its start. A bad or cut-off UTF-8 sequence
// counts as text, never as white space.
std::string_view trim_white(std::string_view text);
std::string_view trim_white_start(std::string_view text);
// The text without ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return) at
// either end; other bytes, valid UTF-8 or not, stay.
std::string_view trim_ascii_white(std::string_view text);

// The value of `apps.prompt_norm`: the words joined by one space, lower-cased, with characters that are
// neither letters nor digits removed from both ends.
std::string normalize_prompt(std::string_view text);

// The first `count` code points of a text (all of it when shorter).
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace brelin
