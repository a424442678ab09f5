#include "core/prompts/text_util.hpp"

#include "base/unicode.hpp"

namespace brelin::prompts::detail {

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

bool is_fence_line(std::string_view line) {
    // Only leading white space counts, so trimming both ends is enough to look at the start.
    return trim_white(line).starts_with("```");
}

}  // namespace brelin::prompts::detail
