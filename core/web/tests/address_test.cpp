#include "core/web/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brelin::web {
namespace {

struct Case {
    std::string input;
    std::string expected;  // the address, or the error text
};

void check(const Case& c) {
    const auto got = normalize_address(c.input);
    EXPECT_EQ(got ? got->href : got.error(), c.expected) << "input: " << c.input;
}

const std::string kSearch(kWebSearchAddress);

TEST(NormalizeAddress, Addresses) {
    const Case cases[] = {
        {"example.org", "https://example.org/"},
        {"  example.org\t", "https://example.org/"},
        {"example.org/docs/a?x=1#top", "https://example.org/docs/a?x=1#top"},
        {"example.org:8080", "https://example.org:8080/"},
        {"example.org:443/x", "https://example.org/x"},
        {"localhost", "http://localhost/"},
        {"localhost:3000", "http://localhost:3000/"},
        {"localhost:3000/app", "http://localhost:3000/app"},
        {"localhost.localdomain", "http://localhost.localdomain/"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"127.1", "http://127.0.0.1/"},
        {"192.168.1.20", "https://192.168.1.20/"},
        {"10.0.0.1:80", "https://10.0.0.1:80/"},
        {"HTTPS://EXAMPLE.ORG", "https://example.org/"},
        {"http://example.org:80/", "http://example.org/"},
        {"https://example.org/a b", "https://example.org/a%20b"},
        {"https://example.org/ä?q=ä", "https://example.org/%C3%A4?q=%C3%A4"},
        {"https://user:pw@example.org/", "https://user:pw@example.org/"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
        {"[::ffff:127.0.0.1]:80.", kSearch + "%5B%3A%3Affff%3A127%2E0%2E0%2E1%5D%3A80%2E"},
        {"bücher.de", "https://xn--bcher-kva.de/"},
        {"BÜCHER.de/Straße", "https://xn--bcher-kva.de/Stra%C3%9Fe"},
        {"https://münchen.de", "https://xn--mnchen-3ya.de/"},
        {"例え.テスト", "https://xn--r8jz45g.xn--zckzah/"},
        {"https:example.org", "https://example.org/"},
        {"https://example.org/a/../b/./c", "https://example.org/b/c"},
    };
    for (const auto& c : cases) check(c);
}

TEST(NormalizeAddress, Searches) {
    const Case cases[] = {
        {"cats", kSearch + "cats"},
        {"cute cats", kSearch + "cute%20cats"},
        {"c++ tutorial", kSearch + "c%2B%2B%20tutorial"},
        {"end.", kSearch + "end%2E"},
        {"a-b_c~", kSearch + "a%2Db%5Fc%7E"},
        {"katzen süß", kSearch + "katzen%20s%C3%BC%C3%9F"},
        {"example .org", kSearch + "example%20%2Eorg"},
        {"https://exa mple.org", kSearch + "https%3A%2F%2Fexa%20mple%2Eorg"},
        {"what\u3000is", kSearch + "what%E3%80%80is"},
        {"javascript:alert(1)", kSearch + "javascript%3Aalert%281%29"},
    };
    for (const auto& c : cases) check(c);
    // The search text stays whole in the query.
    const auto url = normalize_address("1+1 = 2");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "duckduckgo.com");
    EXPECT_EQ(url->path, "/");
    EXPECT_EQ(url->query, "q=1%2B1%20%3D%202");
}

TEST(NormalizeAddress, Refusals) {
    const Case cases[] = {
        {"", "Enter an address or a search."},
        {" \t\n\u00a0", "Enter an address or a search."},
        {"ftp://x", "Only http and https addresses can be opened."},
        {"wss://example.org/socket", "Only http and https addresses can be opened."},
        {"file:///etc/passwd", "Only http and https addresses can be opened."},
        {"chrome://settings", "Only http and https addresses can be opened."},
        {"example.org:99999", "Not a valid address: invalid port number"},
        {"example.org:12ab", "Not a valid address: invalid port number"},
        {"localhost:70000", "Not a valid address: invalid port number"},
        {"https://example.org:65536/", "Not a valid address: invalid port number"},
        {"1.2.3.4.5", "Not a valid address: invalid IPv4 address"},
        {"127.0.0.300", "Not a valid address: invalid IPv4 address"},
        {"exa<mple.org", "Not a valid address: invalid domain character"},
        {"a%20b.org", "Not a valid address: invalid domain character"},
        {"xn--zz.org", "Not a valid address: invalid international domain name"},
        {"-bücher.de", "Not a valid address: invalid international domain name"},
        {"http://", "Not a valid address: empty host"},
        {"HTTPS://[::1", "Not a valid address: invalid IPv6 address"},
        {"user@.org", "https://user@.org/"},
        {"user@:80.org", "Not a valid address: empty host"},
    };
    for (const auto& c : cases) check(c);
}

TEST(NormalizeAddress, WebAddressesWinEvenWithOtherSchemesLookingLikeHosts) {
    // "mailto:x@example.org" parses with another scheme but has no "://": it is treated as typed text.
    check({"mailto:someone@example.org", "https://mailto:someone@example.org/"});
    check({"localhost://x", "http://localhost//x"});
}

}  // namespace
}  // namespace brelin::web
