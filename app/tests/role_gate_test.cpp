// The role gate's decision for each list and role.
#include "app/ipc/role_gate.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/ipc/command_names.hpp"

namespace brelin {
namespace {

constexpr Role kRoles[] = {Role::Administrator, Role::PowerUser, Role::VerifiedUser, Role::User, Role::Guest};

TEST(Role, ReadsTheFourNamedRolesAndEverythingElseAsGuest) {
    EXPECT_EQ(role_from_text("administrator"), Role::Administrator);
    EXPECT_EQ(role_from_text("power-user"), Role::PowerUser);
    EXPECT_EQ(role_from_text("verified-user"), Role::VerifiedUser);
    EXPECT_EQ(role_from_text("user"), Role::User);
    for (std::string_view other : {"guest", "Administrator", "admin", "", "user "})
        EXPECT_EQ(role_from_text(other), Role::Guest) << other;
    for (Role role : kRoles) EXPECT_EQ(role_from_text(role_text(role)), role);
}

TEST(RoleGate, ListsHoldKnownCommandsOnceEach) {
    std::set<std::string_view> all;
    std::size_t total = 0;
    for (auto list : {guest_model_commands(), guest_app_commands(), tools_menu_commands(),
                      guest_model_settings_commands(), admin_prompt_commands()}) {
        for (std::string_view name : list) {
            EXPECT_NE(find_command_name(name), nullptr) << name;
            all.insert(name);
            ++total;
        }
    }
    EXPECT_EQ(guest_model_commands().size(), 10u);
    EXPECT_EQ(guest_app_commands().size(), 35u);
    EXPECT_EQ(tools_menu_commands().size(), 55u);
    EXPECT_EQ(guest_model_settings_commands().size(), 8u);
    EXPECT_EQ(admin_prompt_commands().size(), 10u);
    EXPECT_EQ(total, 118u);
    EXPECT_EQ(all.size(), 118u);
    EXPECT_FALSE(all.contains("export_gallery_zip"));
}

TEST(RoleGate, EachListRefusesItsRolesWithItsText) {
    struct Case {
        std::string_view name;
        Role role;
        std::optional<std::string_view> refusal;
    };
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

TEST(RoleGate, CountsOfRefusedNamesPerRole) {
    std::size_t refused[5] = {};
    for (const CommandName& name : command_names())
        for (Role role : kRoles)
            if (command_refusal(role, name.name)) ++refused[static_cast<int>(role)];
    EXPECT_EQ(refused[static_cast<int>(Role::Administrator)], 0u);
    EXPECT_EQ(refused[static_cast<int>(Role::PowerUser)], 11u);
    EXPECT_EQ(refused[static_cast<int>(Role::VerifiedUser)], 66u);
    EXPECT_EQ(refused[static_cast<int>(Role::User)], 66u);
    EXPECT_EQ(refused[static_cast<int>(Role::Guest)], 119u);
}

}  // namespace
}  // namespace brelin
