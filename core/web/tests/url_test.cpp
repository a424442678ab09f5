#include "core/web/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brelin::web {
namespace {

TEST(ParseUrl, SerialisesLikeABrowser) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://example.com", "http://example.com/"},
        {"HTTP://Example.COM:80/A", "http://example.com/A"},
        {"https://example.com:0443/", "https://example.com/"},
        {"https://example.com:8443", "https://example.com:8443/"},
        {"  https://example.com/\t\n  ", "https://example.com/"},
        {"https://exa\nmple.com/", "https://example.com/"},
        {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        {"http:///example.com", "http://example.com/"},
        {"http://example.com/a/./b/../c/", "http://example.com/a/c/"},
        {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
        {"http://example.com/a/..", "http://example.com/"},
        {"http://example.com/{x}\"<>`", "http://example.com/%7Bx%7D%22%3C%3E%60"},
        {"http://example.com/?a='b c'#f g`", "http://example.com/?a=%27b%20c%27#f%20g%60"},
        {"http://example.com/100%/", "http://example.com/100%/"},
        {"http://a@b@example.com/", "http://a%40b@example.com/"},
        {"http://:@example.com/", "http://example.com/"},
        {"http://ex%41mple.com/", "http://example.com/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://4294967295/", "http://255.255.255.255/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://example.com./", "http://example.com./"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[1::]/", "http://[1::]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
        {"http://[0:1:0:1:0:1:0:1]/", "http://[0:1:0:1:0:1:0:1]/"},
        {"http://faß.de/", "http://xn--fa-hia.de/"},
        {"http://xn--bcher-kva.de/", "http://xn--bcher-kva.de/"},
        {"http://under_score.example/", "http://under_score.example/"},
        {"http://XN--BCHER-KVA.de/", "http://xn--bcher-kva.de/"},
        {"http://xn--r8jz45g.xn--zckzah/", "http://xn--r8jz45g.xn--zckzah/"},
        {"http://xn--fa-hia.de/", "http://xn--fa-hia.de/"},
        {"http://example.com/a^b?c^d#e^f", "http://example.com/a%5Eb?c^d#e^f"},
    };
    for (const auto& [input, expected] : cases) {
        const auto url = parse_url(input);
        ASSERT_TRUE(url) << input << ": " << url.error();
        EXPECT_EQ(url->href, expected) << input;
    }
}

TEST(ParseUrl, ReportsFaults) {
    const std::pair<std::string, std::string> cases[] = {
        {"example.com", "relative URL without a base"},
        {"/path", "relative URL without a base"},
        {"1http://x", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://user@/", "empty host"},
        {"http://:80/", "empty host"},
        {"http://example.com:65536/", "invalid port number"},
        {"http://example.com:-1/", "invalid port number"},
        {"http://example.com:99999999999999999999/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://09.1/", "invalid IPv4 address"},
        {"http://example.1/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://[::1.2.3]/", "invalid IPv6 address"},
        {"http://[g::]/", "invalid IPv6 address"},
        {"http://exa mple.com/", "invalid domain character"},
        {"http://exa^mple.com/", "invalid domain character"},
        {"http://ex%00ample.com/", "invalid domain character"},
        {"http://ab--cd.bü-.de/", "invalid international domain name"},
        // Punycode labels pass the checks of the Unicode they stand for.
        {"http://a.b.c.xn--pokxncvks", "invalid international domain name"},
        {"http://xn--a.com/", "invalid international domain name"},
        {"http://xn--ls8h.example/", "invalid international domain name"},
        {"http://xn--abc-.example/", "invalid international domain name"},
        {"http://xn--/", "invalid international domain name"},
    };
    for (const auto& [input, expected] : cases) {
        const auto url = parse_url(input);
        ASSERT_FALSE(url) << input << " gave " << url->href;
        EXPECT_EQ(url.error(), expected) << input;
    }
}

TEST(ParseUrl, OtherSchemesAreOnlyChecked) {
    EXPECT_EQ(parse_url("FTP://files.example.com/x")->scheme, "ftp");
    EXPECT_EQ(parse_url("localhost:3000")->scheme, "localhost");
    EXPECT_EQ(parse_url("mailto:a@b.c")->scheme, "mailto");
    EXPECT_EQ(parse_url("file:///tmp/x")->scheme, "file");
    EXPECT_FALSE(parse_url("ftp://exa mple/"));
    EXPECT_FALSE(parse_url("foo://a b/"));
    EXPECT_TRUE(parse_url("foo:a b"));
}

TEST(ParseUrl, ExposesTheParts) {
    const auto url = parse_url("https://Example.org:8443/a/b?x=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->userinfo, "");
    EXPECT_EQ(parse_url("https://a%20b:p@w@example.org/")->userinfo, "a%20b:p%40w");
    EXPECT_EQ(url->host, "example.org");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_EQ(url->fragment, "frag");
    const auto plain = parse_url("http://example.org");
    EXPECT_FALSE(plain->port);
    EXPECT_FALSE(plain->query);
    EXPECT_FALSE(plain->fragment);
}

TEST(PercentDecode, DecodesOnlyWholeEscapesToRawBytes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a%2Fb%2f", "a/b/"}, {"%ff", "\xff"}, {"%zz%4", "%zz%4"}, {"100%", "100%"}, {"", ""},
    };
    for (const auto& [text, decoded] : cases) EXPECT_EQ(percent_decode(text), decoded) << text;
}

}  // namespace
}  // namespace brelin::web
