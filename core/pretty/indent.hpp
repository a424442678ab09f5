#pragma once
// The common indentation of a block of lines, for laying out code and pages. Thread-safe.

#include <cstddef>
#include <span>
#include <string_view>

namespace brelin::pretty {

// The smallest count of leading white-space bytes (Unicode White_Space, a tab counting one byte) over the
// lines that are not blank, or `start_max` when every line is blank or there is none. It never exceeds
// `start_max`.
std::size_t min_indent(std::span<const std::string_view> lines, std::size_t start_max);

}  // namespace brelin::pretty
