// Deleting apps and versions and bringing them back, through the real IPC entry on a real library file, with
// the recording screen fake showing what reaches the page.

#include <gtest/gtest.h>

#include "app/tests/library_fixture.hpp"

namespace brelin {
namespace {

using testing::LibraryFixture;
using testing::object;

// Deletes the app on screen and brings it back, watching both the library and the events sent to
// the screen. timer_app sets up an app with a number of versions, delete_current removes the
// current version of whatever task 1 has open, and current_version reads the outcome from the
// store. Deleting the last version takes the app with it, so undo, restore and purge are tested on
// single versions and on whole apps.
class DeletingApps : public LibraryFixture {
  protected:
    std::int64_t app_with_versions(int count) { return timer_app(count); }
    // Gives the version number (1, 2, 3), not the row id that the commands take as versionId;
    // row_of turns the one into the other.
    std::int64_t current_version(std::int64_t app_id) {
        auto list = app.store->versions(app_id);
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and the next line returns before the empty result is read.
        EXPECT_TRUE(list);
        if (!list) return 0;
        for (const VersionSummary& v : list->versions)
            if (v.current) return v.version;
        // No version is marked current. Zero cannot be mistaken for a real one, as these tests
        // count versions from 1.
        return 0;
    }
    IpcAnswer delete_current() { return call("delete_current_app", object({{"task", 1}})); }
};

TEST_F(DeletingApps, TheVersionBeforeBecomesCurrentAndUndoBringsItBack) {
    const std::int64_t id = app_with_versions(3);
    // The undo below needs the id of the version's row, not its number.
    const std::int64_t third = row_of(id, 3);
    auto answer = delete_current();
    ASSERT_TRUE(answer) << answer.error();
    // version_id names what was deleted and promoted names the version that took its place: 3 is
    // gone, so 2 is current.
    EXPECT_EQ(*answer, R"({"app_id":)" + std::to_string(id) + R"(,"version_id":)" + std::to_string(third) +
                           R"(,"title":"Timer","promoted":2})");
    EXPECT_EQ(last_note(), "Deleted. Version 2 is now the current app.");
    EXPECT_EQ(current_version(id), 2);
    ASSERT_TRUE(current_app(1));
    EXPECT_EQ(current_app(1)->id, id);

    // Drops the events of the deletion, so the list checked at the end holds those of the undo
    // alone.
    screen->clear_events();
    answer = call("undo_delete_app", object({{"task", 1}, {"appId", id}, {"versionId", third}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"({"title":"Timer","prompt":"a timer","path":""})");
    EXPECT_EQ(last_note(), "Restored.");
    EXPECT_EQ(current_version(id), 3);
    // The restored page is drawn before the task is reported done.
    EXPECT_EQ(screen->event_names(), (std::vector<std::string>{"agent://render", "agent://done"}));
}

TEST_F(DeletingApps, TheLastVersionTakesTheAppAlong) {
    const std::int64_t id = app_with_versions(1);
    const std::int64_t only = row_of(id, 1);
    auto answer = delete_current();
    ASSERT_TRUE(answer) << answer.error();
    // No version is left to take over.
    EXPECT_EQ(json(answer)["promoted"], nullptr);
    EXPECT_TRUE(screen->events().empty()) << "the page empties the task itself";
    EXPECT_EQ(*call("list_apps"), "[]");

    OrderedJson deleted = json(call("deleted_apps"));
    ASSERT_EQ(deleted.size(), 1u) << deleted;
    // The time of deletion comes from the clock, so it is read from the answer and put into the
    // expected text. The null version_id there marks a whole app, not one version of it.
    const std::int64_t at = deleted[0]["deleted_at"].get<std::int64_t>();
    EXPECT_EQ(to_json_text(deleted[0]),
              R"({"app_id":)" + std::to_string(id) +
                  R"(,"version_id":null,"version":null,"title":"Timer","prompt":"a timer",)"
                  R"("deleted_at":)" +
                  std::to_string(at) + R"(,"versions":1})");

    // Undo works with the id of the version that was deleted, although the list of deleted apps
    // shows null for it.
    answer = call("undo_delete_app", object({{"task", 1}, {"appId", id}, {"versionId", only}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(json(call("list_apps")).size(), 1u);
    EXPECT_EQ(*call("deleted_apps"), "[]");
}

TEST_F(DeletingApps, RestoringOlderDeletionsKeepsTheNewestCurrent) {
    const std::int64_t id = app_with_versions(3);
    const std::int64_t third = row_of(id, 3);
    const std::int64_t second = row_of(id, 2);
    // Two deletions in a row take the app from version 3 to 2 and then to 1.
    ASSERT_TRUE(delete_current());
    ASSERT_TRUE(delete_current());
    EXPECT_EQ(current_version(id), 1);
    EXPECT_EQ(last_note(), "Deleted. Version 1 is now the current app.");

    // Version 3 is newer than the current 1, so it becomes current again. Version 2, restored
    // after it, is older and leaves 3 in place.
    EXPECT_EQ(*call("restore_deleted_app", object({{"appId", id}, {"versionId", third}})), R"("Timer")");
    EXPECT_EQ(current_version(id), 3);
    EXPECT_EQ(*call("restore_deleted_app", object({{"appId", id}, {"versionId", second}})), R"("Timer")");
    EXPECT_EQ(current_version(id), 3);
    // Without a versionId the call means the whole app, and that was never deleted. A null
    // versionId is read the same way.
    EXPECT_EQ(call("restore_deleted_app", object({{"appId", id}})),
              error("There is nothing left to restore."));
    EXPECT_EQ(call("undo_delete_app", object({{"task", 1}, {"appId", id}, {"versionId", nullptr}})),
              error("There is nothing left to restore."));
}

TEST_F(DeletingApps, RefusalsLeaveTheLibraryAsItWas) {
    const std::int64_t id = app_with_versions(2);
    ASSERT_TRUE(app.store->set_app_completed(id, true));
    EXPECT_EQ(delete_current(), error("This app is marked completed. Mark it editable to change it."));
    EXPECT_EQ(current_version(id), 2);
    EXPECT_EQ(*call("deleted_apps"), "[]");
    {
        // The lock lasts until the end of this block. The app is still marked completed, yet the
        // answer speaks of the running work, so the lock is checked before the mark.
        auto held = task(1)->task_lock.try_lock();
        EXPECT_EQ(delete_current(), error("Still working on the previous request. Press Esc to stop it."));
    }
    EXPECT_EQ(call("delete_current_app", object({{"task", 2}})), error("Open or build an app first."));
    // The mark has to go first, or the next refusal would be about it and not about the missing
    // app.
    ASSERT_TRUE(app.store->set_app_completed(id, false));
    // Removes the app behind the back of task 1, which still has it open.
    ASSERT_TRUE(app.store->delete_app(id));
    EXPECT_EQ(delete_current(), error("That app is no longer in the library."));
    // None of the refusals above sent anything to the page.
    EXPECT_TRUE(screen->events().empty());
}

TEST_F(DeletingApps, PurgingAndDeletingForGood) {
    const std::int64_t versioned = app_with_versions(2);
    ASSERT_TRUE(delete_current());  // a deleted version of a live app
    const std::int64_t gone = insert("a clock", "Clock");
    // Replaces the timer app in task 1, so the next deletion takes the clock.
    open_in_task(1, gone);
    ASSERT_TRUE(delete_current());  // a deleted app
    const std::int64_t live = insert("a map", "Map");

    // Purging touches just what has been deleted: a live app answers false, and so does a live
    // version of an app that has another version deleted.
    EXPECT_EQ(*call("purge_deleted_app", object({{"appId", live}})), "false");
    EXPECT_EQ(*call("purge_deleted_app", object({{"appId", versioned}, {"versionId", row_of(versioned, 1)}})),
              "false");
    const std::size_t listed = json(call("deleted_apps")).size();
    EXPECT_EQ(listed, 2u);
    // The answer is the number of entries purged, one version and one app. The second call finds
    // nothing left.
    EXPECT_EQ(*call("purge_all_deleted_apps"), std::to_string(listed));
    EXPECT_EQ(*call("purge_all_deleted_apps"), "0");
    EXPECT_EQ(call("restore_deleted_app", object({{"appId", gone}})),
              error("There is nothing left to restore."))
        << "purged for good";

    EXPECT_EQ(*call("delete_app", object({{"id", 999}})), "false");
    EXPECT_EQ(*call("delete_app", object({{"id", live}})), "true");
    // The timer app remains with its version 1; the purge took its deleted version and nothing
    // more.
    EXPECT_EQ(json(call("list_apps")).size(), 1u);
    EXPECT_EQ(call("delete_app", object({})), error("command delete_app missing required key id"));
}

// The same library on a server, with an ordinary user signed in before a test body runs.
class DeletingOnAServer : public LibraryFixture {
  protected:
    DeletingOnAServer() : LibraryFixture(testing::TestApp::Options{.server_library = true}) {
        app.sign_in(Role::User);
    }
};

TEST_F(DeletingOnAServer, AUserMayUndoButNotUseTheToolsMenu) {
    const std::int64_t id = insert("a timer", "Timer");
    open_in_task(1, id);
    auto outcome = call("delete_current_app", object({{"task", 1}}));
    ASSERT_TRUE(outcome) << outcome.error();
    // The app had one version, so the deletion took the whole app and undo needs no versionId.
    auto answer = call("undo_delete_app", object({{"task", 1}, {"appId", id}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"({"title":"Timer","prompt":"a timer","path":""})");
    for (const char* name : {"deleted_apps", "purge_all_deleted_apps"})
        EXPECT_EQ(call(name), error("Your account cannot use the Tools menu.")) << name;
    // Restoring from the list is refused to the same user who could undo the same deletion above:
    // the rights go with the command, not with its effect.
    EXPECT_EQ(call("restore_deleted_app", object({{"appId", id}})),
              error("Your account cannot use the Tools menu."));
}

}  // namespace
}  // namespace brelin
