/*
 * Checks the path from saved text values to usable settings, and from a tool call's JSON arguments
 * to checked values. parse_mail_settings turns the strings into typed settings, and smtp_transport
 * then picks the encryption mode from them. The argument tests cover folder, UID, limits and the
 * IMAP search key, where some wrong input falls back to a default and other input is an error. The
 * last group looks at EmailConnector from outside: its form fields, its tools, the check of values
 * before use, a connection test that fails early, and the text that describes a call.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/connectors/email.hpp"
#include "core/connectors/email/settings.hpp"
#include "core/connectors/email/tools.hpp"
#include "core/connectors/tests/await_now.hpp"

namespace brelin::mail {
namespace {

// A complete set that parses. The address and password have outer spaces so that a test can see
// which one is trimmed, and the username is left out so that its default shows. The function sits
// in an unnamed namespace, but the connector tests further down still reach it as
// mail::base_values() because they are in the same file.
ConnectorValues base_values() {
    return {{"address", " me@example.org "}, {"password", " p w "},   {"imap_host", "imap.example.org"},
            {"imap_port", "993"},            {"imap_security", "ssl"}, {"smtp_host", "smtp.example.org"},
            {"smtp_port", "465"},            {"smtp_security", "ssl"}, {"allow_invalid_certs", "false"}};
}

TEST(MailSettings, PortsAreReadStrictly) {
    // Zero can mark the error rows because it is never a valid port. One leading plus and outer
    // spaces are accepted; an inner space, a second plus or trailing letters are not, so the whole
    // text has to be a number. 65535 and 65536 sit on both sides of the upper limit.
    struct Case {
        const char* text;
        int port;  // 0: the error
    } cases[] = {{"+465", 465}, {" 465 ", 465}, {"1", 1},      {"65535", 65535}, {"4 65", 0}, {"70000", 0},
                 {"0", 0},      {"", 0},        {"-1", 0},     {"65536", 0},     {"++1", 0},  {"12ab", 0}};
    for (const Case& c : cases) {
        ConnectorValues values = base_values();
        values["imap_port"] = c.text;
        auto parsed = parse_mail_settings(values);
        if (c.port) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(parsed->imap_port, c.port) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), "IMAP port must be a number between 1 and 65535.") << c.text;
        }
    }
    // With both ports wrong only the IMAP one is reported. Once it is valid, the same values give
    // the SMTP error, which fixes the order of the checks.
    ConnectorValues both = base_values();
    both["imap_port"] = "0";
    both["smtp_port"] = "0";
    EXPECT_EQ(parse_mail_settings(both).error(), "IMAP port must be a number between 1 and 65535.");
    both["imap_port"] = "143";
    EXPECT_EQ(parse_mail_settings(both).error(), "SMTP port must be a number between 1 and 65535.");
}

TEST(MailSettings, FieldsAreTrimmedAndDefaulted) {
    auto parsed = parse_mail_settings(base_values());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->address, "me@example.org");
    EXPECT_EQ(parsed->username, "me@example.org");
    // The password is taken as it was typed, since a space at either end may belong to it.
    EXPECT_EQ(parsed->password, " p w ");
    ConnectorValues named = base_values();
    named["username"] = "  login  ";
    EXPECT_EQ(parse_mail_settings(named)->username, "login");
    // A username of spaces is empty after trimming, so it falls back to the address just as a
    // missing one does, and to the trimmed address at that.
    named["username"] = "   ";
    EXPECT_EQ(parse_mail_settings(named)->username, "me@example.org");
    // After trimming, only the exact lower-case word turns the option on. Other text means off and
    // is not an error, so a misspelt value leaves certificate checks in place.
    for (auto [text, on] : {std::pair{"true", true}, std::pair{" true ", true}, std::pair{"TRUE", false},
                            std::pair{"yes", false}, std::pair{"1", false}}) {
        ConnectorValues v = base_values();
        v["allow_invalid_certs"] = text;
        EXPECT_EQ(parse_mail_settings(v)->allow_invalid_certs, on) << text;
    }
}

TEST(MailSettings, ThisComputerIsFourNames) {
    for (auto [host, local] : {std::pair{"localhost", true}, std::pair{"LOCALHOST", true}, std::pair{"LocalHost", true},
                               std::pair{"127.0.0.1", true}, std::pair{"::1", true}, std::pair{"[::1]", true},
                               std::pair{"127.0.0.2", false}, std::pair{"localhost.", false},
                               std::pair{"", false}, std::pair{"mail.example.org", false}})
        EXPECT_EQ(is_local_host(host), local) << host;
}

TEST(MailSettings, SmtpTransportByMode) {
    auto settings = *parse_mail_settings(base_values());
    // The security word is compared with its case. "SSL" and "StartTls" match neither encrypted
    // mode and are handled as unencrypted, which is then refused for a remote host, so the mistake
    // gives an error and not a plain connection. In the rows with an error the mode is not
    // compared.
    for (auto [security, host, mode, error] :
         {std::tuple{"ssl", "smtp.example.org", SmtpTlsMode::Implicit, ""},
          std::tuple{"starttls", "smtp.example.org", SmtpTlsMode::StartTls, ""},
          std::tuple{"none", "LOCALHOST", SmtpTlsMode::None, ""},
          std::tuple{"SSL", "smtp.example.org", SmtpTlsMode::None,
                     "Unencrypted SMTP is only allowed for servers on this computer."},
          std::tuple{"StartTls", "127.0.0.2", SmtpTlsMode::None,
                     "Unencrypted SMTP is only allowed for servers on this computer."}}) {
        settings.smtp_security = security;
        settings.smtp_host = host;
        auto transport = smtp_transport(settings);
        // Looks at the first character of the text: an empty string means that this row must
        // succeed.
        if (*error) {
            ASSERT_FALSE(transport) << security;
            EXPECT_EQ(transport.error(), error);
            continue;
        }
        ASSERT_TRUE(transport) << security;
        EXPECT_EQ(transport->mode, mode);
        // The greeting name is a fixed address literal, so the name of the user's machine isn't
        // sent to the server.
        EXPECT_EQ(transport->hello_name, "[127.0.0.1]");
        EXPECT_EQ(transport->timeout_seconds, 45);
        EXPECT_EQ(transport->username, "me@example.org");
    }
}

TEST(MailArguments, FolderUidAndLimit) {
    using nlohmann::json;
    // A blank folder, one that isn't a string and arguments that aren't an object all lead to
    // INBOX without an error.
    EXPECT_EQ(*mail_folder_argument(json{{"folder", "   "}}), "INBOX");
    EXPECT_EQ(*mail_folder_argument(json{{"folder", 5}}), "INBOX");
    EXPECT_EQ(*mail_folder_argument(json::array()), "INBOX");
    EXPECT_EQ(*mail_folder_argument(json{{"folder", " Archive/2024 "}}), "Archive/2024");
    EXPECT_EQ(mail_folder_argument(json{{"folder", "a\tb"}}).error(), "Bad folder name.");
    // U+0085 is a control character that takes two bytes in UTF-8, neither of them below 0x20.
    // Refusing it needs a check of decoded characters and not of single bytes.
    EXPECT_EQ(mail_folder_argument(json{{"folder", "a\u0085b"}}).error(), "Bad folder name.");

    const std::string uid_error = "Give the message `uid` (a positive number from the message list).";
    // 4294967296 is one more than 32 bits can hold and would become 0 if it were simply narrowed.
    // Floats and numeric strings are refused and not converted, even when their value is whole.
    for (json bad : {json(4294967296LL), json(3.0), json("7"), json(0), json(-1), json(nullptr)})
        EXPECT_EQ(mail_uid_argument(json{{"uid", bad}}).error(), uid_error) << bad.dump();
    EXPECT_EQ(*mail_uid_argument(json{{"uid", 4294967295LL}}), 4294967295u);
    EXPECT_EQ(*mail_uid_argument(json{{"uid", 1}}), 1u);

    // Whole numbers from zero up are clamped to 1 to 100, so 0 gives 1 and 500 gives 100. A
    // negative number isn't clamped to 1: like a string or a fraction it gives the default, 25.
    for (auto [value, limit] : {std::pair{json(0), 1}, std::pair{json(500), 100}, std::pair{json("10"), 25},
                                std::pair{json(-3), 25}, std::pair{json(7), 7}, std::pair{json(2.5), 25}})
        EXPECT_EQ(mail_limit_argument(json{{"limit", value}}), static_cast<std::size_t>(limit)) << value.dump();
    EXPECT_EQ(mail_limit_argument(json::object()), 25u);
    // The same scheme with a range of 200 to 200000 and a default of 20000.
    for (auto [value, chars] : {std::pair{json(50), 200}, std::pair{json(1000000), 200000}, std::pair{json("9"), 20000},
                                std::pair{json(5000), 5000}})
        EXPECT_EQ(mail_max_chars_argument(json{{"max_chars", value}}), static_cast<std::size_t>(chars));
}

TEST(MailArguments, SearchKeys) {
    using nlohmann::json;
    // Values are trimmed before they are checked, so a trailing line feed passes while one in the
    // middle is an error. Quotes and backslashes are escaped inside the quoted string, and text
    // outside ASCII puts CHARSET UTF-8 in front of the key. Date parts are read as numbers:
    // "+2024-012-031" gives 31-Dec-2024, but a two-digit year is refused. The flags count only as
    // JSON booleans, so the string "true" adds nothing and the key stays ALL.
    struct Case {
        json arguments;
        std::string key;  // or the error
        bool error = false;
    } cases[] = {
        {json::object(), "ALL"},
        {json{{"unread_only", "true"}}, "ALL"},
        {json{{"from", "Jürgen"}}, "CHARSET UTF-8 FROM \"Jürgen\""},
        {json{{"subject", "say \"hi\" \\ there"}}, "SUBJECT \"say \\\"hi\\\" \\\\ there\""},
        {json{{"subject", "a\nb"}}, "`subject` contains characters that can't be searched.", true},
        {json{{"text", "trailing\n"}}, "TEXT \"trailing\""},
        {json{{"since", "2024-1-5"}}, "SINCE 5-Jan-2024"},
        {json{{"before", "+2024-012-031"}}, "BEFORE 31-Dec-2024"},
        {json{{"since", "24-01-05"}}, "`24-01-05` is not a date; use YYYY-MM-DD.", true},
        {json{{"since", "2024-01-05T10:00"}}, "`2024-01-05T10:00` is not a date; use YYYY-MM-DD.", true},
        {json{{"since", " 2024-13-01 "}}, "`2024-13-01` is not a date; use YYYY-MM-DD.", true},
        {json{{"since", "2024-02-31"}}, "SINCE 31-Feb-2024"},
        {json{{"text", "x"}, {"from", "a"}, {"to", "b"}, {"subject", "c"}, {"since", "2024-01-01"},
              {"before", "2024-02-01"}, {"unread_only", true}, {"flagged_only", true}},
         "TEXT \"x\" FROM \"a\" TO \"b\" SUBJECT \"c\" SINCE 1-Jan-2024 BEFORE 1-Feb-2024 UNSEEN FLAGGED"},
        {json{{"from", "   "}, {"flagged_only", true}}, "FLAGGED"},
    };
    for (const Case& c : cases) {
        auto key = mail_search_key(c.arguments);
        if (c.error) {
            ASSERT_FALSE(key) << c.arguments.dump();
            EXPECT_EQ(key.error(), c.key);
        } else {
            // The error is read only when the assertion fails, because the macro evaluates the
            // streamed values just in that case. A key that was built has no error to read.
            ASSERT_TRUE(key) << c.arguments.dump() << key.error();
            EXPECT_EQ(*key, c.key);
        }
    }
}

}  // namespace
}  // namespace brelin::mail

namespace brelin {
namespace {

TEST(EmailConnector, FieldsAndTools) {
    EmailConnector connector;
    EXPECT_EQ(connector.id(), "email");
    EXPECT_EQ(connector.name(), "Email");
    nlohmann::json fields = nlohmann::json::array();
    // Each field becomes one row, so a single comparison covers the order of the form as well as
    // its texts, defaults and choices.
    for (const FieldDef& f : connector.fields())
        fields.push_back({f.key, f.label, field_kind_text(f.kind), f.required, f.default_value, f.help, f.options});
    EXPECT_EQ(fields, nlohmann::json::parse(R"([
 ["address","Email address","text",true,"","",[]],
 ["display_name","Your name","text",false,"","Shown as the sender of mail you send.",[]],
 ["username","Login name","text",false,"","Leave empty to use the email address.",[]],
 ["password","Password","password",true,"","Gmail and Outlook need an app password, not your normal one.",[]],
 ["imap_host","IMAP server","text",true,"","",[]],
 ["imap_port","IMAP port","number",false,"993","",[]],
 ["imap_security","IMAP security","select",false,"ssl","ssl: port 993. starttls: port 143. none: unencrypted, only allowed for this computer.",["ssl","starttls","none"]],
 ["smtp_host","SMTP server","text",true,"","",[]],
 ["smtp_port","SMTP port","number",false,"465","",[]],
 ["smtp_security","SMTP security","select",false,"ssl","ssl: port 465. starttls: port 587.",["ssl","starttls","none"]],
 ["allow_invalid_certs","Accept untrusted certificates","bool",false,"false","Only for servers on this computer with a self-signed certificate, such as a mail bridge.",[]]
])"));
    nlohmann::json tools = nlohmann::json::array();
    // The access level is compared as its number: the reading tools have 0, changing flags 1 and
    // sending 2. A schema without a required list shows up as null.
    for (const ConnectorTool& t : connector.tools())
        tools.push_back({t.name, t.title, static_cast<int>(t.access), t.schema.value("required", nlohmann::json())});
    EXPECT_EQ(tools, nlohmann::json::parse(R"([
 ["email_list_folders","Read your email",0,null],
 ["email_list_messages","Read your email",0,null],
 ["email_search","Search your email",0,null],
 ["email_read_message","Read an email",0,["uid"]],
 ["email_mark","Change email flags",1,["uid"]],
 ["email_send","Send an email",2,["to","subject","body"]]
])"));
    // Index 5 is email_send, by the order checked just above. Adding or moving a tool shifts the
    // indexes used here.
    EXPECT_EQ(connector.tools()[5].schema["properties"]["to"],
              nlohmann::json::parse(R"({"type":"array","items":{"type":"string"}})"));
    EXPECT_EQ(connector.tools()[0].schema, nlohmann::json::parse(R"({"type":"object","properties":{}})"));
}

TEST(EmailConnector, CheckOfSavedValues) {
    EmailConnector connector;
    // Builds on a small set without username, password or ports. The first row shows that check()
    // accepts it, so a complaint in a later row comes from the values changed there.
    auto values = [](std::initializer_list<std::pair<const std::string, std::string>> changes) {
        ConnectorValues v{{"address", "me@example.org"}, {"imap_host", "imap.example.org"},
                          {"imap_security", "ssl"},      {"smtp_host", "smtp.example.org"},
                          {"smtp_security", "ssl"}};
        for (const auto& [k, value] : changes) v[k] = value;
        return v;
    };
    // An answer is the complaint, and no answer means accepted. A colon in a host is taken for a
    // port, so "::1" is refused here although is_local_host accepts it. An empty SMTP host isn't
    // local either, so it can't be combined with "none".
    struct Case {
        ConnectorValues values;
        const char* answer;  // empty: accepted
    } cases[] = {
        {values({}), ""},
        {values({{"address", "me.example.org"}}), "Email address doesn't look right."},
        {values({{"address", "me @example.org"}}), "Email address doesn't look right."},
        {values({{"imap_host", "imap.example.org:993"}}), "IMAP server must be a host name only, without a port."},
        {values({{"smtp_host", "smtp.example.org:465"}}), "SMTP server must be a host name only, without a port."},
        {values({{"imap_host", "::1"}, {"imap_security", "none"}}),
         "IMAP server must be a host name only, without a port."},
        {values({{"imap_host", "LOCALHOST"}, {"imap_security", "none"}}), ""},
        {values({{"imap_host", "mail.example.org"}, {"imap_security", "none"}}),
         "IMAP without encryption is only allowed for servers on this computer."},
        {values({{"smtp_host", ""}, {"smtp_security", "none"}}),
         "SMTP without encryption is only allowed for servers on this computer."},
        {values({{"smtp_host", "remote.example.org"}, {"allow_invalid_certs", "true"}}), ""},
    };
    for (const Case& c : cases) {
        auto answer = connector.check(c.values);
        if (!*c.answer) EXPECT_FALSE(answer) << *answer;
        else EXPECT_EQ(answer.value_or(""), c.answer);
    }
}

TEST(EmailConnector, TestOfUnreadableSettingsAnswersOnce) {
    // The settings travel to the mail thread inside the work; they must be freed once, after it answered.
    const EmailConnector connector;
    ConnectorValues values = mail::base_values();
    // The port can't be parsed, so the expected answer is the parser's own error and the test
    // needs no server.
    values["imap_port"] = "x";
    // Several rounds give a settings object that is freed twice or used too late more chances to
    // show.
    for (int round = 0; round < 3; ++round) {
        auto answer = testing::await_now(connector.test(values));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "IMAP port must be a number between 1 and 65535.");
    }
}

TEST(EmailConnector, DescribesCalls) {
    EmailConnector connector;
    using nlohmann::json;
    std::string body(2000, 'b');
    // An unknown tool gets the text for listing folders. An empty folder is shown as it is, while
    // one that isn't a string becomes INBOX. The UID is printed as JSON, so a string keeps its
    // quotes and a missing one reads null. For sending, recipients that aren't strings are left
    // out, an empty list gives no line, and the 2000-character body appears in full, so the reader
    // sees all that would be sent.
    struct Case {
        const char* tool;
        json arguments;
        std::string text;
    } cases[] = {
        {"email_list_folders", json::object(), "List folders"},
        {"email_other", json::object(), "List folders"},
        {"email_list_messages", json{{"folder", ""}}, "List messages in "},
        {"email_search", json{{"folder", 3}}, "Search INBOX"},
        {"email_read_message", json{{"uid", 7}}, "Message 7 in INBOX"},
        {"email_mark", json{{"uid", "7"}, {"folder", "Archive"}}, "Message \"7\" in Archive"},
        {"email_mark", json::object(), "Message null in INBOX"},
        {"email_send",
         json{{"to", {"a@example.org", 5, "B <b@example.org>"}}, {"cc", json::array()}, {"bcc", {"c@example.org"}},
              {"subject", "Hi"}, {"body", body}},
         "To: a@example.org, B <b@example.org>\nBcc: c@example.org\nSubject: Hi\n\n" + body},
    };
    for (const Case& c : cases) EXPECT_EQ(connector.describe_call(c.tool, c.arguments).value_or(""), c.text) << c.tool;
}

}  // namespace
}  // namespace brelin
