// The embedded host page boots in the real WebKitGTK web view against the real IPC entry and dispatcher, as
// the program shows it: a fresh local library with no model asks to connect one, and the page's second
// request for the session token is refused. When its web process ends (killed, or ended by the layer after
// an app frame hung it), the page comes back signed in with a fresh token, and the old token stops working.
//
// ctest runs each test in a process of its own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/ipc/app_context.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/ipc/page_sessions.hpp"
#include "app/pages/assets.hpp"
#include "app/platform/font_families.hpp"
#include "app/platform/tests/input.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "app/platform/tests/real_entry.hpp"
#include "app/platform/web_views.hpp"
#include "app/startup/website_data.hpp"
#include "core/json.hpp"
#include "core/tests/temp_env.hpp"

// Last: it brings Xlib, whose macros clash with the headers above.
#include "app/platform/tests/desktop_probe.hpp"

namespace brelin {
namespace {

// What the page shows once its boot has settled: the caption's markup, or "" while it is still booting.
constexpr const char* kBootState = R"JS((() => {
  const app = document.getElementById("app");
  const caption = document.getElementById("caption");
  if (!app || app.classList.contains("booting") || !caption || caption.hidden) return "";
  return caption.querySelector(".text").innerHTML;
})())JS";

constexpr const char* kBootCaption = "Type <code>/model-login</code> to connect a model.";

// An app page that hangs its web process once it has loaded: the loop never ends.
constexpr std::string_view kHangingApp =
    "<!doctype html><p>busy app</p><script>setTimeout(() => { while (true) {} }, 200);</script>";

std::vector<std::string> commands;
std::vector<std::string> token_answers;
std::vector<std::string> busy_frames;     // what each reload was told of the frame that kept the process busy
std::vector<std::string> status_answers;  // "ok" or the error text, in order
std::map<std::string, int> asset_requests;  // our pages' files by address: how often each was asked for
std::function<void(IpcRequest, IpcReply)> entry;

// The web processes that serve this test's views.
std::vector<pid_t> web_processes() {
    auto all = list_processes();
    std::vector<pid_t> found;
    for (pid_t pid : process_tree(::getpid(), all))
        if (all[pid].name.starts_with("WebKitWebProces")) found.push_back(pid);
    return found;
}

class HostPage : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        static AssetStore assets(embedded_assets());
        ASSERT_TRUE(real.ready());
        commands.clear();
        token_answers.clear();
        busy_frames.clear();
        status_answers.clear();
        asset_requests.clear();
        entry = [this](IpcRequest request, IpcReply reply) {
            // The page's own error reports carry their text: shown when the boot does not settle.
            commands.push_back(request.command == "report_error" ? "report_error " + request.body
                                                                 : request.command);
            std::string command = request.command;
            real.call(std::move(request), [command, reply](IpcAnswer answer) {
                if (command == "get_session_token")
                    token_answers.push_back(answer ? *answer : "error: " + answer.error());
                if (command == "get_status") status_answers.push_back(answer ? "ok" : answer.error());
                reply(std::move(answer));
            });
        };
        // Storage of its own: the page restores what another suite running beside it left in front.
        auto made = WebViews::make(
            assets, [](IpcRequest r, IpcReply reply) { entry(std::move(r), std::move(reply)); }, {},
            website_data_folders(storage.path() / "Brelin"));
        ASSERT_TRUE(made.has_value()) << made.error();
        views = std::move(*made);
        real.app->services.web_views = views.get();
        // As the shell does: a page reloaded after its process ended gets a fresh token.
        views->set_page_restart_handler([this](const std::string& label, bool hung, const std::string& busy) {
            busy_frames.push_back(busy);
            renew_session_for_reloaded_page(*real.app, label, hung ? PageEnd::hung : PageEnd::crashed, busy);
        });
        views->set_asset_observer([](const std::string& uri) { ++asset_requests[uri]; });
        // The app pages as the test needs them: every address is the hanging app.
        views->set_widget_source([](const std::string&, const std::string&) {
            WidgetResponse answer;
            answer.status = 200;
            answer.content_type = "text/html";
            answer.body = std::string(kHangingApp);
            return answer;
        });
        WindowSpec spec;
        spec.label = std::string(kMainWindow.label);
        spec.url = std::string(kHostPageOrigin) + "/" + std::string(kMainWindow.page);
        ASSERT_NE(views->create(spec), nullptr);
        view = views->view(kMainWindow.label);
        skip_first_run_intro(view);
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(settled_caption(), kBootCaption);
    }
    void TearDown() override {
        if (views) views->destroy(kMainWindow.label);
        views.reset();
        entry = nullptr;
    }

    // Waits for the page to settle and gives its caption ("" when it never did).
    std::string settled_caption() {
        std::string caption;
        bool settled = run_until([&] {
            caption = evaluate(view, kBootState).value_or("");
            return !caption.empty();
        });
        EXPECT_TRUE(settled) << "the page never settled; commands seen: "
                             << ::testing::PrintToString(commands) << "; page: "
                             << evaluate(view,
                                         "JSON.stringify({app: document.getElementById('app')?.className, "
                                         "body: document.body?.innerText?.slice(0, 300)})")
                                    .value_or("(no value)");
        return caption;
    }

    // After the page came back: it got a fresh token, used it, and the old one is void.
    void expect_signed_in_again() {
        ASSERT_TRUE(run_until([&] { return token_answers.size() >= 2; })) << "the page never asked again";
        const std::string& fresh = token_answers[1];
        EXPECT_NE(fresh, R"("the-token")");
        EXPECT_EQ(fresh.size(), 38u) << fresh;  // a quoted UUID
        EXPECT_EQ(settled_caption(), kBootCaption);
        // The new page's own calls with its token are answered.
        ASSERT_GE(status_answers.size(), 2u);
        EXPECT_EQ(status_answers.back(), "ok");

        std::optional<IpcAnswer> old_token;
        real.call({"get_status", R"({"token":"the-token"})", {}, "main", "app://localhost"},
                  [&](IpcAnswer answer) { post_to_main([&, answer] { old_token = answer; }); });
        ASSERT_TRUE(run_until([&] { return old_token.has_value(); }));
        ASSERT_FALSE(old_token->has_value());
        EXPECT_EQ(old_token->error(), "unauthorized");
    }

    testing::TempDir storage;
    RealEntry real;
    std::unique_ptr<WebViews> views;
    WebKitWebView* view = nullptr;
};

TEST_F(HostPage, BootsAgainstTheRealEntryAndAReloadStartsItAfresh) {
    ASSERT_FALSE(token_answers.empty());
    EXPECT_EQ(token_answers.front(), R"("the-token")");
    EXPECT_NE(std::find(commands.begin(), commands.end(), "get_status"), commands.end());
    // Each file of the page (the document, its sheet, scripts and modules) was fetched once.
    EXPECT_GT(asset_requests.size(), 10u);
    for (const auto& [uri, count] : asset_requests) EXPECT_EQ(count, 1) << uri;

    // A reload is a fresh start of the page: a new session token, which the new page uses, and the old one
    // is void (a page left saying "Please restart Brelin." was a dead window).
    webkit_web_view_reload(view);
    expect_signed_in_again();
}

// The program serves the page's modules bundled. A command whose area loads only when it first runs (the
// settings card) comes as a piece of the bundle that shares the page's own modules: no module file of the
// page folder is fetched beside the bundle (a second copy would have its own, empty session token, and
// every call it made would be refused), nothing is fetched twice, and the card reads the settings.
TEST_F(HostPage, ACommandsAreaLoadsLaterAndSharesThePagesModules) {
    const std::map<std::string, int> at_boot = asset_requests;
    ASSERT_TRUE(send_from_message_box(view, "/settings"));
    std::string heading;
    EXPECT_TRUE(run_until([&] {
        heading = evaluate(view,
                           "document.querySelector('#card.settings h2, #card .settings h2, "
                           "#card h2')?.textContent ?? ''")
                      .value_or("");
        return heading == "Settings";
    })) << heading;
    EXPECT_EQ(evaluate(view, "document.querySelector('#card')?.textContent.includes('unauthorized')"),
              "false");

    const std::string document = AssetStore(embedded_assets()).lookup("/index.html").value_or("");
    ASSERT_FALSE(document.empty());
    std::vector<std::string> later;
    for (const auto& [uri, count] : asset_requests) {
        EXPECT_EQ(count, 1) << uri;
        if (!at_boot.contains(uri)) later.push_back(uri);
        const std::string_view path = std::string_view(uri).substr(std::string_view(kHostPageOrigin).size());
        // Beside the bundle, only the classic scripts the document names itself.
        if (path.starts_with("/js/") && !path.starts_with("/js/bundled/")) {
            EXPECT_NE(document.find("src=\"" + std::string(path.substr(1)) + "\""), std::string::npos) << uri;
        }
    }
    EXPECT_FALSE(later.empty()) << "the settings area came with the page";
    EXPECT_TRUE(asset_requests.contains(std::string(kHostPageOrigin) + "/app.js"));
}

// The page's text face is asked for from the document's head, so it is there when the text is first laid
// out (without it, the web process searches the system for every fallback family of the theme's list). The
// hint must name the very file the face's rule loads, in the same fetch mode, or the face is fetched twice.
TEST_F(HostPage, ItsTextFaceIsAskedForOnceFromTheHead) {
    const std::string checked = evaluate(view, R"JS((() => {
      const hint = document.head.querySelector('link[rel="preload"][as="font"]');
      const face = Array.from(document.fonts).find((f) => f.family.replace(/"/g, "") === "Geist");
      return JSON.stringify({hint: hint ? hint.href : "", cors: hint ? hint.crossOrigin : null,
                             face: face ? face.status : "none"});
    })())JS")
                                    .value_or("");
    const Json result = Json::parse(checked, nullptr, false);
    ASSERT_TRUE(result.is_object()) << checked;
    const std::string font = std::string(kHostPageOrigin) + "/fonts/Geist-wght.ttf";
    EXPECT_EQ(result["hint"], font);
    EXPECT_EQ(result["cors"], "anonymous");
    EXPECT_EQ(result["face"], "loaded");
    EXPECT_EQ(asset_requests[font], 1);
}

// The theme's code font list names the faces of several systems; the web engine looks each up in the system's
// fonts, the first time each element with that list is styled, which was on the start-up path (the caption's
// code and the hidden stream view). The page gets the list without the faces this system lacks, and draws
// its code exactly as the theme's whole list would.
TEST_F(HostPage, ItsCodeFontListNamesOnlyFacesThisSystemHas) {
    const std::string theme = AssetStore(embedded_assets()).lookup("/themes/brelin.css").value_or("");
    const std::size_t at = theme.find("--mono:");
    ASSERT_NE(at, std::string::npos);
    const std::string whole = theme.substr(at + 7, theme.find(';', at) - at - 7);
    const std::string script = fmt::format(R"JS((() => {{
      const whole = {0};
      const names = (list) => list.split(",").map((n) => n.trim().replace(/^["']|["']$/g, "")).filter(Boolean);
      const served = getComputedStyle(document.documentElement).getPropertyValue("--mono");
      const width = (font) => {{
        const code = document.createElement("code");
        code.style.cssText = `position:absolute;visibility:hidden;white-space:pre;font:14px ${{font}}`;
        code.textContent = "/model-login iiii WWWW 0123";
        document.body.appendChild(code);
        const w = code.getBoundingClientRect().width;
        code.remove();
        return w;
      }};
      return JSON.stringify({{whole: names(whole), served: names(served),
                             same: width(whole) === width("var(--mono)")}});
    }})())JS",
                                           to_json_text(Json(whole)));
    const Json result = Json::parse(evaluate(view, script.c_str()).value_or(""), nullptr, false);
    ASSERT_TRUE(result.is_object());
    std::vector<std::string> expected;
    for (const Json& name : result["whole"])
        if (name == "monospace" || font_family_installed(name.get<std::string>())) expected.push_back(name);
    EXPECT_EQ(result["served"], Json(expected)) << "the theme's list: " << whole;
    EXPECT_EQ(result["same"], true) << "the code is drawn in another face";
}

TEST_F(HostPage, AKilledWebProcessComesBackSignedIn) {
    std::vector<pid_t> processes = web_processes();
    ASSERT_FALSE(processes.empty()) << "no web process found";
    for (pid_t pid : processes) ::kill(pid, SIGKILL);
    expect_signed_in_again();
}

// An app frame in an endless loop hangs the whole web process. Once WebKit finds it not answering (here
// after a key press, as when the person types into the frozen window) the layer waits 10 s, ends the
// process, and the page comes back as at start, without the app; the layer was told which frame looped.
TEST_F(HostPage, AHungAppFrameIsEndedAndThePageComesBack) {
    evaluate(view,
             "(() => { const f = document.createElement('iframe'); f.className = 'widget'; "
             "f.src = 'widget://hang/'; document.getElementById('tasks').appendChild(f); return 1; })()");
    auto hung_at = std::chrono::steady_clock::now();
    GtkWidget* widget = GTK_WIDGET(view);
    gtk_widget_grab_focus(widget);
    ASSERT_TRUE(run_until([&] {
        if (!webkit_web_view_get_is_web_process_responsive(view)) return true;
        // Input makes WebKit ask the web process whether it still answers.
        press_key(widget, GDK_KEY_a);
        auto pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        run_until([&] { return std::chrono::steady_clock::now() > pause; });
        return false;
    })) << "WebKit never found the web process hung";
    std::printf("the web process was found hung after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - hung_at)
                                           .count()));
    // Not ended before its 10 s.
    auto found_hung = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until([&] { return token_answers.size() >= 2; }, std::chrono::seconds(60)));
    EXPECT_GE(std::chrono::steady_clock::now() - found_hung, std::chrono::seconds(9));
    expect_signed_in_again();
    EXPECT_EQ(evaluate(view, "String(document.querySelectorAll('iframe').length)").value_or(""), "0");
    // The web process named the frame whose script never returned before it was ended.
    EXPECT_EQ(busy_frames, std::vector<std::string>{"widget://hang/"});
}

// What a process has written to its own memory (its dirty private pages), in MiB: the measure the engine
// weighs against its memory levels.
double written_mib(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    double kib = 0;
    for (std::string line; std::getline(rollup, line);)
        if (line.starts_with("Private_Dirty:")) kib += std::atof(line.c_str() + 14);
    return kib / 1024;
}

// An app page of about 24 KB, as the model writes them.
std::string app_page() {
    std::string html =
        "<!doctype html><html><head><title>Tips</title><style>li{padding:8px}</style></head>"
        "<body><ul>";
    for (int row = 0; html.size() < 24'000; ++row)
        html += "<li>Entry " + std::to_string(row) + " <b>" + std::to_string(row * 7919 % 1000) + "</b></li>";
    return html +
           "</ul><script>document.title = 'Tips ' + document.querySelectorAll('li').length; "
           "parent.postMessage('shown', '*');</script>"
           "</body></html>";
}

// Every app shown leaves its heap, compiled scripts and decoded files behind in the web process, which gives
// them back (at each of its checks) only while its own memory is over the conservative level: with the host
// page booted and one real app page on screen it must be over it, or what each app left stays all day. The
// strict level, which also drops the compiled code of running apps, leaves room for ten parked apps more.
TEST_F(HostPage, TheWebProcessGivesBackWhatAppsLeftOnceAnAppIsShown) {
    views->set_widget_source(nullptr);
    views->serve_app_pages(real.app.get(), [](std::function<void()> work) { work(); });
    const std::string id = real.app->widget_pages.register_widget_page(1, app_page());
    // The app tells the host page once its script ran: the page was served whole, with the runtime.
    const std::string show = fmt::format(R"JS((() => {{
      addEventListener("message", (e) => {{ if (e.data === "shown") window.shown = 1; }});
      const f = document.createElement("iframe");
      f.className = "widget";
      f.setAttribute("sandbox", "allow-scripts allow-same-origin");
      f.src = "widget://{0}.localhost/{0}";
      document.getElementById("tasks").appendChild(f);
      return 1;
    }})())JS",
                                         id);
    ASSERT_EQ(evaluate(view, show.c_str()).value_or(""), "1");
    ASSERT_TRUE(run_until([&] {
        return evaluate(view, "String(window.shown === 1)").value_or("") == "true";
    })) << "the app never ran";
    const auto pause = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    run_until([&] { return std::chrono::steady_clock::now() > pause; });

    const std::vector<pid_t> processes = web_processes();
    ASSERT_EQ(processes.size(), 1u) << "the host page and its apps share one web process";
    const double written = written_mib(processes.front());
    std::printf("the web process has written %.1f MiB with the host page and one app\n", written);
    EXPECT_GT(written, kWebProcessMemory.conservative_mib());
    constexpr double kParkedAppMiB = 4;  // what a parked app keeps while it runs
    EXPECT_GT(kWebProcessMemory.strict_mib(), written + 10 * kParkedAppMiB);
}

}  // namespace
}  // namespace brelin
