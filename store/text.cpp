/*
 * Prepares text for searching and for display. Search input becomes either a full-text query or an
 * escaped LIKE pattern. Titles go through clean_title, which app_title applies to each candidate
 * in turn until one is not empty.
 */
#include "store/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/unicode.hpp"

namespace brelin {
namespace {

// The characters the full-text tokenizer keeps in tokens: letters, numbers and private use.
bool token_char(char32_t c) {
    constexpr std::uint32_t kTokenCategories = U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kTokenCategories) != 0;
}

}  // namespace

std::string full_text_query(std::string_view search) {
    std::string out;
    for (const std::string& word : split_white(search)) {
        const std::string text = utf8_lossy(word);
        bool has_token = false;
        for (char32_t c : utf8_decode(text)) has_token = has_token || token_char(c);
        // A word such as "--" would make a phrase without any token, so it is skipped before the
        // AND is added.
        if (!has_token) continue;
        if (!out.empty()) out += " AND ";
        out += '"';
        for (char ch : text) {
            out += ch;
            // A quotation mark inside a phrase is written twice, or it would end the phrase: the
            // word "c with its leading mark becomes """c"*.
            if (ch == '"') out += '"';
        }
        out += "\"*";
    }
    return out;
}

std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char ch : text) {
        // Going byte by byte is fine for UTF-8, as no byte of a multi-byte character equals one of
        // these three.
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
    // When the character is not found, find gives npos and substr keeps the whole text.
    text = text.substr(0, text.find('<'));
    text = text.substr(0, text.find('\n'));
    std::string joined = collapse_white(text);
    // Working on code points makes the limit count characters and keeps the cut from splitting
    // one.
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
    constexpr std::string_view kTitleTag = "<title>";
    // Only the page's letter is lowered, so the tag searched for must itself be in lower case.
    auto same_letter = [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    };
    const auto at = std::search(html.begin(), html.end(), kTitleTag.begin(), kTitleTag.end(), same_letter);
    if (at != html.end()) {
        // No search for the closing tag is needed, because clean_title stops at the next "<".
        cleaned = clean_title(html.substr(static_cast<std::size_t>(at - html.begin()) + kTitleTag.size()));
        if (!cleaned.empty()) return cleaned;
    }
    return clean_title(first_request(fallback));
}

}  // namespace brelin
