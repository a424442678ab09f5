#pragma once
// Turning what a person types into an address bar, or what the model gives its open_url tool, into a web
// address that may be opened: a full http or https address, or a web search for the typed words. Every other
// scheme is refused ("mailto:a@b.org", "file:/etc/x.conf", "ftp://…" even when the rest does not parse). Also
// how an approval shows an address. Thread-safe.

#include <expected>
#include <string>
#include <string_view>

#include "core/web/url.hpp"

namespace brelin::web {

// Typed words that are not an address become a search here: the text follows "q=", encoded byte by byte.
inline constexpr std::string_view kWebSearchAddress = "https://duckduckgo.com/?q=";

// "example.org" gives "https://example.org/", "localhost:3000" gives "http://localhost:3000/", two words give
// a search. Errors: "Enter an address or a search.", "Only http and https addresses can be opened.",
// "Not a valid address: " followed by the fault ("invalid port number", …).
std::expected<Url, std::string> normalize_address(std::string_view input);

// An address as an approval card shows it: the address as given and, when it carries a user name before
// "@" ("https://bank.example@evil.example/"), a second line that names the host it really goes to:
// "This address goes to evil.example; the part before "@" is a user name, not the site."; and, for a host on
// this computer or a local network in any spelling (`http::host_reach`), a line that says so. Other
// addresses, and text that is no address, come back unchanged.
std::string address_for_approval(std::string_view address);

// Why a pasted link is no link to download from.
enum class LinkFault {
    not_address,   // it does not parse, or no host follows the "//"
    other_scheme,  // an address of another scheme (ftp, file, …)
};

// The one check of a link a person pastes for a download (a SoundFont, a speech model): an absolute http or
// https address (any letter case) written with "://" and a host right after it ("https:///x", which browsers
// read as "https://x/", is refused). `link` is taken as it is: trim it first.
std::expected<Url, LinkFault> parse_download_link(std::string_view link);

}  // namespace brelin::web
