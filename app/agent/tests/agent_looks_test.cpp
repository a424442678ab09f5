// The look tools of the agent (create_theme, get_design_system, create_design_system) over a fake of the
// themes and design systems: their answers, their events, and what they store.

#include <gtest/gtest.h>

#include <thread>

#include "app/agent/agent_tool.hpp"
#include "app/agent/tests/agent_fixture.hpp"

namespace brelin::testing {
namespace {

// Themes and design systems as the themes area answers, with failures a test switches on.
class FakeLooks : public Looks {
  public:
    // The input comes back whole, so fields such as `accent` reach the event the tests read. Only
    // a missing `name` or a value that is not an object is refused.
    std::expected<Json, std::string> theme_from_json(const Json& input) override {
        if (!input.is_object() || !input.contains("name"))
            return std::unexpected(std::string("A theme needs a `name`."));
        return input;
    }
    std::expected<Json, std::string> check_theme_logo(const std::string& bytes) override {
        return Json{{"bytes", bytes.size()}};
    }
    std::expected<void, std::string> custom_theme_from_json(AppState&, const Json& theme) override {
        // The failure returns before the push, so a failed save leaves `themes` as it was.
        if (theme_store_error) return std::unexpected(*theme_store_error);
        themes.push_back(theme);
        return {};
    }
    std::expected<Json, std::string> parse_design_system(const Json& input) override {
        if (!input.is_object() || !input.contains("name"))
            return std::unexpected(std::string("A design system needs a `name`."));
        Json system = input;
        // The name stands in for a missing id just as it is written: {"name":"Calm"} gets the id
        // "Calm". The reserved case passes its id itself, because an id of "Material" would not
        // match the lower-case "material" below.
        if (!system.contains("id")) system["id"] = input["name"];
        return system;
    }
    bool design_system_by_id(std::string_view id) override { return id == "material"; }
    std::expected<void, std::string> upsert_design_system(AppState&, const Json& system) override {
        // As with themes, a switched-on failure stores nothing, which is what lets the table of
        // cases expect 0 systems after "disk full".
        if (system_store_error) return std::unexpected(*system_store_error);
        systems.push_back(system);
        return {};
    }
    std::expected<std::vector<Json>, std::string> all_design_systems(AppState&) override {
        if (list_error) return std::unexpected(*list_error);
        return systems;
    }
    // Three outcomes are kept apart: an error when the list cannot be read, an empty optional when
    // nothing matches, and the system itself. The comparison is exact on name or id, so a name
    // with spaces around it is found only if the tool trims it first.
    std::expected<std::optional<Json>, std::string> design_system_for_model(AppState&,
                                                                            std::string_view name) override {
        // The same switch fails the list and the lookup, so one setting covers get_design_system
        // with and without a name.
        if (list_error) return std::unexpected(*list_error);
        for (const Json& system : systems)
            if (system["name"] == name || system["id"] == name) return system;
        // No match is a success without a value here; the sentence that no such system exists
        // comes from the tool.
        return std::optional<Json>();
    }
    std::string design_system_markdown(const Json& system) override {
        return "# " + system["name"].get<std::string>() + "\n\nColours.";
    }
    // An empty list gives an empty text, so the sentence "The user has no design systems yet."
    // cannot come from here.
    std::string themes_text(const std::vector<Json>& list) override {
        std::string text;
        for (const Json& system : list) text += "- " + system["name"].get<std::string>() + "\n";
        return text;
    }
    std::expected<std::optional<Json>, std::string> chosen_design_system(AppState&) override {
        return std::optional<Json>();
    }

    std::vector<Json> themes;
    std::vector<Json> systems;
    // While one of these is set, the matching calls fail with its text; an empty optional lets
    // them succeed. They stay set until the test changes them.
    std::optional<std::string> theme_store_error;
    std::optional<std::string> system_store_error;
    std::optional<std::string> list_error;
};

class AgentLooks : public ::testing::Test {
  protected:
    // The services object is shared with the app's state, so setting `looks` here is seen by the
    // tools. A test may replace it afterwards, even with null.
    void SetUp() override { app.agent->looks = looks; }

    ToolAnswer call(std::string name, Json input) {
        // A fresh context is made for each call, with the default task 7 that the events then
        // carry. It has to live until run_here returns, since the coroutine works on a reference
        // to it.
        auto context = app.context(conversation);
        return run_here(run_agent_tool(*context, std::move(name), std::move(input)));
    }

    AgentApp app;
    Conversation conversation;
    std::shared_ptr<FakeLooks> looks = std::make_shared<FakeLooks>();
};

TEST_F(AgentLooks, WithoutThemesInTheBuildEachToolSaysSo) {
    app.agent->looks = nullptr;
    // The input has a `name`, which the fake would accept for a theme or a design system, so the
    // refusal comes from the absent service and not from the input.
    for (const char* tool : {"create_theme", "get_design_system", "create_design_system"})
        EXPECT_EQ(call(tool, Json{{"name", "Dusk"}}), not_available_yet(tool)) << tool;
    EXPECT_TRUE(app.events("agent://theme").empty());
}

// Three calls run one after another without clearing the events: saved, not saved, and refused as
// input. The count of theme events therefore goes 1, 2 and stays at 2.
TEST_F(AgentLooks, CreateThemeAppliesTheThemeWhetherOrNotItIsSaved) {
    const Json theme = {{"name", "Dusk"}, {"accent", "#553399"}};
    EXPECT_EQ(
        call("create_theme", theme),
        ToolAnswer::ok("The theme \"Dusk\" is saved and now applied. The user can switch back with /theme."));
    ASSERT_EQ(looks->themes.size(), 1u);
    auto sent = app.events("agent://theme");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["name"], "Dusk");
    EXPECT_EQ(sent[0].payload["accent"], "#553399");
    // The page gets the theme's own fields with the task number added beside them.
    EXPECT_EQ(sent[0].payload["task"], 7);

    looks->theme_store_error = "the server is away";
    EXPECT_EQ(
        call("create_theme", theme),
        ToolAnswer::ok("The theme \"Dusk\" is applied, but it could not be saved to the user's account (the "
                       "server is away), so it may not appear on their other devices."));
    EXPECT_EQ(app.events("agent://theme").size(), 2u) << "the page applies it even so";

    // The store failure is still switched on, yet the answer is about the missing name: the theme
    // is parsed before it is stored, and a theme that does not parse is not announced.
    EXPECT_EQ(call("create_theme", Json{{"accent", "#000000"}}),
              ToolAnswer::error("A theme needs a `name`."));
    EXPECT_EQ(app.events("agent://theme").size(), 2u);
}

TEST_F(AgentLooks, ALogoTheUserRefusesToDownloadLeavesTheThemeUnapplied) {
    // The tool call below blocks this thread until the card is answered, so the person needs a
    // thread of their own, started first.
    std::thread person([&] {
        auto card = app.desktop->wait_for("approval://request");
        ASSERT_TRUE(card);
        OrderedJson answer = OrderedJson::object();
        // The id from the card ties the decision to the waiting request. The answer goes in as the
        // page's command with its token, not as a direct call.
        answer["id"] = card->payload["id"];
        answer["decision"] = "deny";
        EXPECT_TRUE(app.app.call_with_token("resolve_approval", answer).ok());
    });
    const ToolAnswer answer =
        call("create_theme", Json{{"name", "Dusk"}, {"logo_url", " https://example.com/logo.png "}});
    // The thread uses `app` and reports its own expectations, so it has to end before the test
    // does.
    person.join();
    EXPECT_EQ(answer,
              ToolAnswer::error("The user denied downloading the logo. Apply the theme without `logo_url` "
                                "or with `logo_svg`."));
    // A refused logo stops the whole theme, unlike a failed save, after which the theme is applied
    // all the same.
    EXPECT_TRUE(looks->themes.empty());
    EXPECT_TRUE(app.events("agent://theme").empty());
}

TEST_F(AgentLooks, GetDesignSystemByNameOrAsAList) {
    EXPECT_EQ(call("get_design_system", Json::object()),
              ToolAnswer::ok("The user has no design systems yet."));
    // Ids and names differ in case, so "calm" can only match by id and "Loud" only by name.
    looks->systems = {Json{{"id", "calm"}, {"name", "Calm"}}, Json{{"id", "loud"}, {"name", "Loud"}}};
    // A name of spaces counts as no name and gives the list. " Loud " finds its system although
    // the fake compares exactly, so the tool trims it before the lookup.
    struct Case {
        Json input;
        ToolAnswer answer;
    } cases[] = {
        {Json::object(), ToolAnswer::ok("- Calm\n- Loud\n")},
        {Json{{"name", "   "}}, ToolAnswer::ok("- Calm\n- Loud\n")},
        {Json{{"name", " Loud "}}, ToolAnswer::ok("# Loud\n\nColours.")},
        {Json{{"name", "calm"}}, ToolAnswer::ok("# Calm\n\nColours.")},
        {Json{{"name", "Bold"}}, ToolAnswer::error("There is no design system called \"Bold\". Call "
                                                   "get_design_system without a name to list them.")},
    };
    for (const Case& c : cases) EXPECT_EQ(call("get_design_system", c.input), c.answer) << c.input.dump();
    looks->list_error = "The library cannot be read.";
    EXPECT_EQ(call("get_design_system", Json::object()), ToolAnswer::error("The library cannot be read."));
    EXPECT_EQ(call("get_design_system", Json{{"name", "Calm"}}),
              ToolAnswer::error("The library cannot be read."));
}

TEST_F(AgentLooks, CreateDesignSystemStoresItUnlessItsNameIsReservedOrTheStoreFails) {
    // `stored` is the total in the fake after the case, not the increase. Nothing is cleared
    // between cases, so the one that succeeds comes last: 0, 0, 0, 1.
    struct Case {
        Json input;
        std::optional<std::string> store_error;
        ToolAnswer answer;
        std::size_t stored;
    } cases[] = {
        {Json{{"colors", "blue"}}, std::nullopt, ToolAnswer::error("A design system needs a `name`."), 0},
        {Json{{"name", "Material"}, {"id", "material"}}, std::nullopt,
         ToolAnswer::error("The name \"Material\" is reserved. Choose another name."), 0},
        {Json{{"name", "Calm"}}, std::string("disk full"),
         ToolAnswer::error("The design system could not be saved (disk full)."), 0},
        {Json{{"name", "Calm"}}, std::nullopt,
         ToolAnswer::ok("The design system \"Calm\" is saved in the user's library. They can review, edit or "
                        "delete it in Tools > Design systems."),
         1},
    };
    for (const Case& c : cases) {
        // Set anew for each case, so "disk full" does not carry over into the last one.
        looks->system_store_error = c.store_error;
        EXPECT_EQ(call("create_design_system", c.input), c.answer) << c.input.dump();
        EXPECT_EQ(looks->systems.size(), c.stored) << c.input.dump();
    }
    // The events of all four cases are still recorded, so a single one shows that the three
    // refusals sent none.
    auto sent = app.events("agent://design-system");
    ASSERT_EQ(sent.size(), 1u) << "only a stored system is announced";
    EXPECT_EQ(sent[0].payload["name"], "Calm");
}

}  // namespace
}  // namespace brelin::testing
