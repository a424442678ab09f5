#include "core/openui/openui_page.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace brelin {
namespace {

void append_escaped_title(std::string& out, std::string_view title) {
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
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Every "</script", whatever its case, becomes "<\/script".
void append_escaped_program(std::string& out, std::string_view program) {
    constexpr std::string_view kEnd = "</script";
    auto same = [](char a, char b) { return ascii_lower(a) == b; };
    auto from = program.begin();
    for (;;) {
        auto found = std::search(from, program.end(), kEnd.begin(), kEnd.end(), same);
        out.append(from, found);
        if (found == program.end()) return;
        out += "<\\/script";
        from = found + static_cast<std::ptrdiff_t>(kEnd.size());
    }
}

}  // namespace

std::string openui_page(std::string_view title, std::string_view program) {
    const std::string_view code = trim_white(program);
    std::string page;
    page.reserve(code.size() + title.size() + 160);
    page += "<!doctype html>\n<html><head><title>";
    append_escaped_title(page, title);
    page += "</title></head>\n<body>\n";
    page += kOpenUiSourceTag;
    page += '\n';
    append_escaped_program(page, code);
    page += "\n</script>\n</body></html>\n";
    return page;
}

}  // namespace brelin
