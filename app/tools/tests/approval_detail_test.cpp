// The detail texts of the approval cards.
#include "app/tools/sysop/approval_detail.hpp"

#include <gtest/gtest.h>

#include "app/tools/tests/fake_connectors.hpp"
#include "base/unicode.hpp"
#include "core/tests/temp_env.hpp"
#include "core/web/url.hpp"

namespace brelin {
namespace {

web::Url url(std::string_view text) {
    return web::parse_url(text).value();
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(ApprovalDetail, TableOfKinds) {
    const std::string six_hundred = repeat("a", 600);
    const std::string multibyte = repeat("\u00e9", 600);
    struct Case {
        std::string label;
        SysOp op;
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
    for (const auto& c : cases) EXPECT_EQ(approval_detail(c.op, nullptr), c.expected) << c.label;
}

TEST(ApprovalDetail, AWriteThroughALinkShowsWhereItLeads) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "real");
    std::filesystem::create_symlink(dir.path() / "real" / "bashrc", dir.path() / "notes.txt");
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "docs");
    const std::string real = (dir.path() / "real" / "bashrc").string();
    EXPECT_EQ(approval_detail(sysop::WriteFile{dir.path() / "notes.txt", "x"}, nullptr),
              (dir.path() / "notes.txt").string() + "\n(a link: this writes to " + real + ")\n\nx");
    EXPECT_EQ(approval_detail(sysop::WriteFile{dir.path() / "docs" / "bashrc", "x"}, nullptr),
              (dir.path() / "docs" / "bashrc").string() + "\n(a link: this writes to " + real + ")\n\nx");
    EXPECT_EQ(approval_detail(sysop::WriteFile{dir.path() / "real" / "new.txt", "x"}, nullptr),
              (dir.path() / "real" / "new.txt").string() + "\n\nx");
}

TEST(ApprovalDetail, ConnectorDescribesItsCall) {
    testing::FakeConnectorTools connectors{{
        {"apps", "App library", {}, false, "Save new HTML (3 KB) as a new version of Timer."},
        {"quiet", "Quiet", {}, false, ""},
    }};
    ConnectorToolCall call{"apps", "apps_save", Json::object(), "Save an app", ToolAccess::Change};
    EXPECT_EQ(approval_detail(call, &connectors), "Save new HTML (3 KB) as a new version of Timer.");
    call.connector = "quiet";
    EXPECT_EQ(approval_detail(call, &connectors), "");
    call.connector = "gone";
    EXPECT_EQ(approval_detail(call, &connectors), "");
    EXPECT_EQ(approval_detail(call, nullptr), "");
}

}  // namespace
}  // namespace brelin
