#pragma once
// Small text helpers shared by the prompt code (not part of its interface).

#include <cstddef>
#include <string_view>
#include <vector>

namespace brelin::prompts::detail {

// Trims Unicode white space at both ends (or only at the start).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
// Splits at line feeds; a carriage return before a line feed is dropped. A final line feed ends the last line
// (no empty line after it).
std::vector<std::string_view> split_lines(std::string_view text);
// The first `limit` characters (Unicode scalar values) of the text.
std::string_view first_chars(std::string_view text, std::size_t limit);
// Whether the line, after leading white space, opens or closes a code fence.
bool is_fence_line(std::string_view line);

}  // namespace brelin::prompts::detail
