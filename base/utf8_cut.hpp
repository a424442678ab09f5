#pragma once
// Cutting text at a byte limit without splitting a character.

#include <cstddef>
#include <string_view>

namespace brelin {

// The byte length of the longest start of `text` no longer than `limit` bytes that splits no character: a cut
// inside a UTF-8 sequence steps back to its first byte. All of it when it is no longer than `limit`.
constexpr std::size_t utf8_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace brelin
