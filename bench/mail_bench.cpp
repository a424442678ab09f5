// The mail connector's hot paths: cleaning a large HTML body and the worst tag shapes (targets: 1.5 MB under
// 150 ms, 20,000 tags under 1 s), parsing 100 header sections (under 10 ms), reading a 25 MB message with
// inlined pictures (under 500 ms), and a page of a UID SEARCH answer of 1,000,000 UIDs from a loopback
// server (under 200 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/sealed.hpp"
#include "core/connectors/email/html_clean.hpp"
#include "core/connectors/email/message.hpp"
#include "core/connectors/email/tests/fake_server.hpp"
#include "core/connectors/email/tools.hpp"

namespace {

using namespace brelin::mail;

// Each row is about 770 bytes and holds seven tags, closing ones included, so 1.5 MB takes some
// 1,950 rows and stays below 14,000 tags. Without the 600 letters a row would be about 170 bytes,
// and the same size would need over 60,000 tags.
std::string large_html() {
    // Long paragraphs keep the tag count under the 20,000 that are cleaned at all.
    const std::string words(600, 'w');
    std::string html;
    while (html.size() < 1500000)
        html += "<div class=\"row\"><p style=\"color:#333\">Dear reader, " + words +
                " <a href=\"https://example.org/x?a=1&b=2\">a link</a> and <img src=\"https://t.example/p.gif\" "
                "width=1 height=1></p></div>\n";
    return html;
}

void BM_CleanMailHtml(benchmark::State& state) {
    const std::string html = large_html();
    // A page that is refused would return early and be timed as a very fast clean, so the input is
    // tried once untimed. After SkipWithError the loop below runs no iterations.
    if (!clean_html_fragment(html)) state.SkipWithError("the page was not cleaned");
    for (auto _ : state) benchmark::DoNotOptimize(clean_html_fragment(html));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_CleanMailHtml)->Unit(benchmark::kMillisecond);

void BM_CleanWorstTagShapes(benchmark::State& state) {
    const char* shapes[] = {"<div>", "<b><i>", "<table><tr><td>", "<a href=x><p>", "<svg><g>"};
    const std::string shape = shapes[state.range(0)];
    // Every tag in the shapes opens with one '<', so the count is the tags per repeat: 1 for
    // "<div>", 3 for "<table><tr><td>". The loop below steps by it, so it must not be zero.
    const auto per_shape = static_cast<std::size_t>(std::count(shape.begin(), shape.end(), '<'));
    std::string html;
    // Stops at the last whole repeat within 20,000 tags: three tags a repeat end at 19,998, one or
    // two at exactly 20,000. No shape closes a tag, so open elements pile up to the end.
    for (std::size_t tags = 0; tags + per_shape <= 20000; tags += per_shape) html += shape;
    for (auto _ : state) benchmark::DoNotOptimize(clean_html_fragment(html));
}
// The range is the index into `shapes`; a shape added there needs a higher upper bound here.
BENCHMARK(BM_CleanWorstTagShapes)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_HeaderSections(benchmark::State& state) {
    std::vector<std::string> sections;
    for (int i = 0; i < 100; ++i)
        sections.push_back(fmt::format(
            "From: =?UTF-8?Q?J=C3=BCrgen_{}?= <j{}@example.org>\r\nTo: a@example.org, B <b@example.org>\r\n"
            "Subject: =?UTF-8?B?R3LDvMOfZQ==?= {}\r\nDate: Fri, 05 Jan 2024 10:00:00 +0530\r\n"
            "Message-ID: <m{}@example.org>\r\nReceived: from x by y; Fri, 05 Jan 2024 10:00:00 +0000\r\n\r\n",
            i, i, i, i));
    // One iteration reads all 100 sections, so the reported time is for the hundred, not for one.
    for (auto _ : state)
        for (const std::string& s : sections) benchmark::DoNotOptimize(header_fields(s));
}
BENCHMARK(BM_HeaderSections)->Unit(benchmark::kMillisecond);

void BM_ReadLargeMessage(benchmark::State& state) {
    // 3,000,000 is divisible by three, so the base64 text is exactly 4,000,000 characters with no
    // padding.
    std::string picture(3000000, 'P');
    std::string encoded = brelin::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()));
    std::string b64;
    // MIME allows at most 76 base64 characters a line. The last line holds the remaining 44, and
    // the line ends bring a picture to about 4.1 MB.
    for (std::size_t i = 0; i < encoded.size(); i += 76) b64 += encoded.substr(i, 76) + "\r\n";
    std::string raw = "Subject: big\r\nContent-Type: multipart/related; boundary=R\r\n\r\n--R\r\n"
                      "Content-Type: text/html; charset=utf-8\r\n\r\n<p><img src=\"cid:p0\"><img src=\"cid:p1\">"
                      "<img src=\"cid:p2\"></p>\r\n";
    // Six pictures give about 24.6 MB, still under the bound, so a seventh is added and the
    // message ends near 28.7 MB. The HTML refers to p0, p1 and p2; the other four are parts that
    // no tag points to.
    for (int i = 0; raw.size() < 25000000; ++i)
        raw += fmt::format("--R\r\nContent-Type: image/png\r\nContent-ID: <p{}>\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\n", i) + b64;
    // The closing boundary has to follow the last picture, as it ends the multipart body.
    raw += "--R--\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(read_message_result(raw, "INBOX", 1, 20000, {}));
}
BENCHMARK(BM_ReadLargeMessage)->Unit(benchmark::kMillisecond);

void BM_SearchMillionUids(benchmark::State& state) {
    std::string answer = "* SEARCH";
    // About 6.9 MB on a single line, built once before the server starts. The handler holds it by
    // reference, so it must be declared before `server` and outlive it.
    for (int i = 1; i <= 1000000; ++i) answer += " " + std::to_string(i);
    answer += "\r\n";
    using brelin::mail::testing::FakeServer;
    FakeServer server([&answer](FakeServer& s) {
        s.send("* OK ready\r\n");
        for (;;) {
            std::string line = s.line();
            // An empty line ends the conversation; the split below needs a tag and a space.
            if (line.empty()) return;
            // IMAP pairs an answer with its command by the tag, so each completion repeats it: "a1
            // LOGOUT" splits into "a1" and "LOGOUT" and gets "a1 OK done".
            std::string tag = line.substr(0, line.find(' '));
            std::string command = line.substr(tag.size() + 1);
            // The mailbox size agrees with the number of UIDs in the search answer. A fetch is
            // completed without any message data, so the time goes to the search answer and not to
            // reading messages.
            if (command.starts_with("EXAMINE")) s.send("* 1000000 EXISTS\r\n" + tag + " OK done\r\n");
            else if (command.starts_with("UID SEARCH")) s.send(answer + tag + " OK done\r\n");
            else if (command.starts_with("UID FETCH")) s.send(tag + " OK done\r\n");
            else s.send(tag + " OK done\r\n");
            if (command == "LOGOUT") return;
        }
    });
    MailSettings settings;
    settings.imap_host = "127.0.0.1";
    settings.imap_port = server.port();
    settings.imap_security = "none";
    for (auto _ : state)
        benchmark::DoNotOptimize(run_mail_tool(settings, "email_list_messages", nlohmann::json{{"limit", 100}}));
}
BENCHMARK(BM_SearchMillionUids)->Unit(benchmark::kMillisecond);

}  // namespace
