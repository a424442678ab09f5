#include "core/openui/openui_page.hpp"

#include "base/unicode.hpp"

namespace brelin {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void append_escaped_title(std::string& out, std::string_view title) {
    for (char c : title) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
}

// Every "</script", whatever its case, becomes "<\/script".
void append_escaped_program(std::string& out, std::string_view program) {
    constexpr std::string_view kEnd = "</script";
    std::size_t i = 0;
    while (i < program.size()) {
        if (program[i] == '<' && ascii_iequal(program.substr(i, kEnd.size()), kEnd)) {
            out += "<\\/script";
            i += kEnd.size();
        } else {
            out += program[i++];
        }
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
