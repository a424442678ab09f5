// The mail connector against real servers: dovecot and aiosmtpd, started by scripts/mail-test.sh, which
// passes their ports and the account in the environment. Without them every test here fails.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/connectors/email/message.hpp"
#include "core/connectors/email/send.hpp"
#include "core/connectors/email/test.hpp"
#include "core/connectors/email/tools.hpp"

namespace brelin::mail {
namespace {

using nlohmann::json;

// ADD_FAILURE marks the test as failed but doesn't stop it, so a missing variable yields an empty
// string and the caller carries on.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) ADD_FAILURE() << name << " is not set: run this suite through scripts/mail-test.sh";
    return value ? value : "";
}

// std::stoi throws on an empty string, so a missing variable becomes port 1 and the test goes on
// to fail by its checks instead of by an exception.
std::uint16_t port(const char* name) {
    std::string text = env(name);
    return static_cast<std::uint16_t>(text.empty() ? 1 : std::stoi(text));
}

// Any mode but "ssl" takes the BRELIN_IMAP_PORT listener, so "starttls" and "none" share one port.
// The mixed-case default host also proves, in the "none" mode, that the check for a local server
// ignores case.
MailSettings imap(const char* security, const char* host = "LocalHost", bool accept = true) {
    MailSettings s;
    s.address = s.username = env("BRELIN_MAIL_USER");
    s.password = env("BRELIN_MAIL_PASSWORD");
    s.imap_host = host;
    s.imap_security = security;
    s.imap_port = port(std::string(security) == "ssl" ? "BRELIN_IMAPS_PORT" : "BRELIN_IMAP_PORT");
    s.allow_invalid_certs = accept;
    return s;
}

// Starts from the IMAP settings so that the result serves both directions, which the connection
// test needs. The certificate flag is a single field, so `accept` here replaces the value for IMAP
// too. Each of the three SMTP modes has a port of its own.
MailSettings smtp(const char* security, const char* host = "localhost", bool accept = true) {
    MailSettings s = imap("ssl");
    s.smtp_host = host;
    s.smtp_security = security;
    s.smtp_port = port(std::string(security) == "ssl"        ? "BRELIN_SMTPS_PORT"
                       : std::string(security) == "starttls" ? "BRELIN_SMTP_STARTTLS_PORT"
                                                             : "BRELIN_SMTP_PLAIN_PORT");
    s.allow_invalid_certs = accept;
    return s;
}

// Reports a failed call with the tool's name and hands back a null value, so the caller's
// comparison fails too instead of reading a result that isn't there.
json run(const MailSettings& s, const char* tool, const json& arguments) {
    auto result = run_mail_tool(s, tool, arguments);
    EXPECT_TRUE(result) << tool << ": " << (result ? "" : result.error());
    return result ? *result : json();
}

// Keeps the page's order, so comparing the result checks the newest-first sorting as well as the
// selection.
std::vector<std::uint64_t> uids(const json& page) {
    std::vector<std::uint64_t> out;
    for (const json& m : page["messages"]) out.push_back(m["uid"]);
    return out;
}

// The advice expected at the very end of a certificate failure; the tests compare it with
// ends_with because the text before it varies with the failure.
const std::string kHint =
    " (If this is a server on your own computer with a self-signed certificate, turn on \"Accept untrusted "
    "certificates\".)";

// The encryption mode must not change the answer, so all three are held to the same listing.
TEST(MailLive, FoldersInEveryMode) {
    for (const char* security : {"ssl", "starttls", "none"})
        EXPECT_EQ(run(imap(security), "email_list_folders", json::object()),
                  json::parse(R"({"folders":[{"delimiter":"/","name":"Archive/2024"},{"delimiter":"/","name":"INBOX"}]})"))
            << security;
}

TEST(MailLive, PagesSearchesAndGoldenSummaries) {
    MailSettings s = imap("starttls");
    // The limit cuts the page to the two highest uids, while the total still counts the whole
    // folder.
    json page = run(s, "email_list_messages", json{{"limit", 2}});
    EXPECT_EQ(page["total"], 5);
    EXPECT_EQ(uids(page), (std::vector<std::uint64_t>{5, 4}));
    // An offset equal to the total is past the last message: it gives an empty page, not an error,
    // and the total is kept.
    EXPECT_EQ(run(s, "email_list_messages", json{{"offset", 5}}), json::parse(R"({"folder":"INBOX","messages":[],"total":5})"));
    // Uid 3 carries the name as raw UTF-8 and uid 2 as an encoded header, as the names checked
    // further down show; one search has to find both.
    EXPECT_EQ(uids(run(s, "email_search", json{{"from", "Jürgen"}})), (std::vector<std::uint64_t>{3, 2}));
    // The month and day need no leading zero. Uid 1 is dated 5 January and falls out; uid 4, whose
    // date reads as null, isn't matched either.
    EXPECT_EQ(uids(run(s, "email_search", json{{"since", "2024-1-6"}})), (std::vector<std::uint64_t>{5, 3, 2}));
    // The two conditions must both hold, and the end date lies one day after the message's own
    // date of 5 January.
    EXPECT_EQ(uids(run(s, "email_search", json{{"subject", "golden"}, {"before", "2024-01-06"}})),
              (std::vector<std::uint64_t>{1}));
    // A folder name of blanks gives the same five messages as the inbox.
    json all = run(s, "email_list_messages", json{{"folder", "  "}});
    ASSERT_EQ(all["messages"].size(), 5u);
    // The page runs from uid 5 down to uid 1, so index 4 is uid 1 and, in the checks below, index
    // 1 is uid 4.
    json golden = all["messages"][4];
    // The byte size is left out of the exact comparison and checked below just for being a number.
    golden.erase("size");
    EXPECT_EQ(golden, json::parse(R"({"answered":false,"cc":[{"address":"copy@example.org","name":""}],
        "date":"2024-01-05T10:00:00+05:30","flagged":false,
        "from":[{"address":"second@example.org","name":"Second Sender"}],"message_id":"golden@example.org",
        "seen":false,"subject":"Golden",
        "to":[{"address":"a@example.org","name":""},{"address":"b@example.org","name":"B, Person"},
              {"address":"c@example.org","name":""}],"uid":1})"));
    EXPECT_TRUE(all["messages"][4]["size"].is_number());
    EXPECT_EQ(all["messages"][1]["date"], nullptr);
    // This relies on uid 4 being marked as seen, which is why the marking test sets its flags back
    // at its end.
    EXPECT_EQ(all["messages"][1]["seen"], true);
    EXPECT_EQ(all["messages"][2]["from"][0]["name"], "Jürgen Raw");
    EXPECT_EQ(all["messages"][3]["from"][0]["name"], "Jürgen Encoded");
    // dovecot adds its timings after the text.
    EXPECT_TRUE(run_mail_tool(s, "email_list_messages", json{{"folder", "Nope"}})
                    .error()
                    .starts_with("No Response: Mailbox doesn't exist: Nope"));
}

TEST(MailLive, ReadingAndMarking) {
    MailSettings s = imap("ssl");
    // The request is for 50 characters but 200 come back: a limit this small is raised to 200, and
    // the message still counts as truncated.
    json message = run(s, "email_read_message", json{{"uid", 5}, {"max_chars", 50}});
    EXPECT_EQ(message["body"], std::string(200, 'x'));
    EXPECT_TRUE(message["truncated"]);
    EXPECT_EQ(message["remote_images_blocked"], 3);
    // An embedded picture is written into the HTML as a data URI, so it shows without a fetch,
    // while the three remote ones are counted as blocked.
    EXPECT_NE(message["body_html"].get<std::string>().find("<img src=\"data:image/png;base64,iVBORw0KGgpQ"),
              std::string::npos)
        << message["body_html"];
    // An embedded part of type text/html must not be turned into a data URI in the same way.
    EXPECT_EQ(message["body_html"].get<std::string>().find("data:text/html"), std::string::npos);
    EXPECT_EQ(message["attachments"], json::parse(R"J([{"content_type":"image/png","filename":"(unnamed)","size":72},
        {"content_type":"application/octet-stream","filename":"(unnamed)","size":3}])J"));
    // Reading a uid that doesn't exist is an error, unlike marking one further down.
    EXPECT_EQ(run_mail_tool(s, "email_read_message", json{{"uid", 999}}).error(),
              "No message with that uid in this folder.");

    EXPECT_EQ(run(s, "email_mark", json{{"uid", 4}, {"seen", false}, {"flagged", true}}),
              json::parse(R"({"folder":"INBOX","ok":true,"uid":4})"));
    // Both filters apply together, so this finds uid 4 just because the call above changed both of
    // its flags.
    EXPECT_EQ(uids(run(s, "email_search", json{{"flagged_only", true}, {"unread_only", true}})),
              (std::vector<std::uint64_t>{4}));
    // IMAP answers OK to a STORE for a uid that isn't there, so marking reports success without
    // having changed a message.
    EXPECT_EQ(run(s, "email_mark", json{{"uid", 999}, {"seen", true}})["ok"], true);
    (void)run(s, "email_read_message", json{{"uid", 4}});
    json after = run(s, "email_search", json{{"subject", "No date"}});
    // The message was read between marking and this search; it must still be unread, since reading
    // may not set the seen flag.
    EXPECT_EQ(after["messages"][0]["seen"], false);
    EXPECT_EQ(after["messages"][0]["flagged"], true);
    (void)run(s, "email_mark", json{{"uid", 4}, {"seen", true}, {"flagged", false}});
}

// The order matters: the checks that expect an untrusted certificate come before the test root is
// added, because after that the same connection to localhost succeeds.
TEST(MailLive, LoginsAndCertificates) {
    MailSettings wrong = imap("ssl");
    wrong.password = "wrong";
    EXPECT_EQ(run_mail_tool(wrong, "email_list_folders", json::object()).error(),
              "Login failed: No Response: Authentication failed.");

    auto ssl_untrusted = run_mail_tool(imap("ssl", "localhost", false), "email_list_folders", json::object());
    ASSERT_FALSE(ssl_untrusted);
    EXPECT_NE(ssl_untrusted.error().find("certificate"), std::string::npos) << ssl_untrusted.error();
    EXPECT_TRUE(ssl_untrusted.error().ends_with(kHint)) << ssl_untrusted.error();
    auto starttls_untrusted = run_mail_tool(imap("starttls", "localhost", false), "email_list_folders", json::object());
    ASSERT_FALSE(starttls_untrusted);
    // After STARTTLS a certificate failure surfaces under the login step, hence the prefix.
    EXPECT_TRUE(starttls_untrusted.error().starts_with("Login failed: ")) << starttls_untrusted.error();
    EXPECT_TRUE(starttls_untrusted.error().ends_with(kHint)) << starttls_untrusted.error();

    for (const char* security : {"ssl", "starttls"})
        EXPECT_TRUE(run_mail_tool(imap(security, "127.0.0.1", true), "email_list_folders", json::object()))
            << security;


    // The variable holds the path of a PEM file, not the certificate itself.
    std::ifstream file(env("BRELIN_MAIL_CERT"));
    std::stringstream pem;
    pem << file.rdbuf();
    add_test_root_certificate(pem.str());
    EXPECT_TRUE(run_mail_tool(imap("ssl", "localhost", false), "email_list_folders", json::object()));
    // The root is trusted by now, so what remains to fail is the host name.
    auto wrong_name = run_mail_tool(imap("ssl", "127.0.0.1", false), "email_list_folders", json::object());
    ASSERT_FALSE(wrong_name);
    EXPECT_NE(wrong_name.error().find("mismatch"), std::string::npos) << wrong_name.error();

    // SMTP with the test root: "localhost" sends; with untrusted certificates accepted the name still counts.
    json mail = {{"to", {"a@example.org"}}, {"subject", "Checked"}, {"body", "b"}};
    EXPECT_TRUE(send_mail(smtp("ssl", "localhost", false), mail));
    // The same flag and address that pass for IMAP above must fail for SMTP.
    auto smtp_name = send_mail(smtp("ssl", "127.0.0.1", true), mail);
    ASSERT_FALSE(smtp_name);
    EXPECT_TRUE(smtp_name.error().starts_with("Sending failed: ")) << smtp_name.error();
    EXPECT_NE(smtp_name.error().find("mismatch"), std::string::npos) << smtp_name.error();
}

// Picks the greatest path, so it relies on the spool's file names sorting in the order of arrival.
// With no .json file there the path stays empty, the stream doesn't open and json::parse throws.
json last_spooled() {
    std::filesystem::path newest;
    for (const auto& entry : std::filesystem::directory_iterator(env("BRELIN_MAIL_SPOOL")))
        if (entry.path().extension() == ".json" && entry.path() > newest) newest = entry.path();
    std::ifstream file(newest);
    return json::parse(file);
}

TEST(MailLive, SendingInEveryMode) {
    // Far beyond the 998 characters that a mail line may hold, so the text survives only if the
    // message is encoded or folded in a way the reader undoes.
    std::string long_line(5000, 'L');
    for (const char* security : {"ssl", "starttls", "none"}) {
        // The body opens with a lone dot and then a line with two: sent bare, the first would end
        // the DATA phase and the second would lose a dot.
        json arguments = {{"to", {"Ann <ann@example.org>"}},
                          {"cc", {"cc@example.org"}},
                          {"bcc", {"hidden@example.org"}},
                          {"subject", "Grüße"},
                          {"body", ".\n..two\n" + long_line + "\nend"},
                          {"in_reply_to", "<orig@example.org>"}};
        MailSettings s = smtp(security);
        s.display_name = "Jürgen";
        auto sent = send_mail(s, arguments);
        ASSERT_TRUE(sent) << security << ": " << sent.error();
        // The answer names the To address without its display name and leaves out the Cc and Bcc
        // recipients.
        EXPECT_EQ(*sent, json::parse(R"({"sent":true,"to":["ann@example.org"]})"));
        json spooled = last_spooled();
        EXPECT_EQ(spooled["mode"], security);
        EXPECT_EQ(spooled["mail_from"], env("BRELIN_MAIL_USER"));
        EXPECT_EQ(spooled["rcpt_tos"], json::parse(R"(["ann@example.org","cc@example.org","hidden@example.org"])"));
        std::string data = spooled["data"];
        // The hidden recipient is in the envelope just checked but must not appear in the message,
        // where the others could see it.
        EXPECT_EQ(data.find("hidden@example.org"), std::string::npos);
        // The spooled message goes back through the connector's own reader, with a limit well
        // above the body's length so that nothing is cut.
        auto read = read_message_result(data, "INBOX", 1, 200000, {});
        ASSERT_TRUE(read);
        // DATA ends the last line; the text comes back whole, dots and the long line included.
        EXPECT_TRUE((*read)["body"] == ".\r\n..two\r\n" + long_line + "\r\nend\r\n") << "body differs";
        EXPECT_EQ((*read)["from"], json::parse(R"([{"address":"me@example.org","name":"Jürgen"}])"));
        EXPECT_EQ((*read)["subject"], "Grüße");
        EXPECT_TRUE((*read)["date"].get<std::string>().ends_with("Z"));
        // One argument has to fill both threading headers.
        EXPECT_NE(data.find("In-Reply-To: <orig@example.org>"), std::string::npos);
        EXPECT_NE(data.find("References: <orig@example.org>"), std::string::npos);
    }
    MailSettings wrong = smtp("starttls");
    wrong.password = "wrong";
    auto refused = send_mail(wrong, json{{"to", {"a@example.org"}}, {"subject", "s"}, {"body", "b"}});
    EXPECT_TRUE(refused.error().starts_with("Sending failed: Authentication failed: 535")) << refused.error();
}

TEST(MailLive, ConnectionTest) {
    // Turns settings into the text form that the connector's configuration has. No username is
    // given, so a successful login shows that the address is enough.
    auto values = [](const MailSettings& s) {
        return ConnectorValues{{"address", s.address},
                               {"password", s.password},
                               {"imap_host", s.imap_host},
                               {"imap_port", std::to_string(s.imap_port)},
                               {"imap_security", s.imap_security},
                               {"smtp_host", s.smtp_host},
                               {"smtp_port", std::to_string(s.smtp_port)},
                               {"smtp_security", s.smtp_security},
                               {"allow_invalid_certs", s.allow_invalid_certs ? "true" : "false"}};
    };
    MailSettings good = smtp("starttls");
    // This count is 3 although the listing tool returns two folders, so the two numbers must not
    // be assumed equal.
    EXPECT_EQ(email_connection_test(values(good)).value_or("failed"),
              "Connected. Reading works (3 folders) and the SMTP server accepts connections.");
    // Speaks implicit TLS to the STARTTLS port: the first attempt fails, the second one with
    // "starttls" works, and the hint can name it.
    MailSettings swapped = good;
    swapped.smtp_security = "ssl";
    auto hinted = email_connection_test(values(swapped));
    ASSERT_FALSE(hinted);
    EXPECT_TRUE(hinted.error().starts_with("Sending (SMTP): ")) << hinted.error();
    EXPECT_TRUE(hinted.error().ends_with(fmt::format(". Port {} works with SMTP security \"starttls\", not \"ssl\". "
                                                     "Change it and test again.", good.smtp_port)))
        << hinted.error();
    MailSettings remote = good;
    remote.smtp_security = "none";
    remote.smtp_host = "127.0.0.2";
    EXPECT_EQ(email_connection_test(values(remote)).error(),
              "Sending (SMTP): Unencrypted SMTP is only allowed for servers on this computer.. Check the server, port "
              "and security: \"none\" normally uses port 587.");
    // Both sides refuse the password, which gives two lines with reading first. The comparison
    // stops after the 535 code because the server's words and the hint follow it.
    MailSettings wrong = good;
    wrong.password = "wrong";
    auto both = email_connection_test(values(wrong));
    ASSERT_FALSE(both);
    EXPECT_TRUE(both.error().starts_with("Reading (IMAP): Login failed: No Response: Authentication failed.\n"
                                         "Sending (SMTP): Authentication failed: 535"))
        << both.error();
    // Port 0 is rejected while the settings are parsed, so the error carries neither the reading
    // nor the sending prefix.
    ConnectorValues bad_port = values(good);
    bad_port["smtp_port"] = "0";
    EXPECT_EQ(email_connection_test(bad_port).error(), "SMTP port must be a number between 1 and 65535.");
}

}  // namespace
}  // namespace brelin::mail
