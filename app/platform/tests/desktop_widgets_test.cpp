// Desktop widgets of the real program under a real window manager (openbox) on a screen of the test's own:
// saved widgets come back at a start at
// log-in with the main window hidden, undecorated, off the taskbar and pager, below other windows or above
// them when pinned, at the top right of the work area; closing one forgets it, and the quit step keeps the
// others for the next start. A widget whose web process is killed comes back working, and a plain second
// start brings back the hidden main window.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "app/platform/tests/drag.hpp"
#include "app/platform/tests/loopback_model.hpp"
#include "base/file.hpp"
#include "base/ids.hpp"

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with the headers above.
#include "app/platform/tests/program_screen.hpp"
// Xlib's image helpers, after Xlib itself.
#include <X11/Xutil.h>

namespace brelin {
namespace testing {
std::int64_t make_library_app(const std::filesystem::path& library, const std::string& title,
                              const std::string& html);
}  // namespace testing
namespace {

using namespace testing;

// One client window of the window manager.
struct Client {
    Window id = 0;
    std::string title;
    std::vector<std::string> states;
    Rect rect;
};

// The program on a screen of the test's own, under openbox.
class DesktopWidgetsOnScreen : public ProgramScreen {
  protected:
    void SetUp() override {
        ProgramScreen::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (std::system("command -v openbox >/dev/null") != 0) GTEST_SKIP() << "needs openbox";
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        manager_ = spawn_bound("/usr/bin/openbox", {}, std::move(env));
        ASSERT_TRUE(wait_for([&] { return root_cardinals("_NET_SUPPORTING_WM_CHECK").size() == 1; }))
            << "openbox did not start";
        // The work area as the window manager publishes it.
        ASSERT_TRUE(wait_for([&] { return (work = root_cardinals("_NET_WORKAREA")).size() >= 4; }))
            << "openbox published no work area";
        app_id = make_library_app(home / "library.sqlite", "Clock", "<p>tick</p>");
        ASSERT_GT(app_id, 0);
    }
    void TearDown() override {
        if (manager_ > 0) ::kill(manager_, SIGTERM), ::waitpid(manager_, nullptr, 0);
        ProgramScreen::TearDown();
    }

    std::vector<unsigned long> window_cardinals(Window w, const char* name, Atom type) {
        ::Display* d = display->get();
        Atom actual;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, type, &actual, &format,
                               &items, &after, &data) == Success &&
            data) {
            auto* values = reinterpret_cast<unsigned long*>(data);
            out.assign(values, values + items);
        }
        if (data) XFree(data);
        return out;
    }
    std::vector<unsigned long> root_cardinals(const char* name) {
        Atom type = std::string_view(name) == "_NET_SUPPORTING_WM_CHECK" ? XA_WINDOW : XA_CARDINAL;
        return window_cardinals(DefaultRootWindow(display->get()), name, type);
    }

    // The program's windows the window manager knows, in the order it lists them.
    std::vector<Client> clients(pid_t pid) {
        ::Display* d = display->get();
        std::vector<Client> out;
        for (unsigned long w : window_cardinals(DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
            auto owner = window_cardinals(w, "_NET_WM_PID", XA_CARDINAL);
            if (owner.size() != 1 || static_cast<pid_t>(owner[0]) != pid) continue;
            Client client;
            client.id = w;
            client.title = display->title(w);
            for (unsigned long atom : window_cardinals(w, "_NET_WM_STATE", XA_ATOM)) {
                char* text = XGetAtomName(d, atom);
                if (text) client.states.emplace_back(text), XFree(text);
            }
            client.rect = display->geometry(w);
            out.push_back(std::move(client));
        }
        return out;
    }
    std::vector<Client> widgets_of(pid_t pid, std::size_t count) {
        std::vector<Client> found;
        EXPECT_TRUE(wait_for([&] {
            found = clients(pid);
            return found.size() == count && std::all_of(found.begin(), found.end(), [](const Client& c) {
                       return c.title == "Brelin widget";
                   });
        })) << "expected "
            << count << " widgets, found " << found.size();
        return found;
    }
    static bool has(const Client& client, std::string_view state) {
        return std::find(client.states.begin(), client.states.end(), state) != client.states.end();
    }
    std::string widgets_file() { return read_file(home / "desktop-widgets.json"); }
    // A library app of that page, saved as the one widget open.
    void save_one_widget(const std::string& title, const std::string& html) {
        const std::int64_t id = make_library_app(home / "library.sqlite", title, html);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(
            write_file_atomic(home / "desktop-widgets.json", "[{\"app_id\":" + std::to_string(id) + "}]")
                .has_value());
    }
    // The program's one widget once it shows its app's green page, else 0.
    Window green_widget(const Program& program) {
        auto widgets = widgets_of(program.pid(), 1);
        if (widgets.size() != 1) return 0;
        const Window widget = widgets[0].id;
        if (!wait_for([&] { return shows_green(widget); })) {
            ADD_FAILURE() << "the widget never showed its app";
            return 0;
        }
        return widget;
    }
    bool shows_green(Window widget) { return pixel_at(display->get(), widget, 210, 400) == 0x00c853; }
    static unsigned long pixel_at(::Display* d, Window w, int x, int y);
    // Activates `target`, drags from (x, y) with the pointer to a `part`th of the way across it and half way
    // down, and lets the main loop run for `settle`. False when the drag could not be made.
    bool drop_onto(Window target, int x, int y, int part, std::chrono::seconds settle) {
        const std::string raise = "xdotool windowactivate --sync " + std::to_string(target);
        std::system(raise.c_str());
        const Rect at = display->geometry(target);
        const bool dragged =
            drag_with_pointer(x, y, at.x + static_cast<int>(at.w) / part, at.y + static_cast<int>(at.h) / 2);
        run_until([] { return false; }, settle);
        return dragged;
    }
    // The × at the right of a widget's bar, as the person clicks it (the bar shows while the pointer is on
    // the widget).
    void click_close_button(Window widget) {
        const Rect at = display->geometry(widget);
        const std::string click = "xdotool mousemove " + std::to_string(at.x + 200) + " " +
                                  std::to_string(at.y + 100) + " sleep 0.3 mousemove " +
                                  std::to_string(at.x + static_cast<int>(at.w) - 15) + " " +
                                  std::to_string(at.y + 14) + " sleep 0.3 click 1";
        ASSERT_EQ(std::system(click.c_str()), 0);
    }

    std::int64_t app_id = 0;
    std::vector<unsigned long> work;  // x, y, width, height of the work area
    pid_t manager_ = -1;
};

TEST_F(DesktopWidgetsOnScreen, SavedWidgetsComeBackAtLogInAndTheQuitStepKeepsThem) {
    ASSERT_TRUE(write_file_atomic(home / "desktop-widgets.json",
                                  "[{\"app_id\":" + std::to_string(app_id) +
                                      "},{\"app_id\":" + std::to_string(app_id) +
                                      ",\"pinned\":true},{\"app_id\":" + std::to_string(app_id) + "}]")
                    .has_value());
    {
        Program program(home, {"--host-local", "--autostart"});
        auto widgets = widgets_of(program.pid(), 3);
        ASSERT_EQ(widgets.size(), 3u);
        // The top right of the work area, one margin further for each one open.
        const int right = static_cast<int>(work[0] + work[2]), top = static_cast<int>(work[1]);
        EXPECT_EQ(widgets[0].rect, (Rect{right - 444, top + 24, 420, 600}));
        EXPECT_EQ(widgets[1].rect, (Rect{right - 444 - 24, top + 48, 420, 600}));
        for (const Client& widget : widgets) {
            EXPECT_TRUE(has(widget, "_NET_WM_STATE_SKIP_TASKBAR"));
            EXPECT_TRUE(has(widget, "_NET_WM_STATE_SKIP_PAGER"));
        }
        EXPECT_TRUE(has(widgets[0], "_NET_WM_STATE_BELOW"));
        EXPECT_TRUE(has(widgets[1], "_NET_WM_STATE_ABOVE"));
        EXPECT_FALSE(has(widgets[1], "_NET_WM_STATE_BELOW"));
        // Undecorated: the window manager's frame is the window itself.
        XWindowAttributes attrs{};
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        XQueryTree(display->get(), widgets[0].id, &root, &parent, &children, &count);
        if (children) XFree(children);
        XGetWindowAttributes(display->get(), parent, &attrs);
        EXPECT_EQ(attrs.width, 420);
        EXPECT_EQ(attrs.height, 600);

        // Closing one as the window manager does forgets it at once.
        display->close(widgets[2].id);
        widgets_of(program.pid(), 2);
        EXPECT_TRUE(wait_for([&] {
            const std::string now = widgets_file();
            return std::count(now.begin(), now.end(), '{') == 2;
        })) << widgets_file();
        ::kill(program.pid(), SIGTERM);
        EXPECT_EQ(program.wait_exit(), 0);
    }
    const std::string saved = widgets_file();
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '{'), 2) << saved;
    EXPECT_NE(saved.find("\"pinned\": true"), std::string::npos) << saved;

    Program again(home, {"--host-local", "--autostart"});
    auto widgets = widgets_of(again.pid(), 2);
    ASSERT_EQ(widgets.size(), 2u);
    EXPECT_TRUE(has(widgets[1], "_NET_WM_STATE_ABOVE"));
    EXPECT_EQ(widgets[0].rect,
              (Rect{static_cast<int>(work[0] + work[2]) - 444, static_cast<int>(work[1]) + 24, 420, 600}));
}

// The colour of the pixel at (x, y) of window `w`, as 0xRRGGBB.
unsigned long DesktopWidgetsOnScreen::pixel_at(::Display* d, Window w, int x, int y) {
    XImage* image = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
}

// A widget whose page's web process is killed comes back with its app, and its × still removes it: the page
// loaded again gets a fresh key, and the × needs none.
TEST_F(DesktopWidgetsOnScreen, AKilledWidgetComesBackWorkingAndItsCloseButtonRemovesIt) {
    save_one_widget("Green", "<body style='margin:0;background:#00c853'>");
    Program program(home, {"--host-local", "--autostart"});
    const Window widget = green_widget(program);
    ASSERT_NE(widget, 0u);
    const auto shows_app = [&] { return shows_green(widget); };

    // Its page's process: the second web process. The hidden main window's page started first; the spare
    // view's, made once the start has settled because a widget is pinned, may have come after.
    std::set<pid_t> before = web_processes_of(program.pid());
    ASSERT_GE(before.size(), 2u);
    ::kill(*std::next(before.begin()), SIGKILL);
    ASSERT_TRUE(wait_for([&] {
        const auto now = web_processes_of(program.pid());
        return std::any_of(now.begin(), now.end(), [&](pid_t pid) { return !before.contains(pid); });
    })) << "no web process took the killed one's place";
    // The old picture may stay until the page is drawn again: first its loss, then the app once more.
    wait_for([&] { return !shows_app(); }, std::chrono::seconds(5));
    EXPECT_TRUE(wait_for(shows_app)) << "the widget did not come back with its app";

    click_close_button(widget);
    EXPECT_TRUE(wait_for([&] { return clients(program.pid()).empty(); })) << "the widget stayed";
    EXPECT_TRUE(wait_for([&] { return widgets_file() == "[]"; })) << widgets_file();
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0);
}

// A widget whose app loops for ever is removed by one click on its ×, with no key pressed: the page cannot
// answer the click, so the program, which asks it, closes the widget itself once the page has not answered
// for the hang limit; the widget is forgotten as after any ×.
TEST_F(DesktopWidgetsOnScreen, ALoopingWidgetsCloseButtonRemovesItByAClick) {
    save_one_widget(
        "Loop",
        "<body style='margin:0;background:#00c853'><script>setTimeout(() => { for (;;) {} }, 1500)"
        "</script>");
    Program program(home, {"--host-local", "--autostart"});
    const Window widget = green_widget(program);
    ASSERT_NE(widget, 0u);
    std::this_thread::sleep_for(3s);  // the app loops by now
    click_close_button(widget);
    EXPECT_TRUE(wait_for([&] { return clients(program.pid()).empty(); }, 40s)) << "the widget stayed";
    EXPECT_TRUE(wait_for([&] { return widgets_file() == "[]"; })) << widgets_file();
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0);
}

// With the main window hidden (a start at log-in with a widget open) and no tray, a plain second start brings
// the main window back and ends with 0; the running one stays.
TEST_F(DesktopWidgetsOnScreen, APlainSecondStartShowsTheHiddenMainWindow) {
    ASSERT_TRUE(
        write_file_atomic(home / "desktop-widgets.json", "[{\"app_id\":" + std::to_string(app_id) + "}]")
            .has_value());
    Program program(home, {"--host-local", "--autostart"});
    widgets_of(program.pid(), 1);
    const auto main_shown = [&] {
        const auto now = clients(program.pid());
        return std::any_of(now.begin(), now.end(), [](const Client& c) { return c.title == "Brelin"; });
    };
    EXPECT_FALSE(main_shown());
    Program second(home, {"--host-local"});
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_TRUE(wait_for(main_shown)) << "the main window stayed hidden";
    // For a person to look at: the message box at its one-line height, not stretched.
    std::this_thread::sleep_for(3s);
    keep_shot("second-start-main");
    EXPECT_EQ(program.wait_exit(std::chrono::milliseconds(100)), std::nullopt)
        << "the running instance must stay";
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0);
}

// Brelin's own page addresses and a blank page, dragged with the pointer from another program's window and
// dropped on each kind of window: the widget and the app window show their app again (their page, started
// afresh, got a new key and loaded it), the prompts window (opened by the app's prompts button over an app
// the loopback model made in the main window) still closes by its Escape, which its page sends as a command,
// and the main window's page still holds a working session token: Ctrl+Q sends it with "quit", and the
// program ends.
TEST_F(DesktopWidgetsOnScreen, EachWindowKeepsAWorkingPageWhateverAddressIsDroppedOnIt) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const std::int64_t green =
        make_library_app(home / "library.sqlite", "Green", "<body style='margin:0;background:#00c853'>");
    const std::string addresses[] = {"about:blank", "app://localhost/index.html",
                                     "app://localhost/prompts-window.html"};
    // The model that makes the main window's app, so its prompts window can be opened.
    LoopbackModel model("drop-model", [](const nlohmann::json& body, int) {
        if (last_role(body) == "tool")
            return chat_stream({nlohmann::json{{"content", "Ready."}}}, "stop", "drop-model");
        return render_call_stream("Teal", "<body style='margin:0;background:#00897b'>", "drop-model");
    });
    write_file_atomic(home / "config.toml",
                      "provider = \"custom\"\n\n[providers.custom]\nname = \"Drop\"\nbase_url = "
                      "\"http://127.0.0.1:" +
                          std::to_string(model.port()) + "/v1\"\nmodel = \"drop-model\"\n");
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        const std::string row = address.substr(address.rfind('/') + 1);
        // The widget pinned above the main window, which opens maximized.
        ASSERT_TRUE(write_file_atomic(home / "desktop-widgets.json",
                                      "[{\"app_id\":" + std::to_string(green) + ",\"pinned\":true}]")
                        .has_value());
        Program program(home, {"--host-local"});
        Window main = 0, widget = 0, app = 0;
        ASSERT_TRUE(wait_for([&] {
            for (const Client& c : clients(program.pid())) {
                if (c.title == "Brelin") main = c.id;
                if (c.title == "Brelin widget") widget = c.id;
            }
            return main != 0 && widget != 0;
        })) << "no main window and widget";
        // The app in a window of its own, as a second start with "--app" asks.
        Program second(home, {"--host-local", "--app", std::to_string(green)});
        EXPECT_EQ(second.wait_exit(), 0);
        ASSERT_TRUE(wait_for([&] {
            for (const Client& c : clients(program.pid()))
                if (c.id != main && c.id != widget) app = c.id;
            return app != 0;
        })) << "no app window";
        const auto green_in = [&](Window w) {
            const Rect at = display->geometry(w);
            return pixel_at(display->get(), w, static_cast<int>(at.w) / 2, static_cast<int>(at.h) * 2 / 3) ==
                   0x00c853;
        };
        ASSERT_TRUE(wait_for([&] { return green_in(widget); })) << "the widget never showed its app";
        // Out from under the widget, which opens at the same place and stays above.
        const std::string apart =
            "xdotool windowmove " + std::to_string(app) + " 40 120 windowactivate " + std::to_string(app);
        std::system(apart.c_str());
        keep_shot(row + "-0-start");
        ASSERT_TRUE(wait_for([&] { return green_in(app); })) << "the app window never showed its app";

        // An app in the main window from the model, then its prompts window by the button beside the message
        // box.
        const Rect main_at = display->geometry(main);
        const auto main_point = [&](int dx_from_middle, int up_from_bottom) {
            return std::to_string(main_at.x + static_cast<int>(main_at.w) / 2 + dx_from_middle) + " " +
                   std::to_string(main_at.y + static_cast<int>(main_at.h) - up_from_bottom);
        };
        std::system(("xdotool windowactivate --sync " + std::to_string(main) + " mousemove " +
                     main_point(0, static_cast<int>(main_at.h) / 5) + " click 1 sleep 0.5")
                        .c_str());
        std::system("xdotool type --delay 25 'a teal app' && xdotool key Return");
        ASSERT_TRUE(wait_for([&] {
            return pixel_at(display->get(), main, static_cast<int>(main_at.w) / 4,
                            static_cast<int>(main_at.h) / 2) == 0x00897b;
        })) << "the model's app never showed in the main window";
        Window prompts = 0;
        ASSERT_TRUE(wait_for([&] {
            std::system(("xdotool mousemove " + main_point(405, 33) + " click 1").c_str());
            for (const Client& c : clients(program.pid()))
                if (c.id != main && c.id != widget && c.id != app) prompts = c.id;
            if (prompts == 0) std::this_thread::sleep_for(2s);
            return prompts != 0;
        })) << "no prompts window";
        keep_shot(row + "-0-prompts");

        DragSource source(address);
        gtk_window_set_keep_above(source.window, TRUE);
        ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(source.window)); },
                              std::chrono::seconds(5)));
        int sx = 0, sy = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(source.window)), &sx, &sy);
        for (Window target : {widget, app}) {
            // Long enough for a page that was replaced to show it; then the app must be back.
            ASSERT_TRUE(drop_onto(target, sx + 30, sy + 20, 2, std::chrono::seconds(2)));
            keep_shot(row + (target == widget ? "-widget" : "-app-window"));
            EXPECT_TRUE(wait_for([&] { return green_in(target); }))
                << (target == widget ? "the widget" : "the app window") << " lost its app";
        }
        {
            // On the prompts window, below the widget pinned at the top right; then its page, started afresh
            // or left as it was, closes the window by Escape.
            const Rect at = display->geometry(prompts);
            ASSERT_TRUE(drag_with_pointer(sx + 30, sy + 20, at.x + static_cast<int>(at.w) / 2,
                                          at.y + static_cast<int>(at.h) * 9 / 10));
            run_until([] { return false; }, std::chrono::seconds(3));
            keep_shot(row + "-prompts");
            const auto prompts_open = [&] {
                const auto now = clients(program.pid());
                return std::any_of(now.begin(), now.end(), [&](const Client& c) { return c.id == prompts; });
            };
            EXPECT_TRUE(wait_for([&] {
                std::system(
                    ("xdotool windowactivate " + std::to_string(prompts) + " sleep 0.3 key Escape").c_str());
                std::this_thread::sleep_for(1s);
                return !prompts_open();
            })) << "the prompts window's page did not close it";
        }
        ASSERT_TRUE(drop_onto(main, sx + 30, sy + 20, 3, std::chrono::seconds(3)));
        keep_shot(row + "-main");
        // The page's quit call carries its token; a page without a working one is refused and the
        // program keeps running. Asked again while a page started afresh is still booting.
        const Rect at = display->geometry(main);
        std::optional<int> code;
        for (int attempt = 0; attempt < 10 && !code; ++attempt) {
            const std::string keys =
                "xdotool mousemove " + std::to_string(at.x + static_cast<int>(at.w) / 2) + " " +
                std::to_string(at.y + static_cast<int>(at.h) * 4 / 5) + " click 1 sleep 0.3 key ctrl+q";
            std::system(keys.c_str());
            code = program.wait_exit(std::chrono::seconds(3));
        }
        EXPECT_EQ(code, std::optional<int>(0)) << "the main window's page could not quit";
    }
}

}  // namespace
}  // namespace brelin
