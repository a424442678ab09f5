#pragma once
// Facts about the far end of an exchange that callers decide on: whether a connection's address lies on the
// public internet, and a status's reason phrase. Pure; thread-safe.

#include <string>
#include <string_view>

namespace brelin::http {

// Whether `address` (an IPv4 or IPv6 address in text, as a connection reports it) lies on the public
// internet: false for loopback, private (10/8, 172.16/12, 192.168/16), shared (100.64/10), link-local,
// unique-local (fc00::/7), site-local, multicast and unspecified ("this network", 0/8) addresses, for an
// IPv6 address that carries one of those IPv4 addresses (mapped, compatible or NAT64), and for anything
// that is no address.
bool is_public_address(std::string_view address);

// The reason phrase of a status ("Not Found" for 404); empty for a status without a registered phrase.
std::string_view reason_phrase(int status);

// The status and its reason phrase: "404 Not Found"; the number alone for a status without a known phrase.
std::string status_with_reason(int status);

}  // namespace brelin::http
