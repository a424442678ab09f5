/*
 * Tests the app library connector, mostly by running its tools against the fixture's state and
 * comparing whole answers and exact error texts. Apps are put in place through the library itself,
 * then read, saved, restored and compared through run_app_library_tool with a chosen Access value.
 * The last two tests use a bare AppLibraryConnector, which has no state, for its descriptions,
 * fields and own call. Because the texts are compared in full, changing a message or a limit in
 * the connector means changing it here.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/connectors/apps.hpp"
#include "app/connectors/tests/connectors_fixture.hpp"

namespace brelin {
namespace {

const ConnectorValues kWrite{{"access", "Read and write"}};
const ConnectorValues kReadOnly{{"access", "Read only"}};

// Written out here rather than taken from the connector, so a change of wording shows up as a
// failure.
constexpr std::string_view kReadOnlyText =
    "The App library connector is read only. Ask the user to set Access to \"Read and write\" in "
    "/connectors.";

class AppsConnector : public testing::ConnectorsFixture {
  protected:
    explicit AppsConnector(bool guest = false) : ConnectorsFixture(guest) {}

    // Access defaults to writing, so a test names its values only when access is what it is about.
    std::expected<Json, std::string> run(std::string_view tool, const Json& arguments,
                                         const ConnectorValues& values = kWrite) {
        return run_app_library_tool(*state, tool, values, arguments);
    }
    // Goes past the connector's tools and their checks, which lets a test start with an app even
    // for a guest. A failed insert throws from value() and ends the test.
    std::int64_t add_app(const std::string& title, const std::string& html) {
        return library->insert_app("make " + title, title, html, "anthropic", "m", "en").value();
    }
};

// TEST_F builds its fixture without arguments, so the guest flag has to be fixed in a class of its
// own.
class AppsConnectorAsGuest : public AppsConnector {
  protected:
    AppsConnectorAsGuest() : AppsConnector(true) {}
};

TEST_F(AppsConnector, ReadOnlyRefusesTheWritingToolsBeforeReadingArguments) {
    const std::int64_t id = add_app("Clock", "<p>clock</p>");
    // The arguments are empty on purpose. Were they read first, the error would be about a missing
    // argument and not about access.
    for (std::string_view tool : {"apps_save", "apps_create", "apps_restore"}) {
        auto answer = run(tool, Json::object(), kReadOnly);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), kReadOnlyText);
    }
    // One set of arguments serves all four tools; apps_list simply gets an id it has no need of.
    for (std::string_view tool : {"apps_list", "apps_get", "apps_versions", "apps_open"})
        EXPECT_TRUE(run(tool, Json{{"id", id}}, kReadOnly)) << tool;
    EXPECT_TRUE(run("apps_diff", Json{{"id", id}, {"version", 1}}, kReadOnly));
    // Without an Access value the connector may write.
    EXPECT_TRUE(run("apps_save", Json{{"id", id}, {"html", "<p>new</p>"}}, {}));
}

TEST_F(AppsConnector, ListLimitsAndQuery) {
    add_app("Clock", "<p>1</p>");
    add_app("Timer", "<p>2</p>");
    struct Case {
        Json limit;
        std::int64_t passed;
    };
    // Integers are brought into the range 1 to 1000, so 0 becomes 1 and 5000 becomes 1000. A
    // negative number, a fraction, a string or no limit at all gives the default of 100.
    const std::vector<Case> cases{{0, 1},      {5000, 1000},   {-3, 100}, {2.5, 100},
                                  {"10", 100}, {nullptr, 100}, {7, 7}};
    for (const Case& c : cases) {
        Json arguments = Json::object();
        // Null in the table stands for leaving the argument out, not for sending a JSON null.
        if (!c.limit.is_null()) arguments["limit"] = c.limit;
        auto answer = run("apps_list", arguments);
        ASSERT_TRUE(answer) << answer.error();
        // Checks the limit the store was asked for, since two apps are too few for the count to
        // tell 100 from 1000.
        EXPECT_EQ(store->app_infos_limit.load(), c.passed) << c.limit.dump();
    }
    auto one = run("apps_list", Json{{"limit", 0}});
    EXPECT_EQ((*one)["count"], 1);
    // A query of blanks does not filter, so both apps come back. The next one, "tim", finds
    // "Timer" despite the capital letter.
    auto all = run("apps_list", Json{{"query", "  "}});
    EXPECT_EQ((*all)["count"], 2);
    auto found = run("apps_list", Json{{"query", "tim"}});
    ASSERT_EQ((*found)["count"], 1);
    const Json entry = (*found)["apps"][0];
    EXPECT_EQ(entry["title"], "Timer");
    std::vector<std::string> keys;
    for (const auto& [key, value] : entry.items()) keys.push_back(key);
    // The complete list of keys in alphabetical order, so a field added to or dropped from an
    // entry fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "html_bytes", "id", "last_used_at", "prompt",
                                              "title", "updated_at", "use_count", "versions"}));
}

TEST_F(AppsConnector, IntegerArgumentsMustBeSigned64BitJsonIntegers) {
    // None of these is converted: a string, a floating-point 1.0, 2^63 (one above the largest
    // signed 64-bit value) and null all count as missing.
    for (const Json& id : {Json("7"), Json(1.0), Json::parse("9223372036854775808"), Json(nullptr)}) {
        auto answer = run("apps_get", Json{{"id", id}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Missing integer argument `id`.") << id.dump();
    }
    // A negative id is a valid integer, so it passes the argument check and fails only when the
    // app is looked up.
    EXPECT_EQ(run("apps_get", Json{{"id", -1}}).error(), "There is no app #-1 in the library.");
    EXPECT_EQ(run("apps_versions", Json{{"id", 99}}).error(), "There is no app #99 in the library.");
    EXPECT_EQ(run("apps_open", Json{{"id", 99}}).error(), "There is no app #99 in the library.");
    // App 99 does not exist, yet the error names the version: the arguments are checked before the
    // app is looked for.
    EXPECT_EQ(run("apps_diff", Json{{"id", 99}}).error(), "Missing integer argument `version`.");
    EXPECT_EQ(run("apps_frobnicate", Json::object()).error(), "Unknown app library tool `apps_frobnicate`.");
}

TEST_F(AppsConnector, GetReadsTheCurrentStateOrAVersion) {
    const std::int64_t id = add_app("Clock", "<p>one</p>");
    ASSERT_TRUE(run("apps_save", Json{{"id", id}, {"html", "<p>two</p>"}}));
    // The version is a string here and so is ignored: the answer is the current version 2, not
    // version 1.
    auto current = run("apps_get", Json{{"id", id}, {"version", "1"}});
    ASSERT_TRUE(current);
    // The prompt is copied from the answer, so this comparison tests only the other four fields.
    EXPECT_EQ(*current, (Json{{"id", id},
                              {"version", 2},
                              {"title", "Clock"},
                              {"prompt", (*current)["prompt"]},
                              {"html", "<p>two</p>"}}));
    auto first = run("apps_get", Json{{"id", id}, {"version", 1}});
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["html"], "<p>one</p>");
    EXPECT_EQ(run("apps_get", Json{{"id", id}, {"version", 9}}).error(),
              fmt::format("App #{} has no version 9.", id));
    EXPECT_EQ(run("apps_diff", Json{{"id", id}, {"version", 9}}).error(),
              fmt::format("App #{} has no version 9.", id));
}

TEST_F(AppsConnector, SaveCutsItsTextsAndReportsWhetherAnythingChanged) {
    const std::int64_t id = add_app("Clock", "<p>one</p>");
    // Both texts are over their limits: the request is cut from 500 to 300 characters and the
    // title from 250 to 200, as the version list shows further down.
    auto saved = run("apps_save", Json{{"id", id},
                                       {"html", "<p>two</p>"},
                                       {"request", std::string(500, 'r')},
                                       {"title", std::string(250, 't')}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (Json{{"id", id}, {"version", 2}, {"changed", true}}));
    // The title is cut before it is compared. Its 250 characters become the stored 200, so nothing
    // differs and the version stays at 2.
    auto same = run("apps_save", Json{{"id", id}, {"html", "<p>two</p>"}, {"title", std::string(250, 't')}});
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, (Json{{"id", id}, {"version", 2}, {"changed", false}}));
    auto plain = run("apps_save", Json{{"id", id}, {"html", "<p>three</p>"}});
    ASSERT_TRUE(plain);

    auto versions = run("apps_versions", Json{{"id", id}});
    ASSERT_TRUE(versions) << versions.error();
    EXPECT_EQ((*versions)["app_id"], id);
    const Json& list = (*versions)["versions"];
    // Three versions for three saves and one insert, because the unchanged save added none. The
    // newest comes first, so entry 0 is the save without a request, which gets a standard text.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["request"], "Edited in an app");
    EXPECT_EQ(list[1]["request"], std::string(300, 'r'));
    EXPECT_EQ(list[1]["title"], std::string(200, 't'));
    EXPECT_TRUE(list[0].contains("restored_from"));

    EXPECT_EQ(run("apps_save", Json{{"html", "<p/>"}}).error(), "Missing integer argument `id`.");
    EXPECT_EQ(run("apps_save", Json{{"id", id}}).error(), "Missing string argument `html`.");
    // Blanks and line breaks alone count as empty, which is a different error from leaving the
    // argument out.
    EXPECT_EQ(run("apps_save", Json{{"id", id}, {"html", " \n "}}).error(), "`html` is empty.");
    EXPECT_EQ(run("apps_save", Json{{"id", 12345}, {"html", "<p/>"}}).error(),
              "There is no app #12345 in the library.");
}

TEST_F(AppsConnector, TitleCutsNeverSplitACharacter) {
    const std::int64_t id = add_app("Clock", "<p>one</p>");
    std::string title;
    // 210 characters take 420 bytes. The cut counts characters, so 200 of them, 400 bytes, must
    // remain; a cut at 200 bytes would leave only 100.
    for (int i = 0; i < 210; ++i) title += "\xC3\xA9";  // é, two bytes each
    ASSERT_TRUE(run("apps_save", Json{{"id", id}, {"html", "<p>é</p>"}, {"title", title}}));
    auto got = run("apps_get", Json{{"id", id}});
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "\xC3\xA9";
    EXPECT_EQ((*got)["title"], expected);
}

TEST_F(AppsConnector, CreateFindsAnIdenticalPageAndTakesUpToEightMegabytes) {
    const std::int64_t id = add_app("Clock", "<p>one</p>");
    // The match is made on the HTML alone: the title "Copy" differs, yet the existing app's id is
    // returned and nothing is created.
    auto existing = run("apps_create", Json{{"title", "Copy"}, {"html", "<p>one</p>"}});
    ASSERT_TRUE(existing);
    EXPECT_EQ(*existing, (Json{{"id", id}, {"created", false}}));

    EXPECT_EQ(run("apps_create", Json{{"html", "<p/>"}}).error(), "Missing string argument `title`.");
    // A title of blanks is reported as missing, and before the HTML, which is missing here too.
    EXPECT_EQ(run("apps_create", Json{{"title", "  "}}).error(), "Missing string argument `title`.");
    EXPECT_EQ(run("apps_create", Json{{"title", "T"}}).error(), "Missing string argument `html`.");
    // The limit is 8,000,000 bytes, and that size itself is allowed: one byte more is refused,
    // while exactly this many are stored uncut.
    const std::string big(8'000'000, 'x');
    EXPECT_EQ(run("apps_create", Json{{"title", "Big"}, {"html", big + "y"}}).error(),
              "`html` is too big (limit 8 MB).");
    auto created = run("apps_create", Json{{"title", std::string(250, 'b')}, {"html", big}});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ((*created)["created"], true);
    auto app = library->app((*created)["id"].get<std::int64_t>(), std::nullopt);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->title, std::string(200, 'b'));
    // The tool takes no prompt, so the title, already cut to 200 characters, is stored as the
    // prompt as well.
    EXPECT_EQ(app->prompt, std::string(200, 'b'));
    EXPECT_EQ(app->html.size(), 8'000'000u);
}

// The identical page is looked for before the right to create is checked, so a guest gets the
// existing app's id and is refused only when a new app would be needed.
TEST_F(AppsConnectorAsGuest, AGuestMayFindButNotAddAnApp) {
    const std::int64_t id = add_app("Clock", "<p>one</p>");
    auto existing = run("apps_create", Json{{"title", "Copy"}, {"html", "<p>one</p>"}});
    ASSERT_TRUE(existing) << existing.error();
    EXPECT_EQ(*existing, (Json{{"id", id}, {"created", false}}));
    EXPECT_EQ(run("apps_create", Json{{"title", "New"}, {"html", "<p>new</p>"}}).error(),
              "Your account cannot create new apps. Open one from /discover to use or change it.");
}

TEST_F(AppsConnector, RestoreAndDiff) {
    const std::int64_t id = add_app("Clock", "a\nb\n");
    ASSERT_TRUE(run("apps_save", Json{{"id", id}, {"html", "a\nc\n"}}));
    // Without a second version named, a version is compared with the one before it, here 2 against
    // 1. Version 1 has none before it, so its "against" is null.
    auto diff = run("apps_diff", Json{{"id", id}, {"version", 2}});
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_EQ((*diff)["version"], 2);
    EXPECT_EQ((*diff)["against"], 1);
    // An unchanged line carries a blank tag and its line number on both sides.
    EXPECT_EQ((*diff)["lines"][0], (Json{{"tag", " "}, {"text", "a"}, {"old", 1}, {"new", 1}}));
    auto first = run("apps_diff", Json{{"id", id}, {"version", 1}});
    ASSERT_TRUE(first);
    EXPECT_TRUE((*first)["against"].is_null());

    auto restored = run("apps_restore", Json{{"id", id}, {"version", 1}});
    ASSERT_TRUE(restored) << restored.error();
    // Restoring does not rewind the history: the content of version 1 is added as a new version 3,
    // and version 2 stays.
    EXPECT_EQ(*restored, (Json{{"id", id}, {"restored", 1}, {"version", 3}}));
    EXPECT_EQ(library->app(id, std::nullopt)->html, "a\nb\n");
    EXPECT_EQ(run("apps_restore", Json{{"id", id}, {"version", 7}}).error(),
              fmt::format("App #{} has no version 7.", id));
}

TEST_F(AppsConnector, CallDescriptions) {
    const AppLibraryConnector connector;
    auto describe = [&](std::string_view tool, const Json& arguments) {
        return connector.describe_call(tool, arguments).value();
    };
    EXPECT_EQ(describe("apps_list", Json::object()), "Look through the app library.");
    EXPECT_EQ(describe("apps_get", Json{{"id", 4}}), "Read the HTML of app #4.");
    // An id that is not an integer leaves the app's name out of the sentence; describing a call
    // does not fail on bad arguments.
    EXPECT_EQ(describe("apps_diff", Json{{"id", "4"}}), "Read the history of .");
    // Window 0 is treated as no window named, so the general sentence is used.
    EXPECT_EQ(describe("apps_open", Json{{"id", 4}, {"window", 0}}),
              "Show app #4 on screen. It replaces the current app unless multitasking is on.");
    EXPECT_EQ(describe("apps_open", Json{{"id", 4}, {"window", 2}}), "Show app #4 in window 2.");
    // Sizes are rounded up to whole KB: 1025 bytes read as 2 KB and the four bytes of "<p/>" as 1
    // KB, while missing HTML gives 0. The request is trimmed before it is shown.
    EXPECT_EQ(describe("apps_save", Json{{"id", 4}, {"html", std::string(1025, 'x')}, {"request", " tidy "}}),
              "Save new HTML (2 KB) as a new version of app #4.\n\nNote: tidy");
    EXPECT_EQ(describe("apps_save", Json{{"id", 4}}), "Save new HTML (0 KB) as a new version of app #4.\n\n");
    // The description cuts the title at 120 characters, shorter than the 200 that are stored.
    EXPECT_EQ(describe("apps_create", Json{{"title", std::string(130, 'c')}, {"html", "<p/>"}}),
              "Add the app \"" + std::string(120, 'c') + "\" (1 KB) to the library.");
    // A missing version is described as 0 here, though running the tool needs a real one.
    EXPECT_EQ(describe("apps_restore", Json{{"id", 4}}),
              "Bring back version 0 of app #4 as its newest version.");
    EXPECT_EQ(describe("other", Json::object()), "Use the app library.");
    // Approval is skipped for a change to the library but not for the same tool when its access is
    // Send.
    EXPECT_TRUE(connector.skips_approval({}, "apps_save", ToolAccess::Change, Json::object()));
    EXPECT_FALSE(connector.skips_approval({}, "apps_save", ToolAccess::Send, Json::object()));
}

TEST_F(AppsConnector, TestingAlwaysSucceedsAndItsOwnCallNeedsTheLibrary) {
    const AppLibraryConnector connector;
    EXPECT_EQ(await_now(connector.test({})).value(),
              "The app library is part of Brelin; nothing to connect to.");
    EXPECT_EQ(await_now(connector.test_connection({}, "any")).value(),
              "The app library is part of Brelin; nothing to connect to.");
    // The connector alone cannot reach the library. Real calls get there through
    // run_app_library_tool, which is handed the state.
    EXPECT_EQ(await_now(connector.call("apps_list", {}, Json::object())).error(),
              "`apps_list` needs the app library.");
    const std::vector<FieldDef> fields = connector.fields();
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].key, "access");
    // The default agrees with the first test, where a call without an Access value may write.
    EXPECT_EQ(fields[0].default_value, "Read and write");
    EXPECT_EQ(fields[0].options, (std::vector<std::string>{"Read and write", "Read only"}));
    EXPECT_EQ(fields[0].kind, FieldKind::Select);
    EXPECT_FALSE(fields[0].required);
}

}  // namespace
}  // namespace brelin
