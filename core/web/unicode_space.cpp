#include "core/web/unicode_space.hpp"

namespace brelin::web {

std::size_t white_space_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) {
        return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0;
    };
    const unsigned char b0 = byte(0);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
    if (b0 == 0xC2) return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
    if (b0 == 0xE1) return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;  // U+1680
    if (b0 == 0xE2) {
        const unsigned char b1 = byte(1), b2 = byte(2);
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
        if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
        return 0;
    }
    if (b0 == 0xE3) return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;  // U+3000
    return 0;
}

bool contains_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (white_space_at(text, i) != 0) return true;
    }
    return false;
}

std::string_view trim_space_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t n = white_space_at(text, pos);
        if (n == 0) break;
        pos += n;
    }
    return text.substr(pos);
}

std::string_view trim_space_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t n = 0;
        for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
            if (white_space_at(text, end - len) == len) {
                n = len;
                break;
            }
        }
        if (n == 0) break;
        end -= n;
    }
    return text.substr(0, end);
}

}  // namespace brelin::web
