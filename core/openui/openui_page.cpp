#include "core/openui/openui_page.hpp"

#include "base/unicode.hpp"

namespace brelin {

namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != prefix[i]) return false;
    }
    return true;
}

// A program must never end its own script element.
std::string escaped_program(std::string_view program) {
    std::string out;
    out.reserve(program.size());
    for (std::size_t i = 0; i < program.size(); ++i) {
        if (program[i] == '<' && starts_with_ignoring_case(program.substr(i), "</script")) {
            out += "<\\/script";
            i += 7;
            continue;
        }
        out += program[i];
    }
    return out;
}

std::string escaped_title(std::string_view title) {
    std::string out;
    for (char c : title) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string openui_page(std::string_view title, std::string_view program) {
    std::string page = "<!doctype html>\n<html><head><title>";
    page += escaped_title(title);
    page += "</title></head>\n<body>\n";
    page += kOpenUiSourceTag;
    page += '\n';
    page += escaped_program(trim_white(program));
    page += "\n</script>\n</body></html>\n";
    return page;
}

}  // namespace brelin
