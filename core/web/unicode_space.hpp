#pragma once
// Unicode White_Space tests on UTF-8 text, for trimming what people and models type. Invalid bytes are never
// white space.

#include <cstddef>
#include <string_view>

namespace brelin::web {

// The length in bytes of the white-space character starting at `pos`, or 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t pos);
bool contains_white_space(std::string_view text);
std::string_view trim_space_start(std::string_view text);
std::string_view trim_space_end(std::string_view text);
inline std::string_view trim_space(std::string_view text) {
    return trim_space_end(trim_space_start(text));
}

}  // namespace brelin::web
