/*
 * Copies text byte by byte, so UTF-8 sequences pass unchanged, and replaces four characters that
 * have a meaning in HTML.
 */
#include "core/html_escape.hpp"

namespace brelin {

std::string escape_html(std::string_view text) {
    std::string out;
    // An eighth extra leaves room for some entities before the string has to grow.
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace brelin
