/*
 * Checks how textual addresses and host names are sorted by where they lead, and how HTTP status
 * codes are put into words. Each table pairs an input with its expected answer, and a loop runs
 * one function of the address header over the rows. The tests share no state and open no
 * connection, so they can run in any order.
 */
#include "core/http/address.hpp"

#include <gtest/gtest.h>

namespace brelin::http {
namespace {

TEST(HttpAddress, OnlyPublicAddressesArePublic) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"93.184.216.34", true},
        {"8.8.8.8", true},
        {"100.63.255.255", true},
        {"100.128.0.1", true},
        {"172.15.255.255", true},
        {"172.32.0.1", true},
        {"223.255.255.255", true},
        {"2606:4700::1111", true},
        {"::ffff:8.8.8.8", true},
        {"127.0.0.1", false},
        {"127.255.255.254", false},
        {"0.0.0.0", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"192.168.1.1", false},
        {"169.254.169.254", false},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"224.0.0.251", false},
        {"239.255.255.250", false},
        {"255.255.255.255", false},
        {"::1", false},
        {"::", false},
        {"fe80::1", false},
        {"fe80::1%eth0", false},
        {"fec0::1", false},
        {"fd12:3456::1", false},
        {"fc00::1", false},
        {"ff02::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:192.168.0.1", false},
        {"::127.0.0.1", false},
        {"64:ff9b::10.0.0.1", false},
        {"64:ff9b::8.8.8.8", true},
        {"", false},
        {"localhost", false},
        {"1.2.3", false},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed address tells which row
    // failed.
    for (const auto& [address, expected] : cases) EXPECT_EQ(is_public_address(address), expected) << address;
}

// Every spelling of a host that leads to this computer or to a local network is placed there; the resolver's
// number forms included, since those are what a connection would reach.
TEST(HttpAddress, HostReachOverEverySpelling) {
    using enum HostReach;
    const std::vector<std::pair<std::string, HostReach>> cases = {
        {"localhost", this_computer},
        {"LocalHost", this_computer},
        {"localhost.", this_computer},
        {"api.localhost", this_computer},
        {"a.b.LOCALHOST", this_computer},
        {"127.0.0.1", this_computer},
        {"127.0.0.2", this_computer},
        {"127.255.255.254", this_computer},
        {"127.1", this_computer},
        {"2130706433", this_computer},
        {"0x7f000001", this_computer},
        {"0x7f.1", this_computer},
        {"0x7F.0.0.1", this_computer},
        {"017700000001", this_computer},
        {"0177.0.0.1", this_computer},
        {"0.0.0.0", this_computer},
        {"0", this_computer},
        {"::1", this_computer},
        {"[::1]", this_computer},
        {"[0:0:0:0:0:0:0:1]", this_computer},
        {"[::]", this_computer},
        {"[::ffff:127.0.0.1]", this_computer},
        {"[::ffff:7f00:1]", this_computer},
        {"[::127.0.0.1]", this_computer},
        {"10.0.0.1", local_network},
        {"10.255.255.255", local_network},
        {"167772161", local_network},
        {"0xa.1", local_network},
        {"172.16.0.1", local_network},
        {"172.31.255.255", local_network},
        {"192.168.1.1", local_network},
        {"0xc0.0xa8.1.1", local_network},
        {"169.254.169.254", local_network},
        {"100.64.0.1", local_network},
        {"100.127.255.255", local_network},
        {"[fc00::1]", local_network},
        {"[fd12:3456::1]", local_network},
        {"[fe80::1]", local_network},
        {"fe80::1%eth0", local_network},
        {"[fe80::1%25eth0]", local_network},
        {"[::ffff:10.0.0.1]", local_network},
        {"[::ffff:a9fe:a9fe]", local_network},
        {"[64:ff9b::192.168.0.1]", local_network},
        {"example.org", elsewhere},
        {"localhost.example.org", elsewhere},
        {"mylocalhost", elsewhere},
        {"93.184.216.34", elsewhere},
        {"172.32.0.1", elsewhere},
        {"100.128.0.1", elsewhere},
        {"[2606:4700::1111]", elsewhere},
        {"[::ffff:8.8.8.8]", elsewhere},
        {"", elsewhere},
        {"127.0.0.1 ", elsewhere},
        {"[not an address]", elsewhere},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(host_reach(host), expected) << host;
}

TEST(HttpAddress, ReasonPhrases) {
    // Codes without a known phrase, zero and negative ones included, must give an empty text.
    const std::pair<int, std::string_view> cases[] = {
        {200, "OK"},
        {301, "Moved Permanently"},
        {404, "Not Found"},
        {416, "Range Not Satisfiable"},
        {418, "I'm a teapot"},
        {451, "Unavailable For Legal Reasons"},
        {503, "Service Unavailable"},
        {599, ""},
        {0, ""},
        {-1, ""},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(HttpAddress, StatusNamesItsReason) {
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
    // With no phrase to add, the number stands alone, without a trailing space.
    EXPECT_EQ(status_with_reason(599), "599");
}

}  // namespace
}  // namespace brelin::http
