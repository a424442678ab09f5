/*
 * Drives the layout commands, from listing and saving to import and export, through the IPC entry
 * and checks their answers, error texts, files and desktop events. LayoutApp adds a recording
 * desktop to a fixture with scripted file dialogs and a temporary folder. A test usually prepares
 * a task's conversation under its lock, runs a command and then reads back the folder, the events
 * or the conversation. The example layouts exist only once layout_list has run, so tests that use
 * "Work" call it first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/agent/tests/turn_fixture.hpp"
#include "app/layouts/saved_layouts.hpp"
#include "app/tests/app_file_fixture.hpp"
#include "core/screen.hpp"

namespace brelin {
namespace {
namespace fs = std::filesystem;

using testing::AppFileApp;
using testing::RecordingDesktop;

// The numbers in children are windows: 0 is the app's own, and the others are the extra ones. This
// tree therefore describes one extra window beside the app.
const OrderedJson kTwoColumns = OrderedJson::parse(R"({"split":"right","sizes":[50,50],"children":[0,1]})");

struct LayoutApp : AppFileApp {
    // The desktop member has its initializer run before this body, so it is already set here
    // although it is declared last.
    LayoutApp() { state->services.desktop = desktop; }

    fs::path folder() const { return dir.path() / "home" / "layouts"; }

    // The task's conversation, looked at under its lock.
    template <typename Look>
    void look(std::uint64_t task, Look look_at) {
        // Uses try_lock, so a task that is still busy fails the test instead of hanging it. A
        // failed ASSERT returns from this function only, without calling look_at. The lock is
        // released on return, before the test's next command.
        auto entry = task_state(*state, task);
        auto held = entry->task_lock.try_lock();
        ASSERT_TRUE(held.has_value());
        look_at(entry->conversation(*held));
    }

    // Gives the task an extra window beside the app, as the window commands would.
    void add_window(std::uint64_t task, bool shell) {
        // Window 0 is the app, so the next free index is the number of extra windows plus one:
        // with none open yet, 0 + 1 = 1. The shell flag decides whether the window counts as
        // unsaved: true does, false stands for a library app.
        look(task, [shell](Conversation& c) {
            (void)show_in_window(c.windows, static_cast<std::uint32_t>(c.windows.extra.size() + 1),
                                 Window{"Clock", "<p>clock</p>", shell}, std::nullopt, 4);
        });
    }

    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& event : desktop->events()) names.push_back(event.name);
        return names;
    }

    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
};

OrderedJson text_screen(const std::string& text) {
    return OrderedJson{{"kind", "text"}, {"text", text}};
}

TEST(LayoutList, WritesTheExamplesOnceAndStaysEmptyOnceTheyAreDeleted) {
    LayoutApp app;
    auto listed = app.call_with_token("layout_list");
    ASSERT_TRUE(listed.ok()) << listed.error();
    const OrderedJson list = listed.json();
    // An ASSERT, because the loop and the map below make sense only for the three examples.
    ASSERT_EQ(list.size(), 3u);
    std::map<std::string, std::uint64_t> windows;
    for (const OrderedJson& entry : list) {
        std::vector<std::string> keys;
        for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "windows", "saved", "tree"}));
        windows[entry["name"]] = entry["windows"];
    }
    // A map, so the order in which the layouts are listed does not matter here.
    EXPECT_EQ(windows,
              (std::map<std::string, std::uint64_t>{{"Single window", 1}, {"Two columns", 2}, {"Work", 3}}));
    // This marker records that the examples were written. Without it, the empty folder left by the
    // deletions below would be filled again by the next layout_list.
    EXPECT_TRUE(fs::exists(app.folder() / ".examples"));
    for (const char* name : {"Single window", "Two columns", "Work"})
        ASSERT_TRUE(app.call_with_token("layout_delete", {{"name", name}}).ok());
    EXPECT_EQ(app.call_with_token("layout_list").json(), OrderedJson::array());
}

TEST(LayoutSave, SavesTheScreenAndKeepsItsName) {
    LayoutApp app;
    const OrderedJson args = {
        {"task", 1}, {"screen", text_screen("hello")}, {"name", "Desk"}, {"onConflict", "ask"}};
    // With no extra window there is only the app itself, one short of the two that a layout needs.
    EXPECT_EQ(app.call_with_token("layout_save", args).error(),
              "A layout needs at least two windows. Open another one beside the app first, for example with "
              "\u201cclock /w\u201d.");
    app.add_window(1, true);
    // The extra window is a shell and the conversation has no layout name yet, so there is
    // something to lose.
    EXPECT_EQ(app.call_with_token("layout_unsaved_tiles", {{"task", 1}}).json(), OrderedJson(true));
    auto saved = app.call_with_token("layout_save", args);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.json(), OrderedJson("Desk"));
    // Saving gave the conversation the layout's name, and this is what turns the answer to false.
    EXPECT_EQ(app.call_with_token("layout_unsaved_tiles", {{"task", 1}}).json(), OrderedJson(false));
    // With "ask", a name already in use answers null instead of an error, which leaves the choice
    // to the caller.
    EXPECT_EQ(app.call_with_token("layout_save", args).json(), OrderedJson(nullptr));
    OrderedJson both = args;
    both["onConflict"] = "keep_both";
    // "keep_both" finds a free name by adding a number, so "Desk" itself stays as it was and is
    // read back below.
    EXPECT_EQ(app.call_with_token("layout_save", both).json(), OrderedJson("Desk 2"));
    auto layout = read_saved_layout(app.folder(), "Desk").value();
    EXPECT_EQ(layout.windows.extra.at(0).title, "Clock");
    EXPECT_NE(layout.html.find("hello"), std::string::npos);

    // A window command that clears the name makes the empty window count again.
    app.look(1, [](Conversation& c) { c.layout_name.reset(); });
    EXPECT_EQ(app.call_with_token("layout_unsaved_tiles", {{"task", 1}}).json(), OrderedJson(true));
    // Windows that show library apps are saved with the app: nothing is unsaved.
    app.add_window(2, false);
    EXPECT_EQ(app.call_with_token("layout_unsaved_tiles", {{"task", 2}}).json(), OrderedJson(false));
}

TEST(LayoutSave, ABusyScreenIsNotSaved) {
    LayoutApp app;
    app.add_window(1, true);
    auto entry = task_state(*app.state, 1);
    // Holding the lock makes the task look busy. The variable has to live to the end of the test,
    // since the lock goes with it.
    auto held = entry->task_lock.try_lock();
    EXPECT_EQ(
        app.call_with_token("layout_save",
                            {{"task", 1}, {"screen", text_screen("x")}, {"name", "N"}, {"onConflict", "ask"}})
            .error(),
        "Still working on this screen; try again in a moment.");
    EXPECT_EQ(app.call_with_token("layout_unsaved_tiles", {{"task", 1}}).error(),
              "Still working on this screen; try again in a moment.");
    // The refusal comes before anything is written.
    EXPECT_FALSE(fs::exists(app.folder() / "N.brelin-layout"));
}

TEST(LayoutSaveDesign, ChecksTheTreeAndTheArguments) {
    LayoutApp app;
    // The defaults describe a valid save, so each check below changes just the part it is about.
    auto design = [&app](OrderedJson tree, std::string name = "Drawn", std::string how = "ask") {
        return app.call_with_token("layout_save_design",
                                   {{"name", name}, {"tree", tree}, {"onConflict", how}});
    };
    // A bare number is a valid tree with a single window, so it is refused for its count and not
    // its form.
    EXPECT_EQ(design(0).error(), "A layout needs at least two windows.");
    OrderedJson wide = {
        {"split", "right"}, {"sizes", OrderedJson::array()}, {"children", OrderedJson::array()}};
    // Gives the windows 0 to 100, which is 101 of them and one over the limit. The numbering is
    // correct, so only the count can be at fault.
    for (int i = 0; i < 101; ++i) {
        wide["sizes"].push_back(1);
        wide["children"].push_back(i);
    }
    EXPECT_EQ(design(wide).error(), "A screen holds at most 100 windows.");
    // Two windows must be numbered 0 and 1. Here 2 is out of range and 1 is missing.
    EXPECT_EQ(design(OrderedJson::parse(R"({"split":"right","sizes":[50,50],"children":[0,2]})")).error(),
              "The tree must hold windows 0 to 1 once each.");
    // Characters that do not belong in a name become blanks, runs of blanks shrink to one and the
    // ends are trimmed: "a/b: c?" gives "a b c".
    EXPECT_EQ(design(kTwoColumns, "a/b: c?").json(), OrderedJson("a b c"));
    // Nothing of this name survives the cleaning, so the fallback is used.
    EXPECT_EQ(design(kTwoColumns, "!!!").json(), OrderedJson("Layout"));
    // The name was taken two calls earlier. "replace" answers with it, where "ask" would give
    // null.
    EXPECT_EQ(design(kTwoColumns, "a b c", "replace").json(), OrderedJson("a b c"));
    // A string is neither a window number nor a split, so reading the arguments fails before the
    // layout is checked.
    EXPECT_EQ(
        design("0").error(),
        "invalid args `tree` for command `layout_save_design`: data did not match any variant of untagged "
        "enum Node");
    EXPECT_EQ(
        design(kTwoColumns, "x", "merge").error(),
        "invalid args `onConflict` for command `layout_save_design`: unknown variant `merge`, expected one "
        "of `ask`, `replace`, `keep_both`");
}

TEST(LayoutDelete, UndoPutsTheLayoutBack) {
    LayoutApp app;
    // The name is cleaned before the lookup, and the error shows the cleaned form without the
    // slash.
    EXPECT_EQ(app.call_with_token("layout_delete", {{"name", "Gone/"}}).error(),
              "There is no saved layout called \"Gone\".");
    ASSERT_TRUE(app.call_with_token("layout_list").ok());
    auto deleted = app.call_with_token("layout_delete", {{"name", "Work"}});
    ASSERT_TRUE(deleted.ok());
    // Deleting answers with the text of the file. The caller has to keep it, because
    // layout_restore needs it for the undo.
    const std::string text = deleted.json().get<std::string>();
    auto restored = app.call_with_token("layout_restore", {{"text", text}});
    EXPECT_EQ(restored.json().dump(), R"({"name":"Work","renamed":false})");
    // "Work" is back by now, so a second restore takes a new name instead of overwriting it, and
    // reports that in renamed.
    auto twice = app.call_with_token("layout_restore", {{"text", text}});
    EXPECT_EQ(twice.json().dump(), R"({"name":"Work 2","renamed":true})");
    // Valid JSON, but not a layout, so parsing alone is not enough to accept it.
    EXPECT_EQ(app.call_with_token("layout_restore", {{"text", "[]"}}).error(),
              "This is not a Brelin layout file.");
}

TEST(LayoutOpen, ShowsTheSavedWindowsAsAFreshConversation) {
    LayoutApp app;
    ASSERT_TRUE(app.call_with_token("layout_list").ok());
    // Gives the task a past, to show below that opening a layout replaces the conversation and
    // does not add to it.
    app.look(3, [](Conversation& c) { c.requests = {"an older request"}; });
    auto opened = app.call_with_token("layout_open", {{"task", 3}, {"name", "Work"}});
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened.json().dump(),
              OrderedJson({{"prompt", "Open my saved layout \u201cWork\u201d"}}).dump());
    // "Work" has three windows: one render for the first, one split for each of the two others,
    // then done.
    EXPECT_EQ(app.event_names(),
              (std::vector<std::string>{"agent://render", "agent://split", "agent://split", "agent://done"}));
    auto done = app.desktop->named("agent://done").at(0).payload;
    EXPECT_EQ(done["text"], "Opened the layout \u201cWork\u201d.");
    EXPECT_EQ(done["task"], 3);
    auto splits = app.desktop->named("agent://split");
    EXPECT_EQ(splits.at(0).payload["index"], 1);
    EXPECT_EQ(splits.at(1).payload["index"], 2);
    // The last split carries the finished tree: window 0 takes 60 on the left, and windows 1 and 2
    // share the other 40, one above the other.
    EXPECT_EQ(
        splits.at(1).payload["tree"].dump(),
        R"({"split":"right","sizes":[60,40],"children":[0,{"split":"down","sizes":[50,50],"children":[1,2]}]})");
    app.look(3, [](Conversation& c) {
        EXPECT_EQ(c.requests, std::vector<std::string>{"Open my saved layout \u201cWork\u201d"});
        EXPECT_EQ(c.layout_name, "Work");
        EXPECT_EQ(c.windows.extra.size(), 2u);
        EXPECT_EQ(c.current_app, std::nullopt);
        EXPECT_FALSE(c.messages.empty());
    });
    // The extra windows came from a saved layout and the conversation carries its name, so nothing
    // is unsaved.
    EXPECT_EQ(app.call_with_token("layout_unsaved_tiles", {{"task", 3}}).json(), OrderedJson(false));
    EXPECT_EQ(app.call_with_token("layout_open", {{"task", 3}, {"name", "Nothing"}}).error(),
              "There is no saved layout called \"Nothing\".");
}

TEST(LayoutOpen, ABusyTaskIsToldBeforeTheFolderIsRead) {
    LayoutApp app;
    // Keeps a turn running in task 2 until release is answered, so both calls below meet a busy
    // task.
    auto release = app.start_turn(2);
    EXPECT_EQ(app.call_with_token("layout_open", {{"task", 2}, {"name", "Work"}}).error(),
              "Still working on the previous request. Press Esc to stop it.");
    EXPECT_EQ(app.call_with_token("layout_open_design", {{"task", 2}, {"tree", kTwoColumns}}).error(),
              "Still working on the previous request. Press Esc to stop it.");
    release->answer(true);
    // Reading the layouts would have created this folder. Its absence shows that the busy check
    // comes first.
    EXPECT_FALSE(fs::exists(app.folder()));
    EXPECT_TRUE(app.desktop->events().empty());
}

TEST(LayoutOpenDesign, OpensEmptyWindowsWithoutAName) {
    LayoutApp app;
    // Sets a request and a name that a refused open must leave alone and a successful one must
    // replace.
    app.look(4, [](Conversation& c) {
        c.requests = {"keep me"};
        c.layout_name = "Before";
    });
    OrderedJson wide = {
        {"split", "down"}, {"sizes", OrderedJson::array()}, {"children", OrderedJson::array()}};
    for (int i = 0; i < 101; ++i) {
        wide["sizes"].push_back(1);
        wide["children"].push_back(i);
    }
    EXPECT_EQ(app.call_with_token("layout_open_design", {{"task", 4}, {"tree", wide}}).error(),
              "A screen holds at most 100 windows.");
    // The tree is checked before the conversation is touched, so a refusal loses nothing.
    app.look(4, [](Conversation& c) { EXPECT_EQ(c.requests, std::vector<std::string>{"keep me"}); });

    auto opened = app.call_with_token("layout_open_design", {{"task", 4}, {"tree", kTwoColumns}});
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened.json()["prompt"], "Open the layout I drew in the Layouts card");
    EXPECT_EQ(app.desktop->named("agent://done").at(0).payload["text"], "Opened the layout you drew.");
    app.look(4, [](Conversation& c) {
        // A drawn layout has not been saved under a name, so the old one must go. If "Before"
        // stayed, the empty window would count as saved.
        EXPECT_EQ(c.layout_name, std::nullopt);
        ASSERT_EQ(c.windows.extra.size(), 1u);
        // The tree's window 1 is the first extra window, stored at index 0 but with 1 as its
        // number.
        EXPECT_EQ(c.windows.extra[0], placeholder_window(1));
    });
    EXPECT_EQ(app.call_with_token("layout_unsaved_tiles", {{"task", 4}}).json(), OrderedJson(true));
}

TEST(LayoutImport, ReadsAPickedFileIntoTheFolder) {
    LayoutApp app;
    // An empty script entry stands for a cancelled dialog, which answers null and is not an error.
    app.dialogs->script(std::nullopt);
    EXPECT_EQ(app.call_with_token("layout_import").json(), OrderedJson(nullptr));
    const std::vector<DialogRequest> shown = app.dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Import layout");
    EXPECT_EQ(shown[0].filter, (FileFilter{"Brelin layout", {"brelin-layout", "moxalt-layout"}}));

    Layout drawn =
        layout_from_tree("Shared", "2026-01-01", node_from_json(Json::parse(kTwoColumns.dump())).value())
            .value();
    const std::string text = layout_file_text(drawn);
    // Fills the file up to exactly the size limit. Newlines after the closing brace are white
    // space in JSON, so the content stays valid.
    const std::string padded = text + std::string(kMaxLayoutBytes - text.size(), '\n');
    app.dialogs->script(app.write("exact.brelin-layout", padded));
    EXPECT_EQ(app.call_with_token("layout_import").json().dump(), R"({"name":"Shared","renamed":false})");
    // The second file holds the same layout under the other extension. Its name is taken by now,
    // so it becomes "Shared 2".
    app.dialogs->script(app.write("again.moxalt-layout", text));
    EXPECT_EQ(app.call_with_token("layout_import").json().dump(), R"({"name":"Shared 2","renamed":true})");
    // One byte more than the file that was just accepted, so the limit itself is still allowed.
    app.dialogs->script(app.write("big.brelin-layout", padded + " "));
    EXPECT_EQ(app.call_with_token("layout_import").error(), "The file is larger than 20 MB.");
    // The length is given because the bytes contain zeros, at which a plain C string would end.
    // They are the start of a UTF-16 file, which is refused like any other unreadable text.
    app.dialogs->script(app.write("wide.brelin-layout", std::string("\xFF\xFE{\0\"\0", 6)));
    EXPECT_EQ(app.call_with_token("layout_import").error(), "This is not a Brelin layout file.");
    app.dialogs->script(app.dir.path() / "missing.brelin-layout");
    EXPECT_EQ(app.call_with_token("layout_import").error(),
              "Could not read the file: No such file or directory");
}

TEST(LayoutExport, WritesTheSavedLayoutInTheCurrentFormat) {
    LayoutApp app;
    EXPECT_EQ(app.call_with_token("layout_export", {{"name", "Unknown"}}).error(),
              "There is no saved layout called \"Unknown\".");
    // The name is looked up before the dialog opens, so nobody picks a place for a layout that
    // does not exist.
    EXPECT_TRUE(app.dialogs->shown().empty());

    fs::create_directories(app.folder());
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // export reads it. It uses format 1, with a column count instead of a tree.
    std::ofstream(app.folder() / "Old.brelin-layout")
        << R"({"moxalt_layout":1,"name":"Old","columns":2,"windows":[{"title":"A","html":"a"},{"title":"B","html":"b"}]})";
    app.dialogs->script(std::nullopt);
    EXPECT_EQ(app.call_with_token("layout_export", {{"name", "Old"}}).json(), OrderedJson(nullptr));
    EXPECT_EQ(app.dialogs->shown().at(0).suggested_name, "Old.brelin-layout");
    EXPECT_EQ(app.dialogs->shown().at(0).filter, (FileFilter{"Brelin layout", {"brelin-layout"}}));

    const fs::path target = app.dir.path() / "out.brelin-layout";
    app.dialogs->script(target);
    EXPECT_EQ(app.call_with_token("layout_export", {{"name", "Old"}}).json(), OrderedJson(target.string()));
    std::ifstream in(target);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    // A search from the back that may start only at position 0 is a test for the beginning of the
    // text. The old file must come out as format 2.
    EXPECT_EQ(written.rfind("{\n  \"brelin_layout\": 2,\n", 0), 0u);
    EXPECT_EQ(written.find("moxalt_layout"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask keeps the permission bits alone: the owner may read and write, everyone else has no
    // access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The export does not create missing folders, and the system's own error text reaches the
    // caller.
    app.dialogs->script(app.dir.path() / "no-such-folder" / "x.brelin-layout");
    EXPECT_EQ(app.call_with_token("layout_export", {{"name", "Old"}}).error(),
              "Could not save: No such file or directory");
}

}  // namespace
}  // namespace brelin
