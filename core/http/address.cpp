/*
 * Tells how far an address or host reaches by its text alone, with no name lookup, and gives HTTP
 * status codes their words. Text is parsed to raw bytes, and place_v4 or place_v6 sorts these into
 * a Place; place_v6 hands embedded IPv4 addresses to place_v4. is_public_address accepts only
 * strict address text, while host_reach also takes host names, brackets and looser number forms.
 * Text that cannot be read as an address is not public for the first and, localhost names aside,
 * counts as elsewhere for the second.
 */
#include "core/http/address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace brelin::http {
namespace {

// How far an address reaches: `reach_public` for the public internet.
enum class Place { this_computer, not_public, reach_public };

Place place_v4(const std::array<std::uint8_t, 4>& a) {
    if (a[0] == 0 || a[0] == 127) return Place::this_computer;         // this network, loopback
    if (a[0] == 10) return Place::not_public;                          // private
    if (a[0] == 100 && (a[1] & 0xC0) == 64) return Place::not_public;  // shared address space 100.64/10
    if (a[0] == 169 && a[1] == 254) return Place::not_public;          // link-local
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return Place::not_public;  // private 172.16/12
    if (a[0] == 192 && a[1] == 168) return Place::not_public;          // private
    if ((a[0] & 0xF0) == 224) return Place::not_public;                // multicast
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return Place::not_public;  // broadcast
    return Place::reach_public;
}

Place place_v6(const std::array<std::uint8_t, 16>& a) {
    // Half-open: the byte at `to` is not tested.
    auto zero = [&a](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (a[i] != 0) return false;
        return true;
    };
    auto embedded_v4 = [&a] { return std::array<std::uint8_t, 4>{a[12], a[13], a[14], a[15]}; };
    if (zero(0, 10) && a[10] == 0xFF && a[11] == 0xFF) return place_v4(embedded_v4());  // ::ffff:a.b.c.d
    // NAT64 (64:ff9b::/96) reaches the IPv4 address it carries.
    if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B && zero(4, 12))
        return place_v4(embedded_v4());
    if (zero(0, 12)) {
        if (zero(12, 15) && (a[15] == 0 || a[15] == 1)) return Place::this_computer;  // :: and ::1
        return place_v4(embedded_v4());  // ::a.b.c.d, the old compatible form
    }
    if ((a[0] & 0xFE) == 0xFC) return Place::not_public;                  // unique-local fc00::/7
    // The top two bits of the second byte tell this range from the next: fe80 to febf give 0x80,
    // fec0 to feff give 0xC0.
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return Place::not_public;  // link-local fe80::/10
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return Place::not_public;  // site-local fec0::/10
    return a[0] == 0xFF ? Place::not_public : Place::reach_public;        // multicast
}

// An IPv6 address without its brackets and scope ("fe80::1%eth0": a scope only follows link-local ones).
std::optional<Place> place_v6_text(std::string_view text) {
    // inet_pton takes no scope and needs a terminated string, hence the copy. Without a '%', find
    // gives npos and the whole text is kept.
    const std::string bare(text.substr(0, text.find('%')));
    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, bare.c_str(), v6.data()) != 1) return std::nullopt;
    return place_v6(v6);
}

}  // namespace

// The standard reason phrases of the HTTP status codes (418 among them, which servers still send).
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        // Empty for a code not listed, such as 306; status_with_reason then writes the number
        // alone.
        default:
            return {};
    }
}

bool is_public_address(std::string_view address) {
    const std::string text(address);
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return place_v4(v4) == Place::reach_public;
    // Text that cannot be read gives an empty optional, which equals no Place, so names, bracketed
    // addresses and short forms such as "127.1" answer false.
    return place_v6_text(address) == Place::reach_public;
}

HostReach host_reach(std::string_view host) {
    auto reach = [](Place place) {
        switch (place) {
            case Place::this_computer:
                return HostReach::this_computer;
            case Place::not_public:
                return HostReach::local_network;
            case Place::reach_public:
                break;
        }
        return HostReach::elsewhere;
    };
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.find(':') != std::string_view::npos) {
        const auto place = place_v6_text(host);
        return place ? reach(*place) : HostReach::elsewhere;
    }
    // The lower-casing and the one dropped dot let "LOCALHOST." match below; the suffix test
    // includes its dot so that "app.localhost" matches and "mylocalhost" does not.
    std::string name(host);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name.ends_with('.')) name.pop_back();
    if (name == "localhost" || name.ends_with(".localhost")) return HostReach::this_computer;
    // The resolver's own reading of numbers: inet_aton takes one to four parts, each decimal, octal or hex.
    // It also stops at white space, which no host holds.
    if (name.empty() || name.find_first_of(" \t\n\r\v\f") != std::string::npos) return HostReach::elsewhere;
    in_addr v4{};
    if (::inet_aton(name.c_str(), &v4) == 0) return HostReach::elsewhere;
    std::array<std::uint8_t, 4> bytes{};
    // s_addr is in network byte order, so a plain copy puts the first part in bytes[0] on any
    // machine, as place_v4 expects.
    std::memcpy(bytes.data(), &v4.s_addr, 4);
    return reach(place_v4(bytes));
}

std::string status_with_reason(int status) {
    const std::string_view reason = reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

}  // namespace brelin::http
