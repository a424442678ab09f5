// The system-operation parser: names, common arguments, each kind's arguments, paths and names, on a real
// shared-folder tree in a temporary folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "app/tools/sysop/arguments.hpp"
#include "app/tools/sysop/parse.hpp"
#include "app/tools/sysop/paths.hpp"
#include "app/tools/tests/fake_connectors.hpp"
#include "base/unicode.hpp"
#include "core/tests/temp_env.hpp"
#include "core/tools/catalogue.hpp"

namespace brelin {
namespace {
namespace fs = std::filesystem;
using testing::FakeConnectorTools;

// Feeds tool names with JSON arguments to `parse_sysop` and checks either the exact refusal text
// or the fields of the typed operation that comes back. The fixture builds a small home folder on
// disk, two shared folders and a fake connector registry; `parse` passes these along with every
// call, and `parsed` also unwraps the expected kind. Nothing parsed is ever run, so the tests can
// name commands, files and addresses freely. Later tests add symbolic links to see where paths
// really lead, and the last one draws its cases from the tool definitions themselves. Here a
// malformed JSON literal in a test throws from `value()`.
Json json(std::string_view text) {
    return parse_json(text).value();
}

// Each test gets its own tree and its own HOME, so links made by one test are not seen by another.
class SysopParse : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("HOME", (dir.path() / "home").string());
        // Only `Pictures/2024` exists below the shared folder; other paths in the tests name
        // things not yet there, which the parser must accept for writing.
        fs::create_directories(dir.path() / "home" / "Pictures" / "2024");
        fs::create_directories(dir.path() / "outside");
        // `Photos` is written with `~`, so it resolves only through the HOME set above. `Gone`
        // points to a folder that is never created, for the case of a share that has disappeared.
        folders = {{"Photos", "~/Pictures"}, {"Gone", (dir.path() / "gone").string()}};
    }
    fs::path home() const { return dir.path() / "home"; }
    fs::path photos() const { return home() / "Pictures"; }

    std::expected<SysOp, std::string> parse(std::string_view name, std::string_view args) {
        // Goes through the fixture's folders and registry; tests that need other arguments, such
        // as no registry or a `Json` built in code, call `parse_sysop` directly.
        return parse_sysop(name, json(args), folders, &connectors);
    }
    // Uses EXPECT and not ASSERT, because a fatal assertion can only return from a void function.
    // On a refusal or a wrong kind it records the failure and returns a default `Kind`, so each
    // operation type used here must be default constructible, and the checks after it still run on
    // plain values.
    template <typename Kind>
    Kind parsed(std::string_view name, std::string_view args) {
        auto op = parse(name, args);
        EXPECT_TRUE(op) << name << " " << args << ": " << (op ? "" : op.error());
        if (!op) return Kind{};
        EXPECT_TRUE(std::holds_alternative<Kind>(*op)) << name << " gave kind " << op->index();
        return std::holds_alternative<Kind>(*op) ? std::get<Kind>(*op) : Kind{};
    }

    testing::TempDir dir;
    testing::ScopedEnv env;
    std::vector<Folder> folders;
    // Both connectors offer a tool called `shared`, with different titles and access, so that the
    // result shows which one was found.
    FakeConnectorTools connectors{{
        {"mail",
         "Mail",
         {{"mail_send", "Send a message", ToolAccess::Send}, {"shared", "First", ToolAccess::Read}}},
        {"apps", "App library", {{"shared", "Second", ToolAccess::Change}}},
    }};
};

TEST_F(SysopParse, ErrorTexts) {
    // The rows also fix the order of the checks. `folder_write` with an empty `path` and no
    // `content` complains about the path; with a good path it complains about the content.
    // `vfile_save` with neither source asks for one before it looks at anything else, and a
    // `from_path` of `/` gives no last part to take a name from.
    struct Case {
        std::string_view name;
        std::string_view args;
        // Compared in full, so a change of wording in the parser needs a change here.
        std::string error;
    } cases[] = {
        {"read_file", R"({"path":42})", "Missing string argument `path`."},
        {"read_file", R"([1])", "Missing string argument `path`."},  // not an object: every key missing
        {"write_file", R"({"path":"a.txt"})", "Missing string argument `content`."},
        {"list_dir", R"({"path":null})", "Missing string argument `path`."},
        {"run_command", R"({"cwd":"~"})", "Missing string argument `command`."},
        {"open_url", R"({})", "Missing string argument `url`."},
        {"browse", R"({"url":"ftp://example.org/"})", "Only http and https addresses can be opened."},
        {"http_request", R"({"url":"   "})", "Missing `url`."},
        {"http_request", R"({"url":5})", "Missing `url`."},
        {"http_request", R"({"url":"ftp://example.org/f"})", "Only http and https URLs are allowed."},
        {"http_request", R"({"url":"no scheme here"})", "Bad url: relative URL without a base"},
        {"nope", R"({})", "Unknown tool `nope`."},
        {"Read_File", R"({"path":"a"})", "Unknown tool `Read_File`."},  // names are case-sensitive
        {"Mail_Send", R"({})", "Unknown tool `Mail_Send`."},  // a connector's tool only by its exact name
        {"mail_send", R"([1,2])", "Tool arguments must be an object."},
        {"mail_send", R"("text")", "Tool arguments must be an object."},
        {"folder_read", R"({"path":"a.txt"})", "Missing string argument `folder`."},
        {"folder_read", R"({"folder":"music"})", "Unknown folder `music`. Available: Photos, Gone."},
        {"folder_write", R"({"folder":"photos","path":""})", "Give a file path inside the folder."},
        {"folder_write", R"({"folder":"photos","path":"./"})", "Give a file path inside the folder."},
        {"folder_delete", R"({"folder":"photos","path":" . "})", "Give a file path inside the folder."},
        {"folder_write", R"({"folder":"photos","path":"a.txt"})", "Missing string argument `content`."},
        {"folder_list", R"({"folder":"Gone"})",
         "The folder `Gone` is not available: No such file or directory (os error 2)"},
        {"database_exists", R"({})", "Missing string argument `name`."},
        {"convert_datafile_to_db", R"({"id":"7"})", "Missing integer argument `id`."},
        {"vfile_info", R"({"id":1.5})", "Missing integer argument `id`."},
        {"vfile_info", R"({"id":9223372036854775808})", "Missing integer argument `id`."},
        {"vfile_export", R"({"id":3})", "Missing string argument `path`."},
        {"vfile_save", R"({"name":"a.txt"})", "Give `content` or `from_path`."},
        {"vfile_save", R"({"content":"x"})", "Missing string argument `name`."},
        {"vfile_save", R"({"from_path":"/"})", "Missing `name`."},
        {"vfile_save", R"({"content":"x","name":"a/./b.txt"})",
         "`name` must be a file name, optionally with folders, without `..`."},
        {"vfile_save", R"({"content":"x","name":"a/ /b.txt"})",
         "`name` must be a file name, optionally with folders, without `..`."},
        {"vfile_save", R"({"content":"x","name":"//"})",
         "`name` must be a file name, optionally with folders, without `..`."},
        {"create_presentation", R"({"name":"q3//plan","script":"s"})",
         "`name` must be a file name, optionally with folders, without `..`."},
        {"create_presentation", R"({"name":"../plan","script":"s"})",
         "`name` must be a file name, optionally with folders, without `..`."},
        {"create_presentation", R"({"name":"plan"})", "Missing string argument `script`."},
        {"invites_create", R"({"name":"  ","user":""})",
         "Give the batch a `name`, or the `user` (an address) it is for."},
        {"invites_create", R"({"user":"sam","count":1001})", "`count` is 1 to 1000 codes."},
        {"invites_create", R"({"user":"sam","count":0})", "`count` is 1 to 1000 codes."},
        {"invites_create", R"({"user":"sam","count":2.5})", "`count` is 1 to 1000 codes."},
        {"invites_create", R"({"user":"sam","count":"5"})", "`count` is 1 to 1000 codes."},
        {"invites_create", R"({"user":"sam","days":0})", "`days` is 1 to 3650."},
        {"invites_create", R"({"user":"sam","days":1.0})", "`days` is 1 to 3650."},
        {"invites_create", R"({"user":"sam","days":-4})", "`days` is 1 to 3650."},
        {"invites_create", R"({"user":"sam","credit_usd":-1})",
         "`credit_usd` is dollars, 0 or more, like 100 or 12.50."},
        {"invites_create", R"({"user":"sam","credit_usd":" "})",
         "`credit_usd` is dollars, 0 or more, like 100 or 12.50."},
        {"invites_create", R"({"user":"sam","credit_usd":true})",
         "`credit_usd` is dollars, 0 or more, like 100 or 12.50."},
        {"invites_revoke_code", R"({})", "Missing string argument `code`."},
        {"invites_show", R"({})", "Missing integer argument `id`."},
        {"media_access", R"({"audio":"yes"})", "Ask for audio, video or both."},
        {"media_access", R"({"audio":false,"video":false})", "Ask for audio, video or both."},
    };
    // Numbers are judged by their JSON type as well as their range: `1.0` for `days` is refused
    // although it equals 1, and `"5"` for `count` is refused as text. The id 9223372036854775808
    // is one above the largest signed 64-bit value and is reported as missing instead of wrapping
    // to a negative id.
    for (const auto& c : cases) {
        auto op = parse(c.name, c.args);
        // Reading `error()` of a successful result is undefined, so an accepted row yields the
        // text "(parsed)" and fails the comparison, and the remaining rows still run.
        EXPECT_EQ(op ? std::string("(parsed)") : op.error(), c.error) << c.name << " " << c.args;
    }
}

TEST_F(SysopParse, CommonArguments) {
    // Whole numbers from 0 up are brought into 1 to 2000: 0 gives 1 and 5000 gives 2000. A
    // negative number, a fraction, a string or null is treated as not given and yields the default
    // 200, so -3 does not become 1.
    struct LimitCase {
        std::string_view limit;
        std::uint32_t expected;
    } limits[] = {{"0", 1},        {"5000", 2000}, {"-3", 200}, {"7.5", 200},
                  {"\"10\"", 200}, {"null", 200},  {"17", 17}};
    for (const auto& c : limits) {
        // Doubled braces are literal ones for `fmt::format`; the limit is pasted in as raw JSON,
        // which lets a row hold a quoted string or null.
        auto op = parsed<sysop::FolderList>("folder_list",
                                            fmt::format(R"({{"folder":"Photos","limit":{}}})", c.limit));
        EXPECT_EQ(op.limit, c.expected) << c.limit;
    }
    auto listed = parsed<sysop::FolderSearch>(
        "folder_search", R"({"folder":"Photos","extensions":["..JPG","png",3,".Png",""]})");
    // Leading dots go and letters become lower case, so `..JPG` gives `jpg`. The number 3 is
    // skipped, while the repeated `png` and the empty entry are kept.
    EXPECT_EQ(listed.extensions, (std::vector<std::string>{"jpg", "png", "png", ""}));
    EXPECT_EQ(listed.limit, 200u);
    EXPECT_EQ(listed.query, "");
    EXPECT_FALSE(listed.include_dirs);

    EXPECT_TRUE(parsed<sysop::ReadFile>("read_file", R"({"path":"a","encoding":"base64"})").base64);
    // The encoding must match `base64` exactly; another case or a trailing space is no error but
    // means plain text.
    EXPECT_FALSE(parsed<sysop::ReadFile>("read_file", R"({"path":"a","encoding":"Base64"})").base64);
    EXPECT_FALSE(parsed<sysop::ReadFile>("read_file", R"({"path":"a","encoding":"base64 "})").base64);
}

TEST_F(SysopParse, ComputerFilesCommandsAndWeb) {
    // A leading `~` becomes the home folder; the file itself need not exist for the parse to
    // succeed.
    EXPECT_EQ(parsed<sysop::ReadFile>("read_file", R"({"path":"~/notes.txt"})").path, home() / "notes.txt");
    auto write = parsed<sysop::WriteFile>("write_file", R"({"path":"/tmp/x","content":" keep \n"})");
    EXPECT_EQ(write.path, fs::path("/tmp/x"));
    // Content is data and keeps its outer spaces and line break.
    EXPECT_EQ(write.content, " keep \n");
    auto run = parsed<sysop::RunCommand>("run_command", R"({"command":" ls -l ","cwd":"~"})");
    EXPECT_EQ(run.command, " ls -l ");  // not trimmed
    EXPECT_EQ(run.cwd, home());
    // An absent `cwd` stays empty in the operation, so the choice of a default folder is left to
    // whoever runs the command.
    EXPECT_EQ(parsed<sysop::RunCommand>("run_command", R"({"command":"ls"})").cwd, std::nullopt);

    auto request = parsed<sysop::HttpRequest>(
        "http_request",
        R"({"url":"  https://Example.com/a b ","method":"post","headers":{"X-N":1},"body":"hi"})");
    // The address is trimmed, its host put in lower case and the inner space written as `%20`.
    EXPECT_EQ(request.url.href, "https://example.com/a%20b");
    EXPECT_EQ(request.url.host, "example.com");
    EXPECT_EQ(request.method, "POST");
    // The header value stays the JSON number 1; parsing does not turn it into text.
    EXPECT_EQ(request.headers, json(R"({"X-N":1})"));
    EXPECT_EQ(request.body, "hi");
    EXPECT_FALSE(request.base64);
    // Optional arguments of the wrong type count as absent: a list for `headers` and a number for
    // `body` leave both empty, whereas a wrong type for the required `url` is refused.
    auto plain =
        parsed<sysop::HttpRequest>("http_request", R"({"url":"http://x.example","headers":[1],"body":3})");
    EXPECT_EQ(plain.method, "GET");
    EXPECT_EQ(plain.headers, std::nullopt);
    EXPECT_EQ(plain.body, std::nullopt);

    // A bare host gets `https`, unlike in `http_request`, which refuses an address without a
    // scheme.
    EXPECT_EQ(parsed<sysop::OpenUrl>("open_url", R"({"url":"example.org"})").url.href,
              "https://example.org/");
    // By URL grammar `localhost:` could be read as a scheme, so the local host with its port has
    // to be recognised first; it gets `http`.
    EXPECT_EQ(parsed<sysop::OpenUrl>("browse", R"({"url":"localhost:3000"})").url.href,
              "http://localhost:3000/");
    // An operation without arguments accepts null in place of an object.
    EXPECT_TRUE(parse("list_connectors", "null"));
}

TEST_F(SysopParse, ConnectorTools) {
    // Null arguments become an empty object for a connector's tool, while a list or a string is
    // refused, as the error table shows.
    auto call = parsed<ConnectorToolCall>("shared", "null");
    EXPECT_EQ(call.connector, "mail");  // the first connector with the name wins
    EXPECT_EQ(call.title, "First");
    EXPECT_EQ(call.arguments, Json::object());
    // The arguments are passed on as they came; only the tool's title and access are taken from
    // the registry.
    auto send = parsed<ConnectorToolCall>("mail_send", R"({"to":"a@b.c"})");
    EXPECT_EQ(send.access, ToolAccess::Send);
    EXPECT_EQ(send.arguments, json(R"({"to":"a@b.c"})"));
    // Without a registry a connector's tool is simply an unknown name, so the pointer may be null.
    EXPECT_EQ(parse_sysop("mail_send", Json::object(), folders, nullptr).error(),
              "Unknown tool `mail_send`.");
}

TEST_F(SysopParse, SharedFolderPaths) {
    // The folder name is matched without regard to case or outer spaces, and an empty path means
    // the folder itself. Drive letters and server paths are refused on this platform too: `C:x`
    // contains no separator at all, and `\\server\x` turns absolute once its backslashes count as
    // separators.
    struct Case {
        std::string folder;
        std::string path;
        std::string expected;  // a path under the home folder, or the error
    } cases[] = {
        {"photos", "2024/./a.jpg", "Pictures/2024/a.jpg"},
        {" PHOTOS ", "", "Pictures"},
        {"Photos", "2024\\b.jpg", "Pictures/2024/b.jpg"},  // "\" separates inside a shared folder
        {"Photos", "new/sub/file.txt", "Pictures/new/sub/file.txt"},
        {"Photos", "../x", "Paths must be relative to the folder, without `..`."},
        {"Photos", "2024/../../x", "Paths must be relative to the folder, without `..`."},
        {"Photos", "/x", "Paths must be relative to the folder, without `..`."},
        {"Photos", "C:x", "Paths must be relative to the folder, without `..`."},
        {"Photos", "\\\\server\\x", "Paths must be relative to the folder, without `..`."},
    };
    for (const auto& c : cases) {
        auto target = folder_relative_path(folders, c.folder, c.path);
        // The error sentences end with a full stop and none of the expected paths does, so the
        // last character tells which kind of row this is. A new row whose path ends in a dot would
        // be taken for an error.
        if (c.expected.ends_with('.')) {
            EXPECT_EQ(target ? std::string("(accepted)") : target.error(), c.expected) << c.path;
            continue;
        }
        ASSERT_TRUE(target) << c.path << ": " << target.error();
        // The result carries the name as configured, even when the caller typed ` PHOTOS `.
        EXPECT_EQ(target->folder, "Photos");
        EXPECT_EQ(target->root, photos());
        EXPECT_EQ(target->path, home() / c.expected) << c.path;
    }
    // This must follow the loop, where `new/sub/file.txt` was accepted because `new` did not
    // exist. Now `new` is a link to a folder beside the home, and the same text is refused: the
    // links on the existing part of a path are followed even when the file at its end is missing.
    fs::create_directory_symlink(dir.path() / "outside", photos() / "new");
    EXPECT_EQ(folder_relative_path(folders, "Photos", "new/sub/file.txt").error(),
              "That path leads outside the shared folder.");
}

TEST_F(SysopParse, StoredFiles) {
    // With `from_path` given, `content` is dropped and the name is taken from the last part of the
    // path. The `Documents` folder does not exist, so the source is not opened at this stage.
    auto copy = parsed<sysop::VfileSave>("vfile_save",
                                         R"({"from_path":"~/Documents/report.pdf","content":"ignored"})");
    EXPECT_EQ(copy.from_path, home() / "Documents" / "report.pdf");
    EXPECT_EQ(copy.name, "report.pdf");
    EXPECT_EQ(copy.content, "");
    auto in_folder = parsed<sysop::VfileSave>(
        "vfile_save",
        R"({"content":"x","name":"a.txt","folder":" /notes\\ ","tags":"Work, Urgent,work","mime":" m "})");
    EXPECT_EQ(in_folder.name, "notes/a.txt");
    EXPECT_EQ(in_folder.tags, (std::vector<std::string>{"work", "urgent"}));
    EXPECT_EQ(in_folder.mime, " m ");
    EXPECT_EQ(in_folder.from_path, std::nullopt);
    // Backslashes in the name become slashes and the outer ones are removed. Entries of a tag list
    // are split at commas as well, so `a,b` gives two tags; the number is skipped and `B` repeats
    // `b`.
    auto listed_tags = parsed<sysop::VfileSave>(
        "vfile_save", R"({"content":"x","name":"\\a\\b.txt/","tags":["a,b",1,"B"]})");
    EXPECT_EQ(listed_tags.name, "a/b.txt");
    EXPECT_EQ(listed_tags.tags, (std::vector<std::string>{"a", "b"}));

    // Stored files have limits of their own, 1 to 500 with a default of 50, not the 2000 and 200
    // of shared folders.
    EXPECT_EQ(parsed<sysop::VfileList>("vfile_list", R"({"limit":0})").limit, 1u);
    EXPECT_EQ(parsed<sysop::VfileList>("vfile_list", R"({"limit":900})").limit, 500u);
    auto list = parsed<sysop::VfileList>("vfile_list", R"({"query":"  tax  ","tag":3})");
    EXPECT_EQ(list.limit, 50u);
    EXPECT_EQ(list.query, "tax");
    // A tag of the wrong type is the same as no tag, so it filters nothing by mistake and raises
    // no error.
    EXPECT_EQ(list.tag, "");
    // Any 64-bit integer is a valid id here; whether such a file exists is not the parser's
    // question.
    EXPECT_EQ(parsed<sysop::VfileInfo>("vfile_info", R"({"id":-1})").id, -1);
    EXPECT_TRUE(parsed<sysop::VfileRead>("vfile_read", R"({"id":2,"encoding":"base64"})").base64);
    // A relative path is taken from the home folder, not from the folder the program was started
    // in.
    EXPECT_EQ(parsed<sysop::VfileExport>("vfile_export", R"({"id":2,"path":"out.csv"})").path,
              home() / "out.csv");
    auto convert = parsed<sysop::ConvertDatafileToDb>("convert_datafile_to_db",
                                                      R"({"id":7,"name":" Sales ","replace":1})");
    // Database names keep their outer spaces, unlike the tags and the user of an invitation.
    EXPECT_EQ(convert.name, " Sales ");
    EXPECT_FALSE(convert.replace);  // only a JSON boolean counts
    auto exists = parsed<sysop::DatabaseExists>("database_exists", R"({"name":" sales "})");
    EXPECT_EQ(exists.name, " sales ");
    // The operation carries the list of shared folders it was parsed with.
    EXPECT_EQ(exists.folders, folders);
    EXPECT_EQ(parsed<sysop::ListFolders>("list_folders", "{}").folders, folders);
}

TEST_F(SysopParse, PresentationsInvitationsMediaMidi) {
    struct NameCase {
        std::string_view name;
        std::string_view expected;
    } names[] = {{"Deck.PPTX", "Deck.PPTX"},
                 {"q3/plan", "q3/plan.pptx"},
                 {"./plan", "./plan.pptx"},
                 {"\\a\\ b /", "a/ b .pptx"}};
    for (const auto& c : names) {
        // `dump()` adds the quotes and escapes the backslashes; pasted in raw, `\a` would be an
        // invalid JSON escape.
        auto op = parsed<sysop::CreatePresentation>(
            "create_presentation", fmt::format(R"({{"name":{},"script":"s"}})", Json(c.name).dump()));
        EXPECT_EQ(op.name, c.expected) << c.name;
    }

    // An address alone is enough for a batch. The other fields then take their defaults: 10 codes,
    // 30 days and a credit of 100.
    auto only_user = parsed<sysop::InvitesCreate>("invites_create", R"({"user":" sam "})");
    EXPECT_EQ(only_user.name, "");
    EXPECT_EQ(only_user.user, "sam");
    EXPECT_EQ(only_user.count, 10u);
    EXPECT_EQ(only_user.days, 30u);
    EXPECT_EQ(only_user.credit_usd, "100");
    // Both upper bounds are themselves allowed; 1001 codes are refused in the error table.
    EXPECT_EQ(
        parsed<sysop::InvitesCreate>("invites_create", R"({"name":"n","count":1000,"days":3650})").count,
        1000u);
    // The credit stays text. A JSON number is written out as JSON writes it, so the integer 100
    // gives `100` while `1e2`, a floating-point number, gives `100.0`. A string is trimmed and
    // otherwise kept, which is why `$5` passes through unchanged, and null means the default.
    struct CreditCase {
        std::string_view credit;
        std::string_view expected;
    } credits[] = {{"12.5", "12.5"}, {"100", "100"},   {"\" 7 \"", "7"}, {"1e2", "100.0"},
                   {"0", "0"},       {"\"$5\"", "$5"}, {"null", "100"}};
    for (const auto& c : credits) {
        auto op = parsed<sysop::InvitesCreate>("invites_create",
                                               fmt::format(R"({{"name":"n","credit_usd":{}}})", c.credit));
        EXPECT_EQ(op.credit_usd, c.expected) << c.credit;
    }
    // A blank user and an absent one stay distinct: the first is an empty string, the second no
    // value.
    EXPECT_EQ(parsed<sysop::InvitesList>("invites_list", R"({"user":"  "})").user, "");
    EXPECT_EQ(parsed<sysop::InvitesList>("invites_list", R"({})").user, std::nullopt);
    EXPECT_EQ(parsed<sysop::InvitesRevokeCode>("invites_revoke_code", R"({"code":" ab-12 "})").code, "ab-12");
    EXPECT_EQ(parsed<sysop::InvitesRevoke>("invites_revoke", R"({"id":12})").id, 12);

    auto media = parsed<sysop::MediaAccess>("media_access", R"({"video":true})");
    EXPECT_FALSE(media.audio);
    EXPECT_TRUE(media.video);
    EXPECT_TRUE(parsed<sysop::MidiAccess>("midi_access", R"({"sysex":true})").sysex);
    // The string "true" does not count as true, so a wrongly typed argument never asks for more
    // access.
    EXPECT_FALSE(parsed<sysop::MidiAccess>("midi_access", R"({"sysex":"true"})").sysex);
}

TEST(SysopNames, SegmentRulesAndCommaLists) {
    // The two rules differ for a segment that is a single dot or only spaces: the one for stored
    // files refuses it, the one for presentations lets it through. Both refuse `..` and empty
    // segments. This is why `./plan` is accepted as a presentation while `a/./b.txt` is refused as
    // a stored file.
    struct Case {
        std::string_view name;
        bool stored_bad;
        bool presentation_bad;
    } cases[] = {
        {"a/b.txt", false, false}, {"a/ b .txt", false, false}, {"a/./b", true, false},
        {"a/../b", true, true},    {"a/ /b", true, false},      {"a//b", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_bad_segment(c.name), c.stored_bad) << c.name;
        EXPECT_EQ(has_empty_or_parent_segment(c.name), c.presentation_bad) << c.name;
    }
    const std::vector<std::string> texts = {"A", "b", "b,,C", " ", "\u00c9T\u00c9, \u00e9t\u00e9"};
    // Empty pieces disappear and each value stays where it first came up: `b,,C` adds only `c`.
    // Lower case covers letters beyond ASCII, so É and é give one entry.
    EXPECT_EQ(split_comma_list(texts), (std::vector<std::string>{"a", "b", "c", "\u00e9t\u00e9"}));
}

TEST_F(SysopParse, NulControlCharactersAndBadRequestLinesAreRefused) {
    struct Case {
        std::string_view name;
        std::string_view args;
        std::string error;
    } cases[] = {
        {"read_file", R"({"path":"a\u0000b"})", "`path` must not hold a NUL character."},
        {"write_file", R"({"path":"x\u0000y/z.txt","content":"c"})", "`path` must not hold a NUL character."},
        {"write_file", R"({"path":"a\tb.txt","content":"c"})",
         "`path` must not hold control characters such as line breaks."},
        {"list_dir", R"({"path":"a\u007fb"})",
         "`path` must not hold control characters such as line breaks."},
        {"run_command", R"({"command":"ls\u0000; rm -rf ~"})", "`command` must not hold a NUL character."},
        {"run_command", R"({"command":"ls","cwd":"/tmp\u0000x"})", "`cwd` must not hold a NUL character."},
        {"open_url", R"({"url":"https://example.org/\u0000"})", "`url` must not hold a NUL character."},
        {"http_request", R"({"url":"https://example.org/\u0000"})", "`url` must not hold a NUL character."},
        {"http_request", R"({"url":"https://example.org/","method":"GET\u0000"})",
         "`method` must not hold a NUL character."},
        {"http_request", R"({"url":"https://example.org/","method":"GE T"})",
         "`method` must be an HTTP method such as GET or POST."},
        {"http_request", R"({"url":"https://example.org/","method":""})",
         "`method` must be an HTTP method such as GET or POST."},
        {"http_request", R"({"url":"https://example.org/","headers":{"X-A":"v\r\nX-B: 1"}})",
         "The value of header `X-A` must not hold line breaks or other control characters."},
        {"http_request", R"({"url":"https://example.org/","headers":{"X-A":"v\u0000"}})",
         "The value of header `X-A` must not hold line breaks or other control characters."},
        {"http_request", R"({"url":"https://example.org/","headers":{"X A":"v"}})",
         "Each header name must be an HTTP token, without spaces or line breaks."},
        {"http_request", R"({"url":"https://example.org/","headers":{"X-A\nB":"v"}})",
         "Each header name must be an HTTP token, without spaces or line breaks."},
        {"folder_write", R"({"folder":"Photos","path":"a\u0000b.txt","content":"c"})",
         "`path` must not hold a NUL character."},
        {"folder_write", R"({"folder":"Photos","path":"a\nb.txt","content":"c"})",
         "`path` must not hold control characters such as line breaks."},
        {"folder_write", R"({"folder":"Pho\u0000tos","path":"a.txt","content":"c"})",
         "`folder` must not hold a NUL character."},
        {"vfile_save", R"({"name":"a\u0000b.txt","content":"c"})", "`name` must not hold a NUL character."},
        {"vfile_save", R"({"name":"a\rb.txt","content":"c"})",
         "`name` must not hold control characters such as line breaks."},
        {"vfile_save", R"({"from_path":"/tmp/a\u0000b"})", "`from_path` must not hold a NUL character."},
        {"vfile_export", R"({"id":1,"path":"/tmp/a\u0000b"})", "`path` must not hold a NUL character."},
        {"create_presentation", R"({"name":"plan\u0000.pptx","script":"s"})",
         "`name` must not hold a NUL character."},
        {"invites_revoke_code", R"({"code":"AB\u0000CD"})", "`code` must not hold a NUL character."},
    };
    // The message about a bad header value gives the header's name, which has passed its own check
    // by then; a bad name is not repeated in its message.
    for (const Case& c : cases) {
        auto op = parse(c.name, c.args);
        ASSERT_FALSE(op) << c.name << " " << c.args;
        EXPECT_EQ(op.error(), c.error) << c.name << " " << c.args;
    }
    // What stays allowed: tabs in a header value, NUL in what is written (it is data), any text of a
    // connector's tool.
    EXPECT_TRUE(parse("http_request", R"({"url":"https://example.org/","headers":{"X-A":"a\tb"}})"));
    // The path is checked but the content is not, so binary data can be written.
    EXPECT_TRUE(parse("write_file", R"({"path":"a.bin","content":"a\u0000b"})"));
    EXPECT_TRUE(parse("mail_send", R"({"to":"a\u0000b"})"));
}

// Any process's own entries in /proc, the program's and every other's (a command's, a server's, the web
// engine's), by every spelling and route: none is read, listed or written.
TEST_F(SysopParse, EveryProcesssEntriesAreRefused) {
    const std::string pid = std::to_string(::getpid());
    // The parent serves as a process that surely exists and is not this one, so the refusal cannot
    // rest on comparing with the program's own id.
    const std::string parent = std::to_string(::getppid());
    // These links give other routes to the same entries: directly to a process, to a single file
    // in it, through a second link, to /proc as a whole and to the parent. A check of the path's
    // text alone would miss them all.
    fs::create_directory_symlink("/proc/self", dir.path() / "me");
    fs::create_symlink("/proc/self/environ", dir.path() / "env-link");
    fs::create_directory_symlink(dir.path() / "me", dir.path() / "me-again");
    fs::create_directory_symlink("/proc", dir.path() / "processes");
    fs::create_directory_symlink("/proc/" + parent, dir.path() / "parent");
    const std::string refused(kProcessEntryRefusal);
    // A path is refused if any step of it enters a process's folder, even when it leads out again
    // as `/proc/self/root` does. The id 999999999 is above any Linux process id, so a number is
    // refused without such a process existing. `/dev/stdin` is itself a link to `/proc/self/fd/0`.
    const std::vector<std::pair<std::string_view, std::string>> paths = {
        {"read_file", "/proc/self/environ"},
        {"read_file", "/proc/thread-self/environ"},
        {"read_file", "/proc/" + pid + "/cmdline"},
        {"read_file", "/proc/" + pid + "/mem"},
        {"list_dir", "/proc/" + pid + "/fd"},
        {"list_dir", "/proc/self"},
        {"read_file", "/proc/self/fd/0"},
        {"read_file", "/proc/self/root/etc/hostname"},
        {"read_file", "/proc/1/environ"},
        {"read_file", "/proc/1/status"},
        {"read_file", "/proc/" + parent + "/environ"},
        {"read_file", "/proc/" + parent + "/cmdline"},
        {"list_dir", "/proc/" + parent + "/fd/"},
        {"read_file", "/proc/" + parent + "/task/" + parent + "/environ"},
        {"read_file", "/proc/" + parent + "/task/" + parent + "/mem"},
        {"list_dir", "/proc/" + parent + "/task"},
        {"read_file", "//proc//" + parent + "//environ"},
        {"read_file", "/proc/./" + parent + "/../" + parent + "/environ"},
        {"read_file", "/tmp/../proc/" + parent + "/environ"},
        {"read_file", "/proc/999999999/environ"},
        {"read_file", "/proc/./self/../self/environ"},
        {"read_file", (dir.path() / "env-link").string()},
        {"read_file", (dir.path() / "me" / "environ").string()},
        {"read_file", (dir.path() / "me-again" / "fd" / "3").string()},
        {"read_file", (dir.path() / "processes" / parent / "environ").string()},
        {"read_file", (dir.path() / "parent" / "task" / parent / "environ").string()},
        {"read_file", (dir.path() / "processes" / "1" / ".." / "1" / "cmdline").string()},
        {"read_file", "/dev/stdin"},
        {"write_file", "/proc/self/mem"},
        {"write_file", "/proc/" + parent + "/environ"},
        {"vfile_save", "/proc/self/environ"},
        {"vfile_save", "/proc/" + parent + "/environ"},
        {"vfile_export", "/proc/self/fd/1"},
    };
    for (const auto& [name, path] : paths) {
        // One object serves reading, listing, writing and exporting; keys that an operation does
        // not use are ignored.
        Json args = {{"path", path}, {"content", "x"}, {"id", 1}};
        // Here the path to guard is the source, which this operation takes from `from_path`.
        if (name == "vfile_save") args = {{"from_path", path}};
        auto op = parse_sysop(name, args, folders, &connectors);
        ASSERT_FALSE(op) << name << " " << path;
        EXPECT_EQ(op.error(), refused) << name << " " << path;
    }
    // What is not a process's own stays open.
    EXPECT_TRUE(parse_sysop("read_file", Json{{"path", "/proc/cpuinfo"}}, folders, &connectors));
    EXPECT_TRUE(parse_sysop("read_file", Json{{"path", "/proc/meminfo"}}, folders, &connectors));
    // Listing /proc shows only names, so it is allowed, though a command may not use it as its
    // working folder.
    EXPECT_TRUE(parse_sysop("list_dir", Json{{"path", "/proc"}}, folders, &connectors));
}

// The rule for a working folder is wider than for files: all of /proc is closed, even `/proc/sys`,
// which belongs to no process. A command started there could reach the entries by a relative name,
// as `cat environ` does, with nothing in its text to tell.
TEST_F(SysopParse, ACommandsWorkingFolderNeverLeadsIntoProc) {
    fs::create_directory_symlink("/proc/self", dir.path() / "me");
    fs::create_directory_symlink("/proc", dir.path() / "processes");
    // A link to a link, so following just one step would not be enough to see /proc.
    fs::create_directory_symlink(dir.path() / "processes", dir.path() / "processes-again");
    const std::string refused = "The working folder `cwd` leads into /proc, where no command runs.";
    const std::string cwds[] = {"/proc",
                                "/proc/",
                                "/proc/1",
                                "/proc/self/fd",
                                "/tmp/../proc/sys",
                                (dir.path() / "me").string(),
                                (dir.path() / "processes").string(),
                                (dir.path() / "processes-again" / "self").string(),
                                (dir.path() / "processes" / ".." / "processes").string()};
    for (const std::string& cwd : cwds) {
        auto op =
            parse_sysop("run_command", Json{{"command", "cat environ"}, {"cwd", cwd}}, folders, &connectors);
        ASSERT_FALSE(op) << cwd;
        EXPECT_EQ(op.error(), refused) << cwd;
    }
    // A folder that does not exist is still accepted; the failure comes when the command is
    // started.
    for (const std::string cwd :
         {dir.path().string(), std::string("/tmp"), (dir.path() / "missing").string()})
        EXPECT_TRUE(parse_sysop("run_command", Json{{"command", "ls"}, {"cwd", cwd}}, folders, &connectors))
            << cwd;
}

// Every operation's every name or path argument, as its tool definition offers it, refuses each character
// that reorders how text is shown: a name that shows as something else (a ".exe" that reads as
// ".txt") is never made or read.
TEST_F(SysopParse, EveryNameAndPathRefusesBidiControls) {
    // Twelve characters: the embeddings and overrides U+202A to U+202E, the isolates U+2066 to
    // U+2069, and the three direction marks.
    const char32_t controls[] = {0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066,
                                 0x2067, 0x2068, 0x2069, 0x200E, 0x200F, 0x061C};
    // Keys are matched by part of their name, so `from_path` is found through `path`. An argument
    // added later under a similar name joins the test by itself.
    const auto names_a_file = [](std::string_view key) {
        for (std::string_view part : {"path", "name", "folder", "cwd", "dir", "file"})
            if (key.find(part) != std::string_view::npos) return true;
        return false;
    };
    // The cases come from the definitions offered to the model, so a new operation is covered
    // without a change here.
    std::vector<llm::ToolDef> defs = tools::tool_definitions();
    for (auto more : {tools::invite_tool_definitions(), tools::citation_tool_definitions()})
        defs.insert(defs.end(), more.begin(), more.end());
    std::size_t rows = 0;
    std::set<std::string> operations;
    for (const llm::ToolDef& def : defs) {
        // An empty object makes many operations fail on a missing argument, which still shows that
        // the name is known. Only the exact unknown-tool text marks a definition that the parser
        // does not handle.
        auto probe = parse_sysop(def.name, Json::object(), folders, &connectors);
        if (!probe && probe.error() == "Unknown tool `" + def.name + "`.") continue;  // not an operation
        operations.insert(def.name);
        // `value` returns a copy; binding it to a const reference keeps it alive for the loop over
        // its items.
        const Json& properties = def.parameters.value("properties", Json::object());
        for (const auto& [key, schema] : properties.items()) {
            // Numbers, booleans and lists are skipped, since the probe text below only suits a
            // string.
            if (!names_a_file(key) || !schema.is_object() || schema.value("type", Json()) != "string")
                continue;
            for (char32_t control : controls) {
                // With U+202E in the middle, `report` followed by `txt.exe` is displayed as
                // `reportexe.txt`, although the file is a program.
                std::string text = "report";
                utf8_append(text, control);
                text += "txt.exe";
                // Just this one argument is given, so the refusal must come before any complaint
                // about missing ones: `write_file` gets a path and no content, yet has to name the
                // path.
                auto op = parse_sysop(def.name, Json{{key, text}}, folders, &connectors);
                // The cast is needed because C++20 deletes stream output of a `char32_t`.
                ASSERT_FALSE(op) << def.name << " " << key << " U+" << std::hex << static_cast<int>(control);
                EXPECT_EQ(op.error(),
                          "`" + key +
                              "` must not hold characters that change the direction of text, such as a "
                              "right-to-left override.")
                    << def.name << " " << key;
                ++rows;
            }
        }
    }
    // The table reached the operations that take names and paths of every kind.
    for (std::string_view name :
         {"read_file", "write_file", "list_dir", "run_command", "folder_write", "folder_delete",
          "folder_read", "vfile_save", "vfile_export", "create_presentation", "database_exists"})
        EXPECT_TRUE(operations.contains(std::string(name))) << name;
    // Twelve characters for at least ten arguments, 120 rows. Without this floor a change in the
    // definitions' format could make the loop skip everything and still pass.
    EXPECT_GE(rows, 12u * 10u);
    // Other text keeps them: what a file holds, and a connector's own arguments.
    std::string content = "abc";
    utf8_append(content, 0x202E);
    // The same override character that is refused in a path is accepted in the content beside it.
    EXPECT_TRUE(
        parse_sysop("write_file", Json{{"path", "a.txt"}, {"content", content}}, folders, &connectors));
    EXPECT_TRUE(parse_sysop("mail_send", Json{{"to", content}}, folders, &connectors));
}

}  // namespace
}  // namespace brelin
