#pragma once
// Facts about the far end of an exchange that callers decide on: whether a connection's address lies on the
// public internet, where a host named in an address leads, and a status's reason phrase. Pure; thread-safe.

#include <string>
#include <string_view>

namespace brelin::http {

// Whether `address` (an IPv4 or IPv6 address in text, as a connection reports it) lies on the public
// internet: false for loopback, private (10/8, 172.16/12, 192.168/16), shared (100.64/10), link-local,
// unique-local (fc00::/7), site-local, multicast and unspecified ("this network", 0/8) addresses, for an
// IPv6 address that carries one of those IPv4 addresses (mapped, compatible or NAT64), and for anything
// that is no address.
bool is_public_address(std::string_view address);

// Where a host leads, as a card names it to the person.
enum class HostReach {
    this_computer,  // loopback or unspecified (0.0.0.0, ::): a connection stays on this computer
    local_network,  // every other address that is not on the public internet (see `is_public_address`)
    elsewhere,      // a public address, or a name that only a look-up can place
};

// `host` as an address or a setting writes it: a name ("localhost" and the names under it, in any letter
// case, with or without a final dot, are this computer), an IPv4 address in any spelling the system's
// resolver takes
// ("127.1", "0x7f.0.0.1", "2130706433", "017700000001") or an IPv6 address with or without brackets (an IPv4
// address it carries, mapped, compatible or NAT64, decides). Nothing is resolved.
HostReach host_reach(std::string_view host);

// The reason phrase of a status ("Not Found" for 404); empty for a status without a registered phrase.
std::string_view reason_phrase(int status);

// The status and its reason phrase: "404 Not Found"; the number alone for a status without a known phrase.
std::string status_with_reason(int status);

}  // namespace brelin::http
