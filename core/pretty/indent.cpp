#include "core/pretty/indent.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace brelin::pretty {
namespace {

// The byte length of the white space that opens the line; the whole line when it is blank.
std::size_t leading_white_bytes(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        const auto lead = static_cast<unsigned char>(line[at]);
        if (lead < 0x80) {
            if (!is_white_space(lead)) break;
            ++at;
            continue;
        }
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (at + length > line.size()) break;
        const std::u32string decoded = utf8_decode(line.substr(at, length));
        if (decoded.size() != 1 || !is_white_space(decoded[0])) break;
        at += length;
    }
    return at;
}

}  // namespace

std::size_t min_indent(std::span<const std::string_view> lines, std::size_t start_max) {
    std::size_t smallest = start_max;
    for (std::string_view line : lines) {
        const std::size_t indent = leading_white_bytes(line);
        if (indent == line.size()) continue;  // blank
        smallest = std::min(smallest, indent);
    }
    return smallest;
}

}  // namespace brelin::pretty
