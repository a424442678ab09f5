#include "core/web/address.hpp"

#include <gtest/gtest.h>

#include <optional>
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

TEST(NormalizeAddress, OtherSchemesAreRefusedNotTurnedIntoHosts) {
    // With "https://" in front these would become web addresses whose user name or host is the scheme.
    const Case cases[] = {
        {"mailto:someone@example.org", "Only http and https addresses can be opened."},
        {"MAILTO:someone@example.org", "Only http and https addresses can be opened."},
        {"news:comp.lang.c", "Only http and https addresses can be opened."},
        {"file:/etc/x", "Only http and https addresses can be opened."},
        {"file:/etc/x.conf", "Only http and https addresses can be opened."},
        {"ftp:files.example.org", "Only http and https addresses can be opened."},
        {"ftp://example.com%80/", "Only http and https addresses can be opened."},
        {"wss://example.com:99999/", "Only http and https addresses can be opened."},
        {"foo://exa<mple.org/", "Only http and https addresses can be opened."},
    };
    for (const auto& c : cases) check(c);
    // Host names with a port, "localhost" and searches that hold a colon are not schemes.
    const Case kept[] = {
        {"example.org:8080/x", "https://example.org:8080/x"},
        {"localhost://x", "http://localhost//x"},
        {"note: buy milk", kSearch + "note%3A%20buy%20milk"},
        {"re:invent", kSearch + "re%3Ainvent"},
        {"ftp://exa mple.org", kSearch + "ftp%3A%2F%2Fexa%20mple%2Eorg"},
    };
    for (const auto& c : kept) check(c);
}

TEST(AddressForApproval, NamesTheRealHostOfAnAddressWithAUserName) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://bank.example@evil.example/",
         "https://bank.example@evil.example/\nThis address goes to evil.example; the part before \"@\" is a "
         "user name, not the site."},
        {"http://www.bank.example:secure@203.0.113.9:8080/login",
         "http://www.bank.example:secure@203.0.113.9:8080/login\nThis address goes to 203.0.113.9:8080; the "
         "part "
         "before \"@\" is a user name, not the site."},
        {"https://bank.example/login?next=a@b", "https://bank.example/login?next=a@b"},
        {"https://bank.example/", "https://bank.example/"},
        {"not an address", "not an address"},
    };
    for (const auto& [address, shown] : cases) EXPECT_EQ(address_for_approval(address), shown) << address;
}

TEST(AddressForApproval, SaysWhenTheAddressIsOnThisComputerOrALocalNetwork) {
    const std::string here = "\nThis address is on this computer, not on the internet.";
    const std::string near =
        "\nThis address is on a local network (a private or link-local address), not on the internet.";
    const std::pair<std::string, std::string> cases[] = {
        {"http://localhost:3000/", "http://localhost:3000/" + here},
        {"http://127.0.0.1:9/upload", "http://127.0.0.1:9/upload" + here},
        {"http://[::1]/", "http://[::1]/" + here},
        {"http://10.0.0.7/", "http://10.0.0.7/" + near},
        {"http://me@192.168.0.1/",
         "http://me@192.168.0.1/\nThis address goes to 192.168.0.1; the part before \"@\" is a user name, "
         "not the "
         "site." +
             near},
        {"https://example.org/", "https://example.org/"},
    };
    for (const auto& [address, shown] : cases) EXPECT_EQ(address_for_approval(address), shown) << address;
}

TEST(DownloadLink, TakesAWebAddressWithAHostAfterItsSlashes) {
    struct Case {
        std::string_view link;
        std::optional<LinkFault> fault;  // none: taken
        std::string_view host = "";
    };
    const Case cases[] = {
        {"https://example.org/a.sf2", std::nullopt, "example.org"},
        {"HTTP://Example.org:8080/x?y#z", std::nullopt, "example.org"},
        {"http://127.0.0.1/font.sf2", std::nullopt, "127.0.0.1"},
        {"ftp://example.org/a.sf2", LinkFault::other_scheme},
        {"file:///tmp/a.sf2", LinkFault::other_scheme},
        {"mailto:a@b.org", LinkFault::other_scheme},
        {"not a url", LinkFault::not_address},
        {"example.org/a.sf2", LinkFault::not_address},
        {"https://", LinkFault::not_address},
        {"https:///x", LinkFault::not_address},  // a browser would read "https://x/"
        {"https:/x", LinkFault::not_address},
        {"http://?q", LinkFault::not_address},
        {"http://#f", LinkFault::not_address},
        {"https://example.org:99999/", LinkFault::not_address},
    };
    for (const Case& c : cases) {
        auto link = parse_download_link(c.link);
        if (c.fault) {
            ASSERT_FALSE(link) << c.link;
            EXPECT_EQ(link.error(), *c.fault) << c.link;
        } else {
            ASSERT_TRUE(link) << c.link;
            EXPECT_EQ(link->host, c.host);
        }
    }
}

}  // namespace
}  // namespace brelin::web
