// The detail texts of the approval cards.
#include "app/tools/sysop/approval_detail.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/tools/tests/fake_connectors.hpp"
#include "base/blank.hpp"
#include "base/unicode.hpp"
#include "core/tests/temp_env.hpp"
#include "core/web/url.hpp"

namespace brelin {
namespace {

// For addresses the test knows to be good: value() throws on one that does not parse, which fails
// the test at once.
web::Url url(std::string_view text) {
    return web::parse_url(text).value();
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// One row per kind or variation, each compared with the whole text of the card, so a changed space
// or line break fails too. Rows that expect an empty text, such as list_folders or a plain
// vfile_save, fix that the kind adds no detail of its own.
TEST(ApprovalDetail, TableOfKinds) {
    // The longest content a write's card shows whole. One character more, and the card shows these
    // 600 followed by a line with an ellipsis.
    const std::string six_hundred = repeat("a", 600);
    // The same length in two-byte characters. It must also appear uncut, which fixes that the
    // limit counts characters; a limit of 600 bytes would stop after 300 of them.
    const std::string multibyte = repeat("\u00e9", 600);
    // Some expected values come from a small calculation. 77000000 bytes divided by 1048576 is
    // 73.4, shown as 73 MB. "ls" followed by 200 line breaks gives 199 blank lines, because the
    // first break only ends the line of "ls". The code "ab-12-Xy" loses its dashes and shows its
    // last four characters, 12Xy.
    struct Case {
        // Printed when a row fails; the loop over the rows would otherwise not tell which one it
        // was.
        std::string label;
        // Rows leave trailing members out where their defaults will do: a WriteFile without a
        // destination, for example, has not been asked about yet.
        SysOp op;
        // The exact text, including what was tidied on the way: the reason "  to list files "
        // appears trimmed, a blank reason drops its whole paragraph, and "$$12.50" shows a single
        // dollar sign.
        std::string expected;
    } cases[] = {
        {"read", sysop::ReadFile{"/home/a/x.txt", false}, "/home/a/x.txt"},
        {"list", sysop::ListDir{"/home/a"}, "/home/a"},
        {"write 600", sysop::WriteFile{"/w", six_hundred}, "/w\n\n" + six_hundred},
        {"write 601", sysop::WriteFile{"/w", six_hundred + "b"}, "/w\n\n" + six_hundred + "\n…"},
        {"write multibyte", sysop::WriteFile{"/w", multibyte}, "/w\n\n" + multibyte},
        {"write multibyte 601", sysop::WriteFile{"/w", multibyte + "\u00e9"}, "/w\n\n" + multibyte + "\n…"},
        {"http", sysop::HttpRequest{url("https://api.example.com/v1?q=1"), "POST", {}, {}, false},
         "POST https://api.example.com/v1?q=1"},
        {"http empty body", sysop::HttpRequest{url("https://api.example.com/"), "PUT", {}, "", false},
         "PUT https://api.example.com/\n\nBody, 0 bytes:\n"},
        {"http user info",
         sysop::HttpRequest{url("https://bank.example@evil.example/"), "GET", {}, {}, false},
         "GET https://bank.example@evil.example/\nThis address goes to evil.example; the part before \"@\" "
         "is a user name, not the site."},
        {"command", sysop::RunCommand{"ls -l", std::nullopt}, "ls -l"},
        {"command in", sysop::RunCommand{"ls", "/home/a"}, "ls\n\nin /home/a"},
        {"command with one blank line", sysop::RunCommand{"cd /tmp\n\nls", std::nullopt}, "cd /tmp\n\nls"},
        {"command padded with blank lines",
         sysop::RunCommand{"ls" + repeat("\n", 200) + "rm -rf ~\n", std::nullopt},
         "ls\n[199 blank lines]\nrm -rf ~\n"},
        {"command padded with white lines", sysop::RunCommand{"ls\n  \n\t\n \r\nrm x", std::nullopt},
         "ls\n[3 blank lines]\nrm x"},
        {"command padded with spaces",
         sysop::RunCommand{"echo hi" + repeat(" ", 5000) + "; rm -rf ~", std::nullopt},
         "echo hi [5000 spaces] ; rm -rf ~"},
        {"command with short runs kept", sysop::RunCommand{"a   b\tc", std::nullopt}, "a   b\tc"},
        {"open", sysop::OpenUrl{url("https://example.org/")}, "https://example.org/"},
        {"open user info", sysop::OpenUrl{url("https://user:pw@evil.example/x")},
         "https://user:pw@evil.example/x\nThis address goes to evil.example; the part before \"@\" is a user "
         "name, not the site."},
        {"folder delete", sysop::FolderDelete{{"Photos", "/p", "/p/2024/a.jpg"}},
         "Photos/2024/a.jpg\n\n/p/2024/a.jpg"},
        {"tool request", sysop::ToolRequest{"run_command", "  to list files "},
         "The model asks for run_command, which it was not given for this request.\n\nThe model says: to "
         "list "
         "files\n\nAllowing it only lets the model ask: each command it runs still needs your approval."},
        {"tool request blank reason", sysop::ToolRequest{"read_file", "  "},
         "The model asks for read_file, which it was not given for this request.\n\nAllowing it only lets "
         "the model "
         "ask: each command it runs still needs your approval."},
        {"database exists", sysop::DatabaseExists{"sales", {}}, "sales"},
        {"convert", sysop::ConvertDatafileToDb{7, std::nullopt, false},
         "Turn stored file #7 into a new SQLite database"},
        {"convert named", sysop::ConvertDatafileToDb{7, "Sales", true},
         "Turn stored file #7 into a new SQLite database named \"Sales\", replacing one of that name"},
        {"save content", sysop::VfileSave{"a.txt", "x", std::nullopt}, ""},
        {"save import", sysop::VfileSave{"docs/r.pdf", "", "/home/a/r.pdf"},
         "Copy /home/a/r.pdf into the database as \"docs/r.pdf\""},
        {"open file", sysop::VfileOpen{4}, "stored file #4"},
        {"delete file", sysop::VfileDelete{5}, "stored file #5"},
        {"export", sysop::VfileExport{6, "/home/a/out.csv"}, "stored file #6\n\nto /home/a/out.csv"},
        {"media", sysop::MediaAccess{true, true}, "This app wants to record from your device."},
        {"speech", sysop::SpeechModelDownload{"base.en", 77000000},
         "This app wants to listen to you, and that takes a speech model. Download base.en (73 MB)? It runs "
         "on this "
         "computer: nothing you say leaves it. You can choose another in /speech."},
        {"midi", sysop::MidiAccess{false}, "This app wants to play and listen to your MIDI devices."},
        {"midi sysex", sysop::MidiAccess{true},
         "This app wants to play and listen to your MIDI devices, and to send and receive system exclusive "
         "messages, "
         "which can change how a device is set up."},
        {"invites one for sam", sysop::InvitesCreate{"", "sam", 1, 30, "100"},
         "1 invite code. Each one makes a power-user account with $100 of model credit, once, within 30 "
         "days.\n\nFor "
         "sam, to pass on to friends."},
        {"invites example", sysop::InvitesCreate{"Friends", "sam@example.com", 10, 30, "100"},
         "10 invite codes. Each one makes a power-user account with $100 of model credit, once, within 30 "
         "days.\n\n"
         "Batch \"Friends\", for sam@example.com, to pass on to friends."},
        {"invites named, dollars", sysop::InvitesCreate{"Team", "", 3, 7, "$$12.50"},
         "3 invite codes. Each one makes a power-user account with $12.50 of model credit, once, within 7 "
         "days.\n\n"
         "Batch \"Team\"."},
        {"revoke batch", sysop::InvitesRevoke{12},
         "Batch #12: its unused codes stop working. Accounts made with it keep what they got."},
        {"revoke code", sysop::InvitesRevokeCode{"ab-12-Xy"}, "The code ending 12Xy stops working."},
        {"revoke short code", sysop::InvitesRevokeCode{"a-b"}, "The code ending ab stops working."},
        {"revoke no code", sysop::InvitesRevokeCode{"--"}, "The code ending  stops working."},
        {"list folders", sysop::ListFolders{}, ""},
        {"folder write", sysop::FolderWrite{{"P", "/p", "/p/a"}, "x", false}, ""},
        {"vfile list", sysop::VfileList{}, ""},
        {"invites list", sysop::InvitesList{}, ""},
    };
    // No row is a connector's call, so no connectors are passed. EXPECT rather than ASSERT lets
    // the remaining rows run after a failure.
    for (const auto& c : cases) EXPECT_EQ(approval_detail(c.op, nullptr), c.expected) << c.label;
}

// Padding of every character that shows nothing, in one long run or as hundreds of lines, never pushes the
// end of a command out of the card's view: the detail stays a few short lines that end with it, and the line
// beside the buttons is the command's end.
TEST(ApprovalDetail, EveryPaddingKindKeepsTheCommandsEndInView) {
    // Counts the characters really tried. The check after the loop needs this, since a blank test
    // that matched almost nothing would let the loop pass without testing anything.
    std::size_t kinds = 0;
    // Walks all of Unicode instead of a list, so a character that is_blank_looking starts to
    // accept is covered without a change here.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // The line feed is left out because it separates lines and is part of the paddings below.
        // Surrogates, D800 to DFFF, are not characters and have no valid UTF-8 form.
        if (c == U'\n' || (c >= 0xD800 && c <= 0xDFFF) || !is_blank_looking(c)) continue;
        ++kinds;
        std::string one;
        utf8_append(one, c);
        // Three shapes: one run of 500 on a single line, 300 lines holding one character each, and
        // 300 lines holding five each. Runs and blank lines are shortened by different notes, so
        // both need trying with each character.
        for (const std::string& padding :
             {repeat(one, 500), repeat(one + "\n", 300), repeat(repeat(one, 5) + "\n", 300)}) {
            // The harmless start and the part that matters stand on either side of the padding;
            // the second must stay visible.
            const SysOp op = sysop::RunCommand{"echo hi" + padding + "; touch X", std::nullopt};
            const std::string detail = approval_detail(op, nullptr);
            // Decoded so that the length limit below counts characters. A kept U+3000 is three
            // bytes in UTF-8 but one character on the card.
            const std::u32string shown = utf8_decode(detail);
            EXPECT_TRUE(detail.ends_with("; touch X")) << std::hex << static_cast<std::uint32_t>(c);
            // Two breaks allow three lines: the start, the note about blank lines, and the end.
            // For 300 padded lines the first ends the "echo hi" line and the other 299 become the
            // note.
            EXPECT_LE(std::ranges::count(detail, '\n'), 2) << std::hex << static_cast<std::uint32_t>(c);
            // Room for the longest form here, about 40 characters, such as "echo hi [500 blank
            // characters] ; touch X".
            EXPECT_LE(shown.size(), 60u) << std::hex << static_cast<std::uint32_t>(c) << " " << detail;
            // One short line is in full view already; otherwise the line beside the buttons is the end.
            const std::string last = approval_last_line(op);
            // Padding that ends in a line break puts the end on a line of its own, which is then
            // repeated beside the buttons. The single run shrinks to one short line, so nothing is
            // repeated.
            EXPECT_EQ(last, padding.ends_with('\n') ? "; touch X" : "")
                << std::hex << static_cast<std::uint32_t>(c);
        }
    }
    // White space, the default-ignorable characters (the Hangul fillers among them), controls, format
    // characters and the Braille blank.
    EXPECT_GT(kinds, 4000u);
    // Exact texts for the notes. A run of seven is kept as it is and a run of nine becomes a note.
    // Plain spaces are called spaces, other characters blank characters. In the U+3000 row the
    // first pair sits on the "echo hi" line and is kept as a short run, which leaves 299 blank
    // lines out of 300.
    const std::pair<std::string, std::string> named[] = {
        {"\n" + repeat("\u2800\n", 300), "echo hi\n[300 blank lines]\n; touch X"},
        {repeat("\u00a0", 4000), "echo hi [4000 blank characters] ; touch X"},
        {repeat("\u3000\u3000\n", 300), "echo hi\u3000\u3000\n[299 blank lines]\n; touch X"},
        {repeat("\u3164", 9), "echo hi [9 blank characters] ; touch X"},
        {repeat(" ", 9), "echo hi [9 spaces] ; touch X"},
        {repeat("\u200b", 7), "echo hi\u200b\u200b\u200b\u200b\u200b\u200b\u200b; touch X"},
    };
    // Compares the whole detail, so the spaces around a note and the breaks around a line count
    // are fixed as well.
    for (const auto& [padding, shown] : named)
        EXPECT_EQ(
            approval_detail(sysop::RunCommand{"echo hi" + padding + "; touch X", std::nullopt}, nullptr),
            shown);
}

// The text is empty when the command is one short line. Otherwise it is the last line that is not
// blank, trimmed, and cut from the front so that its end survives.
TEST(ApprovalDetail, TheLastLineBesideTheButtons) {
    // The limit is 160 characters. "echo ", 200 letters and " end" make 209, so the last 160
    // remain: 156 letters and the four of " end", after an ellipsis. The row of 170 two-byte
    // characters keeps 160 of them, so bytes are not what is counted.
    const std::pair<std::string, std::string> cases[] = {
        {"ls -l", ""},
        {"cd /tmp\nls\n", "ls"},
        {"cd /tmp\n  rm -rf x  \n\n\n", "rm -rf x"},
        {"echo " + repeat("a", 200) + " end", "…" + repeat("a", 156) + " end"},
        {"x\n" + repeat("\u00e9", 170), "…" + repeat("\u00e9", 160)},
    };
    // Each command gets a working directory, yet no expected text mentions it: the last line is
    // that of the command, not of the card, which would end in "in /tmp".
    for (const auto& [command, last] : cases)
        EXPECT_EQ(approval_last_line(sysop::RunCommand{command, "/tmp"}), last) << command;
    // A line break in another kind's text does not count: a read has no last line even when its
    // path contains one.
    EXPECT_EQ(approval_last_line(sysop::ReadFile{"/a\nb", false}), "");
}

// A web request's card shows what it sends: its headers, and its body cut with its size; a target on this
// computer or on a local network, in every spelling of its address, says so.
TEST(ApprovalDetail, AWebRequestShowsHeadersBodyAndWhereItGoes) {
    // Written out of name order on purpose: the card lists Content-Type before X-Extra. X-Number
    // holds a number instead of a text and gets no line.
    Json headers = {{"X-Extra", "yes"}, {"Content-Type", "text/plain"}, {"X-Number", 5}};
    // Longer than the 600 characters shown, so the card has to cut it and still state the full
    // size of 1000 bytes.
    const std::string body = repeat("b", 1000);
    // Fixes the order of the parts: method and address, the note on where it goes, headers, then
    // body. In the second request the stated size is that of the body as sent, not as shown: 2
    // bytes for "a" and its break, 300 times 4 for the padded lines and 8 for the end make 1210.
    EXPECT_EQ(
        approval_detail(sysop::HttpRequest{url("http://127.0.0.1:9/upload"), "POST", headers, body, false},
                        nullptr),
        "POST http://127.0.0.1:9/upload\nThis address is on this computer, not on the internet.\n\nHeaders:\n"
        "Content-Type: text/plain\nX-Extra: yes\n\nBody, 1000 bytes:\n" +
            repeat("b", 600) + "\n…");
    // Padding inside a body or a header is shown as a note, so it hides nothing after it.
    EXPECT_EQ(approval_detail(sysop::HttpRequest{url("https://example.org/"), "POST",
                                                 Json{{"X-A", "1" + repeat("\u3000", 50) + "2"}},
                                                 "a\n" + repeat("\u2800\n", 300) + "secret=1", false},
                              nullptr),
              "POST https://example.org/\n\nHeaders:\nX-A: 1 [50 blank characters] 2\n\nBody, 1210 bytes:\n"
              "a\n[300 blank lines]\nsecret=1");

    // Expected for loopback addresses, for localhost and names below it, and for the all-zero
    // addresses.
    const std::string here = "This address is on this computer, not on the internet.";
    // Expected for private, link-local and shared ranges, and for their IPv6 counterparts.
    const std::string near =
        "This address is on a local network (a private or link-local address), not on the internet.";
    const std::pair<std::string, std::string> spellings[] = {
        {"http://127.0.0.1/", here},
        {"http://127.8.9.10:81/", here},
        {"http://localhost/", here},
        {"http://LOCALHOST./", here},
        {"http://api.localhost:3000/", here},
        {"http://[::1]/", here},
        {"http://[0:0:0:0:0:0:0:1]/", here},
        {"http://[::ffff:127.0.0.1]/", here},
        {"http://[::ffff:7f00:1]/", here},
        {"http://0.0.0.0/", here},
        {"http://[::]/", here},
        {"http://2130706433/", here},
        {"http://0x7f000001/", here},
        {"http://0x7f.1/", here},
        {"http://127.1/", here},
        {"http://0177.0.0.1/", here},
        {"http://017700000001/", here},
        {"http://10.1.2.3/", near},
        {"http://167772161/", near},
        {"http://172.16.0.1/", near},
        {"http://172.31.255.254/", near},
        {"http://192.168.0.1/", near},
        {"http://0xc0a80001/", near},
        {"http://169.254.169.254/latest/meta-data/", near},
        {"http://100.64.0.1/", near},
        {"http://100.127.255.254/", near},
        {"http://[fc00::1]/", near},
        {"http://[fd00:ec2::254]/", near},
        {"http://[fe80::1]/", near},
        {"http://[::ffff:192.168.0.1]/", near},
        {"https://example.org/", ""},
        {"http://172.32.0.1/", ""},
        {"http://100.128.0.1/", ""},
        {"http://8.8.8.8/", ""},
        {"http://localhost.example.org/", ""},
    };
    for (const auto& [address, label] : spellings) {
        // The expected texts use the parsed href rather than the row's spelling, since parsing may
        // rewrite the address and the card shows the parsed form.
        const web::Url target = url(address);
        const std::string detail = approval_detail(sysop::HttpRequest{target, "GET", {}, {}, false}, nullptr);
        // An empty label means the card is the request line alone, without even a trailing line
        // break.
        EXPECT_EQ(detail, "GET " + target.href + (label.empty() ? "" : "\n" + label)) << address;
        // Opening the address in the browser view says the same.
        EXPECT_EQ(approval_detail(sysop::OpenUrl{target}, nullptr),
                  target.href + (label.empty() ? "" : "\n" + label))
            << address;
    }
}

// Covers a link as the file itself, a link among the parent folders, and a path without links.
TEST(ApprovalDetail, AWriteThroughALinkShowsWhereItLeads) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "real");
    // The target is never created, so this link dangles. The card must still name it, because a
    // write through the link would create that file.
    std::filesystem::create_symlink(dir.path() / "real" / "bashrc", dir.path() / "notes.txt");
    // Here the link is a folder on the way: docs/bashrc is no link itself but leads to
    // real/bashrc.
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "docs");
    const std::string real = (dir.path() / "real" / "bashrc").string();
    EXPECT_EQ(approval_detail(sysop::WriteFile{dir.path() / "notes.txt", "x"}, nullptr),
              (dir.path() / "notes.txt").string() + "\n(a link: this writes to " + real + ")\n\nx");
    EXPECT_EQ(approval_detail(sysop::WriteFile{dir.path() / "docs" / "bashrc", "x"}, nullptr),
              (dir.path() / "docs" / "bashrc").string() + "\n(a link: this writes to " + real + ")\n\nx");
    // A new file in a real folder gets no note: that the file does not exist yet must not be
    // mistaken for a link.
    EXPECT_EQ(approval_detail(sysop::WriteFile{dir.path() / "real" / "new.txt", "x"}, nullptr),
              (dir.path() / "real" / "new.txt").string() + "\n\nx");
}

TEST(ApprovalDetail, ConnectorDescribesItsCall) {
    // Two connectors with the same shape: one describes its call, the other returns an empty
    // description.
    testing::FakeConnectorTools connectors{{
        {"apps", "App library", {}, false, "Save new HTML (3 KB) as a new version of Timer."},
        {"quiet", "Quiet", {}, false, ""},
    }};
    // The title is set throughout, so the empty results below also show that it is not used as a
    // substitute for a missing description.
    ConnectorToolCall call{"apps", "apps_save", Json::object(), "Save an app", ToolAccess::Change};
    EXPECT_EQ(approval_detail(call, &connectors), "Save new HTML (3 KB) as a new version of Timer.");
    call.connector = "quiet";
    EXPECT_EQ(approval_detail(call, &connectors), "");
    // An id that no connector has gives an empty detail instead of an error, as does having no
    // connectors at all.
    call.connector = "gone";
    EXPECT_EQ(approval_detail(call, &connectors), "");
    EXPECT_EQ(approval_detail(call, nullptr), "");
}

}  // namespace
}  // namespace brelin
