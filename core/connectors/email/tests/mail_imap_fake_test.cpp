/*
 * Runs the IMAP client against loopback servers that send exact, often odd, bytes, and compares
 * the results, the error texts and the commands the client sent. The tests either open a session
 * directly, to check the greeting, STARTTLS and login, or call a mail tool, which logs in, works
 * and logs out on a connection of its own. A fake server handles its connections one by one and
 * keeps adding to one record, so a single record can cover several calls. Its script runs on
 * another thread, so checks on what it saw may have to wait for it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/connectors/email/imap.hpp"
#include "core/connectors/email/tools.hpp"
#include "core/connectors/email/tests/fake_server.hpp"

namespace brelin::mail {
namespace {

using nlohmann::json;
using testing::FakeServer;

MailSettings local(std::uint16_t port, const char* security = "none") {
    MailSettings s;
    s.address = s.username = "me@example.org";
    s.password = "pw";
    s.imap_host = "127.0.0.1";
    s.imap_port = port;
    s.imap_security = security;
    return s;
}

// Greets, answers LOGIN with OK and then answers each command by `answer` (given the tag and the command).
std::function<void(FakeServer&)> imap_script(std::function<std::string(const std::string&, const std::string&)> answer) {
    // `answer` is captured by copy because the script runs on the server's thread after this
    // function has returned.
    return [answer](FakeServer& server) {
        server.send("* OK ready\r\n");
        for (;;) {
            // An empty line stands for a closed connection or a receive timeout, and ends the
            // script.
            std::string line = server.line();
            if (line.empty()) return;
            // Splits at the first space: "a1 LOGOUT" gives the tag "a1" and the command "LOGOUT".
            // A line without a space would make the second substr throw, so each line must carry a
            // tag and a command.
            std::string tag = line.substr(0, line.find(' '));
            std::string command = line.substr(tag.size() + 1);
            if (command.starts_with("LOGIN ")) {
                server.send(tag + " OK logged in\r\n");
            } else if (command == "LOGOUT") {
                // Returning lets the server close this connection and accept the next one, which
                // the tests with several tool calls depend on.
                server.send("* BYE bye\r\n" + tag + " OK done\r\n");
                return;
            } else {
                server.send(answer(tag, command));
            }
        }
    };
}

// Drops the tag and the CR from each recorded line, so tests compare commands whatever tags were
// used: "a1 LOGOUT\r\n" becomes "LOGOUT\n". A line with no space is kept whole, because npos + 1
// wraps to 0, and a last line without LF is still included.
std::string commands_of(const std::string& received) {
    std::string out;
    std::size_t at = 0;
    while (at < received.size()) {
        std::size_t lf = received.find('\n', at);
        std::string line = received.substr(at, lf - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out += line.substr(line.find(' ') + 1) + "\n";
        at = lf == std::string::npos ? received.size() : lf + 1;
    }
    return out;
}

TEST(MailImapFake, StartTlsAnswers) {
    // The cases are a refusal, an OK in lower case after an untagged line, an OK with plain text
    // right behind it, and a connection closed without an answer. In the two OK cases the
    // handshake then fails, which the client reports as a failed login.
    struct Case {
        std::string answer;  // after the greeting and STARTTLS
        std::string error;   // a prefix of the failure
    } cases[] = {
        {"moxalt NO reason\r\n", "The server refused STARTTLS: NO reason"},
        {"* CAPABILITY IMAP4rev1\r\nmoxalt ok go\r\n", "Login failed: "},
        {"moxalt OK\r\n* injected\r\n", "Login failed: "},
        {"", "Connection lost: "},
    };
    for (const Case& c : cases) {
        FakeServer server([&c](FakeServer& s) {
            s.send("* OK hi\r\n");
            (void)s.line();
            s.send(c.answer);
            // Where a handshake is expected, the client's first TLS bytes are read so that they
            // enter the record checked below.
            if (c.error == "Login failed: ") s.read_some();
        });
        auto session = open_imap_session(local(server.port(), "starttls"));
        ASSERT_FALSE(session) << c.answer;
        EXPECT_TRUE(session.error().starts_with(c.error)) << session.error();
        if (c.error == "Login failed: ") {
            // The TLS handshake began straight after the OK: nothing was ever sent in the clear but STARTTLS.
            for (int i = 0; i < 100 && server.received().size() <= 17; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // 0x16 opens a TLS handshake record. The STARTTLS line is 17 bytes long, so the wait
            // above, at most about two seconds, ends as soon as something follows it.
            EXPECT_TRUE(server.received().starts_with("moxalt STARTTLS\r\n\x16")) << c.answer;
        }
    }
}

TEST(MailImapFake, LongGreetingIsCutAt8193Bytes) {
    FakeServer server([](FakeServer& s) {
        // The greeting has no line end, so the script gets its STARTTLS line just if the client
        // stops reading at its limit; otherwise both sides would wait. 10000 - 8193 leaves the
        // 1,807 bytes.
        s.send(std::string(10000, 'g'));
        (void)s.line();
        // The leading CR LF closes the leftover greeting, so that the tagged answer starts on a
        // line of its own.
        s.send("\r\nmoxalt NO cut\r\n");
        (void)s.client_closed();
    });
    auto session = open_imap_session(local(server.port(), "starttls"));
    // The greeting's last 1,807 bytes read as a line of their own; the tagged NO follows.
    EXPECT_EQ(session.error(), "The server refused STARTTLS: NO cut");
}

TEST(MailImapFake, RefusalsBeforeAnythingIsSent) {
    FakeServer server([](FakeServer& s) {
        s.send("* OK hi\r\n");
        (void)s.client_closed();
    });
    MailSettings s = local(server.port());
    // A line feed inside the password would split the LOGIN command in two, so it must be refused
    // before a byte goes out.
    s.password = "line\nfeed";
    EXPECT_EQ(open_imap_session(s).error(), "Login failed: Invalid character in input: '\\n'");
    EXPECT_EQ(server.received(), "");

    MailSettings remote = local(1);
    remote.imap_host = "127.0.0.2";
    // The mode is matched by case: "SSL" isn't taken as "ssl" and counts as unencrypted, which is
    // refused for 127.0.0.2.
    remote.imap_security = "SSL";
    // A server really listens on that address, so the refusal can't be mistaken for a failed
    // connection.
    FakeServer second([](FakeServer& s2) { (void)s2.client_closed(); }, "127.0.0.2");
    remote.imap_port = second.port();
    EXPECT_EQ(open_imap_session(remote).error(), "Unencrypted IMAP is only allowed for servers on this computer.");

    MailSettings invalid = local(1);
    // The .invalid domain is reserved and never resolves, so the port given above plays no part.
    invalid.imap_host = "nowhere.invalid";
    EXPECT_TRUE(open_imap_session(invalid).error().starts_with("Can't find nowhere.invalid: ")) ;
}

TEST(MailImapFake, ClosedPortAndSilence) {
    // Binds to port 0 to have the system choose a free port, notes its number and closes the
    // socket, so that a connection there is refused. This relies on nothing else taking the port
    // in the meantime.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::uint16_t port = ntohs(address.sin_port);
    ::close(fd);
    EXPECT_EQ(open_imap_session(local(port)).error(),
              fmt::format("Can't connect to 127.0.0.1:{}: Connection refused", port));

    // Just the second value is lowered, from 45000 to 300, so that a server which never greets
    // runs into the timeout quickly.
    set_mail_timeouts_for_tests(15000, 300);
    FakeServer silent([](FakeServer& s) { (void)s.client_closed(); });
    EXPECT_EQ(open_imap_session(local(silent.port())).error(), "Timed out waiting for the mail server");
    // The values outlive this test, so they are put back for the tests that follow in the same
    // process.
    set_mail_timeouts_for_tests(15000, 45000);
}

TEST(MailImapFake, ListingSearchingAndMarking) {
    FakeServer server(imap_script([](const std::string& tag, const std::string& command) -> std::string {
        // One answer holds a folder that can't be opened, which must be left out, then a quoted
        // name, a name sent as a literal with no delimiter, and a bare name.
        if (command == "LIST \"\" *")
            return "* LIST (\\Noselect) \"/\" Archive\r\n* LIST () \"/\" \"Archive/2024\"\r\n"
                   "* LIST () NIL {5}\r\nINBOX\r\n* LIST () \"/\" lower\r\n" + tag + " OK done\r\n";
        // This has to come before the general EXAMINE branch, which would otherwise answer for the
        // empty folder too.
        if (command.starts_with("EXAMINE \"Empty\"")) return "* 0 EXISTS\r\n" + tag + " OK [READ-ONLY] done\r\n";
        if (command.starts_with("EXAMINE") || command.starts_with("SELECT"))
            return "* 3 EXISTS\r\n" + tag + " OK done\r\n";
        // Uid 9 comes twice and out of order; the expected total of 3 and the fetch of "9,7" show
        // that duplicates are dropped and the highest uids come first.
        if (command.starts_with("UID SEARCH")) return "* SEARCH 5 9 7 9\r\n" + tag + " OK done\r\n";
        if (command.starts_with("UID FETCH")) {
            std::string header = "Subject: seven\r\nFrom: a@example.org\r\n\r\n";
            // The literal's length is computed from the header, as a wrong count would shift all
            // that follows. Uid 9 has neither size nor header, and the last FETCH has no uid, so
            // it must not become a message.
            return "* 2 FETCH (UID 7 FLAGS (\\Seen \\Answered) RFC822.SIZE 120 BODY[HEADER] {" +
                   std::to_string(header.size()) + "}\r\n" + header + ")\r\n* 3 FETCH (UID 9 FLAGS () BODY[HEADER] NIL)\r\n" +
                   "* 1 FETCH (FLAGS (\\Seen))\r\n" + tag + " OK done\r\n";
        }
        if (command.starts_with("UID STORE")) return tag + " OK done\r\n";
        return tag + " BAD unknown\r\n";
    }));
    MailSettings s = local(server.port(), "none");
    s.imap_host = "LocalHost";
    EXPECT_EQ(*run_mail_tool(s, "email_list_folders", json::object()), json::parse(R"({"folders":[
        {"delimiter":"/","name":"Archive/2024"},{"delimiter":null,"name":"INBOX"},{"delimiter":"/","name":"lower"}]})"));
    // An empty folder is answered from the EXISTS count: the record below shows no search or fetch
    // for it.
    EXPECT_EQ(*run_mail_tool(s, "email_list_messages", json{{"folder", "Empty"}}),
              json::parse(R"({"folder":"Empty","messages":[],"total":0})"));
    auto page = run_mail_tool(s, "email_search", json{{"from", "Jürgen"}, {"since", "2024-1-5"}, {"limit", 2}});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ((*page)["total"], 3);
    ASSERT_EQ((*page)["messages"].size(), 2u);
    // Uid 9 leads although the server sent uid 7 first, so the page follows the search order and
    // not the order of the answers.
    EXPECT_EQ((*page)["messages"][0], json::parse(R"({"answered":false,"date":null,"flagged":false,"from":"",
        "seen":false,"size":null,"subject":"","to":"","uid":9})"));
    EXPECT_EQ((*page)["messages"][1]["subject"], "seven");
    EXPECT_EQ((*page)["messages"][1]["answered"], true);
    EXPECT_EQ((*page)["messages"][1]["size"], 120);
    // The offset equals the total, so the search runs but no fetch is sent.
    EXPECT_EQ(*run_mail_tool(s, "email_list_messages", json{{"offset", 3}}),
              json::parse(R"({"folder":"INBOX","messages":[],"total":3})"));
    // Each flag goes out as its own STORE, removing one and adding the other, and the folder is
    // opened with SELECT because EXAMINE is read-only.
    EXPECT_EQ(*run_mail_tool(s, "email_mark", json{{"uid", 7}, {"seen", false}, {"flagged", true}}),
              json::parse(R"({"folder":"INBOX","ok":true,"uid":7})"));
    // "yes" isn't a boolean, so it counts as not given. This call and the next fail only after
    // logging in, which is why the record ends with two bare LOGIN and LOGOUT pairs.
    EXPECT_EQ(run_mail_tool(s, "email_mark", json{{"uid", 7}, {"seen", "yes"}}).error(), "Give `seen` and/or `flagged`.");
    EXPECT_EQ(run_mail_tool(s, "email_nothing", json::object()).error(), "Unknown email tool `email_nothing`.");
    EXPECT_EQ(commands_of(server.received()),
              "LOGIN \"me@example.org\" \"pw\"\nLIST \"\" *\nLOGOUT\n"
              "LOGIN \"me@example.org\" \"pw\"\nEXAMINE \"Empty\"\nLOGOUT\n"
              "LOGIN \"me@example.org\" \"pw\"\nEXAMINE \"INBOX\"\n"
              "UID SEARCH CHARSET UTF-8 FROM \"Jürgen\" SINCE 5-Jan-2024\n"
              "UID FETCH 9,7 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])\nLOGOUT\n"
              "LOGIN \"me@example.org\" \"pw\"\nEXAMINE \"INBOX\"\nUID SEARCH ALL\nLOGOUT\n"
              "LOGIN \"me@example.org\" \"pw\"\nSELECT \"INBOX\"\nUID STORE 7 -FLAGS.SILENT (\\Seen)\n"
              "UID STORE 7 +FLAGS.SILENT (\\Flagged)\nLOGOUT\n"
              "LOGIN \"me@example.org\" \"pw\"\nLOGOUT\n"
              "LOGIN \"me@example.org\" \"pw\"\nLOGOUT\n");
}

}  // namespace
}  // namespace brelin::mail

namespace brelin::mail {
namespace {

TEST(MailImapFake, HostileAnswersEndTheCallClearly) {
    // The flag list's own parenthesis plus 33 more makes 34 levels, enough for the parser to give
    // up instead of recursing on.
    std::string nested = "* LIST (" + std::string(33, '(') + std::string(33, ')') + ") \"/\" x\r\n";
    struct Case {
        // The first literal claims 64 * 1024 * 1024 + 1 = 67108865 bytes and sends none of them,
        // so the refusal must come from the announced size. In the last case the single byte 0xE9
        // before the quote isn't valid UTF-8.
        std::string list_answer;  // the untagged part of LIST's answer
        std::string error;
    } cases[] = {
        {"* LIST () \"/\" {67108865}\r\n", "The mail server's answer is too large (over 64 MB)."},
        {nested, "Encountered unexpected parse response"},
        {"* LIST () \"/\" \"caf\xe9\"\r\n", "Unable to parse data as UTF-8 text"},
    };
    for (const Case& c : cases) {
        FakeServer server(imap_script([&c](const std::string& tag, const std::string&) {
            return c.list_answer + tag + " OK done\r\n";
        }));
        auto result = run_mail_tool(local(server.port()), "email_list_folders", json::object());
        ASSERT_FALSE(result);
        // The whole text is compared, since these errors reach the caller without a prefix.
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(MailImapFake, ACancelShutsTheSocketAtOnce) {
    // Written by the server's thread and read by this one, hence atomic. It is declared before the
    // server so that it outlives the thread that writes to it.
    std::atomic<bool> closed{false};
    FakeServer server([&closed](FakeServer& s) {
        s.send("* OK ready\r\n");
        (void)s.line();  // LOGIN, never answered
        closed = s.client_closed();
    });
    auto cancel = std::make_shared<MailCancel>();
    std::expected<Json, std::string> result;
    std::thread call([&] { result = run_mail_tool(local(server.port()), "email_list_folders", json::object(), cancel); });
    // Gives the call time to log in and block on the answer that never comes, so that the cancel
    // meets a waiting read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    cancel->cancel();
    call.join();
    // Two seconds is well below the fake's own receive timeout of ten, so the call can't have
    // ended because the fake gave up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Login failed: ")) << result.error();
    // The fake notices the close on its own thread, so this polls for up to about two seconds
    // instead of checking once.
    for (int i = 0; i < 100 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(closed);  // the fake saw the connection end
}

}  // namespace
}  // namespace brelin::mail
