// The host page in the program's own web engine against the real IPC entry: what the person types into the
// source card (lines ended with Enter, key by key as GTK delivers them) and what Replace all changes across
// lines is what Save keeps, byte for byte; the end of a turn, while the person works in another window, is
// told to the back end, which shows it as a system notification; File > Export to PDF of an app whose script
// writes its numbers as it runs gives a PDF file whose text holds those numbers; and a card that comes up under
// a pointer resting on the rail takes the rail's tooltip away.
//
// ctest runs each test in a process of its own.
#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/frame_screen.hpp"
#include "app/ipc/app_context.hpp"
#include "app/pages/assets.hpp"
#include "app/platform/gtk_desktop_shell.hpp"
#include "app/platform/tests/desktop_probe.hpp"
#include "app/platform/tests/input.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "app/platform/tests/real_entry.hpp"
#include "app/platform/web_views.hpp"
#include "app/startup/website_data.hpp"
#include "app/tests/scripted_dialogs.hpp"
#include "core/json.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

WebViews* live_views = nullptr;

struct Call {
    std::string command;
    std::string body;
};

// Lets the main loop run for a while: the page's own timers (the finder's refresh, the repaint) fire.
void let_run(std::chrono::milliseconds span) {
    auto until = std::chrono::steady_clock::now() + span;
    run_until([&] { return std::chrono::steady_clock::now() > until; });
}

class HostPageTest : public ::testing::Test {
  protected:
    void start() {
        if (!g_getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        static AssetStore assets(embedded_assets());
        // As the shell does: apps are shown in the host page's frames, and the back end's events reach it.
        real.emplace(Config{}, [this](AppState& state) {
            state.services.screen = make_frame_screen(state);
            state.services.dialogs = dialogs;
            state.services.desktop = make_gtk_desktop_shell({
                .views = [] { return live_views; },
                .restore_main_window = [] {},
                .save_main_window_state = [] {},
                .wind_down = [] {},
                .tray = []() -> Tray* { return nullptr; },
                .browser = []() -> BrowserView* { return nullptr; },
                .debug_windows = []() -> GtkDebugWindows* { return nullptr; },
                .app = []() -> GApplication* { return nullptr; },
            });
        });
        ASSERT_TRUE(real->ready());
        // Storage of its own, so the app it leaves in front is restored by no other suite's page.
        auto made = WebViews::make(
            assets,
            [this](IpcRequest request, IpcReply reply) {
                calls.push_back({request.command, request.body});
                real->call(std::move(request), std::move(reply));
            },
            {}, website_data_folders(storage.path() / "Brelin"));
        ASSERT_TRUE(made.has_value()) << made.error();
        views = std::move(*made);
        live_views = views.get();
        real->app->services.web_views = views.get();
        // The apps' pages come from the widget scheme, as in the program.
        views->serve_app_pages(real->app.get(), [](std::function<void()> work) { work(); });
        view = make_main_window(*views);
        ASSERT_NE(view, nullptr);
        skip_first_run_intro(view);
        ASSERT_TRUE(run_until([&] {
            return evaluate(
                       view,
                       "(() => { const app = document.getElementById('app'); return !!app && "
                       "!app.classList.contains('booting') && document.activeElement?.id === 'input'; })()")
                       .value_or("") == "true";
        })) << "the page never settled";
    }
    void TearDown() override {
        live_views = nullptr;
        if (views) views->destroy(kMainWindow.label);
        views.reset();
    }

    std::string page(const char* script) { return evaluate(view, script).value_or("(no value)"); }

    // A sample app on task 1, as the library's samples open it.
    void open_sample() {
        std::optional<IpcAnswer> opened;
        real->call({"open_sample",
                    R"({"token":"the-token","task":1,"sample":"split","prompt":"a bill splitter"})",
                    {},
                    "main",
                    "app://localhost"},
                   [&](IpcAnswer answer) { post_to_main([&, answer] { opened = answer; }); });
        ASSERT_TRUE(run_until([&] { return opened.has_value(); }));
        ASSERT_TRUE(opened->has_value()) << opened->error();
    }

    // Sends a key to the web view as GTK delivers the display's: text goes through the input method.
    void type(std::string_view text) {
        for (char c : text)
            press_key(GTK_WIDGET(view), c == '\n' ? GDK_KEY_Return : gdk_unicode_to_keyval(c));
    }

    testing::TempDir storage;
    // The file dialogs answer what the test scripts.
    std::shared_ptr<testing::ScriptedDialogService> dialogs =
        std::make_shared<testing::ScriptedDialogService>();
    std::optional<RealEntry> real;
    std::unique_ptr<WebViews> views;
    WebKitWebView* view = nullptr;
    std::vector<Call> calls;
};

constexpr const char* kCode = "document.querySelector('#card.view-source pre.vs-code')";

// Offset `at` of the code's text, as a caret in the code element (over its text nodes, however many).
std::string caret_script(std::size_t at) {
    return "(() => { const pre = " + std::string(kCode) + "; pre.focus(); let left = " + std::to_string(at) +
           "; const walk = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT); let node = walk.nextNode(); "
           "while (node && left > node.data.length) { left -= node.data.length; node = walk.nextNode(); } "
           "if (!node) return 'no such offset'; const r = document.createRange(); r.setStart(node, left); "
           "r.collapse(true); const s = getSelection(); s.removeAllRanges(); s.addRange(r); return 'ok'; "
           "})()";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The text of the code element as a JSON string, parsed back.
std::string shown_code(WebKitWebView* view) {
    auto text = evaluate(view, (std::string("JSON.stringify(") + kCode + ".textContent)").c_str());
    if (!text) return "";
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : "";
}

TEST_F(HostPageTest, TheSourceCardSavesWhatWasTypedAndReplacedAcrossLinesByteForByte) {
    start();
    if (HasFatalFailure() || IsSkipped()) return;
    open_sample();
    if (HasFatalFailure()) return;
    auto apps = real->app->store->list_apps();
    ASSERT_TRUE(apps && apps->size() == 1u);
    const std::int64_t app = apps->front().id;

    // App > Edit source, as the menu bar sends it once the app is on screen.
    ASSERT_TRUE(run_until([&] {
        if (page("!!document.querySelector('#card.view-source pre.vs-code')") == "true") return true;
        views->emit(kMainWindow.label, "menu://activate", R"({"id":"app-source"})");
        let_run(std::chrono::milliseconds(300));
        return false;
    })) << "the source card never opened";
    ASSERT_TRUE(run_until([&] { return !shown_code(view).empty(); }));
    const std::string original = shown_code(view);
    ASSERT_EQ(page((std::string(kCode) + ".childNodes.length").c_str()), "1");

    // Lines typed with Enter after the title's line, key by key.
    const std::size_t title_end = original.find("</title>");
    ASSERT_NE(title_end, std::string::npos);
    const std::size_t at = original.find('\n', title_end);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(page(caret_script(at).c_str()), "ok");
    const std::string typed = "\nlet a = 30\nqq1 = 1\nqq1 += 2";
    type(typed);
    std::string expected = original.substr(0, at) + typed + original.substr(at);
    ASSERT_TRUE(run_until([&] { return shown_code(view) == expected; }, std::chrono::seconds(20)))
        << shown_code(view).substr(at > 40 ? at - 40 : 0, 160);
    // And a line before the page's end, so that Replace all spans the whole page.
    const std::size_t end = expected.rfind("</html>");
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(page(caret_script(end).c_str()), "ok");
    type("qq1\n");
    expected.insert(end, "qq1\n");
    ASSERT_TRUE(run_until([&] { return shown_code(view) == expected; }, std::chrono::seconds(20)))
        << shown_code(view).substr(end > 40 ? end - 40 : 0, 160);

    // Replace all over a stretch that spans lines: one edit from the first match to the last.
    ASSERT_EQ(page("(() => { const find = document.querySelector('#card .vs-find'); find.value = 'qq1'; "
                   "find.dispatchEvent(new Event('input')); const with_ = document.querySelector('#card "
                   ".vs-replace'); with_.value = 'total'; return 'ok'; })()"),
              "ok");
    let_run(std::chrono::milliseconds(400));
    ASSERT_EQ(page("(() => { document.querySelector('#card .vs-replace-all').click(); return 'ok'; })()"),
              "ok");
    expected = replace_all(expected, "qq1", "total");
    ASSERT_TRUE(run_until([&] { return shown_code(view) == expected; }, std::chrono::seconds(20)))
        << shown_code(view).substr(at > 40 ? at - 40 : 0, 160);
    // The code stays plain text, and its line numbers follow it.
    EXPECT_EQ(page((std::string(kCode) + ".querySelector('*') === null").c_str()), "true");
    const auto lines = std::count(expected.begin(), expected.end(), '\n') + 1;
    EXPECT_TRUE(run_until([&] {
        return page("document.querySelector('#card .vs-gutter').textContent.split('\\n').length") ==
               std::to_string(lines);
    }));

    // Save keeps exactly the text shown.
    ASSERT_EQ(page("(() => { document.querySelector('#card .vs-save').click(); return 'ok'; })()"), "ok");
    std::optional<AppContent> saved;
    ASSERT_TRUE(run_until([&] {
        auto content = real->app->store->app(app, std::nullopt);
        if (content && content->version >= 2) saved = *content;
        return saved.has_value();
    })) << "no second version was saved";
    EXPECT_EQ(saved->html, expected);
    EXPECT_EQ(saved->html.size(), expected.size());
}

TEST_F(HostPageTest, ATurnEndingWhileTheWindowHasNoFocusAsksToTellThePerson) {
    start();
    if (HasFatalFailure() || IsSkipped()) return;
    // The person works in another window.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(other);
    gtk_window_present(GTK_WINDOW(other));
    GtkWindow* main = views->window(kMainWindow.label);
    ASSERT_TRUE(run_until([&] { return !gtk_window_is_active(main); })) << "the main window kept the focus";

    // A turn on task 1, as the back end tells the page: the request sent, its answer, its end.
    ASSERT_TRUE(views->emit(kMainWindow.label, "agent://activity", R"({"task":1,"label":"Thinking…"})"));
    ASSERT_TRUE(views->emit(kMainWindow.label, "agent://done", R"({"task":1,"text":"Hello there."})"));
    auto told = [&]() -> const Call* {
        for (const Call& c : calls)
            if (c.command == "notify_turn_end") return &c;
        return nullptr;
    };
    ASSERT_TRUE(run_until([&] { return told() != nullptr; })) << "the turn's end was never told";
    const auto body = nlohmann::json::parse(told()->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << told()->body;
    EXPECT_EQ(body.value("title", ""), "New task");
    EXPECT_EQ(body.value("body", ""), "Your app is ready.");
    EXPECT_EQ(page("[...document.querySelectorAll('#tasks .answer')].some((a) => "
                   "a.textContent.includes('Hello there.'))"),
              "true");

    // A failed turn is told too, in its own words.
    calls.clear();
    ASSERT_TRUE(
        views->emit(kMainWindow.label, "agent://error", R"({"task":1,"message":"The model failed."})"));
    ASSERT_TRUE(run_until([&] { return told() != nullptr; })) << "the failed turn's end was never told";
    EXPECT_EQ(nlohmann::json::parse(told()->body, nullptr, false).value("body", ""), "Something went wrong.");
    gtk_widget_destroy(other);
}

// An app whose numbers exist only once its script has run: the stored page holds none of them.
constexpr const char* kCountingApp = R"HTML(<!doctype html><html><head><title>Stock</title></head><body>
<h1>Stock</h1><p id="total"></p><p id="mean"></p>
<script>
const counts = [17, 25, 3];
document.getElementById("total").textContent = "Total " + counts.reduce((a, b) => a * b, 1) + " units";
document.getElementById("mean").textContent = "Mean " + (counts.reduce((a, b) => a + b, 0) / 4).toFixed(2);
</script></body></html>)HTML";

std::string pdf_text(const std::filesystem::path& file) {
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
    if (!document) return "";
    std::string text;
    for (int i = 0; i < document->pages(); ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        const auto bytes = page->text().to_utf8();
        text.append(bytes.begin(), bytes.end());
    }
    return text;
}

TEST_F(HostPageTest, APdfOfAnAppCarriesTheNumbersItsScriptWrote) {
    start();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string stored(kCountingApp);
    for (const char* number : {"1275", "11.25"}) ASSERT_EQ(stored.find(number), std::string::npos) << number;
    auto app = real->app->store->insert_app("a stock count", "Stock", stored, "", "", "");
    ASSERT_TRUE(app.has_value());

    // The app on the front task, as a pick in the library card opens it.
    std::optional<IpcAnswer> opened;
    real->call({"open_from_cache",
                R"({"token":"the-token","task":1,"id":)" + std::to_string(*app) + "}",
                {},
                "main",
                "app://localhost"},
               [&](IpcAnswer answer) { post_to_main([&, answer] { opened = answer; }); });
    ASSERT_TRUE(run_until([&] { return opened.has_value(); }));
    ASSERT_TRUE(opened->has_value()) << opened->error();
    ASSERT_TRUE(run_until([&] {
        return page("String(!!document.querySelector('iframe.widget'))") == "true";
    })) << "the app never showed";

    // File > Export to PDF, as the menu bar sends it once the app is on screen; the save dialog answers a
    // file of the test's.
    const std::filesystem::path file = storage.path() / "stock.pdf";
    dialogs->script(file);
    // The page may not act on the choice until its menu has found the app on screen: chosen again until it
    // asks.
    auto asked = [&] {
        return std::ranges::any_of(calls, [](const Call& call) { return call.command == "export_pdf"; });
    };
    ASSERT_TRUE(run_until([&] {
        if (asked()) return true;
        views->emit(kMainWindow.label, "menu://activate", R"({"id":"app-pdf"})");
        let_run(std::chrono::milliseconds(500));
        return asked();
    })) << "the page never asked for the PDF";
    ASSERT_TRUE(run_until([&] { return std::filesystem::exists(file) && !pdf_text(file).empty(); },
                          std::chrono::seconds(60)))
        << "no PDF";
    // A choice made again while the first was still taking the app's copy asks again; only the first
    // dialog has an answer.
    const auto shown = dialogs->shown();
    ASSERT_GE(shown.size(), 1u);
    for (const auto& dialog : shown) EXPECT_EQ(dialog.title, "Export to PDF");
    const std::string text = pdf_text(file);
    EXPECT_NE(text.find("Stock"), std::string::npos) << text;
    EXPECT_NE(text.find("Total 1275 units"), std::string::npos) << text;
    EXPECT_NE(text.find("Mean 11.25"), std::string::npos) << text;
}

// Whether the desktop shows a tooltip of the page: the web view has one while the pointer rests on an element
// with a title.
bool shows_tooltip(WebKitWebView* view) {
    return gtk_widget_get_has_tooltip(GTK_WIDGET(view));
}

// Every tooltip of the rail (the parked task's slot, its ✕, New task), under a pointer that rests on it: a
// card that comes up over it without the pointer moving (opened by a command, by the back end, by a key)
// takes the tooltip and the hover away, as moving the pointer onto the card would.
TEST_F(HostPageTest, ACardComingUpUnderAStillPointerTakesTheRailsTooltipAway) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    // A screen of its own: the person works in Brelin, whose window keeps the focus that other suites'
    // windows would take on the shared test display (the engine looks under a still pointer only in an active
    // window).
    ASSERT_GT(start_private_screen(), 0) << "Xvfb did not start";
    start();
    if (HasFatalFailure() || IsSkipped()) return;
    GtkWindow* main = views->window(kMainWindow.label);
    gtk_window_present(main);
    ASSERT_TRUE(run_until([&] { return gtk_window_is_active(main); })) << "the main window has no focus";
    open_sample();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        run_until([&] { return page("!!document.querySelector('#tasks iframe.widget.ready')") == "true"; }));
    // A new task parks the app's task on the rail.
    ASSERT_TRUE(send_from_message_box(view, "/new"));
    ASSERT_TRUE(run_until([&] {
        return page(
                   "!document.getElementById('rail').hidden && !!document.querySelector('#rail-list "
                   ".slot')") == "true";
    })) << "no task was parked";
    let_run(std::chrono::milliseconds(600));
    const auto titled = nlohmann::json::parse(
        page("JSON.stringify([...document.querySelectorAll('#rail [title]')].map((e) => { const r = "
             "e.getBoundingClientRect(); return { title: e.title, x: Math.round(r.left + r.width / 2), "
             "y: Math.round(r.top + r.height / 2) }; }))"),
        nullptr, false);
    ASSERT_TRUE(titled.is_array() && titled.size() >= 3u) << titled.dump();

    // The layers that come over the whole page: the cards of both kinds.
    const std::vector<std::string> cards = {"/settings", "/security", "/help"};
    constexpr const char* kCardUp = "!document.getElementById('overlay').hidden";
    const char* rail_hovered =
        "[...document.querySelectorAll('#rail :hover')].map((e) => e.title || "
        "e.className).join(' ')";
    for (const std::string& command : cards) {
        for (const auto& item : titled) {
            const std::string title = item.value("title", "");
            SCOPED_TRACE(command + " over \"" + title + "\"");
            // No card up, the pointer away on the stage, then at rest on the rail's item.
            ASSERT_TRUE(run_until([&] {
                page("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))");
                return page(kCardUp) == "false";
            })) << "the last card stayed";
            move_pointer(GTK_WIDGET(view), 700, 300);
            ASSERT_TRUE(run_until([&] { return !shows_tooltip(view); })) << "a tooltip stayed on the stage";
            const double x = item.value("x", 0.0), y = item.value("y", 0.0);
            move_pointer(GTK_WIDGET(view), x - 1, y);
            move_pointer(GTK_WIDGET(view), x, y);
            ASSERT_TRUE(run_until([&] { return shows_tooltip(view); })) << "no tooltip on the rail";
            EXPECT_TRUE(run_until([&] { return !page(rail_hovered).empty(); })) << "the rail was not hovered";

            // A card comes up without the pointer moving.
            ASSERT_TRUE(send_from_message_box(view, command));
            ASSERT_TRUE(run_until([&] { return page(kCardUp) == "true"; })) << "the card never came";
            EXPECT_TRUE(run_until([&] { return !shows_tooltip(view); }, std::chrono::seconds(5)))
                << "the rail's tooltip stayed over the card";
            EXPECT_TRUE(run_until([&] { return page(rail_hovered).empty(); }, std::chrono::seconds(5)))
                << "still hovered under the card: " << page(rail_hovered);
        }
    }
}

}  // namespace
}  // namespace brelin
