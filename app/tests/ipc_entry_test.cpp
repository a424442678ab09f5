// The IPC entry end to end: the role gate in front of the dispatcher, and the session commands the
// dispatcher answers itself.
#include "app/ipc/ipc_entry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/commands/role_gate.hpp"
#include "app/diagnostics/error_reports_switch.hpp"
#include "app/ipc/app_context.hpp"
#include "app/ipc/page_sessions.hpp"
#include "app/tests/test_app.hpp"
#include "core/config.hpp"
#include "core/paths.hpp"

namespace brelin {
namespace {

using testing::kTestToken;
using testing::TestApp;

// The first call needs no token, since the page has none yet. Every later call must fail, or
// another caller could fetch the token too.
TEST(IpcEntry, SessionTokenIsHandedOutOnce) {
    TestApp app;
    auto first = app.call("get_session_token");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.json(), OrderedJson(std::string(kTestToken)));
    for (int i = 0; i < 2; ++i) {
        auto again = app.call("get_session_token");
        EXPECT_EQ(again.error(), "token already issued");
    }
}

// Checking whether the token was issued and marking it as issued must be one step. If they were
// two, several of the eight threads could pass the check before the first one marked it.
TEST(IpcEntry, OfTwoFirstCallsAtOnceExactlyOneGetsTheToken) {
    TestApp app;
    std::atomic<int> got = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (app.call("get_session_token").ok()) ++got;
        });
    // All threads must be joined before the count is read and before app goes out of scope, as
    // they hold references to both.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(got, 1);
}

TEST(IpcEntry, UnknownOrDifferentlyCasedNamesAreNotFound) {
    TestApp app;
    // Names match exactly: a different case, a trailing blank and the empty name each miss.
    for (std::string name : {"Get_Status", "get_status ", "GET_SESSION_TOKEN", "no_such_command", ""}) {
        auto answer = app.call(name, R"({"token":"x"})");
        // An unknown name is reported as not taken, yet the caller still gets one reply and is not
        // left waiting.
        EXPECT_FALSE(answer.taken) << name;
        EXPECT_EQ(answer.replies, 1);
        EXPECT_EQ(answer.error(), "Command " + name + " not found");
    }
}

TEST(IpcEntry, AMissingArgumentFailsBeforeTheGuard) {
    TestApp app;
    // The token is wrong here as well, but the missing key is reported first. Arguments are read
    // before the guard compares the token.
    EXPECT_EQ(app.call("set_multitask", R"({"token":"wrong"})").error(),
              "command set_multitask missing required key enabled");
    EXPECT_EQ(app.call("get_status", "{}").error(), "command get_status missing required key token");
    // The token is itself a required argument, so leaving it out is a missing key and not
    // "unauthorized".
    EXPECT_EQ(app.call("set_multitask", R"({"enabled":true})").error(),
              "command set_multitask missing required key token");
    // With every key present the guard is reached at last, and now the wrong token counts.
    EXPECT_EQ(app.call("set_multitask", R"({"token":"wrong","enabled":true})").error(), "unauthorized");
    EXPECT_EQ(app.state->config.get().multitask, true);
}

TEST(IpcEntry, ALocalLibraryIsNeverGated) {
    TestApp app;
    // Walks the whole command table, so a newly added command is covered without a change here.
    // The calls may fail for other reasons; only the five role refusals are ruled out.
    for (const CommandInfo& name : command_table()) {
        auto answer = app.call(std::string(name.name), R"({"token":"wrong"})");
        for (std::string_view refusal :
             {kRefusedModel, kRefusedApps, kRefusedToolsMenu, kRefusedAdminModel, kRefusedAdminOnly})
            EXPECT_NE(answer.error(), refusal) << name.name;
        if (name.name == "get_session_token") app.state->ipc_token.renew(app.state->ipc_token.current());
    }
}

// The page loaded again after its web process ended hears once how it ended, and after a hang the page id
// of the app whose frame kept the process busy, when that frame was an app's.
TEST(IpcEntry, TheReloadedPageHearsOnceHowTheLastOneEndedAndWhichAppHungIt) {
    TestApp app;
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Row {
        PageEnd why;
        std::string busy_frame;
        std::string answer;
    };
    const Row rows[] = {
        {PageEnd::crashed, "", R"({"ended":"crashed"})"},
        {PageEnd::hung, "", R"({"ended":"hung"})"},
        {PageEnd::hung, "app://localhost/index.html", R"({"ended":"hung"})"},
        {PageEnd::hung, "widget://" + id + ".localhost/" + id, R"({"ended":"hung","page":")" + id + "\"}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        renew_session_for_reloaded_page(*app.state, kMainWindow.label, row.why, row.busy_frame);
        // Built after the session is renewed and from the current token, so that it fits the
        // session of the reloaded page.
        const std::string args = R"({"token":")" + app.state->ipc_token.current() + "\"}";
        auto first = app.call("page_ended", args);
        ASSERT_TRUE(first.ok()) << first.error();
        EXPECT_EQ(first.json(), OrderedJson::parse(row.answer));
        auto again = app.call("page_ended", args);
        ASSERT_TRUE(again.ok()) << again.error();
        // The first answer uses the record up, so the second is null and not an error.
        EXPECT_EQ(again.json(), OrderedJson(nullptr));
    }
}

TEST(IpcEntry, AServerLibraryWithNobodySignedInIsNotGated) {
    TestApp app({.server_library = true});
    // A guest would be refused send_message; with nobody signed in the command's own code answers.
    EXPECT_NE(app.call("send_message", R"({"token":"wrong"})").error(), kRefusedModel);
    EXPECT_TRUE(app.call("get_session_token").ok());
    // With nobody signed in the status still gives a role, "guest", although the gate does not
    // treat the caller as one.
    auto status = app.call_with_token("get_status");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status.json()["role"], "guest");
    // Two checks in order: the token first, then the sign-in. A wrong token hides the fact that
    // nobody is signed in.
    EXPECT_EQ(app.call("set_multitask", R"({"token":"wrong","enabled":true})").error(), "unauthorized");
    EXPECT_EQ(app.call_with_token("set_multitask", {{"enabled", true}}).error(), "signed_out");
}

TEST(IpcEntry, TheGateRefusesEachListToItsRolesWithoutLookingAtTheToken) {
    struct Case {
        Role role;
        std::string command;
        std::optional<std::string_view> refusal;
    };
    // An empty refusal means the gate lets the role through. Where lists overlap the text belongs
    // to the command: a guest calling set_prompt_parts hears the same refusal as a power user, not
    // the one for send_message.
    const Case cases[] = {
        {Role::Guest, "send_message", kRefusedModel},
        {Role::Guest, "set_default_system_prompt", kRefusedApps},
        {Role::User, "set_default_system_prompt", std::nullopt},
        {Role::User, "set_multitask", kRefusedToolsMenu},
        {Role::User, "deleted_apps", kRefusedToolsMenu},
        {Role::PowerUser, "set_multitask", std::nullopt},
        {Role::Guest, "set_effort", kRefusedModel},
        {Role::PowerUser, "set_prompt_parts", kRefusedAdminModel},
        {Role::Guest, "set_prompt_parts", kRefusedAdminModel},
        {Role::PowerUser, "export_gallery_zip", kRefusedAdminOnly},
        {Role::Administrator, "export_gallery_zip", std::nullopt},
    };
    TestApp app({.server_library = true});
    for (const Case& c : cases) {
        app.sign_in(c.role);
        // A missing token, a wrong one and text that is not JSON give the same refusal, so the
        // gate must decide by role and command name before it parses anything.
        for (std::string args : {"{}", R"({"token":"wrong"})", "not json"}) {
            auto answer = app.call(c.command, args);
            // A refused command still counts as taken, unlike an unknown name.
            EXPECT_TRUE(answer.taken);
            if (c.refusal) {
                EXPECT_EQ(answer.error(), *c.refusal) << c.command;
            } else {
                // A command that gets past the gate may still fail on these arguments. It is
                // enough that it exists and that the error is no role refusal.
                EXPECT_NE(answer.error(), "Command " + c.command + " not found");
                for (std::string_view refusal :
                     {kRefusedModel, kRefusedApps, kRefusedToolsMenu, kRefusedAdminModel, kRefusedAdminOnly})
                    EXPECT_NE(answer.error(), refusal) << c.command;
            }
        }
    }
}

TEST(IpcEntry, CallsBeforeTheStateExistsGoStraightToTheDispatcher) {
    TestApp app;
    // Starts as an empty error, since IpcAnswer needs some value before the callback fills it.
    IpcAnswer got = std::unexpected(std::string());
    bool taken = ipc_entry(*app.dispatcher, nullptr, IpcRequest{"export_gallery_zip", "{}", {}, "main", ""},
                           [&got](IpcAnswer answer) { got = std::move(answer); });
    EXPECT_TRUE(taken);
    // error() may be read only when there is no value, hence the test of got first.
    EXPECT_NE(got ? std::string() : got.error(), kRefusedAdminOnly);
}

TEST(SessionCommands, GetStatusGuards) {
    TestApp server({.server_library = true});
    EXPECT_EQ(server.call("get_status", R"({"token":"wrong"})").error(), "unauthorized");
    EXPECT_TRUE(server.call_with_token("get_status").ok());

    TestApp local;
    // The wrong token has the shape of a real UUID, so a check of the form alone would let it
    // through.
    EXPECT_EQ(local.call("get_status", R"({"token":"6F1C2B9E-3D4A-4E5F-8A7B-0C1D2E3F4A5B"})").error(),
              "unauthorized");
    EXPECT_TRUE(local.call_with_token("get_status").ok());
}

TEST(SessionCommands, SettingsAreChangedSavedAndAnsweredWithTheStatus) {
    TestApp app;
    // The switch belongs to the process and not to this app. Turning it on first makes sure that
    // the command is what turns it off.
    set_error_reports_on(true);
    auto reports = app.call_with_token("set_error_reports", {{"enabled", false}});
    ASSERT_TRUE(reports.ok()) << reports.error();
    EXPECT_EQ(reports.json()["error_reports"], false);
    EXPECT_FALSE(error_reports_on());
    auto multitask = app.call_with_token("set_multitask", {{"enabled", false}});
    ASSERT_TRUE(multitask.ok()) << multitask.error();
    EXPECT_EQ(multitask.json()["multitask"], false);
    auto language = app.call_with_token("set_language", {{"language", "pt-br"}});
    ASSERT_TRUE(language.ok()) << language.error();
    EXPECT_EQ(language.json()["language"], "pt-br");

    // Reads the file again, so the three changes are shown to be on disk and not just in memory.
    Config saved = load_config_from(app.config_file());
    EXPECT_FALSE(saved.error_reports);
    EXPECT_FALSE(saved.multitask);
    EXPECT_EQ(saved.language, "pt-br");

    // Language codes are matched by case, and a refused one leaves the earlier choice in place.
    EXPECT_EQ(app.call_with_token("set_language", {{"language", "EN"}}).error(), "Unsupported language: EN");
    EXPECT_EQ(app.state->config.get().language, "pt-br");
    // An empty string clears the choice, which is saved as no language at all. Null and a missing
    // key are accepted too, as the argument is optional.
    auto cleared = app.call_with_token("set_language", {{"language", ""}});
    ASSERT_TRUE(cleared.ok()) << cleared.error();
    EXPECT_EQ(cleared.json()["language"], nullptr);
    EXPECT_EQ(load_config_from(app.config_file()).language, std::nullopt);
    EXPECT_TRUE(app.call_with_token("set_language", {{"language", nullptr}}).ok());
    EXPECT_TRUE(app.call_with_token("set_language").ok());
    // Put back for later tests in the same process.
    set_error_reports_on(true);
}

TEST(SessionCommands, AFailedSaveKeepsTheValueInMemory) {
    TestApp app;
    app.break_settings_folder();
    set_error_reports_on(true);
    // The new value is set in memory before the save, and a failed save does not take it back. The
    // caller gets an error although the setting holds for this run.
    auto multitask = app.call_with_token("set_multitask", {{"enabled", false}});
    ASSERT_FALSE(multitask.ok());
    EXPECT_TRUE(multitask.error().starts_with("Could not save settings: ")) << multitask.error();
    EXPECT_FALSE(app.state->config.get().multitask);
    EXPECT_EQ(app.call_with_token("get_status").json()["multitask"], false);

    auto reports = app.call_with_token("set_error_reports", {{"enabled", false}});
    EXPECT_TRUE(reports.error().starts_with("Could not save settings: ")) << reports.error();
    EXPECT_TRUE(error_reports_on());  // the switch follows only a saved change
}

TEST(SessionCommands, SetErrorReportsNeedsOnlyTheTokenWhileSignedOut) {
    TestApp app({.server_library = true});
    auto answer = app.call_with_token("set_error_reports", {{"enabled", true}});
    EXPECT_TRUE(answer.ok()) << answer.error();
    // Contrast with the call above: changing the language needs a signed-in user as well as the
    // token.
    EXPECT_EQ(app.call_with_token("set_language", {{"language", "de"}}).error(), "signed_out");
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

TEST(SessionCommands, SystemPromptListAndDefault) {
    testing::TestApp app;
    auto list = app.call_with_token("list_system_prompts");
    ASSERT_TRUE(list.ok()) << list.error();
    OrderedJson view = list.json();
    std::vector<std::string> keys;
    for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
    // OrderedJson keeps the order of insertion, so this pins the order of the keys too.
    EXPECT_EQ(keys, (std::vector<std::string>{"prompts", "created", "auto", "review_parts"}));
    EXPECT_EQ(view["created"], nullptr);
    // The next line picks index 0 or 1, so both must exist.
    ASSERT_GE(view["prompts"].size(), 2u);
    // Picks a prompt that is not the default: 1 when the first one is, otherwise 0. Choosing the
    // current default would prove nothing.
    std::size_t other = view["prompts"][0]["default"] == true ? 1 : 0;
    EXPECT_EQ(view["prompts"][other]["default"], false);

    auto set = app.call_with_token("set_default_system_prompt", {{"id", view["prompts"][other]["id"]}});
    ASSERT_TRUE(set.ok()) << set.error();
    // The command answers with the whole list, in the same order, so the index still points to the
    // same prompt.
    EXPECT_EQ(set.json()["prompts"][other]["default"], true);
    auto unknown = app.call_with_token("set_default_system_prompt", {{"id", "p-000000000000"}});
    EXPECT_FALSE(unknown.ok());
    // The unknown id must not have cleared or moved the default, so the list is fetched again.
    EXPECT_EQ(app.call_with_token("list_system_prompts").json()["prompts"][other]["default"], true);
    EXPECT_EQ(app.call_with_token("set_default_system_prompt").error(),
              "command set_default_system_prompt missing required key id");
}

}  // namespace
}  // namespace brelin
