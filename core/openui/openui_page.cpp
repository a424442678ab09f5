/*
 * Builds the HTML page that carries a program in a script element, and decodes a JSON string that
 * may be cut off at any character. openui_page escapes the title for HTML and the program through
 * openui_source_text, then joins them between fixed markup. openui_stream_page takes that same
 * page for an empty program and puts its marker into the head. openui_stream_text stands apart
 * from the pages: it walks its text once and moves its position only past whole units, so a caller
 * can tell where decoding stopped.
 */
#include "core/openui/openui_page.hpp"

#include <optional>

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

// Builds the value four bits at a time, first digit highest: "00e9" gives 0xE9. None when fewer
// than four characters are left or one of them is no hexadecimal digit.
std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
    if (text.size() < at + 4) return std::nullopt;
    char32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = text[at + i];
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= static_cast<char32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= static_cast<char32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= static_cast<char32_t>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return value;
}

}  // namespace

std::string openui_source_text(std::string_view text, std::string_view pattern, std::string_view replacement) {
    if (pattern.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t from = 0;
    // `from` is the start of the text not yet copied. A match copies up to itself and moves both
    // positions past it, so matches cannot overlap and a replacement is not searched again:
    // "aXbxB" with "xb" matches at 1 and 3.
    for (std::size_t at = 0; at + pattern.size() <= text.size();) {
        bool same = true;
        for (std::size_t i = 0; i < pattern.size() && same; ++i)
            same = ascii_lower(text[at + i]) == ascii_lower(pattern[i]);
        if (!same) {
            ++at;
            continue;
        }
        out.append(text.substr(from, at - from)).append(replacement);
        at += pattern.size();
        from = at;
    }
    out.append(text.substr(from));
    return out;
}

std::string openui_page(std::string_view title, std::string_view program) {
    // The replacement is in lower case, so the letter case of a script end in the program is lost
    // here.
    const std::string code = openui_source_text(trim_white(program), "</script", "<\\/script");
    std::string page;
    page.reserve(code.size() + title.size() + 160);
    page += "<!doctype html>\n<html><head><title>";
    append_escaped_title(page, title);
    page += "</title></head>\n<body>\n";
    page += kOpenUiSourceTag;
    page += '\n';
    page += code;
    page += "\n</script>\n</body></html>\n";
    return page;
}

std::string openui_stream_page(std::string_view title) {
    std::string page = openui_page(title, "");
    constexpr std::string_view kHead = "<head>";
    // The shell's own head tag comes before the title, and a "<" in the title is escaped, so the
    // search always finds the shell's.
    page.replace(page.find(kHead), kHead.size(), R"(<head><meta name="openui-stream">)");
    return page;
}

StreamText openui_stream_text(std::string_view text) {
    StreamText read;
    // Both names refer into the result, so each early return below hands back the text and
    // position reached so far.
    std::size_t& at = read.used;
    std::string& out = read.text;
    out.reserve(text.size());  // decoding never makes the text longer
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            read.complete = true;
            return read;
        }
        if (c != '\\') {
            // Plain characters are copied as one run up to the next quote or backslash. Bytes of
            // longer UTF-8 characters equal neither, so they pass through unchanged.
            std::size_t end = at + 1;
            while (end < text.size() && text[end] != '"' && text[end] != '\\') ++end;
            out.append(text.data() + at, end - at);
            at = end;
            continue;
        }
        // A backslash at the very end is not counted as read: `used` stays on it.
        if (at + 1 >= text.size()) return read;
        const char escaped = text[at + 1];
        if (escaped != 'u') {
            at += 2;
            switch (escaped) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                default: out += escaped;
            }
            continue;
        }
        const std::optional<char32_t> unit = hex4(text, at + 2);
        if (!unit) return read;
        char32_t code = *unit;
        std::size_t length = 6;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate counts only with its low partner; without it the text stops here.
            if (text.size() < at + 12 || text[at + 6] != '\\' || text[at + 7] != 'u') return read;
            const std::optional<char32_t> low = hex4(text, at + 8);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return read;
            // Each half gives ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            length = 12;
        }
        at += length;
        if (code < 0xDC00 || code > 0xDFFF) utf8_append(out, code);  // a lone low surrogate is dropped
    }
    return read;
}

}  // namespace brelin
