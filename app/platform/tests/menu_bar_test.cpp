// The native menu bar under the test display, driven through the X server as a person's keys would be
// (xdotool): access keys open their menu and Alt+Shift does not, an accelerator acts once and never also
// reaches the page, a disabled item lets its key through, and the bar reads back as drawn.
//
// ctest runs each test in a process of its own.
#include "app/platform/menu_bar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/main_loop.hpp"
#include "app/platform/tests/main_loop.hpp"

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with the headers above.
#include "app/platform/tests/desktop_probe.hpp"

namespace brelin {
namespace {

const char* kModel = R"({"id":"bar","kind":"menu","text":"","enabled":true,"items":[
  {"id":"file","kind":"submenu","text":"&File","enabled":true,"items":[
    {"id":"myapps","kind":"item","text":"Open &my apps…","enabled":true,"accelerator":"CmdOrCtrl+O"},
    {"id":"sep","kind":"predefined","text":"","enabled":true,"item":"Separator"},
    {"id":"recent-1","kind":"item","text":"&1 Fish && Chips","enabled":true},
    {"id":"recent-2","kind":"item","text":"&2 my_app","enabled":true},
    {"id":"recent-10","kind":"item","text":"1&0 App 10","enabled":true}]},
  {"id":"app","kind":"submenu","text":"&App","enabled":true,"items":[
    {"id":"cmd-app-lock","kind":"check","text":"Loc&k","enabled":true,"checked":false},
    {"id":"cmd-app-edit","kind":"check","text":"Edi&t","enabled":false,"checked":true}]},
  {"id":"view","kind":"submenu","text":"&View","enabled":true,"items":[
    {"id":"fullscreen","kind":"item","text":"&Toggle full screen","enabled":true,"accelerator":"F11"},
    {"id":"present","kind":"item","text":"&Show the app full screen","enabled":false,"accelerator":"F10"}]}]})";

struct Seen {
    std::vector<std::string> choices;
    std::vector<std::string> page_keys;
};

gboolean on_page_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    static_cast<Seen*>(data)->page_keys.push_back(gdk_keyval_name(event->keyval));
    return FALSE;
}

constexpr const char* kTitle = "brelin-menu-bar-test";

// Sends keys through the X server to the window, while the main loop keeps running.
void press(GtkWindow*, const std::string& keys) {
    std::atomic<bool> done = false;
    std::thread sender([&] {
        std::string command = std::string("xdotool search --sync --name ") + kTitle +
                              " windowfocus --sync key --delay 30 " + keys;
        (void)std::system(command.c_str());
        done = true;
    });
    run_until([&] { return done.load(); });
    sender.join();
    // Let GTK handle what arrived.
    auto until = g_get_monotonic_time() + 300000;
    run_until([&] { return g_get_monotonic_time() > until; });
}

bool menu_shown(GtkWindow* window, int index) {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    GtkWidget* bar = GTK_WIDGET(children->data);
    g_list_free(children);
    GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
    GtkWidget* item = GTK_WIDGET(g_list_nth_data(tops, static_cast<guint>(index)));
    g_list_free(tops);
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
    return sub != nullptr && gtk_widget_get_mapped(sub);
}

void close_menus(GtkWindow* window) {
    press(window, "Escape Escape");
}

TEST(MenuBar, DrawsThePageModelAndActsOnKeysOnce) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    if (std::system("command -v xdotool >/dev/null && command -v Xvfb >/dev/null") != 0)
        GTEST_SKIP() << "needs xdotool and Xvfb";
    // Keys go through the X server: a screen of its own keeps other suites' windows from taking them.
    const pid_t screen = start_private_screen();
    ASSERT_GT(screen, 0) << "Xvfb did not start";
    struct EndScreen {
        pid_t pid;
        ~EndScreen() { ::kill(pid, SIGTERM), ::waitpid(pid, nullptr, 0); }
    } end_screen{screen};
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    mark_main_thread();

    Seen seen;
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(window, 600, 400);
    gtk_window_set_title(window, kTitle);
    GtkWidget* page = gtk_text_view_new();  // stands in for the web view: it has the keyboard
    gtk_container_add(GTK_CONTAINER(window), page);
    g_signal_connect(page, "key-press-event", G_CALLBACK(on_page_key), &seen);

    auto made = set_window_menu(window, nlohmann::json::parse(kModel),
                                [&](const std::string& id, std::optional<bool> checked) {
                                    seen.choices.push_back(id + (checked ? (*checked ? ":on" : ":off") : ""));
                                });
    ASSERT_TRUE(made) << made.error();
    // Built before the first show, as this test has always had it (the bar is otherwise built on a later
    // turn).
    ASSERT_EQ(describe_window_menu(window).size(), 3u);
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_widget_grab_focus(page);
    run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); });

    // Read back as drawn.
    nlohmann::json bar = describe_window_menu(window);
    ASSERT_EQ(bar.size(), 3u);
    EXPECT_EQ(bar[0]["label"], "_File");
    EXPECT_EQ(bar[0]["text"], "File");
    EXPECT_EQ(bar[0]["mnemonic"], "f");
    const auto& file = bar[0]["items"];
    EXPECT_EQ(file[0]["accelerator"], "<Control>o");
    EXPECT_EQ(file[1]["kind"], "separator");
    EXPECT_EQ(file[2]["text"], "1 Fish & Chips");
    EXPECT_EQ(file[3]["text"], "2 my_app");
    EXPECT_EQ(file[4]["text"], "10 App 10");
    EXPECT_EQ(file[4]["mnemonic"], "0");
    EXPECT_EQ(bar[1]["items"][1]["enabled"], false);
    EXPECT_EQ(bar[1]["items"][1]["checked"], true);

    // Changes one entry at a time; the page's own check changes are no choices.
    ASSERT_TRUE(set_menu_checked(window, "cmd-app-lock", true));
    ASSERT_TRUE(set_menu_enabled(window, "cmd-app-edit", true));
    ASSERT_TRUE(set_menu_text(window, "recent-2", "&2 other_app"));
    ASSERT_TRUE(append_menu_items(
        window, "file",
        nlohmann::json::parse(R"([{"id":"recent-3","kind":"item","text":"&3 New","enabled":true}])")));
    ASSERT_TRUE(remove_menu_item(window, "file", "recent-10"));
    EXPECT_EQ(set_menu_enabled(window, "nothing", true).error(), "No menu entry nothing.");
    bar = describe_window_menu(window);
    EXPECT_EQ(bar[1]["items"][0]["checked"], true);
    EXPECT_EQ(bar[1]["items"][1]["enabled"], true);
    EXPECT_EQ(bar[0]["items"][3]["text"], "2 other_app");
    EXPECT_EQ(bar[0]["items"][4]["id"], "recent-3");
    EXPECT_EQ(bar[0]["items"].size(), 5u);
    EXPECT_TRUE(seen.choices.empty());

    // F11: the bar's item acts once and the page never sees the key.
    press(window, "F11");
    EXPECT_EQ(seen.choices, std::vector<std::string>{"fullscreen"});
    EXPECT_EQ(std::count(seen.page_keys.begin(), seen.page_keys.end(), "F11"), 0);

    // F10 belongs to a disabled item: the key goes on to the page, and GTK does not open the bar with it.
    press(window, "F10");
    EXPECT_EQ(std::count(seen.page_keys.begin(), seen.page_keys.end(), "F10"), 1);
    EXPECT_FALSE(menu_shown(window, 0));

    // Alt+F opens File; Alt+Shift+F opens nothing and reaches the page.
    press(window, "alt+f");
    EXPECT_TRUE(menu_shown(window, 0));
    close_menus(window);
    EXPECT_FALSE(menu_shown(window, 0));
    press(window, "alt+shift+f");
    EXPECT_FALSE(menu_shown(window, 0));
    EXPECT_FALSE(menu_shown(window, 2));

    // The page's Alt+letter path opens the menu too; a click on a check flips it and says so.
    EXPECT_TRUE(open_window_menu(window, U'v'));
    run_until([&] { return menu_shown(window, 2); }, std::chrono::seconds(5));
    EXPECT_TRUE(menu_shown(window, 2));
    close_menus(window);
    EXPECT_FALSE(open_window_menu(window, U'q'));
    seen.choices.clear();
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    GtkWidget* menubar = GTK_WIDGET(children->data);
    g_list_free(children);
    GList* tops = gtk_container_get_children(GTK_CONTAINER(menubar));
    GtkWidget* app_menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(g_list_nth_data(tops, 1)));
    g_list_free(tops);
    GList* app_items = gtk_container_get_children(GTK_CONTAINER(app_menu));
    gtk_menu_item_activate(GTK_MENU_ITEM(app_items->data));
    g_list_free(app_items);
    EXPECT_EQ(seen.choices, std::vector<std::string>{"cmd-app-lock:off"});

    // A rebuild replaces the bar in place.
    ASSERT_TRUE(set_window_menu(
        window,
        nlohmann::json::parse(
            R"({"id":"bar","kind":"menu","items":[{"id":"help","kind":"submenu","text":"&Help","items":[]}]})"),
        nullptr));
    bar = describe_window_menu(window);
    ASSERT_EQ(bar.size(), 1u);
    EXPECT_EQ(bar[0]["text"], "Help");
    gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

// The page's view on screen when the bar arrives: with room made before the first show the view stays where
// it is and keeps its drawing; without it the view is taken off the window and put back (unrealised), which
// is what start-up avoids for the main window.
TEST(MenuBar, ABarOverAShownPageLeavesThePageInPlaceWhenRoomWasMade) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    mark_main_thread();
    for (const bool room : {true, false}) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
        GtkWidget* page = gtk_drawing_area_new();
        gtk_container_add(GTK_CONTAINER(window), page);
        if (room) make_room_for_menu_bar(GTK_WINDOW(window));
        int unrealised = 0;
        g_signal_connect_swapped(page, "unrealize", G_CALLBACK(+[](int* n) { ++*n; }), &unrealised);
        gtk_widget_show_all(window);
        ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(page); }, std::chrono::seconds(10)));
        GtkWidget* parent = gtk_widget_get_parent(page);

        ASSERT_TRUE(set_window_menu(GTK_WINDOW(window), nlohmann::json::parse(kModel),
                                    [](const std::string&, std::optional<bool>) {})
                        .has_value());
        run_until([&] { return gtk_widget_get_mapped(page); }, std::chrono::seconds(10));
        EXPECT_EQ(describe_window_menu(GTK_WINDOW(window)).size(), 3u);
        if (room) {
            EXPECT_EQ(gtk_widget_get_parent(page), parent);
            EXPECT_EQ(unrealised, 0) << "the page was taken off the window";
        } else {
            EXPECT_GT(unrealised, 0) << "the fixture no longer shows what the room avoids";
        }
        gtk_widget_destroy(window);
    }
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

// The labels of the top menus GTK holds above the page right now, read from the widgets themselves (reading
// the bar back through describe_window_menu would build a bar that is still waiting).
std::vector<std::string> tops_on_screen(GtkWindow* window) {
    std::vector<std::string> out;
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    GtkWidget* first = GTK_WIDGET(children->data);
    g_list_free(children);
    if (!GTK_IS_MENU_BAR(first)) return out;
    GList* tops = gtk_container_get_children(GTK_CONTAINER(first));
    for (GList* t = tops; t; t = t->next) {
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(t->data));
        if (label && *label) out.emplace_back(label);
    }
    g_list_free(tops);
    return out;
}

// Lets the main loop take a few turns, so that whatever was left for a later turn has run.
void let_the_loop_turn() {
    const gint64 until = g_get_monotonic_time() + 200000;
    run_until([&] { return g_get_monotonic_time() > until; }, std::chrono::seconds(10));
}

struct ShownPage {
    GtkWindow* window = nullptr;
    GtkWidget* page = nullptr;
};

// A window with room made for its bar before the first show, and a stand-in page, on screen.
class MenuBarOnScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        mark_main_thread();
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
        GtkWidget* page = gtk_drawing_area_new();
        gtk_container_add(GTK_CONTAINER(window), page);
        make_room_for_menu_bar(GTK_WINDOW(window));
        gtk_widget_show_all(window);
        run_until([&] { return gtk_widget_get_mapped(page); }, std::chrono::seconds(10));
        let_the_loop_turn();
        shown = {GTK_WINDOW(window), page};
    }
    void TearDown() override { close(); }
    void close() {
        if (shown.window) gtk_widget_destroy(GTK_WIDGET(shown.window));
        shown = {};
    }
    ShownPage shown;
};

// The caller has its answer as soon as the description is read and checked; GTK builds the bar on a later
// turn of the main loop, and the bar then is the one described.
TEST_F(MenuBarOnScreen, AnswersOnceTheDescriptionIsCheckedAndBuildsTheBarOnALaterTurn) {
    ASSERT_TRUE(gtk_widget_get_mapped(shown.page));

    std::vector<std::string> chosen;
    ASSERT_TRUE(set_window_menu(shown.window, nlohmann::json::parse(kModel),
                                [&](const std::string& id, std::optional<bool>) { chosen.push_back(id); }));
    EXPECT_TRUE(tops_on_screen(shown.window).empty()) << "the bar was built before the call answered";

    let_the_loop_turn();
    EXPECT_EQ(tops_on_screen(shown.window), (std::vector<std::string>{"_File", "_App", "_View"}));
    nlohmann::json bar = describe_window_menu(shown.window);
    ASSERT_EQ(bar.size(), 3u);
    EXPECT_EQ(bar[0]["items"][0]["accelerator"], "<Control>o");
    EXPECT_EQ(bar[1]["items"][1]["checked"], true);
    // The choice the caller gave is the one the built bar calls.
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(shown.window))));
    GList* tops = gtk_container_get_children(GTK_CONTAINER(children->data));
    GList* file =
        gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops->data))));
    gtk_menu_item_activate(GTK_MENU_ITEM(file->data));
    EXPECT_EQ(chosen, std::vector<std::string>{"myapps"});
    g_list_free(file);
    g_list_free(tops);
    g_list_free(children);
}

// Bad descriptions still fail with their error, and the bar on screen stays as it was.
TEST_F(MenuBarOnScreen, ABadDescriptionFailsAndLeavesTheBar) {
    ASSERT_TRUE(set_window_menu(shown.window, nlohmann::json::parse(kModel), nullptr));
    let_the_loop_turn();

    struct Case {
        const char* model;
        const char* error;
    };
    const Case cases[] = {
        {R"({"id":"bar","kind":"item","text":"File"})", "A menu bar must be a menu."},
        {R"({"id":"bar","kind":"menu","items":[{"id":"x","kind":"item","text":"A"},{"id":"x","kind":"item","text":"B"}]})",
         nullptr},
        {R"({"id":"bar","kind":"menu","items":[{"id":"","kind":"item","text":"A"}]})", nullptr},
        {R"([1,2])", nullptr},
    };
    for (const Case& c : cases) {
        auto made = set_window_menu(shown.window, nlohmann::json::parse(c.model), nullptr);
        ASSERT_FALSE(made.has_value()) << c.model;
        EXPECT_FALSE(made.error().empty()) << c.model;
        if (c.error) {
            EXPECT_EQ(made.error(), c.error);
        }
        let_the_loop_turn();
        EXPECT_EQ(tops_on_screen(shown.window), (std::vector<std::string>{"_File", "_App", "_View"}))
            << c.model;
    }
}

// Calls that change the bar right after it was described act on that bar, in their order, built or not; the
// last of two descriptions given in one turn wins; a window closed before its turn gets no bar.
TEST_F(MenuBarOnScreen, LaterCallsActOnTheBarJustDescribed) {
    ASSERT_TRUE(set_window_menu(shown.window, nlohmann::json::parse(kModel), nullptr));
    ASSERT_TRUE(set_menu_enabled(shown.window, "present", true));
    ASSERT_TRUE(set_menu_checked(shown.window, "cmd-app-lock", true));
    ASSERT_TRUE(append_menu_items(
        shown.window, "file",
        nlohmann::json::parse(R"([{"id":"recent-3","kind":"item","text":"&3 New","enabled":true}])")));
    let_the_loop_turn();
    nlohmann::json bar = describe_window_menu(shown.window);
    EXPECT_EQ(bar[2]["items"][1]["enabled"], true);
    EXPECT_EQ(bar[1]["items"][0]["checked"], true);
    EXPECT_EQ(bar[0]["items"].back()["id"], "recent-3");

    ASSERT_TRUE(set_window_menu(shown.window, nlohmann::json::parse(kModel), nullptr));
    ASSERT_TRUE(set_window_menu(
        shown.window,
        nlohmann::json::parse(
            R"({"id":"bar","kind":"menu","items":[{"id":"help","kind":"submenu","text":"&Help","items":[]}]})"),
        nullptr));
    let_the_loop_turn();
    EXPECT_EQ(tops_on_screen(shown.window), std::vector<std::string>{"_Help"});

    ASSERT_TRUE(set_window_menu(shown.window, nlohmann::json::parse(kModel), nullptr));
    close();
    let_the_loop_turn();  // the build left for this turn finds the window closed
}

// With room made before the first show, the page keeps its size when the page's bar arrives: the web process
// has nothing to lay out again in the middle of the page's start.
TEST_F(MenuBarOnScreen, ThePageKeepsItsSizeWhenTheBarArrives) {
    const int width = gtk_widget_get_allocated_width(shown.page);
    const int height = gtk_widget_get_allocated_height(shown.page);
    int resized = 0;
    g_signal_connect_swapped(shown.page, "size-allocate", G_CALLBACK(+[](int* n) { ++*n; }), &resized);

    ASSERT_TRUE(set_window_menu(shown.window, nlohmann::json::parse(kModel), nullptr));
    let_the_loop_turn();
    ASSERT_EQ(tops_on_screen(shown.window).size(), 3u);
    EXPECT_EQ(gtk_widget_get_allocated_width(shown.page), width);
    EXPECT_EQ(gtk_widget_get_allocated_height(shown.page), height);
    EXPECT_EQ(resized, 0) << "the page was given a new size";
    close();  // before `resized` goes out of scope
}

}  // namespace
}  // namespace brelin
