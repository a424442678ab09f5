#include "core/web/address.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace brelin::web {
namespace {

bool contains_white_space(std::string_view text) {
    return std::ranges::any_of(utf8_decode(text), [](char32_t c) { return is_white_space(c); });
}

bool is_web_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https";
}

// Whether the text begins with "http:" or "https:" in any letter case.
bool has_web_scheme(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(text.substr(0, colon));
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return is_web_scheme(scheme);
}

// Every byte but ASCII letters and digits as "%XX": the search text survives any query parser whole.
std::string encode_search(std::string_view words) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(words.size() * 3);
    for (char ch : words) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::expected<Url, std::string> normalize_address(std::string_view input) {
    const std::string_view s = trim_white(input);
    if (s.empty()) return std::unexpected(std::string("Enter an address or a search."));

    if (auto parsed = parse_url(s)) {
        if (is_web_scheme(parsed->scheme)) return parsed;
        // "localhost:3000" parses with the scheme "localhost"; "example.com:8080" with "example.com".
        if (!s.starts_with("localhost") && s.find("://") != std::string_view::npos) {
            return std::unexpected(std::string("Only http and https addresses can be opened."));
        }
    } else if (has_web_scheme(s) && !contains_white_space(s)) {
        // A web address with a fault says so; putting another "https://" in front would only hide it
        // ("https://https//example.org:99999/").
        return std::unexpected("Not a valid address: " + parsed.error());
    }

    const bool search = contains_white_space(s) ||
                        (s.find('.') == std::string_view::npos && !s.starts_with("localhost")) ||
                        s.ends_with('.');
    std::string text;
    if (search) {
        text = std::string(kWebSearchAddress) + encode_search(s);
    } else {
        text = s.starts_with("localhost") || s.starts_with("127.") ? "http://" : "https://";
        text += s;
    }
    auto url = parse_url(text);
    if (!url) return std::unexpected("Not a valid address: " + url.error());
    return url;
}

}  // namespace brelin::web
