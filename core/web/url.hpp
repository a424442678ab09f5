#pragma once
// Parsing absolute URLs the way browsers do (the WHATWG URL Standard), as far as opening web pages needs:
// http, https, ws, wss and ftp addresses are parsed and serialised in full (lower-cased scheme and host,
// international host names in ASCII form, IPv4 and IPv6 hosts in canonical form, default ports dropped,
// dot segments resolved, unsafe characters percent-encoded); other schemes are only checked. Thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brelin::web {

struct Url {
    std::string href;    // the whole serialised URL
    std::string scheme;  // lower case, without ":"
    // The rest is filled for the schemes with a host that is parsed in full (http, https, ws, wss, ftp).
    std::string userinfo;               // encoded "user" or "user:password" before "@"; empty without
    std::string host;                   // ASCII form; an IPv6 address in brackets
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default
    std::string path;                   // starts with "/"
    std::optional<std::string> query;   // without "?"
    std::optional<std::string> fragment;
};

// The fault descriptions are short English phrases: "relative URL without a base", "empty host",
// "invalid international domain name", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character".
std::expected<Url, std::string> parse_url(std::string_view text);

// Every byte of the text other than ASCII letters, digits and the characters in `keep` as "%" and two
// upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, std::string_view keep);
// The application/x-www-form-urlencoded form of one name or value: letters, digits and "*-._" kept, a space
// as "+", every other byte encoded.
std::string form_urlencode(std::string_view text);

// The bytes of a text with each "%" and two hex digits decoded; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace brelin::web
