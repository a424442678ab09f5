// The command table against the command list (app/commands/COMMANDS.md): every name, how it runs, its flags
// and its gate list, so a misspelled, missing or misplaced name fails here. The dispatcher, the role gate,
// the window grants and the registry's check all read this same table.
#include "app/commands/command_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/test_app.hpp"
#include "base/tests/build_paths.hpp"

namespace brelin {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ListedCommand {
    std::string name;
    CommandRun run = CommandRun::Sequence;
    std::uint8_t flags = 0;
    CommandGate gate = CommandGate::Open;
};

std::string describe(std::string_view name, CommandRun run, std::uint8_t flags, CommandGate gate) {
    return std::string(name) + " run " + std::to_string(static_cast<int>(run)) + " flags " +
           std::to_string(flags) + " gate " + std::to_string(static_cast<int>(gate));
}

// The command list (app/commands/COMMANDS.md) read into rows: its run lists give each name its run kind and
// marks, the window headings of the main-loop list its window grants, the gate lists its gate. Anything the
// reader does not know fails the test, so the list cannot drift into a shape it skips.
std::vector<ListedCommand> read_command_list(const std::string& text) {
    enum class Section { Preamble, Run, Gates };
    Section section = Section::Preamble;
    CommandRun run = CommandRun::Sequence;
    std::uint8_t windows = 0;
    CommandGate gate = CommandGate::Open;
    std::vector<ListedCommand> rows;
    const auto find_row = [&rows](std::string_view name) -> ListedCommand* {
        for (ListedCommand& row : rows)
            if (row.name == name) return &row;
        return nullptr;
    };
    const std::regex list(R"re(^`[^`]+`( \([a-z; ]+\))?(, `[^`]+`( \([a-z; ]+\))?)*$)re");
    const std::regex item(R"re(`([^`]+)`(?: \(([a-z; ]+)\))?)re");
    std::vector<std::string> paragraphs{""};
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            if (!paragraphs.back().empty()) paragraphs.emplace_back();
            continue;
        }
        if (line.starts_with('#') && !paragraphs.back().empty()) paragraphs.emplace_back();
        paragraphs.back() += (paragraphs.back().empty() ? "" : " ") + line;
        if (line.starts_with('#')) paragraphs.emplace_back();
    }
    for (const std::string& paragraph : paragraphs) {
        if (paragraph.starts_with("## ")) {
            const std::string heading = paragraph.substr(3);
            windows = 0;
            section = Section::Run;
            if (heading == "In sequence")
                run = CommandRun::Sequence;
            else if (heading == "Tasks")
                run = CommandRun::Task;
            else if (heading == "On the main loop")
                run = CommandRun::MainThread;
            else if (heading == "The role gate's lists")
                section = Section::Gates;
            else
                ADD_FAILURE() << "unknown list: " << heading;
            continue;
        }
        if (paragraph.starts_with("### ")) {
            const std::string heading = paragraph.substr(4);
            if (section == Section::Run && run == CommandRun::MainThread) {
                if (heading == "From the host page")
                    windows = 0;
                else if (heading == "From every window")
                    windows = kWindowsAll;
                else if (heading == "From the main and debug windows")
                    windows = kWindowsMainDebug;
                else if (heading == "From desktop widgets")
                    windows = kWindowsDeskWidget;
                else
                    ADD_FAILURE() << "unknown windows: " << heading;
            } else if (section == Section::Gates) {
                static constexpr std::pair<std::string_view, CommandGate> kGates[] = {
                    {"`GuestModel`,", CommandGate::GuestModel},
                    {"`GuestApp`,", CommandGate::GuestApp},
                    {"`ToolsMenu`,", CommandGate::ToolsMenu},
                    {"`GuestModelSettings`,", CommandGate::GuestModelSettings},
                    {"`AdminPrompt`,", CommandGate::AdminPrompt},
                    {"`AdminOnly`,", CommandGate::AdminOnly},
                };
                const auto known = std::ranges::find_if(
                    kGates, [&heading](const auto& g) { return heading.starts_with(g.first); });
                if (known == std::end(kGates))
                    ADD_FAILURE() << "unknown gate list: " << heading;
                else
                    gate = known->second;
            } else {
                ADD_FAILURE() << "heading out of place: " << heading;
            }
            continue;
        }
        if (section == Section::Preamble || !std::regex_match(paragraph, list)) continue;
        for (std::sregex_iterator it(paragraph.begin(), paragraph.end(), item), end; it != end; ++it) {
            const std::string name = (*it)[1].str(), marks = (*it)[2].str();
            if (section == Section::Gates) {
                ListedCommand* row = find_row(name);
                if (!row)
                    ADD_FAILURE() << name << " is in a gate list but in no run list";
                else if (row->gate != CommandGate::Open)
                    ADD_FAILURE() << name << " is in two gate lists";
                else
                    row->gate = gate;
                continue;
            }
            if (find_row(name)) ADD_FAILURE() << name << " is listed twice";
            std::uint8_t flags = windows;
            if (marks == "no token")
                flags |= kNoToken;
            else if (marks == "no token; raw body")
                flags |= kNoToken | kRawBody;
            else if (!marks.empty())
                ADD_FAILURE() << "unknown mark of " << name << ": " << marks;
            rows.push_back({name, run, flags, CommandGate::Open});
        }
    }
    return rows;
}

TEST(CommandTable, EqualsTheCommandListRowForRow) {
    const std::vector<ListedCommand> listed =
        read_command_list(read_text(build_paths::source_dir() / "app/commands/COMMANDS.md"));
    std::vector<std::string> expected, actual;
    for (const ListedCommand& row : listed)
        expected.push_back(describe(row.name, row.run, row.flags, row.gate));
    for (const CommandInfo& row : command_table())
        actual.push_back(describe(row.name, row.run, row.flags, row.gate));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(actual, expected);  // the table is sorted by name, so the sorted lists line up
    EXPECT_EQ(command_table().size(), 338u);
}

// The reader of the list sees every part of it: a name moved, marked or gated differently in the text reads
// differently, and a list it does not know fails.
TEST(CommandTable, TheCommandListReaderReadsEachPart) {
    const std::string text =
        "# The command list\n\nProse with `token` in it is no list.\n\n## In sequence\n\n"
        "`a_cmd`, `b_cmd` (no\ntoken)\n\n## Tasks\n\n`c_cmd` (no token; raw body)\n\n"
        "## On the main loop\n\n### From the host page\n\n`quit`\n\n### From desktop widgets\n\n"
        "\"deskwidget-*\".\n\n`plugin:window|start_dragging` (no token)\n\n## The role gate's lists\n\n"
        "### `ToolsMenu`, refused to verified users and below\n\n`b_cmd`, `c_cmd`\n\n"
        "### `AdminOnly`, refused to all but administrators\n\n`quit`\n";
    std::vector<std::string> rows;
    for (const ListedCommand& row : read_command_list(text))
        rows.push_back(describe(row.name, row.run, row.flags, row.gate));
    const std::vector<std::string> expected = {
        describe("a_cmd", CommandRun::Sequence, 0, CommandGate::Open),
        describe("b_cmd", CommandRun::Sequence, kNoToken, CommandGate::ToolsMenu),
        describe("c_cmd", CommandRun::Task, kNoToken | kRawBody, CommandGate::ToolsMenu),
        describe("quit", CommandRun::MainThread, 0, CommandGate::AdminOnly),
        describe("plugin:window|start_dragging", CommandRun::MainThread, kNoToken | kWindowsDeskWidget,
                 CommandGate::Open),
    };
    EXPECT_EQ(rows, expected);
}

// The handlers are the other source of the token flag: a command the table says takes a token asks for it
// before anything else, so called with no arguments it answers that the token is missing and does nothing.
// (Commands without a token are not called: they would run.)
TEST(CommandTable, EveryCommandWithATokenAsksForItFirst) {
    testing::TestApp app;
    CommandRegistry registry;
    register_all_commands(registry, app.state->services);
    std::size_t asked = 0;
    for (const CommandEntry& entry : registry.entries()) {
        const CommandInfo* row = find_command(entry.name);
        ASSERT_NE(row, nullptr) << entry.name;
        if (row->flags & kNoToken) continue;
        const testing::Answer answer = app.call(std::string(entry.name));
        EXPECT_EQ(answer.error(), "command " + std::string(entry.name) + " missing required key token");
        ++asked;
    }
    EXPECT_GT(asked, 250u) << "the program's handlers were not found";
}

// The page is the other end of every name: a command it calls by a name the table lacks would only fail when
// a person reaches that control. Every name the page's code passes to its IPC calls is a row.
TEST(CommandTable, EveryCommandThePageCallsIsARow) {
    const std::regex page_call(
        R"re(\b(?:call|callQuietly|callBytes|callSignedIn)\(\s*"([a-z][a-z0-9_]*)")re");
    std::set<std::string> called;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(build_paths::source_dir() / "ui/js")) {
        if (entry.path().extension() != ".js") continue;
        const std::string text = read_text(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), page_call), end; it != end; ++it)
            called.insert((*it)[1].str());
    }
    EXPECT_GT(called.size(), 150u) << "the page's calls were not found";
    for (const std::string& name : called) EXPECT_NE(find_command(name), nullptr) << name;
}

TEST(CommandTable, EveryRowIsFoundByItsNameAndOnlyByIt) {
    for (const CommandInfo& row : command_table()) {
        EXPECT_EQ(find_command(row.name), &row) << row.name;
        if (row.run != CommandRun::MainThread) {
            EXPECT_GE(row.name.size(), 4u) << row.name;
            EXPECT_LE(row.name.size(), 26u) << row.name;
        }
    }
    for (std::string_view name : {"Quit", "quit ", " quit", "qui", "quitt", "GET_STATUS", "get-status", "",
                                  "plugin:", "plugin:App|name"})
        EXPECT_EQ(find_command(name), nullptr) << name;
}

TEST(CommandTable, EachGateRefusesItsRolesWithItsText) {
    struct Case {
        CommandGate gate;
        Role role;
        std::optional<std::string_view> refusal;
    };
    const Case cases[] = {
        {CommandGate::Open, Role::Guest, std::nullopt},
        {CommandGate::GuestModel, Role::Guest, kRefusedModel},
        {CommandGate::GuestModel, Role::User, std::nullopt},
        {CommandGate::GuestApp, Role::Guest, kRefusedApps},
        {CommandGate::GuestApp, Role::User, std::nullopt},
        {CommandGate::ToolsMenu, Role::VerifiedUser, kRefusedToolsMenu},
        {CommandGate::ToolsMenu, Role::PowerUser, std::nullopt},
        {CommandGate::GuestModelSettings, Role::Guest, kRefusedModel},
        {CommandGate::GuestModelSettings, Role::User, std::nullopt},
        {CommandGate::AdminPrompt, Role::PowerUser, kRefusedAdminModel},
        {CommandGate::AdminPrompt, Role::Administrator, std::nullopt},
        {CommandGate::AdminOnly, Role::Guest, kRefusedAdminOnly},
        {CommandGate::AdminOnly, Role::Administrator, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gate_refusal(c.role, c.gate), c.refusal)
            << static_cast<int>(c.gate) << " " << role_text(c.role);
}

}  // namespace
}  // namespace brelin
