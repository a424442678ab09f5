#pragma once
// ASCII letter case, for names that compare "without regard to ASCII case" (file extensions, database and
// table names): other bytes, UTF-8 included, compare as they are.

#include <algorithm>
#include <string_view>

namespace brelin {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// `text` ends with `suffix`, ASCII case ignored.
constexpr bool ascii_iends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && ascii_iequal(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace brelin
