#include "core/agent/preview_input.hpp"

#include <optional>

#include "base/unicode.hpp"

namespace brelin::agent {
namespace {

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Skips Unicode white space and commas.
void skip_separators(std::string_view text, std::size_t& at) {
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead == ',') {
            ++at;
            continue;
        }
        const std::size_t length = sequence_length(lead);
        const std::u32string decoded = utf8_decode(text.substr(at, length));
        if (decoded.size() != 1 || !is_white_space(decoded[0])) return;
        at += length;
    }
}

std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (text.size() - at < 4) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = text[at + i];
        value <<= 4;
        if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
    }
    return value;
}

// Reads a JSON string after its opening quote, decoding escapes. False when it stopped before its closing
// quote (the end of the text, a cut-off escape).
bool read_string(std::string_view text, std::size_t& at, std::string& out) {
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            return true;
        }
        if (c != '\\') {
            const std::size_t run = text.find_first_of("\"\\", at);
            const std::size_t end = run == std::string_view::npos ? text.size() : run;
            out.append(text.substr(at, end - at));
            at = end;
            continue;
        }
        if (at + 1 >= text.size()) return false;
        const char escaped = text[at + 1];
        at += 2;
        switch (escaped) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto unit = hex4(text, at);
                if (!unit) return false;
                at += 4;
                char32_t code = *unit;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') return false;
                    auto low = hex4(text, at + 2);
                    if (!low) return false;
                    if (*low < 0xDC00 || *low > 0xDFFF) continue;  // not a pair: the lone half is dropped
                    at += 6;
                    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    continue;
                }
                utf8_append(out, code);
                break;
            }
            default: out += escaped;
        }
    }
    return false;
}

}  // namespace

PreviewInput read_preview_input(std::string_view text) {
    PreviewInput read;
    std::size_t at = text.find('{');
    if (at == std::string_view::npos) return read;
    ++at;
    while (true) {
        skip_separators(text, at);
        if (at >= text.size() || text[at] != '"') return read;
        ++at;
        std::string key;
        if (!read_string(text, at, key)) return read;
        const std::size_t colon = text.find(':', at);
        if (colon == std::string_view::npos) return read;
        at = colon + 1;
        skip_separators(text, at);
        if (at >= text.size()) return read;
        if (text[at] == '"') {
            ++at;
            std::string value;
            const bool finished = read_string(text, at, value);
            if (key == "code") read.code = std::move(value);
            else if (key == "title") read.title = std::move(value);
            if (!finished) return read;
            continue;
        }
        const std::size_t end = text.find_first_of(",}", at);
        const std::string_view value =
            trim_white(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (key == "patch") read.patch = value == "true";
        if (end == std::string_view::npos) return read;
        at = end;
        if (text[at] == '}') return read;
    }
}

}  // namespace brelin::agent
