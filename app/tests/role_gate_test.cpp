// The role gate's decision for each list and role.
#include "app/commands/role_gate.hpp"

#include <gtest/gtest.h>

#include "app/commands/command_table.hpp"

namespace brelin {
namespace {

// The roles run from most to least allowed. Their numeric values also index the five counters in
// the last test, so they have to stay within 0 to 4.
constexpr Role kRoles[] = {Role::Administrator, Role::PowerUser, Role::VerifiedUser, Role::User, Role::Guest};

// The match is exact, and unrecognised text falls back to Guest, the role refused the most
// commands. A misspelt or differently cased "Administrator" therefore loses rights and never gains
// them.
TEST(Role, ReadsTheFourNamedRolesAndEverythingElseAsGuest) {
    EXPECT_EQ(role_from_text("administrator"), Role::Administrator);
    EXPECT_EQ(role_from_text("power-user"), Role::PowerUser);
    EXPECT_EQ(role_from_text("verified-user"), Role::VerifiedUser);
    EXPECT_EQ(role_from_text("user"), Role::User);
    for (std::string_view other : {"guest", "Administrator", "admin", "", "user "})
        EXPECT_EQ(role_from_text(other), Role::Guest) << other;
    // Writing a role out and reading it back has to give the same role. For Guest this works
    // through the fallback.
    for (Role role : kRoles) EXPECT_EQ(role_from_text(role_text(role)), role);
}

// A row carries a single gate, so no command can be on two lists. The six lists hold 10 + 36 + 55
// + 8 + 10 + 1 = 120 commands; the rows left over have none of these gates.
TEST(RoleGate, ListsHoldKnownCommandsOnceEach) {
    // Indexed by the gate's numeric value, so a new gate numbered 7 or higher needs a larger
    // array.
    std::size_t per_gate[7] = {};
    for (const CommandInfo& row : command_table()) ++per_gate[static_cast<int>(row.gate)];
    EXPECT_EQ(per_gate[static_cast<int>(CommandGate::GuestModel)], 10u);
    EXPECT_EQ(per_gate[static_cast<int>(CommandGate::GuestApp)], 36u);
    EXPECT_EQ(per_gate[static_cast<int>(CommandGate::ToolsMenu)], 55u);
    EXPECT_EQ(per_gate[static_cast<int>(CommandGate::GuestModelSettings)], 8u);
    EXPECT_EQ(per_gate[static_cast<int>(CommandGate::AdminPrompt)], 10u);
    EXPECT_EQ(per_gate[static_cast<int>(CommandGate::AdminOnly)], 1u);
    EXPECT_EQ(find_command("export_gallery_zip")->gate, CommandGate::AdminOnly);
}

// The text follows the command's list and not the role: a guest calling deleted_apps gets the
// tools menu text, the same as a user does, and not one of the guest texts.
TEST(RoleGate, EachListRefusesItsRolesWithItsText) {
    struct Case {
        std::string_view name;
        Role role;
        std::optional<std::string_view> refusal;
    };
    // An empty refusal means the role may go on. The last two names differ from send_message by a
    // capital and a trailing space; the gate does not refuse them even for a guest, because names
    // outside the table carry no gate.
    const Case cases[] = {
        {"send_message", Role::Guest, kRefusedModel},
        {"send_message", Role::User, std::nullopt},
        {"chat_delete", Role::Guest, kRefusedModel},
        {"set_default_system_prompt", Role::Guest, kRefusedApps},
        {"set_default_system_prompt", Role::User, std::nullopt},
        {"open_app", Role::Guest, kRefusedApps},
        {"set_multitask", Role::User, kRefusedToolsMenu},
        {"deleted_apps", Role::User, kRefusedToolsMenu},
        {"deleted_apps", Role::VerifiedUser, kRefusedToolsMenu},
        {"deleted_apps", Role::Guest, kRefusedToolsMenu},
        {"set_multitask", Role::PowerUser, std::nullopt},
        {"deleted_apps", Role::PowerUser, std::nullopt},
        {"set_model", Role::Guest, kRefusedModel},
        {"set_effort", Role::User, std::nullopt},
        {"set_prompt_parts", Role::PowerUser, kRefusedAdminModel},
        {"set_prompt_parts", Role::Guest, kRefusedAdminModel},
        {"test_prompts", Role::VerifiedUser, kRefusedAdminModel},
        {"export_gallery_zip", Role::PowerUser, kRefusedAdminOnly},
        {"export_gallery_zip", Role::Guest, kRefusedAdminOnly},
        {"get_status", Role::Guest, std::nullopt},
        {"get_session_token", Role::Guest, std::nullopt},
        {"Send_message", Role::Guest, std::nullopt},
        {"send_message ", Role::Guest, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(command_refusal(c.role, c.name), c.refusal) << c.name;
}

// The totals follow from the list sizes. A power user is refused the 10 + 1 admin commands, a
// verified user or user also the 55 of the tools menu, giving 66, and a guest also the 10, 36 and
// 8 of the guest lists, giving 120. Moving a command between lists changes both this test and the
// list counts.
TEST(RoleGate, CountsOfRefusedNamesPerRole) {
    std::size_t refused[5] = {};
    for (const CommandInfo& name : command_table())
        for (Role role : kRoles)
            if (command_refusal(role, name.name)) ++refused[static_cast<int>(role)];
    EXPECT_EQ(refused[static_cast<int>(Role::Administrator)], 0u);
    EXPECT_EQ(refused[static_cast<int>(Role::PowerUser)], 11u);
    EXPECT_EQ(refused[static_cast<int>(Role::VerifiedUser)], 66u);
    EXPECT_EQ(refused[static_cast<int>(Role::User)], 66u);
    EXPECT_EQ(refused[static_cast<int>(Role::Guest)], 120u);
}

}  // namespace
}  // namespace brelin
