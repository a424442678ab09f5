#include "core/pretty/indent.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace brelin::pretty {
namespace {

// The byte length of the white space that opens the line; the whole line when it is blank.
std::size_t leading_white_bytes(std::string_view line) { return line.size() - trim_white_start(line).size(); }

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
