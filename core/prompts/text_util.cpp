#include "core/prompts/text_util.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace brelin::prompts::detail {

namespace {

// Length of the white-space character at the start of `text`, 0 when there is none.
std::size_t space_at_start(std::string_view text) {
    if (text.empty()) return 0;
    auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
    int32_t i = 0;
    UChar32 cp = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), cp);
    return (cp >= 0 && u_isUWhiteSpace(cp)) ? static_cast<std::size_t>(i) : 0;
}

std::size_t space_at_end(std::string_view text) {
    if (text.empty()) return 0;
    auto c = static_cast<unsigned char>(text.back());
    if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
    auto i = static_cast<int32_t>(text.size());
    UChar32 cp = 0;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, cp);
    return (cp >= 0 && u_isUWhiteSpace(cp)) ? text.size() - static_cast<std::size_t>(i) : 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    while (auto n = space_at_start(text)) text.remove_prefix(n);
    return text;
}

std::string_view trim(std::string_view text) {
    text = trim_start(text);
    while (auto n = space_at_end(text)) text.remove_suffix(n);
    return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

bool is_fence_line(std::string_view line) {
    return trim_start(line).starts_with("```");
}

}  // namespace brelin::prompts::detail
