// The theme and design-system commands through the real IPC entry: on a local library, and on a library
// server (a loopback fake speaking the RPC and the public paths), with the exact texts of their failures.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/library/looks.hpp"
#include "app/state/agent_services.hpp"
#include "app/tests/test_app.hpp"
#include "core/api/api_client.hpp"
#include "core/api/tests/fake_server.hpp"
#include "core/design.hpp"
#include "core/theme.hpp"

namespace brelin::testing {
namespace {

using api::testing::FakeApiServer;
using api::testing::Recorded;
using api::testing::Reply;

// A full set of valid colors. Tests that need a bad one overwrite a single entry, as the "Hostile"
// theme does with `fg`.
Json palette() {
    return {{"bg", "#ffffff"},     {"surface", "#f4f4f4"},   {"surface_2", "#e8e8e8"},
            {"fg", "#111111"},     {"muted", "#555555"},     {"border", "#dddddd"},
            {"accent", "#2b4dff"}, {"accent_fg", "#ffffff"}, {"danger", "#c8321e"}};
}

// Goes through the real theme parser, so tests start from its checked form. If the parser refused
// the input, `value()` would throw and end the test there.
Json made_theme(const std::string& name) {
    return theme::theme_from_json({{"name", name}, {"light", palette()}}).value();
}

// The same theme as it is stored in a list, with the id derived from its name: "Ocean" becomes
// "custom-ocean".
Json custom_theme(const std::string& name) {
    Json t = made_theme(name);
    t["id"] = theme::custom_theme_id(name);
    return t;
}

// The smallest spec the tests save: a name, an optional description and one color. The expected
// markdown further down depends on that single Ink entry.
Json ds_spec(const std::string& name, const std::string& about = "") {
    return {
        {"name", name}, {"about", about}, {"colors", Json::array({{{"name", "Ink"}, {"value", "#111111"}}})}};
}

// A success is returned as text with "(ok) " in front, so a comparison with an expected error
// fails and shows the answer that came instead.
std::string error_of(const Answer& a) {
    return a.ok() ? "(ok) " + *a.answer : a.answer.error();
}

// Keeps the order of the list, so comparing the result checks positions as well as membership.
std::vector<std::string> ids_of(const OrderedJson& list) {
    std::vector<std::string> ids;
    for (const auto& e : list) ids.push_back(e["id"].get<std::string>());
    return ids;
}

// The fixture for a library in a local store. Each test gets its own `app`, so no theme, design
// system or choice carries over from one test to the next.
class LocalLooks : public ::testing::Test {
  protected:
    Answer call(const std::string& name, OrderedJson args = OrderedJson::object()) {
        return app.call_with_token(name, std::move(args));
    }
    // For calls that must succeed. A failure is recorded with the command's name and error text,
    // because an ASSERT cannot be used in a function that returns a value.
    OrderedJson ok(const std::string& name, OrderedJson args = OrderedJson::object()) {
        Answer a = call(name, std::move(args));
        EXPECT_TRUE(a.ok()) << name << ": " << a.error();
        return a.json();
    }
    TestApp app;
};

// Four entries are offered and one survives: "Hostile" has a color that would break out of a style
// rule, "Logo" has a stray quote after its data address, and the last has nothing but an id that
// is not a custom one.
TEST_F(LocalLooks, GetCustomThemesAdoptsThePagesCheckedCopiesOnce) {
    Json hostile = custom_theme("Hostile");
    hostile["light"]["fg"] = "red;}";
    Json logo = custom_theme("Logo");
    logo["logo"] = "data:image/svg+xml;base64,PHN2Zz4=\"";
    OrderedJson local = OrderedJson::array({custom_theme("Ocean"), hostile, logo, {{"id", "public-x"}}});
    OrderedJson args = {{"local", local}};
    EXPECT_EQ(ids_of(ok("get_custom_themes", args)), std::vector<std::string>{"custom-ocean"});
    // The first call stored its result, so "Dusk" is ignored although it is valid.
    EXPECT_EQ(ids_of(ok("get_custom_themes", {{"local", OrderedJson::array({custom_theme("Dusk")})}})),
              std::vector<std::string>{"custom-ocean"})
        << "a stored list is the answer";
    // `local` is required even when a stored list exists and would be the answer.
    EXPECT_EQ(error_of(call("get_custom_themes")), "command get_custom_themes missing required key local");
}

TEST_F(LocalLooks, AnEmptyLocalListStoresNothing) {
    EXPECT_EQ(ok("get_custom_themes", {{"local", OrderedJson::array()}}), OrderedJson::array());
    // The key must stay unset, since a stored list takes the place of the page's copies in later
    // calls.
    EXPECT_FALSE(app.store->meta_get("custom_themes"));
}

TEST_F(LocalLooks, ThemesOfTheModelReplaceByNameAndKeepPublic) {
    auto looks = make_looks();
    ASSERT_TRUE(looks->custom_theme_from_json(*app.state, made_theme("Ocean Blue!")));
    ASSERT_TRUE(looks->custom_theme_from_json(*app.state, made_theme("Dusk")));
    // Replaces both saved themes with bare entries under the same ids, one marked public. Whatever
    // else the list shows afterwards must come from the next save.
    app.store->meta_set("custom_themes",
                        R"([{"id":"custom-ocean-blue","public":true},{"id":"custom-dusk"}])");
    // "Ocean Blue!" and "ocean blue" give the same id, custom-ocean-blue, so this save replaces
    // the first entry. The new one goes to the end of the list, takes the new name and keeps the
    // old `public` mark.
    ASSERT_TRUE(looks->custom_theme_from_json(*app.state, made_theme("ocean blue")));
    OrderedJson list = ok("get_custom_themes", {{"local", OrderedJson::array()}});
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"custom-dusk", "custom-ocean-blue"}));
    EXPECT_EQ(list[1]["public"], true);
    EXPECT_EQ(list[1]["name"], "ocean blue");
}

TEST_F(LocalLooks, DeletingAndTheServerOnlyCommands) {
    app.store->meta_set("custom_themes",
                        to_json_text(Json::array({custom_theme("Ocean"), custom_theme("Dusk")})));
    // Deleting an unknown id is no error: the answer is the unchanged list.
    EXPECT_EQ(ids_of(ok("delete_custom_theme", {{"id", "custom-none"}})),
              (std::vector<std::string>{"custom-ocean", "custom-dusk"}));
    EXPECT_EQ(ids_of(ok("delete_custom_theme", {{"id", "custom-ocean"}})),
              std::vector<std::string>{"custom-dusk"});
    EXPECT_EQ(error_of(call("set_custom_theme_public", {{"id", "custom-dusk"}, {"public", true}})),
              "Sharing themes needs a Brelin server.");
    // Without a server, reading public entries gives an empty list or null, while the commands
    // that share or adopt one are refused with a text.
    EXPECT_EQ(ok("public_themes"), OrderedJson::array());
    EXPECT_EQ(ok("public_theme", {{"id", "public-1"}}), OrderedJson());
    EXPECT_EQ(ok("public_design_systems"), OrderedJson::array());
    EXPECT_EQ(ok("public_design_system", {{"id", "ds-x"}}), OrderedJson());
    EXPECT_EQ(error_of(call("set_design_system_public", {{"id", "ds-x"}, {"public", true}})),
              "Sharing design systems needs a Brelin server.");
    EXPECT_EQ(error_of(call("use_public_design_system", {{"id", "ds-x"}})),
              "Sharing design systems needs a Brelin server.");
}

// The themes share one stored list, so each save has to read it, add to it and write it back. If
// two saves overlapped, one would overwrite the other's entry and fewer than eight would remain.
TEST_F(LocalLooks, EightThreadsSavingEightThemesLeaveEight) {
    auto looks = make_looks();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // `i` is captured by value, because the loop changes it while the threads run;
            // everything else outlives them through the joins below.
            EXPECT_TRUE(looks->custom_theme_from_json(*app.state, made_theme("Theme " + std::to_string(i))));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok("get_custom_themes", {{"local", OrderedJson::array()}}).size(), 8u);
}

TEST_F(LocalLooks, SavingDesignSystemsEdgeCases) {
    // Counted from the built-in list itself, so the sizes below still hold when a built-in is
    // added or removed.
    const std::size_t builtins = design::builtin_design_systems().size();
    OrderedJson all = ok("get_design_systems");
    EXPECT_EQ(all.size(), builtins);
    struct Case {
        OrderedJson args;
        std::string error;
    };
    // None of these may store anything; the count of `builtins + 1` after the first good save
    // confirms it.
    const Case cases[] = {
        {{{"spec", ds_spec("Studio White")}}, "The name \"Studio White\" is reserved. Choose another name."},
        {{{"spec", ds_spec("")}}, "Missing `name`."},
        {OrderedJson::object(), "command save_design_system missing required key spec"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(call("save_design_system", c.args)), c.error) << c.args.dump();

    all = ok("save_design_system", {{"spec", ds_spec("Calm")}});
    EXPECT_EQ(all.size(), builtins + 1);
    // A saved design system is listed ahead of the built-in ones.
    EXPECT_EQ(all[0]["id"], "ds-calm");
    ok("save_design_system", {{"spec", ds_spec("Busy")}});
    // With an `id` the save is an edit. Renaming ds-busy to "Calm" would collide with ds-calm, so
    // it is refused.
    EXPECT_EQ(error_of(call("save_design_system", {{"id", "ds-busy"}, {"spec", ds_spec("Calm")}})),
              "There is already a design system called \"Calm\".");

    // Renaming the chosen design system keeps it chosen; deleting it leaves none chosen.
    EXPECT_EQ(ok("set_design_system_choice", {{"selected", "ds-calm"}}),
              OrderedJson::parse(R"({"selected":"ds-calm","skipped":false})"));
    // The id follows the name, so this rename turns ds-calm into ds-quiet, and the stored choice
    // has to move with it.
    ok("save_design_system", {{"id", "ds-calm"}, {"spec", ds_spec("Quiet")}});
    EXPECT_EQ(ok("get_design_system_choice")["selected"], "ds-quiet");
    ok("delete_design_system", {{"id", "ds-quiet"}});
    EXPECT_EQ(ok("get_design_system_choice")["selected"], OrderedJson());
    // Deleting a built-in changes nothing. The one extra entry is "Busy", since "Calm" became
    // "Quiet" and was deleted.
    EXPECT_EQ(ok("delete_design_system", {{"id", "ds-studio-white"}}).size(), builtins + 1);
}

TEST_F(LocalLooks, ChoiceAndCopies) {
    EXPECT_EQ(error_of(call("set_design_system_choice", {{"selected", "ds-gone"}})),
              "That design system no longer exists.");
    EXPECT_EQ(ok("set_design_system_choice", {{"skipped", true}}),
              OrderedJson::parse(R"({"selected":null,"skipped":true})"));
    // Only `selected` is passed, so `skipped` keeps the true from the call before: the command
    // changes the fields it is given.
    EXPECT_EQ(ok("set_design_system_choice", {{"selected", "ds-studio-white"}}),
              OrderedJson::parse(R"({"selected":"ds-studio-white","skipped":true})"));

    // A name of spaces alone counts as no name.
    EXPECT_EQ(error_of(call("copy_design_system", {{"id", "ds-studio-white"}, {"name", "   "}})),
              "Give the copy a name.");
    EXPECT_EQ(error_of(call("copy_design_system", {{"id", "ds-studio-white"}, {"name", "Studio White"}})),
              "There is already a design system called \"Studio White\".");
    EXPECT_EQ(error_of(call("copy_design_system", {{"id", "ds-none"}, {"name", "X"}})),
              "There is no such design system.");
    OrderedJson copy = ok("copy_design_system", {{"id", "ds-studio-white"}, {"name", "My White"}});
    EXPECT_EQ(copy["id"], "ds-my-white");
    EXPECT_EQ(copy["list"][0]["id"], "ds-my-white");
    // The source is built in, but its copy must not carry that mark.
    EXPECT_FALSE(copy["list"][0].contains("builtin"));
    // Differs from "My White" in case alone and is still taken.
    EXPECT_EQ(error_of(call("copy_design_system", {{"id", "ds-studio-white"}, {"name", "my white"}})),
              "There is already a design system called \"my white\".");
}

TEST_F(LocalLooks, ThePromptCompositionAndTheAgentSeeTheChoice) {
    ok("save_design_system", {{"spec", ds_spec("Calm", "Quiet.")}});
    ok("set_design_system_choice", {{"selected", "ds-calm"}});
    auto looks = make_looks();
    auto chosen = looks->chosen_design_system(*app.state);
    // Two layers: the outer one is empty when the lookup fails, the inner one when no design
    // system is chosen. Both are checked before the double dereference.
    ASSERT_TRUE(chosen && *chosen);
    EXPECT_EQ((**chosen)["id"], "ds-calm");
    // Parts that the spec lacks leave no empty headings in the text.
    EXPECT_EQ(looks->design_system_markdown(**chosen),
              "# Calm design system\nAbout: Quiet.\n\n## Colors\n- Ink `#111111`\n");
    // The model's lookup goes by name, ignores case and is independent of the choice, which is
    // still ds-calm here.
    EXPECT_EQ((*looks->design_system_for_model(*app.state, "studio white"))->at("id"), "ds-studio-white");
}

// A library on the loopback fake server: metadata through the RPC, public lists through their paths. The
// state holds a real client of the fake as its library server; a local file stands in for the rest.
class ServerLooks : public ::testing::Test {
  protected:
    // The order matters: the fake's answers are in place before the client connects, the state
    // needs the client and the store, and the commands are registered over the services of the
    // finished state.
    void SetUp() override {
        server.set_health(Reply::json(
            200, R"({"name":"moxalt-server","version":"1.4.0","protocol":2,"public_pages":true})"));
        // Arguments arrive as a JSON array by position, with the key first. A missing key is
        // answered with status 200 and an error object, so the client has to look into the body to
        // notice it.
        server.on("POST", "/v1/rpc/meta_get", [this](const Recorded& r) {
            std::lock_guard lock(mutex);
            auto args = Json::parse(r.body);
            auto it = meta.find(args[0].get<std::string>());
            if (it == meta.end())
                return Reply::json(200, R"({"error":{"kind":"no_rows","message":"no rows"}})");
            // The stored value is itself JSON text, sent as a string under `ok`.
            return Reply::json(200, to_json_text(Json{{"ok", it->second}}));
        });
        server.on("POST", "/v1/rpc/meta_set", [this](const Recorded& r) {
            // Checked before the map is touched, so a refused save leaves the old value in place.
            if (fail_saves) return Reply::text(500, "text/plain", "disk full");
            std::lock_guard lock(mutex);
            auto args = Json::parse(r.body);
            meta[args[0].get<std::string>()] = args[1].get<std::string>();
            return Reply::json(200, R"({"ok":null})");
        });
        client = api::connect_api_server(server.base_url(), server.issue_token()).value();
        store = open_sqlite_store((dir.path() / "library.sqlite").string()).value();
        state = std::make_unique<AppState>(std::string(kTestToken), Config{}, store, client);
        state->user.set(AuthUser{"u-1", "ada@example.com", "Ada", Role::Administrator});
        CommandRegistry registry;
        register_all_commands(registry, state->services);
        // Work runs inline on the calling thread; `call` below depends on this.
        dispatcher =
            Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); }).value();
    }
    Answer call(const std::string& name, OrderedJson args = OrderedJson::object()) {
        args["token"] = std::string(kTestToken);
        Answer result;
        // The callback writes to a local variable by reference, so the answer must have arrived by
        // the time `ipc_entry` returns. An executor that ran the work later would leave `result`
        // unfilled and the reference dangling.
        IpcReply reply = [&result](IpcAnswer answer) {
            ++result.replies;
            result.answer = std::move(answer);
        };
        ipc_entry(*dispatcher, state.get(),
                  IpcRequest{name, to_json_text(args), {}, "main", "app://localhost"}, std::move(reply));
        return result;
    }

    FakeApiServer server;
    TempDir dir;
    std::shared_ptr<api::ApiClient> client;
    std::shared_ptr<SqliteStore> store;
    std::unique_ptr<AppState> state;
    // Declared after `state`, so it is destroyed first: its commands were registered over that
    // state's services.
    std::unique_ptr<Dispatcher> dispatcher;
    std::mutex mutex;
    std::map<std::string, std::string> meta;
    // Atomic because the test sets it while the fake's handler may read it on another thread.
    std::atomic<bool> fail_saves = false;
};

TEST_F(ServerLooks, MetadataGoesThroughTheRpc) {
    // The map is still empty, so the server's "no rows" error comes through as the command's
    // answer.
    EXPECT_EQ(error_of(call("get_custom_themes", {{"local", OrderedJson::array()}})), "no rows");
    meta["custom_themes"] = to_json_text(Json::array({custom_theme("Ocean")}));
    Answer shared = call("set_custom_theme_public", {{"id", "custom-ocean"}, {"public", true}});
    ASSERT_TRUE(shared.ok()) << shared.error();
    EXPECT_EQ(shared.json()[0]["public"], true);
    EXPECT_EQ(error_of(call("set_custom_theme_public", {{"id", "custom-none"}, {"public", true}})),
              "There is no such theme.");
    // A body with the key alone is a read. As the last call, it shows that the unknown id was
    // refused after loading the list and that no save followed.
    EXPECT_EQ(server.calls().back().body, R"(["custom_themes"])");

    fail_saves = true;
    const std::string before = meta["custom_themes"];
    Answer failed = call("delete_custom_theme", {{"id", "custom-ocean"}});
    EXPECT_FALSE(failed.ok());
    // The HTTP status has to appear in the error text.
    EXPECT_NE(failed.error().find("500"), std::string::npos) << failed.error();
    EXPECT_EQ(meta["custom_themes"], before) << "a failed save keeps the list";
}

TEST_F(ServerLooks, PublicListsBriefOrWholeAndOneEntryAsOneSegment) {
    server.on_signed_in("GET", "/v1/public/themes?brief=true",
                        Reply::json(200, R"([{"id":"public-1","logo_rev":"r1"}])"));
    // The id "a/b?c" must be sent as a%2Fb%3Fc. Unescaped, the slash would start another path
    // segment and the question mark a query, and this route would not match.
    server.on_signed_in("GET", "/v1/public/themes/a%2Fb%3Fc", Reply::json(200, R"({"id":"a/b?c"})"));
    // An object where a list is expected, to bring out the reader's type error below.
    server.on_signed_in("GET", "/v1/public/design-systems?brief=true", Reply::json(200, "{}"));
    server.on_signed_in("GET", "/v1/public/design-systems/ds-gone", Reply::text(404, "text/plain", "gone"));
    Answer list = call("public_themes");
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list.json()[0]["logo_rev"], "r1");
    Answer one = call("public_theme", {{"id", "a/b?c"}});
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_EQ(one.json()["id"], "a/b?c");
    // A 404 means null when the entry is only read, but an error when the user asks to use it, as
    // the last check shows.
    EXPECT_EQ(call("public_design_system", {{"id", "ds-gone"}}).json(), OrderedJson());
    EXPECT_EQ(error_of(call("public_design_systems")),
              "Failed to read JSON: invalid type: expected a sequence");
    EXPECT_EQ(error_of(call("use_public_design_system", {{"id", "ds-gone"}})),
              "That design system is no longer public.");
}

TEST_F(ServerLooks, UsingAPublicDesignSystemTwiceAddsItOnce) {
    // Both keys are filled beforehand because the fake answers a missing one with an error.
    meta["design_systems"] = "[]";
    meta["design_system_choice"] = R"({"selected":null,"skipped":true})";
    Json shared = ds_spec("Calm", "Shared.");
    shared["id"] = "ds-calm";
    shared["owner_name"] = "Ann";
    server.on_signed_in("GET", "/v1/public/design-systems/ds-calm", Reply::json(200, to_json_text(shared)));
    // The second round finds ds-calm already in the library and must return the same id without
    // adding a copy.
    for (int i = 0; i < 2; ++i) {
        Answer used = call("use_public_design_system", {{"id", "ds-calm"}});
        ASSERT_TRUE(used.ok()) << used.error();
        EXPECT_EQ(used.json()["id"], "ds-calm");
    }
    EXPECT_EQ(Json::parse(meta["design_systems"]).size(), 1u);
    // Using a public design system also selects it, and the earlier `skipped` stays true.
    EXPECT_EQ(Json::parse(meta["design_system_choice"]),
              Json::parse(R"({"selected":"ds-calm","skipped":true})"));
    EXPECT_EQ(error_of(call("set_design_system_public", {{"id", "ds-studio-white"}, {"public", true}})),
              "A built-in design system cannot be shared. Copy it to make your own.");
    Answer pub = call("set_design_system_public", {{"id", "ds-calm"}, {"public", true}});
    ASSERT_TRUE(pub.ok()) << pub.error();
    EXPECT_EQ(pub.json()[0]["public"], true);
}

}  // namespace
}  // namespace brelin::testing
