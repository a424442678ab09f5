#include "core/text/word_chars.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "base/unicode.hpp"

namespace brelin {
namespace {

constexpr char32_t kNoChar = 0;

}  // namespace

bool is_word_char(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // Between 170 and 177 only "ª" is alphabetic and none is numeric, so one test serves both bounds.
    return c >= 170 && is_alphanumeric(c);
}

char32_t char_before(std::string_view text, std::size_t at) {
    if (at == 0 || at > text.size()) return kNoChar;
    // A character takes at most four bytes: a window of them keeps the offsets small in any text.
    const std::size_t from = at > 4 ? at - 4 : 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + from);
    auto offset = static_cast<std::int32_t>(at - from);
    UChar32 c = 0;
    U8_PREV_OR_FFFD(bytes, 0, offset, c);
    return static_cast<char32_t>(c);
}

char32_t char_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return kNoChar;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + at);
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - at));
    std::int32_t offset = 0;
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(bytes, offset, length, c);
    return static_cast<char32_t>(c);
}

bool is_whole_word(std::string_view text, std::size_t start, std::size_t end) {
    return !is_word_char(char_before(text, start)) && !is_word_char(char_at(text, end));
}

}  // namespace brelin
