// The versions of the app open in a task, through the real IPC entry on a real library file: stepping,
// restoring, diffs and previews, and where a copied app came from on a library server.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/tests/library_fixture.hpp"

namespace brelin {
namespace {

using testing::LibraryFixture;
using testing::object;

// The tests build an app with numbered versions, send commands by name with JSON arguments, and
// compare the answer, the last note and the page held in the store. A version has both a number,
// counted per app, and a row id; restore and diff take the row id, preview takes the number, so
// the fixture keeps the two apart. A second fixture puts the same app in a server library, where a
// fake lookup notes each origin it is asked about.
constexpr std::string_view kOpenedTimer = R"({"title":"Timer","prompt":"a timer","path":""})";

// The options are passed on so that a derived fixture can choose another kind of library before
// the app is built.
class Versions : public LibraryFixture {
  protected:
    explicit Versions(testing::TestApp::Options options = {}) : LibraryFixture(std::move(options)) {}

    // An app with `count` versions whose pages are "<p>1", "<p>2", …, open in task 1. Another app comes
    // first, so that version numbers and row ids differ.
    std::int64_t timer(int count) {
        insert("a clock", "Clock", "<p>clock");
        return timer_app(count, " \u2192 with seconds");
    }
    // Reads the store directly, not through a command, so a wrong command answer cannot hide a
    // wrong page. A missing app gives a text that matches no expected page.
    std::string page_of(std::int64_t app_id) {
        auto shown = app.store->get(app_id);
        return shown ? shown->html : "(missing)";
    }
    // A negative delta goes to older versions: from version 3, step(-1) lands on version 2.
    IpcAnswer step(std::int64_t delta) { return call("app_step", object({{"task", 1}, {"delta", delta}})); }
};

TEST_F(Versions, StepsBackAndForthAndStopsAtTheEnds) {
    const std::int64_t id = timer(3);
    // Running off either end is answered with JSON null, not with an error, and sends the screen
    // no event.
    EXPECT_EQ(step(1), IpcAnswer("null")) << "nothing past the newest";
    EXPECT_TRUE(screen->events().empty());

    EXPECT_EQ(step(-1), IpcAnswer(std::string(kOpenedTimer)));
    EXPECT_EQ(last_note(), "Version 2 is now the current app.");
    EXPECT_EQ(page_of(id), "<p>2");
    EXPECT_EQ(step(-1), IpcAnswer(std::string(kOpenedTimer)));
    EXPECT_EQ(last_note(), "Version 1 is now the current app.");
    EXPECT_EQ(page_of(id), "<p>1");

    // Taken after the two real steps have sent their events, so an equal count later shows that
    // the step before version 1 sent none.
    const std::size_t events = screen->events().size();
    EXPECT_EQ(step(-1), IpcAnswer("null")) << "nothing before the first";
    EXPECT_EQ(page_of(id), "<p>1");
    EXPECT_EQ(screen->events().size(), events);

    // Going forward again works because stepping back keeps the later versions.
    EXPECT_EQ(step(1), IpcAnswer(std::string(kOpenedTimer)));
    EXPECT_EQ(last_note(), "Version 2 is now the current app.");
    EXPECT_EQ(page_of(id), "<p>2");
    EXPECT_EQ(current_app(1)->id, id);
}

TEST_F(Versions, AnAppMatchingNoVersionStepsBackToTheNewest) {
    const std::int64_t id = timer(3);
    // The page is changed behind the version commands and now equals none of the three. One step
    // back then lands on 3, not 2, as if the changed page stood after the newest version.
    sql("UPDATE apps SET html = '<p>changed elsewhere' WHERE id = ?1", {id});
    EXPECT_EQ(step(-1), IpcAnswer(std::string(kOpenedTimer)));
    EXPECT_EQ(last_note(), "Version 3 is now the current app.");
    EXPECT_EQ(page_of(id), "<p>3");
}

TEST_F(Versions, RestoringMakesARestoredVersion) {
    const std::int64_t id = timer(4);
    // The command wants the row id, so row_of turns version number 3 into one.
    auto answer = call("app_version_restore", object({{"task", 1}, {"version", row_of(id, 3)}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, kOpenedTimer);
    EXPECT_EQ(last_note(), "Version 3 is now the current app.");
    EXPECT_EQ(page_of(id), "<p>3");

    // Restoring adds to the history instead of cutting it: four versions become five, listed
    // newest first. The new entry names its source by number, 3, not by row id.
    OrderedJson list = json(call("app_versions", object({{"task", 1}})));
    ASSERT_EQ(list["versions"].size(), 5u) << list;
    const OrderedJson& newest = list["versions"][0];
    EXPECT_EQ(newest["kind"], "restored");
    EXPECT_EQ(newest["restored_from"], 3);
    EXPECT_EQ(newest["current"], true);
    EXPECT_EQ(list["app_id"], id);
    // Optional keys are left out altogether when there is nothing to tell, so a reader must test
    // for the key and not for null.
    EXPECT_FALSE(list.contains("origin"));
    EXPECT_FALSE(list.contains("shared_prompts"));

    EXPECT_EQ(call("app_version_restore", object({{"task", 1}, {"version", 99999}})),
              error("That version no longer exists."));
    // The id before this one belongs to the clock app. Its version row exists, yet gets the same
    // answer as a row that does not, because it is not a version of the app open in the task.
    EXPECT_EQ(call("app_version_restore", object({{"task", 1}, {"version", row_of(id - 1, 1)}})),
              error("That version no longer exists."))
        << "another app's version";
}

TEST_F(Versions, DiffTakesTheIdAndPreviewTheNumber) {
    const std::int64_t id = timer(2);
    OrderedJson first = json(call("app_version_diff", object({{"task", 1}, {"version", row_of(id, 1)}})));
    // The first version has nothing to be compared with, so `against` is null and its single line
    // counts as added: no old line number, new line number 1.
    EXPECT_EQ(to_json_text(first),
              R"({"version":1,"against":null,"lines":[{"tag":"+","text":"<p>1","old":null,"new":1}]})");
    OrderedJson second = json(call("app_version_diff", object({{"task", 1}, {"version", row_of(id, 2)}})));
    EXPECT_EQ(second["against"], 1);
    EXPECT_EQ(call("app_version_diff", object({{"task", 1}, {"version", 99999}})),
              error("That version no longer exists."));

    // The answer is not the page but the id under which the page was put among the widget pages.
    auto preview = call("app_version_preview", object({{"task", 1}, {"version", 1}}));
    ASSERT_TRUE(preview) << preview.error();
    const std::string page_id = json(preview).get<std::string>();
    EXPECT_EQ(app.state->widget_pages.find_widget_page(page_id), "<p>1");
    // The clock's version takes a row first, so this row id is above 2 and lies outside the
    // numbers 1 and 2 of this app. Without the clock both could be 2 and the mix-up would go
    // unseen.
    EXPECT_EQ(call("app_version_preview", object({{"task", 1}, {"version", row_of(id, 2)}})),
              error("That version no longer exists."))
        << "a row id is not a number of this app";
    EXPECT_EQ(page_of(id), "<p>2") << "neither looks changes anything";
}

TEST_F(Versions, SharedPromptsWhenTheyReadAsJson) {
    const std::int64_t id = timer(1);
    // The prompts lie in the store as text under a key with the app's id, and come back as parsed
    // JSON, not as a string. Text that does not parse drops the key while the list itself still
    // answers.
    app.store->meta_set("shared_prompts." + std::to_string(id), R"({"prompts":["a timer"]})");
    EXPECT_EQ(json(call("app_versions", object({{"task", 1}})))["shared_prompts"],
              OrderedJson::parse(R"({"prompts":["a timer"]})"));
    app.store->meta_set("shared_prompts." + std::to_string(id), "{not json");
    EXPECT_FALSE(json(call("app_versions", object({{"task", 1}}))).contains("shared_prompts"));
    // A local library never asks about an origin.
    app.store->meta_set("origin." + std::to_string(id), "u-7/12");
    EXPECT_FALSE(json(call("app_versions", object({{"task", 1}}))).contains("origin"));
}

TEST_F(Versions, AllFiveWaitForNoTurn) {
    const std::int64_t id = timer(2);
    // Holding the task's lock stands for a running turn. The result must stay alive to the end of
    // the test, since letting go of it would free the task.
    auto held = task(1)->task_lock.try_lock();
    ASSERT_TRUE(held);
    const std::pair<const char*, OrderedJson> calls[] = {
        {"app_versions", object({{"task", 1}})},
        {"app_step", object({{"task", 1}, {"delta", -1}})},
        {"app_version_restore", object({{"task", 1}, {"version", row_of(id, 1)}})},
        {"app_version_diff", object({{"task", 1}, {"version", row_of(id, 1)}})},
        {"app_version_preview", object({{"task", 1}, {"version", 1}})},
    };
    // The commands that only read are refused as well, and at once: waiting for the lock would
    // hang here, as this same thread holds it.
    for (const auto& [name, args] : calls)
        EXPECT_EQ(call(name, args), error("Still working on the previous request. Press Esc to stop it."))
            << name;
    EXPECT_EQ(page_of(id), "<p>2");
    // The lock belongs to one task. Task 2 gets past it and fails for another reason, having no
    // app open.
    EXPECT_EQ(call("app_versions", object({{"task", 2}})), error("Open or build an app first."));
}

// The fake lookup has three outcomes, chosen by the owner: "down" is an error, "u-7" a known app,
// and other owners are unknown.
class VersionsOnAServer : public Versions {
  protected:
    VersionsOnAServer() : Versions(testing::TestApp::Options{.server_library = true}) {
        app.sign_in(Role::Administrator);
        app.server->public_info = [this](const std::string& owner,
                                         std::int64_t number) -> testing::FakeServerSession::PublicInfo {
            // Noted before the outcome is chosen, so lookups that fail are counted too.
            asked.emplace_back(owner, number);
            if (owner == "down") return std::unexpected(std::string("could not reach the API server"));
            if (owner != "u-7") return std::nullopt;
            api::PublicApp info;
            info.owner = owner;
            info.owner_name = "Grace";
            info.id = number;
            info.created_at = 40;
            // Number 13 gets an infinite rating, which JSON has no way to write.
            info.rating = number == 13 ? std::numeric_limits<double>::infinity() : 4.5;
            info.ratings = 2;
            return info;
        };
    }
    // Each call overwrites the same key, so one app can be tried with many origins.
    OrderedJson versions_with_origin(std::int64_t id, const std::string& origin) {
        app.store->meta_set("origin." + std::to_string(id), origin);
        return json(call("app_versions", object({{"task", 1}})));
    }
    std::vector<std::pair<std::string, std::int64_t>> asked;
};

TEST_F(VersionsOnAServer, OriginOfACopiedApp) {
    const std::int64_t id = timer(1);
    // The origin "u-7/12" splits at the slash into owner "u-7" and number 12. The answer carries
    // the owner's name but neither of those two.
    EXPECT_EQ(to_json_text(versions_with_origin(id, "u-7/12")["origin"]),
              R"({"owner_name":"Grace","created_at":40,"rating":4.5,"ratings":2})");
    EXPECT_EQ(asked.back(), (std::pair<std::string, std::int64_t>{"u-7", 12}));
    EXPECT_EQ(versions_with_origin(id, "u-7/13")["origin"]["rating"], nullptr)
        << "a rating that is not finite";
    EXPECT_EQ(versions_with_origin(id, "u-7/-4")["origin"]["owner_name"], "Grace");

    // Forgets the lookups made above, so that the count at the end covers the loop alone.
    asked.clear();
    // The first six do not read as owner and whole number: no slash, letters, a fraction, nothing,
    // more than 64 bits hold, a trailing space. The last two are well formed but lead to an error
    // and to no app. In all eight cases the version list still arrives, just without an origin.
    for (const char* origin :
         {"x", "a/b", "a/1.5", "a/", "u-7/99999999999999999999", "u-7/12 ", "down/1", "nobody/1"}) {
        OrderedJson list = versions_with_origin(id, origin);
        EXPECT_FALSE(list.contains("origin")) << origin;
        EXPECT_EQ(list["versions"].size(), 1u) << origin;
    }
    EXPECT_EQ(asked.size(), 2u) << "only the two that read as an origin reach the server";
}

}  // namespace
}  // namespace brelin
