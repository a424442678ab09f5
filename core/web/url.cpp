#include "core/web/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace brelin::web {
namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadIdn = "invalid international domain name";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";

using Fault = std::unexpected<std::string>;
Fault fault(std::string_view text) {
    return Fault(std::string(text));
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Percent-encode sets; every byte outside printable ASCII is always encoded.
enum class EncodeSet { Path, Query, Fragment, Userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case EncodeSet::Path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
                   c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return needs_encoding(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
                   c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
}

bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IP addresses
// -------------------------------------------------------------------------------------------

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> labels = split(host, '.');
    if (labels.back().empty()) {
        if (labels.size() == 1) return false;
        labels.pop_back();
    }
    const std::string_view last = labels.back();
    if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        return std::ranges::all_of(last.substr(2), is_hex);
    }
    return false;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x"); saturates far above
// 2^32 so that huge parts still fail the range checks.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = 0;
        if (radix == 16 && is_hex(c)) {
            digit = hex_value(c);
        } else if (is_digit(c) && c - '0' < radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
    }
    return value;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fault(kBadIpv4);
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto n = ipv4_number(part);
        if (!n) return fault(kBadIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fault(kBadIpv4);
    }
    const std::size_t count = numbers.size();
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - count)))) return fault(kBadIpv4);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out += '.';
        out += std::to_string((address >> shift) & 0xFF);
    }
    return out;
}

std::expected<std::string, std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> pieces{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fault(kBadIpv6);
        p += 2;
        compress = ++piece;
    }
    while (p < input.size()) {
        if (piece == 8) return fault(kBadIpv6);
        if (at(p) == ':') {
            if (compress) return fault(kBadIpv6);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < input.size() && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return fault(kBadIpv6);
            p -= length;
            if (piece > 6) return fault(kBadIpv6);
            int numbers_seen = 0;
            while (p < input.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fault(kBadIpv6);
                    }
                }
                if (!is_digit(at(p))) return fault(kBadIpv6);
                while (is_digit(at(p))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return fault(kBadIpv6);
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return fault(kBadIpv6);
                    ++p;
                }
                pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fault(kBadIpv6);
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (p >= input.size()) return fault(kBadIpv6);
        } else if (p < input.size()) {
            return fault(kBadIpv6);
        }
        pieces[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(pieces[piece], pieces[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fault(kBadIpv6);
    }

    // Serialise: lower-case hexadecimal, the first longest run of two or more zero pieces as "::".
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_length) best_start = i, best_length = j - i;
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && pieces[i] == 0) continue;
        ignore_zero = false;
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string hex;
        for (unsigned v = pieces[i];; v >>= 4) {
            hex.insert(hex.begin(), kHex[v & 15]);
            if (v < 16) break;
        }
        out += hex;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// --- host names
// ---------------------------------------------------------------------------------------------

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One Unicode label through IDNA (UTS #46 mapping, non-transitional) by libidn2; none when it is refused.
std::optional<std::string> label_to_ascii(const std::string& label) {
    char* ascii = nullptr;
    const int rc =
        idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                       reinterpret_cast<std::uint8_t**>(&ascii), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, FreeDeleter> hold(ascii);
    if (rc != IDN2_OK) return std::nullopt;
    return std::string(ascii);
}

// To ASCII form, label by label: ASCII labels are only lowered (letters, digits and the other ASCII
// characters a browser lets through), the others go through IDNA. A Punycode label ("xn--…") is decoded and
// must pass the same checks as the Unicode it stands for, coming back as the very same label: a label that
// decodes to a control character, a symbol or plain ASCII is refused as its Unicode form would be.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    out.reserve(domain.size());
    bool first = true;
    for (std::string_view label : split(domain, '.')) {
        if (!first) out += '.';
        first = false;
        if (is_ascii(label)) {
            std::string lowered(label);
            for (char& c : lowered) c = lower(c);
            if (lowered.starts_with("xn--")) {
                char* decoded = nullptr;
                const int rc = idn2_to_unicode_8z8z(lowered.c_str(), &decoded, 0);
                std::unique_ptr<char, FreeDeleter> hold(decoded);
                if (rc != IDN2_OK) return fault(kBadIdn);
                const auto again = label_to_ascii(decoded);
                if (!again || *again != lowered) return fault(kBadIdn);
            }
            out += lowered;
            continue;
        }
        const auto ascii = label_to_ascii(std::string(label));
        if (!ascii) return fault(kBadIdn);
        out += *ascii;
    }
    return out;
}

std::expected<std::string, std::string> parse_special_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return fault(kBadIpv6);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    const std::string decoded = percent_decode(input);
    // Characters no host may hold are reported as such even when the name is also international.
    if (std::ranges::any_of(decoded, [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x80 && is_forbidden_domain_char(u);
        })) {
        return fault(kBadDomainChar);
    }
    auto ascii = domain_to_ascii(decoded);
    if (!ascii) return ascii;
    if (ascii->empty()) return fault(kEmptyHost);
    if (std::ranges::any_of(*ascii,
                            [](char c) { return is_forbidden_domain_char(static_cast<unsigned char>(c)); })) {
        return fault(kBadDomainChar);
    }
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

std::expected<std::string, std::string> parse_opaque_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return fault(kBadIpv6);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (std::ranges::any_of(input,
                            [](char c) { return is_forbidden_host_char(static_cast<unsigned char>(c)); })) {
        return fault(kBadDomainChar);
    }
    std::string out;
    // Only controls and non-ASCII bytes are encoded in an opaque host.
    for (char c : input) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) {
            append_encoded(out, std::string_view(&c, 1), EncodeSet::Fragment);
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// "" means no port; otherwise digits only, at most 65535.
std::expected<std::optional<std::uint16_t>, std::string> parse_port(std::string_view text) {
    if (text.empty()) return std::optional<std::uint16_t>();
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return fault(kBadPort);
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return fault(kBadPort);
    }
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

struct Authority {
    std::string userinfo;  // encoded "user" or "user:password", without "@"
    std::string_view host;
    std::string_view port;
    bool has_port = false;
};

Authority split_authority(std::string_view authority) {
    Authority out;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        const std::size_t colon = info.find(':');
        append_encoded(out.userinfo, info.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos && colon + 1 < info.size()) {
            out.userinfo += ':';
            append_encoded(out.userinfo, info.substr(colon + 1), EncodeSet::Userinfo);
        }
        authority.remove_prefix(at + 1);
    }
    bool in_brackets = false;
    std::size_t i = 0;
    for (; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) break;
    }
    out.host = authority.substr(0, i);
    if (i < authority.size()) {
        out.has_port = true;
        out.port = authority.substr(i + 1);
    }
    return out;
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    const auto dot = [](std::string_view t) { return t == "." || t == "%2e" || t == "%2E"; };
    if (s.size() == 4)
        return (dot(s.substr(0, 1)) && dot(s.substr(1))) || (dot(s.substr(0, 3)) && dot(s.substr(3)));
    return s.size() == 6 && dot(s.substr(0, 3)) && dot(s.substr(3));
}

// The path of a URL with a host: segments split at "/" and "\", dot segments resolved, "/" when empty.
std::string resolve_path(std::string_view path) {
    std::vector<std::string> segments;
    if (path.empty()) {
        segments.emplace_back();
    } else {
        path.remove_prefix(1);  // the slash after the host
        std::size_t start = 0;
        while (true) {
            std::size_t end = start;
            while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
            const std::string_view segment = path.substr(start, end - start);
            const bool last = end >= path.size();
            if (is_double_dot(segment)) {
                if (!segments.empty()) segments.pop_back();
                if (last) segments.emplace_back();
            } else if (is_single_dot(segment)) {
                if (last) segments.emplace_back();
            } else {
                std::string encoded;
                append_encoded(encoded, segment, EncodeSet::Path);
                segments.push_back(std::move(encoded));
            }
            if (last) break;
            start = end + 1;
        }
    }
    std::string out;
    for (const std::string& segment : segments) {
        out += '/';
        out += segment;
    }
    return out.empty() ? "/" : out;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
    // Leading and trailing controls and spaces go, and so do tabs and line breaks anywhere.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    if (input.empty() || !is_alpha(input[0])) return fault(kNoBase);
    std::size_t colon = 1;
    while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                    input[colon] == '-' || input[colon] == '.')) {
        ++colon;
    }
    if (colon >= input.size() || input[colon] != ':') return fault(kNoBase);

    Url url;
    url.scheme = input.substr(0, colon);
    for (char& c : url.scheme) c = lower(c);
    std::string_view rest = std::string_view(input).substr(colon + 1);

    if (url.scheme == "file") {
        // Local files are never opened here; the scheme is all a caller needs to refuse them.
        url.href = url.scheme + ":" + std::string(rest);
        return url;
    }

    const bool special = is_special(url.scheme);
    if (!special && !rest.starts_with("//")) {
        // A path without a host ("mailto:x", "localhost:3000"): always valid.
        url.href = url.scheme + ":" + std::string(rest);
        return url;
    }

    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::size_t p = 0;
    if (special) {
        while (p < rest.size() && is_slash(rest[p])) ++p;
    } else {
        p = 2;
    }
    std::size_t authority_end = p;
    while (authority_end < rest.size() && !is_slash(rest[authority_end]) && rest[authority_end] != '?' &&
           rest[authority_end] != '#') {
        ++authority_end;
    }
    const Authority authority = split_authority(rest.substr(p, authority_end - p));

    if (special && authority.host.empty()) return fault(kEmptyHost);
    std::expected<std::string, std::string> host =
        special ? parse_special_host(authority.host) : parse_opaque_host(authority.host);
    if (!host) return std::unexpected(std::move(host.error()));
    auto port = parse_port(authority.port);
    if (!port) return std::unexpected(std::move(port.error()));
    if (*port && *port == default_port(url.scheme)) port->reset();

    rest.remove_prefix(authority_end);
    const std::size_t hash = rest.find('#');
    const std::string_view before_hash = rest.substr(0, hash);
    const std::size_t question = before_hash.find('?');
    const std::string_view path = before_hash.substr(0, question);

    url.userinfo = authority.userinfo;
    url.host = std::move(*host);
    url.port = *port;
    if (special) {
        url.path = resolve_path(path);
    } else {
        append_encoded(url.path, path, EncodeSet::Path);
    }
    if (question != std::string_view::npos) {
        url.query.emplace();
        append_encoded(*url.query, before_hash.substr(question + 1), EncodeSet::Query);
    }
    if (hash != std::string_view::npos) {
        url.fragment.emplace();
        append_encoded(*url.fragment, rest.substr(hash + 1), EncodeSet::Fragment);
    }

    url.href = url.scheme + "://";
    if (!authority.userinfo.empty()) url.href += authority.userinfo + "@";
    url.href += url.host;
    if (url.port) url.href += ":" + std::to_string(*url.port);
    url.href += url.path;
    if (url.query) url.href += "?" + *url.query;
    if (url.fragment) url.href += "#" + *url.fragment;
    return url;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            (c != 0 && keep.find(ch) != std::string_view::npos)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string form_urlencode(std::string_view text) {
    std::string out = percent_encode(text, "*-._ ");
    std::ranges::replace(out, ' ', '+');
    return out;
}

}  // namespace brelin::web
