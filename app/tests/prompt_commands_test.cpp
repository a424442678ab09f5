// The system-prompt and model-tools commands, driven through the dispatcher with JSON as the page sends it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/commands/prompts.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/role_gate.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/state/state.hpp"
#include "core/prompts/blocks.hpp"
#include "core/prompts/saved.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/tests/fixture.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// Stands in for the program behind the prompt commands: fixed answers for the environment and
// facts, a real store and folder from the fixture, and a record of what the commands asked for,
// which the tests read afterwards.
class FakeHost final : public PromptCommandHost {
  public:
    explicit FakeHost(fs::path folder, std::shared_ptr<SqliteStore> store)
        : folder_(std::move(folder)), store_(std::move(store)) {}

    // Counts before it compares, so a refused token counts too. A test can thus tell a command
    // that stopped before the guard from one the guard refused.
    std::expected<void, std::string> authorize(std::string_view token) override {
        ++authorizations;
        if (token != "good") return std::unexpected(std::string("invalid token"));
        return {};
    }
    fs::path prompts_folder() override { return folder_; }
    Store& library() override { return *store_; }
    std::string environment_section() override { return "# Environment\nShared folders: none.\n"; }
    // The facts become values of the markers in the parts view. The empty model must appear there
    // as null, not as an empty string.
    std::map<std::string, std::string, std::less<>> context_facts() override {
        return {{"date", "2026-12-14"}, {"os", "linux"}, {"model", ""}, {"language", "en"}};
    }
    bool task_is_busy(std::uint64_t task) override { return task == busy_task; }
    // Records the request and reports success without running anything; an entry in started means
    // the command's own checks let it through.
    std::expected<void, std::string> start_prompt_test(const PromptTestRequest& request) override {
        started.push_back(request);
        return {};
    }

    int authorizations = 0;
    std::uint64_t busy_task = 99;
    std::vector<PromptTestRequest> started;

  private:
    fs::path folder_;
    std::shared_ptr<SqliteStore> store_;
};

// Gives the dispatcher a state pointer that is not null but has no AppState behind it. This works
// as long as nothing reads through it: the fixture's prompt_host ignores its AppState argument and
// returns the fake host.
AppState* fake_state() {
    static char byte;
    return reinterpret_cast<AppState*>(&byte);
}

// Runs the prompt commands against the fake host, with a real SQLite library and a prompts folder
// in a temporary directory, so saved prompts and settings can be checked at their source.
class PromptCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open_sqlite_store(dir_.file("library.sqlite"), testing::test_folders());
        ASSERT_TRUE(opened) << opened.error().text();
        store_ = *opened;
        host_ = std::make_unique<FakeHost>(dir_.path() / "prompts", store_);
        CommandRegistry registry;
        // Set before registration, which is handed services_. The function looks up host_ at each
        // call.
        services_.prompt_host = [this](AppState&) -> PromptCommandHost& { return *host_; };
        register_prompt_commands(registry, services_);
        // Work given to the dispatcher runs at once on the calling thread. The call helpers rely
        // on this: they read the answer as soon as dispatch returns.
        auto made = Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); });
        ASSERT_TRUE(made) << made.error();
        dispatcher_ = std::move(*made);
    }

    // The answer as JSON, or the error text.
    std::expected<OrderedJson, std::string> call(const std::string& command, OrderedJson args) {
        // Adds the token the fake host accepts. Tests that need a wrong token or an incomplete
        // body write the JSON themselves and use call_raw.
        args["token"] = "good";
        return call_raw(command, args.dump());
    }
    std::expected<OrderedJson, std::string> call_raw(const std::string& command, std::string body) {
        // Three outcomes are kept apart: empty when no reply came, an error when the command
        // refused, and otherwise the answer's text. The reply writes to this local, which is valid
        // because it runs inside dispatch.
        std::optional<IpcAnswer> answer;
        IpcReply reply = [&](IpcAnswer given) { answer = std::move(given); };
        bool taken = dispatcher_->dispatch(fake_state(),
                                           {command, std::move(body), {}, "main", "app://localhost"}, reply);
        EXPECT_TRUE(taken);
        if (!answer) return std::unexpected(std::string("no answer"));
        if (!*answer) return std::unexpected(answer->error());
        // The first star opens the optional, the second the expected; both were checked above.
        // OrderedJson keeps the keys in the order of the answer.
        return OrderedJson::parse(**answer);
    }
    fs::path folder() const { return dir_.path() / "prompts"; }

    // Declared first and so destroyed last: the store, the host and the dispatcher are gone before
    // the folder that holds their files.
    testing::TempDir dir_;
    std::shared_ptr<SqliteStore> store_;
    std::unique_ptr<FakeHost> host_;
    AppServices services_ = process_services();
    std::unique_ptr<Dispatcher> dispatcher_;
};

// Lists the keys in the order they were sent, so a comparison fails on a changed order as well as
// on a missing or extra key.
std::vector<std::string> keys_of(const OrderedJson& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST_F(PromptCommands, CreateAnswersThePromptList) {
    auto list = call("create_system_prompt", {{"name", "  My notes "}});
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(keys_of(*list), (std::vector<std::string>{"prompts", "created", "auto", "review_parts"}));
    // Six built-in prompts and the new one, which is appended at index 6.
    ASSERT_EQ((*list)["prompts"].size(), 7u);
    const auto& made = (*list)["prompts"][6];
    EXPECT_EQ(keys_of(made),
              (std::vector<std::string>{"id", "name", "builtin", "edited", "default", "chars"}));
    EXPECT_EQ(made["name"], "My notes");
    // created carries the new prompt's id, which is how callers learn it; the name is stored
    // without its outer spaces.
    EXPECT_EQ((*list)["created"], made["id"]);
    EXPECT_EQ((*list)["prompts"][1]["default"], true);
    EXPECT_EQ((*list)["auto"], false);

    EXPECT_EQ(call("create_system_prompt", {{"name", " "}}).error(), "Give the prompt a name.");
}

TEST_F(PromptCommands, ArgumentsAreReadBeforeTheGuard) {
    EXPECT_EQ(call_raw("create_system_prompt", R"({"token":"good"})").error(),
              "command create_system_prompt missing required key name");
    // The missing name was found before the host was asked, so the guard has not run yet.
    EXPECT_EQ(host_->authorizations, 0);
    EXPECT_EQ(call_raw("set_prompt_mode", R"({"token":"good","auto":"yes"})").error(),
              "invalid args `auto` for command `set_prompt_mode`: invalid type: string \"yes\", expected a "
              "boolean");
    EXPECT_EQ(call_raw("rename_system_prompt", R"({"token":"bad","id":"compact","name":"x"})").error(),
              "invalid token");
    // Still one after three calls: the wrong type in the second also stopped before the guard. The
    // third has good arguments and a bad token, and it meets the guard before the rule that
    // built-in prompts cannot be renamed.
    EXPECT_EQ(host_->authorizations, 1);
}

TEST_F(PromptCommands, CopyRenameDelete) {
    auto copied = call("copy_system_prompt", {{"id", "compact"}, {"name", "Compact copy"}});
    ASSERT_TRUE(copied) << copied.error();
    std::string id = (*copied)["created"];
    // Compares the stored parts, not the answer: the copy has an id of its own but the same
    // content as its source.
    EXPECT_EQ(*prompts::prompt_parts(folder(), id), *prompts::prompt_parts(folder(), "compact"));
    EXPECT_EQ(call("copy_system_prompt", {{"id", "nope"}, {"name", "x"}}).error(),
              "There is no system prompt \"nope\".");

    EXPECT_EQ(call("rename_system_prompt", {{"id", id}, {"name", "   "}}).error(), "Give the prompt a name.");
    EXPECT_EQ(call("rename_system_prompt", {{"id", "compact"}, {"name", "Mine"}}).error(),
              "Built-in prompts cannot be renamed.");
    auto renamed = call("rename_system_prompt", {{"id", id}, {"name", "  Short  "}});
    ASSERT_TRUE(renamed);
    EXPECT_EQ((*renamed)["prompts"][6]["name"], "Short");
    // created is filled when a prompt is made; a rename answers the same list with null there.
    EXPECT_EQ((*renamed)["created"], nullptr);

    EXPECT_EQ(call("delete_system_prompt", {{"id", "compact"}}).error(),
              "Built-in prompts cannot be deleted.");
    auto deleted = call("delete_system_prompt", {{"id", id}});
    ASSERT_TRUE(deleted);
    // Back to the six built-in prompts.
    EXPECT_EQ((*deleted)["prompts"].size(), 6u);
}

TEST_F(PromptCommands, ModeAndReviewSwitches) {
    auto on = call("set_prompt_mode", {{"auto", true}});
    ASSERT_TRUE(on);
    EXPECT_EQ((*on)["auto"], true);
    auto off = call("set_prompt_mode", {{"auto", false}});
    EXPECT_EQ((*off)["auto"], false);
    // The switch is a boolean in the command but is stored as a word: false is kept as "manual".
    EXPECT_EQ(store_->meta_get("prompt_mode"), "manual");
    auto review = call("set_prompt_parts_review", {{"review", true}});
    EXPECT_EQ((*review)["review_parts"], true);
}

TEST_F(PromptCommands, PartsViewOfThePromptInUse) {
    // Without an id the command shows the prompt in use, which is compact here.
    auto view = call("get_prompt_parts", OrderedJson::object());
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(keys_of(*view), (std::vector<std::string>{"id", "name", "builtin", "default", "parts", "blocks",
                                                        "environment", "markers"}));
    EXPECT_EQ((*view)["id"], "compact");
    EXPECT_EQ((*view)["name"], "Compact");
    EXPECT_EQ((*view)["default"], true);
    // parts holds the 31 pieces of this prompt, while blocks lists all 55 that a prompt can be
    // built from.
    ASSERT_EQ((*view)["parts"].size(), 31u);
    EXPECT_EQ(keys_of((*view)["parts"][0]), (std::vector<std::string>{"block", "text", "edited"}));
    // A part that was not edited is answered with the text of its block, so the page needs no
    // second lookup.
    EXPECT_EQ((*view)["parts"][0]["text"], std::string(*prompts::find_block("intro")));
    EXPECT_EQ((*view)["parts"][0]["edited"], false);
    ASSERT_EQ((*view)["blocks"].size(), 55u);
    EXPECT_EQ(keys_of((*view)["blocks"][0]),
              (std::vector<std::string>{"id", "title", "level", "chars", "text", "used_by"}));
    // A block without a title has the key with a null value; the key is not left out.
    EXPECT_EQ((*view)["blocks"][0]["title"], nullptr);
    EXPECT_EQ((*view)["environment"], "# Environment\nShared folders: none.\n");
    const auto& markers = (*view)["markers"];
    ASSERT_EQ(markers.size(), 14u);
    // Each marker is listed by name whether or not it has a value now: "now" and "window_count"
    // are null, while the date and the operating system come from the host's facts.
    EXPECT_EQ(markers[0]["name"], "now");
    EXPECT_EQ(markers[0]["value"], nullptr);
    EXPECT_EQ(markers[1]["value"], "2026-12-14");
    EXPECT_EQ(markers[5]["name"], "window_count");
    EXPECT_EQ(markers[5]["value"], nullptr);
    EXPECT_EQ(markers[6]["value"], nullptr);  // language: only inside a request
    EXPECT_EQ(markers[8]["value"], nullptr);  // an empty fact
    EXPECT_EQ(markers[9]["value"], "linux");

    // An id selects another prompt for viewing without making it the default.
    auto scholar = call_raw("get_prompt_parts", R"({"token":"good","id":"scholar"})");
    EXPECT_EQ((*scholar)["default"], false);
    EXPECT_EQ(call("get_prompt_parts", {{"id", "p-000000000000"}}).error(),
              "There is no system prompt \"p-000000000000\".");
}

TEST_F(PromptCommands, SetPromptParts) {
    OrderedJson parts = OrderedJson::array();
    parts.push_back({{"block", "intro"}, {"text", nullptr}});
    // One unknown block refuses the whole list. The valid intro before it must not be saved
    // either, which the missing compact.json shows.
    parts.push_back({{"block", "no-such"}});
    EXPECT_EQ(call("set_prompt_parts", {{"id", "compact"}, {"parts", parts}}).error(),
              "There is no block \"no-such\".");
    EXPECT_FALSE(fs::exists(folder() / "compact.json"));

    auto created = call("create_system_prompt", {{"name", "Mine"}});
    std::string id = (*created)["created"];
    // An empty list passes the argument checks and is refused on saving, so the message carries
    // the prefix of a failed save.
    EXPECT_EQ(call("set_prompt_parts", {{"id", id}, {"parts", OrderedJson::array()}}).error(),
              "Could not save the system prompt: A system prompt cannot be empty.");

    OrderedJson edited = OrderedJson::array();
    // An unknown key in a part is ignored, unlike an unknown block.
    edited.push_back({{"block", "intro"}, {"unknown", 1}});
    // A block with a text of its own comes back as edited.
    edited.push_back({{"block", "themes"}, {"text", "# Themes\nMine.\n"}});
    // A text without a block is a free part: its block is null, and edited is false because there
    // is no block text it could differ from.
    edited.push_back({{"text", "# Own\nText.\n"}});
    auto view = call("set_prompt_parts", {{"id", id}, {"parts", edited}});
    ASSERT_TRUE(view) << view.error();
    ASSERT_EQ((*view)["parts"].size(), 3u);
    EXPECT_EQ((*view)["parts"][1]["edited"], true);
    EXPECT_EQ((*view)["parts"][2]["block"], nullptr);
    EXPECT_EQ((*view)["parts"][2]["edited"], false);

    // A wrong type deep in the list is reported under the name of the outer argument, parts, not
    // under text.
    EXPECT_EQ(
        call_raw("set_prompt_parts", R"({"token":"good","id":"compact","parts":[{"text":5}]})").error(),
        "invalid args `parts` for command `set_prompt_parts`: invalid type: integer `5`, expected a string");
}

TEST_F(PromptCommands, ModelTools) {
    auto view = call("get_model_tools", OrderedJson::object());
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(keys_of(*view), (std::vector<std::string>{"off", "always_on", "unavailable", "review"}));
    // Nothing has been saved yet, so this is the default: run_command starts switched off.
    EXPECT_EQ((*view)["off"], OrderedJson::array({"run_command"}));
    EXPECT_EQ((*view)["always_on"], "render_ui");
    EXPECT_EQ((*view)["unavailable"], OrderedJson::array());

    // The list is tidied before it is saved: " email_send" loses its space, render_ui is dropped
    // because it is always on, the empty name is dropped and the repeated http_request is kept
    // once. Five entries become two.
    auto set =
        call("set_model_tools", {{"off", {" email_send", "render_ui", "", "http_request", "http_request"}}});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(store_->meta_get("model_tools_off"), "[\"email_send\",\"http_request\"]");
    // The saved list replaces the default instead of adding to it, so run_command is no longer
    // off.
    EXPECT_EQ((*set)["off"], OrderedJson::array({"email_send", "http_request"}));

    auto review = call("set_model_tools_review", {{"review", true}});
    EXPECT_EQ((*review)["review"], true);
    EXPECT_EQ(
        call("set_model_tools", {{"off", "email_send"}}).error(),
        "invalid args `off` for command `set_model_tools`: invalid type: string \"email_send\", expected a "
        "sequence");
}

TEST_F(PromptCommands, TestPromptsChecksBeforeStarting) {
    auto args = [](std::uint64_t task, std::string prompt, std::string text) {
        return OrderedJson{{"task", task}, {"prompt", prompt}, {"parallel", true}, {"text", text}};
    };
    // Task 99 is the one the fake host reports as busy. Prompt and text are valid here, so the
    // refusal can come from the busy task alone; the next two calls each break one other rule in
    // the same way.
    EXPECT_EQ(call("test_prompts", args(99, "compact", "a todo list")).error(),
              "Still working on the previous request. Press Esc to stop it.");
    EXPECT_EQ(call("test_prompts", args(1, "compact", "  \n ")).error(), "Write the request to test.");
    EXPECT_EQ(call("test_prompts", args(1, "nope", "a todo list")).error(),
              "There is no system prompt \"nope\".");
    // None of the three refused calls may have reached the host.
    EXPECT_TRUE(host_->started.empty());

    auto started = call("test_prompts", args(1, "scholar", "  a todo list "));
    ASSERT_TRUE(started) << started.error();
    // The command answers null once the test is started; it carries no result of the test itself.
    EXPECT_EQ(*started, nullptr);
    ASSERT_EQ(host_->started.size(), 1u);
    EXPECT_EQ(host_->started[0].text, "a todo list");
    // The arguments had no language, and the request then holds an empty string; a missing
    // language is not an error.
    EXPECT_EQ(host_->started[0].language, "");
    EXPECT_TRUE(host_->started[0].parallel);
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

// The commands over a real application state, as the program registers them.
class ProgramPromptCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // The old value is kept before the variable is pointed at the temporary folder; an unset
        // variable leaves saved_home_ empty.
        if (const char* home = std::getenv("MOXALT_HOME")) saved_home_ = home;
        ::setenv("MOXALT_HOME", dir_.path().c_str(), 1);
        auto opened = open_sqlite_store(dir_.file("library.sqlite"), testing::test_folders());
        ASSERT_TRUE(opened) << opened.error().text();
        // The first argument is the token that the real guard expects, so the requests below send
        // "session-token".
        state_ = std::make_unique<AppState>("session-token", Config{}, *opened, nullptr);
        CommandRegistry registry;
        register_all_commands(registry, state_->services);
        auto made = Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); });
        ASSERT_TRUE(made) << made.error();
        dispatcher_ = std::move(*made);
    }
    // Later tests in the same process share the environment, so the variable gets its old value
    // back, or is removed if it was not set before.
    void TearDown() override {
        if (saved_home_) {
            ::setenv("MOXALT_HOME", saved_home_->c_str(), 1);
        } else {
            ::unsetenv("MOXALT_HOME");
        }
    }

    IpcAnswer call(const std::string& command, const std::string& body) {
        // Starts as an error, so a command that never replies shows up as "no answer" and not as
        // an empty success. As above, the reply must come before dispatch returns.
        IpcAnswer answer = std::unexpected(std::string("no answer"));
        IpcReply reply = [&](IpcAnswer given) { answer = std::move(given); };
        dispatcher_->dispatch(state_.get(), {command, body, {}, "main", "app://localhost"}, reply);
        return answer;
    }

    testing::TempDir dir_;
    std::optional<std::string> saved_home_;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(ProgramPromptCommands, GuardFoldersAndFacts) {
    // This text comes from the program's own guard; the fake host words its refusal differently.
    EXPECT_EQ(call("get_model_tools", R"({"token":"wrong"})").error(), "unauthorized");
    // An absent token is a missing argument and is reported as such, before the guard compares
    // anything.
    EXPECT_EQ(call("get_model_tools", R"({})").error(), "command get_model_tools missing required key token");

    auto created = call("create_system_prompt", R"({"token":"session-token","name":"Mine"})");
    ASSERT_TRUE(created) << created.error();
    // Shows that the real host takes its prompts folder from MOXALT_HOME, which SetUp pointed
    // here.
    EXPECT_TRUE(fs::exists(dir_.path() / "prompts" / "index.json"));

    auto view = call("get_prompt_parts", R"({"token":"session-token"})");
    ASSERT_TRUE(view) << view.error();
    auto json = OrderedJson::parse(*view);
    EXPECT_EQ(json["id"], "compact");
    // The environment text now describes the machine the test runs on, so this line and the marker
    // check below need Linux.
    EXPECT_NE(json["environment"].get<std::string>().find("- Operating system: linux\n"), std::string::npos);
    EXPECT_TRUE(json["markers"][1]["value"].is_string());  // date
    EXPECT_EQ(json["markers"][9]["value"], "linux");
}

TEST_F(ProgramPromptCommands, PromptTestChecksThenSaysItIsNotBuiltYet) {
    // The blank text is refused with its own message, which shows that the checks run before the
    // answer about availability.
    EXPECT_EQ(call("test_prompts",
                   R"({"token":"session-token","task":1,"prompt":"compact","parallel":false,"text":" "})")
                  .error(),
              "Write the request to test.");
    EXPECT_EQ(
        call("test_prompts",
             R"({"token":"session-token","task":1,"prompt":"compact","parallel":false,"text":"a clock"})")
            .error(),
        "Command test_prompts is not available yet");
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

TEST(PromptCommandGate, OnlyAdministratorsChangePromptsAndTools) {
    const char* changing[] = {"create_system_prompt", "copy_system_prompt",     "rename_system_prompt",
                              "delete_system_prompt", "set_prompt_mode",        "set_prompt_parts",
                              "set_model_tools",      "set_model_tools_review", "set_prompt_parts_review",
                              "test_prompts"};
    for (const char* name : changing) {
        // A power user is refused all ten changing commands with the same text. For an
        // administrator command_refusal returns nothing, which means the command is allowed.
        EXPECT_EQ(command_refusal(Role::PowerUser, name), kRefusedAdminModel) << name;
        EXPECT_FALSE(command_refusal(Role::Administrator, name)) << name;
    }
    // The two commands that just read are open to a plain user.
    for (const char* name : {"get_prompt_parts", "get_model_tools"}) {
        EXPECT_FALSE(command_refusal(Role::User, name)) << name;
    }
}

}  // namespace
}  // namespace brelin
