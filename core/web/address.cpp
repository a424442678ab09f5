#include "core/web/address.hpp"

#include <algorithm>
#include <optional>

#include "base/unicode.hpp"
#include "core/http/address.hpp"

namespace brelin::web {
namespace {

bool contains_white_space(std::string_view text) {
    return std::ranges::any_of(utf8_decode(text), [](char32_t c) { return is_white_space(c); });
}

bool is_web_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https";
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// The scheme the text begins with, lowered, as a URL parser reads it: a letter, then letters, digits, "+",
// "-" and ".", then ":". None when the text does not begin so.
std::optional<std::string> leading_scheme(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const char first = text[0];
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return std::nullopt;
    if (!std::ranges::all_of(text.substr(0, colon), is_scheme_char)) return std::nullopt;
    std::string scheme(text.substr(0, colon));
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return scheme;
}

// Schemes a URL parser knows besides the web's: never opened, whatever follows them.
bool is_other_special_scheme(std::string_view scheme) {
    return scheme == "file" || scheme == "ftp" || scheme == "ws" || scheme == "wss";
}

// Every byte but ASCII letters and digits as "%XX": the search text survives any query parser whole.
std::string encode_search(std::string_view words) {
    return percent_encode(words, "");
}

}  // namespace

std::expected<Url, LinkFault> parse_download_link(std::string_view link) {
    auto parsed = parse_url(link);
    if (!parsed) return std::unexpected(LinkFault::not_address);
    if (!is_web_scheme(parsed->scheme)) return std::unexpected(LinkFault::other_scheme);
    const std::string_view rest = link.substr(parsed->scheme.size());
    if (!rest.starts_with("://") || rest.size() == 3 ||
        std::string_view("/\\?#").find(rest[3]) != std::string_view::npos)
        return std::unexpected(LinkFault::not_address);
    return std::move(*parsed);
}

std::expected<Url, std::string> normalize_address(std::string_view input) {
    const std::string_view s = trim_white(input);
    if (s.empty()) return std::unexpected(std::string("Enter an address or a search."));

    static const std::string kOnlyWeb = "Only http and https addresses can be opened.";
    const bool white = contains_white_space(s);
    const std::optional<std::string> scheme = leading_scheme(s);
    // "localhost:3000" reads as the scheme "localhost", "example.com:8080" as "example.com": host names with
    // a port, not schemes.
    const bool other_scheme = scheme && !is_web_scheme(*scheme) && !s.starts_with("localhost");

    auto parsed = parse_url(s);
    if (parsed && is_web_scheme(parsed->scheme)) return parsed;
    if (!parsed && scheme && is_web_scheme(*scheme) && !white) {
        // A web address with a fault says so; putting another "https://" in front would only hide it
        // ("https://https//example.org:99999/").
        return std::unexpected("Not a valid address: " + parsed.error());
    }
    // Another scheme is refused, whether or not the rest parses: "https://" in front would make its name a
    // host ("ftp://example.com%80/" becoming "https://ftp//example.com%80/"). Text with white space that
    // does not parse is a search.
    if (other_scheme && (parsed || !white) &&
        (s.find("://") != std::string_view::npos || is_other_special_scheme(*scheme))) {
        return std::unexpected(kOnlyWeb);
    }

    const bool search =
        white || (s.find('.') == std::string_view::npos && !s.starts_with("localhost")) || s.ends_with('.');
    // What would become an address with a scheme in front that cannot be a host name ("mailto:a@b.org",
    // which "https://" would turn into a user name "mailto:a" at the host "b.org") is refused too.
    if (!search && other_scheme && scheme->find('.') == std::string::npos) return std::unexpected(kOnlyWeb);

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

std::string address_for_approval(std::string_view address) {
    std::string shown(address);
    const auto url = parse_url(address);
    if (!url || url->host.empty()) return shown;
    if (!url->userinfo.empty()) {
        // "https://bank.example@evil.example/" reads as the bank's address but goes to evil.example.
        shown += "\nThis address goes to ";
        shown += url->host;
        if (url->port) shown += ":" + std::to_string(*url->port);
        shown += "; the part before \"@\" is a user name, not the site.";
    }
    switch (http::host_reach(url->host)) {
        case http::HostReach::this_computer:
            shown += "\nThis address is on this computer, not on the internet.";
            break;
        case http::HostReach::local_network:
            shown +=
                "\nThis address is on a local network (a private or link-local address), not on the "
                "internet.";
            break;
        case http::HostReach::elsewhere:
            break;
    }
    return shown;
}

}  // namespace brelin::web
