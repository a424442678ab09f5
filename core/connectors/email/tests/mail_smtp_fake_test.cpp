/*
 * Checks the sending side of mail, partly over a real local connection. smtp_script gives a
 * FakeServer its half of the SMTP dialogue, smtp_session talks to it through local_transport, and
 * the tests compare both the outcome and the bytes the server received. The later tests need no
 * server: they check how smtp_data frames a message and how build_outgoing_mail refuses bad
 * arguments or writes headers. The timeouts are shared by the whole process, so the test that
 * shortens them has to put them back.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/connectors/email/send.hpp"
#include "core/connectors/email/smtp.hpp"
#include "core/connectors/email/test.hpp"
#include "core/connectors/email/tests/fake_server.hpp"

namespace brelin::mail {
namespace {

using nlohmann::json;
using testing::FakeServer;

SmtpTransport local_transport(std::uint16_t port) {
    SmtpTransport t;
    t.host = "127.0.0.1";
    t.port = port;
    t.username = "me@example.org";
    t.password = "pw";
    return t;
}

// An SMTP server that offers `auth` after EHLO and answers AUTH by `on_auth`.
std::function<void(FakeServer&)> smtp_script(std::string auth, std::function<void(FakeServer&, const std::string&)> on_auth,
                                             std::string noop_answer = "250 ok\r\n") {
    // The captures are copies because the returned script runs after this function's parameters
    // are gone.
    return [auth, on_auth, noop_answer](FakeServer& s) {
        s.send("220 fake ESMTP\r\n");
        for (;;) {
            // An empty result ends the script; otherwise only QUIT would leave the loop.
            std::string line = s.line();
            if (line.empty()) return;
            // In a reply of several lines a hyphen follows the code on every line but the last, so
            // the AUTH line has to come before "250 SIZE 100". With an empty auth the line is left
            // out and the server offers no login at all.
            if (line.starts_with("EHLO")) s.send("250-fake\r\n" + (auth.empty() ? "" : "250-" + auth + "\r\n") + "250 SIZE 100\r\n");
            else if (line.starts_with("AUTH")) on_auth(s, line);
            else if (line == "NOOP") s.send(noop_answer);
            else if (line == "QUIT") {
                s.send("221 bye\r\n");
                return;
            } else s.send("250 ok\r\n");
        }
    };
}

TEST(MailSmtpFake, MechanismsAndTheirTexts) {
    auto accept = [](FakeServer& s, const std::string&) { s.send("235 ok\r\n"); };
    // PLAIN is chosen even when LOGIN is offered first. After a login the session sends NOOP, and
    // a 500 there counts as a failed connection although the login worked. An empty first_auth
    // means that no AUTH command may be sent at all.
    struct Case {
        const char* offered;
        std::function<void(FakeServer&, const std::string&)> on_auth;
        std::string noop;
        std::string failure;  // empty: works
        std::string first_auth;
    } cases[] = {
        {"AUTH LOGIN PLAIN", accept, "250 ok\r\n", "", "AUTH PLAIN AG1lQGV4YW1wbGUub3JnAHB3"},
        {"AUTH LOGIN", [](FakeServer& s, const std::string&) {
             // LOGIN asks twice and takes one reply each time. The replies are read only to keep
             // the dialogue in step; their content is not checked.
             s.send("334 VXNlcm5hbWU6\r\n");
             (void)s.line();
             s.send("334 UGFzc3dvcmQ6\r\n");
             (void)s.line();
             s.send("235 ok\r\n");
         }, "250 ok\r\n", "", "AUTH LOGIN"},
        {"AUTH CRAM-MD5 XOAUTH2", accept, "250 ok\r\n", "No compatible authentication mechanism was found", ""},
        {"", accept, "250 ok\r\n", "No compatible authentication mechanism was found", ""},
        {"AUTH PLAIN", [](FakeServer& s, const std::string&) {
             // The server keeps asking after PLAIN has said all it has to say. The client must
             // give up by itself, and the loop is bounded so that the script ends too.
             s.send("334 more\r\n");
             for (int i = 0; i < 20; ++i) {
                 (void)s.line();
                 s.send("334 more\r\n");
             }
         }, "250 ok\r\n", "Unexpected number of challenges", "AUTH PLAIN"},
        {"AUTH PLAIN", [](FakeServer& s, const std::string&) { s.send("535 5.7.8 bad credentials\r\n"); }, "250 ok\r\n",
         "Authentication failed: 535 5.7.8 bad credentials", "AUTH PLAIN"},
        {"AUTH PLAIN", accept, "500 no\r\n", "The server did not accept the connection", "AUTH PLAIN"},
    };
    for (const Case& c : cases) {
        FakeServer server(smtp_script(c.offered, c.on_auth, c.noop));
        auto result = smtp_session(local_transport(server.port()), nullptr);
        if (c.failure.empty()) EXPECT_TRUE(result) << c.offered << result.error().text;
        else {
            ASSERT_FALSE(result) << c.offered;
            EXPECT_EQ(result.error().text, c.failure) << c.offered;
        }
        std::string received = server.received();
        EXPECT_TRUE(received.starts_with("EHLO [127.0.0.1]\r\n")) << received;
        // The line break in front makes the match start at the beginning of a command, not
        // somewhere inside one.
        if (!c.first_auth.empty()) EXPECT_NE(received.find("\r\n" + c.first_auth), std::string::npos) << received;
        else EXPECT_EQ(received.find("AUTH"), std::string::npos) << received;
    }
}

TEST(MailSmtpFake, SilenceIsATimeOut) {
    // Only the second value differs from what is restored below: 300 in place of 45000, so the
    // test doesn't wait out the normal limit.
    set_mail_timeouts_for_tests(15000, 300);
    // Sends nothing, not even the greeting an SMTP client waits for first, and stays until the
    // client closes.
    FakeServer server([](FakeServer& s) { (void)s.client_closed(); });
    MailSettings settings;
    settings.smtp_host = "localhost";
    settings.smtp_port = server.port();
    settings.smtp_security = "none";
    // This must not become an ASSERT: a fatal failure would leave the test before the timeouts are
    // restored, and later tests would run with the short one.
    EXPECT_EQ(smtp_test(settings).value_or(""), "The server did not answer in time");
    set_mail_timeouts_for_tests(15000, 45000);
}

TEST(MailSmtpFake, DataLinesAreNormalisedAndStuffed) {
    // A lone LF or CR becomes CRLF, a missing last line break is added, and a line starting with a
    // dot gets one more, because a single dot on a line ends the message. So the three lines ".",
    // "..x" and "." become "..", "...x" and "..", followed by the closing dot. An empty message is
    // the closing dot alone.
    struct Case {
        const char* message;
        const char* data;
    } cases[] = {
        {"a\r\nb", "a\r\nb\r\n.\r\n"},
        {"a\nb\rc\r\n", "a\r\nb\r\nc\r\n.\r\n"},
        {".\r\n..x\n.", "..\r\n...x\r\n..\r\n.\r\n"},
        {"", ".\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(smtp_data(c.message), c.data) << c.message;
}

TEST(MailSend, ArgumentChecksComeFirst) {
    MailSettings settings;
    settings.address = "me@example.org";
    settings.smtp_host = "127.0.0.1";
    settings.smtp_port = 1;
    settings.smtp_security = "none";
    // The limit counts all three recipient lists together: 30 in `to` and 20 in `cc` make 50 and
    // pass, while 50 in `to` and one in `bcc` make 51 and are refused.
    std::vector<std::string> fifty;
    for (int i = 0; i < 50; ++i) fifty.push_back(fmt::format("r{}@example.org", i));
    json base = {{"to", {"a@example.org"}}, {"subject", "Hi"}, {"body", "text"}};
    // Replaces whole values in a copy of base, so a row states just what differs and the rows
    // can't affect each other.
    auto with = [&base](json changes) {
        json out = base;
        for (auto& [k, v] : changes.items()) out[k] = v;
        return out;
    };
    // A `to` that is a plain string counts as no recipient, and an entry that isn't a string is
    // reported as an empty address. Each entry must hold one address, with or without a name. The
    // body may be empty but must be a string. A line break in `in_reply_to` is refused, since it
    // would begin a header line of its own.
    struct Case {
        json arguments;
        std::string error;  // empty: the message is built
    } cases[] = {
        {with({{"to", "a@example.org"}}), "Give at least one recipient in `to`."},
        {with({{"to", {"a@example.org", ""}}}), "`` is not a valid email address."},
        {with({{"to", {"a@example.org", 5}}}), "`` is not a valid email address."},
        {with({{"cc", {"not an address"}}}), "`not an address` is not a valid email address."},
        {with({{"to", {"a@example.org, b@example.org"}}}), "`a@example.org, b@example.org` is not a valid email address."},
        {with({{"to", json::array()}, {"cc", {"a@example.org"}}}), "Give at least one recipient in `to`."},
        {with({{"to", json(std::vector<std::string>(fifty.begin(), fifty.begin() + 30))},
               {"cc", json(std::vector<std::string>(fifty.begin() + 30, fifty.end()))}}), ""},
        {with({{"to", json(fifty)}, {"bcc", {"x@example.org"}}}), "At most 50 recipients."},
        {with({{"subject", "   "}}), "Give a one-line `subject`."},
        {with({{"subject", "a\nb"}}), "Give a one-line `subject`."},
        {with({{"body", 5}}), "Give the message `body`."},
        {with({{"body", ""}}), ""},
        {with({{"in_reply_to", "<a@x>\r\nBcc: evil@example.org"}}), "Give a one-line `in_reply_to`."},
        {with({{"to", {"Ann Example <ann@example.org>"}}}), ""},
    };
    for (const Case& c : cases) {
        auto built = build_outgoing_mail(settings, c.arguments);
        if (c.error.empty()) EXPECT_TRUE(built) << c.arguments.dump() << built.error();
        else EXPECT_EQ(built ? std::string("built") : built.error(), c.error) << c.arguments.dump();
    }
    MailSettings bad = settings;
    // The user's own address must be bare: the form with a name, which is fine for a recipient, is
    // refused here, and the error points to the settings and not to the arguments.
    bad.address = "Me <me@example.org>";
    EXPECT_EQ(build_outgoing_mail(bad, base).error(), "Your own email address is not valid; fix it in /connectors.");
}

TEST(MailSend, MessageHeaders) {
    MailSettings settings;
    settings.address = "me@example.org";
    settings.display_name = "Jürgen\r\nBcc: evil@example.org";
    json arguments = {{"to", {"Ann <ann@example.org>"}}, {"cc", {"cc@example.org"}}, {"bcc", {"hidden@example.org"}},
                      {"subject", "  Grüße  "}, {"body", "line\n.dot\n"}, {"in_reply_to", " <orig@example.org> "}};
    auto built = build_outgoing_mail(settings, arguments);
    ASSERT_TRUE(built) << built.error();
    const std::string& m = built->message;
    // The two extra characters keep the line break of the last header, so searches that end in
    // CRLF find that header as well.
    std::string headers = m.substr(0, m.find("\r\n\r\n") + 2);
    // The line break in the name became a space inside the one From line: no header of its own.
    std::size_t from = headers.find("From: =?");
    ASSERT_NE(from, std::string::npos) << headers;
    std::string from_line = headers.substr(from, headers.find("\r\n", from) - from);
    EXPECT_TRUE(from_line.ends_with("Bcc: evil@example.org\" <me@example.org>")) << from_line;
    EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
    // The search above needs a line break in front, so a Bcc on the very first line would escape
    // it; this covers that place.
    EXPECT_FALSE(headers.starts_with("Bcc:")) << headers;
    EXPECT_NE(headers.find("To: Ann <ann@example.org>\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Cc: cc@example.org\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("In-Reply-To: <orig@example.org>\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("References: <orig@example.org>\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Subject: =?UTF-8?"), std::string::npos) << headers;
    EXPECT_NE(headers.find(" +0000\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << headers;
    // Hidden recipients travel beside the message and not in its headers, so the sender has to
    // take them from this list for delivery.
    EXPECT_EQ(built->bcc.size(), 1u);
}

}  // namespace
}  // namespace brelin::mail
