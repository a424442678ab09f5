#include "store/text.hpp"

#include "base/unicode.hpp"

namespace brelin {

std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char ch : text) {
        if (ch == '\\' || ch == '%' || ch == '_') out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

std::string_view first_request(std::string_view chain) {
    std::size_t joint = chain.find(kChainJoint);
    return joint == std::string_view::npos ? chain : chain.substr(0, joint);
}

std::string clean_title(std::string_view text) {
    text = text.substr(0, text.find('<'));
    text = text.substr(0, text.find('\n'));
    std::string joined = collapse_white(text);
    std::u32string cps = utf8_decode(joined);
    auto trimmable = [](char32_t c) { return c == U'"' || c == U'\'' || is_white_space(c); };
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && trimmable(cps[begin])) ++begin;
    while (end > begin && trimmable(cps[end - 1])) --end;
    const bool cut = end - begin > 80;
    if (cut) end = begin + 80;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) utf8_append(out, cps[i]);
    if (cut) out += "\u2026";
    return out;
}

std::string app_title(std::string_view title, std::string_view html, std::string_view fallback) {
    std::string cleaned = clean_title(title);
    if (!cleaned.empty()) return cleaned;
    std::string lowered(html);
    for (char& ch : lowered) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    std::size_t at = lowered.find("<title>");
    if (at != std::string::npos) {
        cleaned = clean_title(html.substr(at + 7));
        if (!cleaned.empty()) return cleaned;
    }
    return clean_title(first_request(fallback));
}

}  // namespace brelin
