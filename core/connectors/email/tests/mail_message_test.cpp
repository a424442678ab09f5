/*
 * Checks how a raw mail message becomes JSON: decoded header fields, a body cut to a character
 * limit, cleaned HTML with its pictures inlined or blocked, and a list of attachments. Most tests
 * write a message with plain line feeds, turn them into CRLF with crlf() and pass the result
 * through read(), which supplies a fixed folder, UID and flags and reports an error as a test
 * failure. Tests that expect an error call read_message_result themselves. The last test runs
 * clean_html_fragment without a message around it, so a cid: picture there has no part to resolve
 * to.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sealed.hpp"
#include "base/unicode.hpp"
#include "core/connectors/email/html_clean.hpp"
#include "core/connectors/email/message.hpp"

namespace brelin::mail {
namespace {

using nlohmann::json;

// Puts a carriage return before every line feed, without looking at what precedes it. Text that
// already has CRLF would get a second carriage return, so pieces such as the base64 blocks are
// joined on after the call instead of going through it.
std::string crlf(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// On an error this records a non-fatal failure and returns a null JSON value, since the fatal
// ASSERT macros can't be used in a function that returns a value. The flags given here are what
// the tests later see as seen false and flagged true.
json read(const std::string& raw, std::size_t max_chars = 20000) {
    auto result = read_message_result(raw, "INBOX", 4, max_chars, FetchedFlags{false, true, false});
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : json();
}

TEST(MailHeaders, GoldenSummaryFields) {
    // Each header holds one difficulty: the second From replaces the first, the Team group is
    // flattened into its members, the quoted comma stays inside a name, and the encoded subject
    // word is joined to plain text.
    std::string raw = crlf(
        "From: First <first@example.org>\n"
        "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.org>\n"
        "To: Team: a@example.org, \"B, Person\" <b@example.org>;, c@example.org\n"
        "Subject: =?UTF-8?B?R3LDvMOfZQ==?= and more\n"
        "Date: Fri, 05 Jan 2024 10:00:00 +0530\n"
        "Message-ID: <abc@example.org>\n\n");
    EXPECT_EQ(*header_fields(raw), json::parse(R"({
        "cc": [], "date": "2024-01-05T10:00:00+05:30",
        "from": [{"address": "juergen@example.org", "name": "Jürgen Müller"}],
        "message_id": "abc@example.org", "subject": "Grüße and more",
        "to": [{"address": "a@example.org", "name": ""}, {"address": "b@example.org", "name": "B, Person"},
               {"address": "c@example.org", "name": ""}]})"));
    // A zero offset is written as Z, other offsets are kept and not converted to UTC, and a date
    // that can't be read becomes null without failing the whole call.
    for (auto [date, text] : {std::pair{"Mon, 1 Jan 2024 00:00:00 +0000", json("2024-01-01T00:00:00Z")},
                              std::pair{"Mon, 1 Jan 2024 23:59:59 -0800", json("2024-01-01T23:59:59-08:00")},
                              std::pair{"not a date at all", json(nullptr)}}) {
        auto fields = header_fields(crlf(std::string("Subject: x\nDate: ") + date + "\n\n"));
        EXPECT_EQ((*fields)["date"], text) << date;
    }
    // Missing headers differ by field: date and message_id become null, the subject an empty
    // string and the address lists empty arrays.
    auto bare = header_fields(crlf("X-Other: 1\n\n"));
    EXPECT_EQ((*bare)["date"], nullptr);
    EXPECT_EQ((*bare)["subject"], "");
    EXPECT_EQ((*bare)["message_id"], nullptr);
    EXPECT_EQ((*bare)["from"], json::array());
}

TEST(MailMessage, BodyIsCutByCharacters) {
    // Each of these characters takes three bytes in UTF-8, so the body is 900 bytes. A cut at 200
    // bytes would fall inside the 67th character; decoding the result and counting 200 shows that
    // characters are what is counted.
    std::string chinese;
    for (int i = 0; i < 300; ++i) chinese += "中";
    json r = read(crlf("Subject: t\nContent-Type: text/plain; charset=utf-8\n\n") + chinese, 200);
    EXPECT_EQ(utf8_decode(r["body"].get<std::string>()).size(), 200u);
    EXPECT_TRUE(r["truncated"]);
    EXPECT_EQ(r["body_html"], nullptr);
    EXPECT_EQ(r["remote_images_blocked"], 0);
    EXPECT_EQ(r["flagged"], true);
    EXPECT_EQ(r["seen"], false);
    EXPECT_EQ(r["uid"], 4);
    EXPECT_EQ(r["folder"], "INBOX");
    EXPECT_FALSE(r.contains("size"));

    // A body of exactly the limit is not marked as truncated; the mark means that something was
    // really left out.
    std::string exact(200, 'x');
    json e = read(crlf("Subject: t\n\n") + exact, 200);
    EXPECT_FALSE(e["truncated"]);
    std::string big(250000, 'y');
    json b = read(crlf("Subject: t\n\n") + big, 200000);
    EXPECT_EQ(b["body"].get<std::string>().size(), 200000u);
}

TEST(MailMessage, HtmlPicturesLinksAndAttachments) {
    std::string png(2 * 1024 * 1024, 'P');
    std::string bmp(100, 'B');
    std::string jpeg(4 * 1024 * 1024, 'J');
    // Breaks the base64 text into lines of 76 characters, the longest MIME allows for this
    // encoding. The lines already end in CRLF, so the result must stay outside crlf().
    auto b64 = [](const std::string& bytes) {
        std::string text = base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        std::string out;
        for (std::size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
        return out;
    };
    // The outer multipart B holds a related multipart R, with the HTML and the four pictures it
    // names by Content-ID, then a part without a Content-Type and a PDF. The HTML mixes remote,
    // cid: and data: pictures with links of several schemes, so that each rule for keeping,
    // replacing or dropping an address is met once in one document.
    std::string raw = crlf(
        "Subject: pictures\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n"
        "--B\nContent-Type: multipart/related; boundary=\"R\"\n\n"
        "--R\nContent-Type: text/html; charset=utf-8\n\n"
        "<p onclick=\"x()\">Hi<!-- c --><script>bad()</script><style>p{}</style>"
        "<img src=\"http://a.example/1.png\"><img src=\"https://b.example/2.png\"><img src=\"//c.example/3.png\">"
        "<img src=\"cid:one@x\"><img src=\"cid:two@x\"><img src=\"cid:bmp@x\"><img src=\"cid:big@x\">"
        "<img src=\"data:image/png;base64,AAAA\">"
        "<a href=\"data:text/html,<b>x</b>\">d</a><a href=\"java&#9;script:alert(1)\">j</a>"
        "<a href=\"gopher://x\">g</a><a href=\"https://ok.example/\" rel=\"opener\" target=\"_top\">ok</a>"
        "<svg><script>svg()</script><a href=\"https://x\">s</a></svg>"
        "<div style=\"background:url(http://t.example/)\">u</div><b><i>mis</b>nested</i></p>\n"
        "--R\nContent-Type: image/png\nContent-ID: <one@x>\nContent-Transfer-Encoding: base64\n\n") +
        b64(png) +
        crlf("--R\nContent-Type: image/png\nContent-ID: <two@x>\nContent-Transfer-Encoding: base64\n\n") + b64(png) +
        crlf("--R\nContent-Type: image/bmp\nContent-ID: <bmp@x>\nContent-Transfer-Encoding: base64\n\n") + b64(bmp) +
        crlf("--R\nContent-Type: image/jpeg\nContent-ID: <big@x>\nContent-Transfer-Encoding: base64\n\n") +
        b64(jpeg) +
        crlf("--R--\n--B\nContent-Disposition: attachment\n\nno type\n"
             "--B\nContent-Type: application/pdf; name=\"r.pdf\"\nContent-Disposition: attachment; "
             "filename=\"report.pdf\"\nContent-Transfer-Encoding: base64\n\nAAEC\n"
             "--B--\n");
    json r = read(raw);
    ASSERT_TRUE(r["body_html"].is_string());
    std::string html = r["body_html"];
    EXPECT_EQ(r["remote_images_blocked"], 4);  // three web pictures and the style's url(
    // Searching for the bare word also covers the link whose scheme is split by an encoded tab,
    // not just the script elements.
    EXPECT_EQ(html.find("script"), std::string::npos);
    EXPECT_EQ(html.find("onclick"), std::string::npos);
    EXPECT_EQ(html.find("<!--"), std::string::npos);
    EXPECT_EQ(html.find("<style"), std::string::npos);
    EXPECT_EQ(html.find("http://a.example"), std::string::npos);
    EXPECT_EQ(html.find("cid:one@x"), std::string::npos);
    // A data: address stays in a picture that already had one, but the link with a data: address
    // below loses its href.
    EXPECT_NE(html.find("<img src=\"data:image/png;base64,AAAA\">"), std::string::npos);
    // The PNG content is the letter P repeated, which base64 turns into UFBQ over and over. That
    // prefix tells the two inlined parts from the picture that came with its own data: address.
    std::size_t inlined = 0;
    for (std::size_t at = html.find("src=\"data:image/png;base64,UFBQ"); at != std::string::npos;
         at = html.find("src=\"data:image/png;base64,UFBQ", at + 1))
        ++inlined;
    EXPECT_EQ(inlined, 2u);
    EXPECT_EQ(html.find("image/bmp"), std::string::npos);
    EXPECT_EQ(html.find("image/jpeg"), std::string::npos);
    // A link with a refused scheme keeps its element and text and loses only the href. The rel
    // value is set on every link here, replacing the sender's own, as the ok link shows.
    EXPECT_NE(html.find("<a rel=\"noopener noreferrer nofollow\">d</a>"), std::string::npos);
    EXPECT_NE(html.find("<a rel=\"noopener noreferrer nofollow\">j</a>"), std::string::npos);
    EXPECT_NE(html.find("<a rel=\"noopener noreferrer nofollow\">g</a>"), std::string::npos);
    EXPECT_NE(html.find("<a href=\"https://ok.example/\" rel=\"noopener noreferrer nofollow\">ok</a>"),
              std::string::npos);
    EXPECT_EQ(html.find("target"), std::string::npos);
    EXPECT_EQ(html.find("<svg"), std::string::npos);
    EXPECT_NE(html.find("<div>u</div>"), std::string::npos);
    // Links run together without spaces, while the div gets a line of its own. The s comes from
    // the link inside the svg: that element is dropped, but the link's text is kept.
    EXPECT_EQ(r["body"], "Hidjgoks\nu\nmisnested");  // the HTML's text rendering: no text part
    // Sizes are those of the decoded content: the PDF's four base64 characters give 3 bytes, and
    // the line break before a boundary isn't counted, so "no type" is 7. Pictures shown in the
    // HTML are listed too, and the Content-Disposition file name wins over the Content-Type name.
    // The J delimiter is needed because "(unnamed)" contains the two characters that would end a
    // plain raw string.
    EXPECT_EQ(r["attachments"], json::parse(R"J([
        {"content_type": "image/png", "filename": "(unnamed)", "size": 2097152},
        {"content_type": "image/png", "filename": "(unnamed)", "size": 2097152},
        {"content_type": "image/bmp", "filename": "(unnamed)", "size": 100},
        {"content_type": "image/jpeg", "filename": "(unnamed)", "size": 4194304},
        {"content_type": null, "filename": "(unnamed)", "size": 7},
        {"content_type": "application/pdf", "filename": "report.pdf", "size": 3}])J"));
}

TEST(MailMessage, HostileShapesGiveClearResults) {
    std::string dashes;
    for (int i = 0; i < 50001; ++i) dashes += "--x\r\n";
    std::string fields = "Subject: many\r\n";
    for (int i = 0; i < 100001; ++i) fields += "X-A: b\r\n";
    fields += "\r\nbody";
    // Every round opens a multipart with its own boundary name and starts its first part, whose
    // headers are the next round's Content-Type line. This makes 1024 levels, none of them closed,
    // with the text part innermost.
    std::string nested = "Subject: nested\r\n";
    for (int i = 0; i < 1024; ++i)
        nested += fmt::format("Content-Type: multipart/mixed; boundary=b{}\r\n\r\n--b{}\r\n", i, i);
    nested += "Content-Type: text/plain\r\n\r\ndeep\r\n";
    struct Case {
        const char* name;
        std::string raw;
        bool readable;
    } cases[] = {
        {"boundary lines", crlf("Subject: x\nContent-Type: multipart/mixed; boundary=x\n\n") + dashes, false},
        {"header fields", fields, false},
        {"nested multiparts", nested, true},
        {"huge subject", "Subject: " + std::string(20 * 1024 * 1024, 's') + "\r\n\r\nbody", true},
        {"broken base64", crlf("Subject: x\nContent-Transfer-Encoding: base64\n\n!!!@@@###\n"), true},
        {"broken qp", crlf("Subject: x\nContent-Transfer-Encoding: quoted-printable\n\n=ZZ=\n=4"), true},
        {"unknown charset", crlf("Subject: =?x-nothing?Q?a=FF?=\nContent-Type: text/plain; charset=x-nothing\n\nab\xff"),
         true},
        {"bad utf-8", crlf("Subject: \xc3\x28 \xff\nContent-Type: text/plain; charset=utf-8\n\n\xed\xa0\x80 \xff"), true},
    };
    for (const Case& c : cases) {
        auto result = read_message_result(c.raw, "INBOX", 1, 20000, {});
        if (!c.readable) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), "The message could not be read.");
            continue;
        }
        ASSERT_TRUE(result) << c.name;
        // The JSON library throws when it dumps a string that isn't valid UTF-8, so this covers
        // every string in the result, while the two checks below name the fields most exposed to
        // bad input.
        EXPECT_NO_THROW((void)result->dump()) << c.name;
        EXPECT_TRUE(valid_utf8((*result)["body"].get<std::string>())) << c.name;
        EXPECT_TRUE(valid_utf8((*result)["subject"].get<std::string>())) << c.name;
    }
    EXPECT_EQ(read_message_result(std::nullopt, "INBOX", 1, 200, {}).error(), "The server returned no message body.");
}

TEST(MailHtml, CleaningTable) {
    // The cleaned text is compared exactly, including repairs by the parser: misnested tags are
    // closed and reopened, and a table gains its tbody. A relative picture address counts as
    // blocked, a cid: without a part doesn't. In the style row the CSS escape \72 stands for r, so
    // u\72l(x) is read as url(x) and the style is dropped and counted.
    struct Case {
        const char* html;
        const char* cleaned;
        std::size_t blocked;
    } cases[] = {
        {"<p>a<b>b</b></p>", "<p>a<b>b</b></p>", 0},
        {"<b><i>x</b>y</i>", "<b><i>x</i></b><i>y</i>", 0},
        {"<table border=1 onmouseover=x><tr><td colspan=2 headers=h>c</td></tr></table>",
         "<table border=\"1\"><tbody><tr><td colspan=\"2\" headers=\"h\">c</td></tr></tbody></table>", 0},
        {"<img src=\"relative.png\" alt=\"r\">", "<img alt=\"r\">", 1},
        {"<img src=\"cid:gone\">", "<img>", 0},
        {"<a href=\" \t\nhttps://x.example/ \">x</a>", "<a href=\"https://x.example/\" rel=\"noopener noreferrer nofollow\">x</a>",
         0},
        {"<a href=\"JaVa\nScRiPt:alert(1)\">x</a>", "<a rel=\"noopener noreferrer nofollow\">x</a>", 0},
        {"<a href=\"data:image/png;base64,AA\">x</a>", "<a rel=\"noopener noreferrer nofollow\">x</a>", 0},
        {"<a href=\"/relative?q=1&amp;r=2\">x</a>",
         "<a href=\"/relative?q=1&amp;r=2\" rel=\"noopener noreferrer nofollow\">x</a>", 0},
        {"<p style=\"color:red\">x</p><p style=\"b\\61ckground: u\\72l(x)\">y</p>",
         "<p style=\"color:red\">x</p><p>y</p>", 1},
        {"<form><input value=1>t</form><iframe src=x></iframe>", "t", 0},
        {"<math><style>x</style><mi>m</mi></math>", "m", 0},
        {"a < b &amp; \"c\"", "a &lt; b &amp; &quot;c&quot;", 0},
    };
    for (const Case& c : cases) {
        auto cleaned = clean_html_fragment(c.html);
        ASSERT_TRUE(cleaned) << c.html;
        EXPECT_EQ(cleaned->html, c.cleaned) << c.html;
        EXPECT_EQ(cleaned->remote_images_blocked, c.blocked) << c.html;
    }
    // 20001 elements are refused, yet 20000 nested ones pass below, so depth alone is no reason to
    // refuse a fragment.
    std::string many;
    for (int i = 0; i < 20001; ++i) many += "<b>";
    EXPECT_FALSE(clean_html_fragment(many));
    std::string deep;
    for (int i = 0; i < 20000; ++i) deep += "<div>";
    EXPECT_TRUE(clean_html_fragment(deep));
}

}  // namespace
}  // namespace brelin::mail
