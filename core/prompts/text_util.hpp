#pragma once
// Small line helpers shared by the prompt code (not part of its interface).

#include <string_view>
#include <vector>

namespace brelin::prompts::detail {

// Splits at line feeds; a carriage return before a line feed is dropped. A final line feed ends the last line
// (no empty line after it).
std::vector<std::string_view> split_lines(std::string_view text);
// Whether the line, after leading white space, opens or closes a code fence.
bool is_fence_line(std::string_view line);

}  // namespace brelin::prompts::detail
