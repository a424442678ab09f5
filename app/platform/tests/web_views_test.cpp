// The web-view layer in a real WebKitGTK under the test display: our page's calls get through with their
// window label and origin; foreign frames inside it are refused every way they try; pop-ups follow their
// rules; events reach the page.
//
// ctest runs each test in a process of its own (run the binary by hand with --gtest_filter for one test).
#include "app/platform/web_views.hpp"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "app/app_context.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/platform/popup_windows.hpp"
#include "app/platform/tests/input.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "app/platform/tests/real_entry.hpp"
#include "core/json.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {

const AssetTable& platform_test_pages();

namespace {

struct Seen {
    std::vector<IpcRequest> calls;
    std::vector<std::pair<std::string, int>> refusals;
    std::optional<Json> report;
    std::optional<Json> pong;
};

Seen* seen = nullptr;

void test_sink(IpcRequest request, IpcReply reply) {
    if (g_getenv("BRELIN_CONSOLE"))
        fprintf(stderr, "call %s from %s\n", request.command.c_str(), request.origin.c_str());
    seen->calls.push_back(request);
    if (request.command == "own_call")
        return reply(std::string(R"({"ok":true,"body":)") + request.body + "}");
    if (request.command == "fail_call") return reply(std::unexpected(std::string("nope")));
    if (request.command == "bytes_call") return reply(to_json_text(Json(request.body.size())));
    if (request.command == "report") {
        auto parsed = parse_json(request.body);
        seen->report = parsed ? *parsed : Json("unreadable");
    }
    if (request.command == "pong") {
        auto parsed = parse_json(request.body);
        seen->pong = parsed ? *parsed : Json("unreadable");
    }
    reply(std::string("null"));
}

// A stand-in for the app pages: the test pages on every host (one origin per host), with no security policy,
// so every attack is made and only the ipc handler stands in its way.
void serve_foreign(WebViews& views, const AssetStore& store) {
    views.set_widget_source([&store](const std::string&, const std::string& path) {
        WidgetResponse answer;
        auto response = store.serve(path.substr(0, path.find('?')), "");
        if (!response) return answer;
        answer.status = 200;
        answer.content_type = response->media_type;
        answer.body = response->body;
        return answer;
    });
}

TEST(WebViews, OurPageCallsForeignFramesAreRefusedPopupsAndEvents) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    static AssetStore store(platform_test_pages());
    Seen state;
    seen = &state;
    auto made = WebViews::make(store, test_sink);
    ASSERT_TRUE(made.has_value()) << made.error();
    WebViews& views = **made;
    views.set_refusal_observer([](const std::string& uri, int status) {
        if (g_getenv("BRELIN_CONSOLE")) fprintf(stderr, "refused %s %d\n", uri.c_str(), status);
        seen->refusals.emplace_back(uri, status);
    });
    serve_foreign(views, store);

    WindowSpec spec;
    spec.label = "main";
    spec.url = "app://localhost/index.html";
    ASSERT_NE(views.create(spec), nullptr);
    views.set_new_window_handler("main", [&views](WebKitWebView* opener, WebKitNavigationAction* action) {
        return open_popup_window(views, opener, action);
    });

    ASSERT_TRUE(run_until([&] { return state.report.has_value(); })) << "the test page never reported";
    const Json& report = *state.report;

    // Our page's calls arrived with the window's label and our origin, and their answers came back.
    EXPECT_EQ(report["label"], "main");
    EXPECT_EQ(report["own"], Json::parse(R"({"ok":true,"body":{"a":1}})"));
    EXPECT_EQ(report["fail"], "nope");
    EXPECT_EQ(report["bytes"], 3);
    EXPECT_EQ(report["injectedRan"], false);
    EXPECT_EQ(report["evalRan"], false);
    ASSERT_GE(state.calls.size(), 4u);
    EXPECT_EQ(state.calls[0].command, "own_call");
    EXPECT_EQ(state.calls[0].window_label, "main");
    EXPECT_EQ(state.calls[0].origin, "app://localhost");
    bool has_name_header = false;
    for (const auto& [name, value] : state.calls[2].headers)
        if (g_ascii_strcasecmp(name.c_str(), "x-name") == 0 && value == "n") has_name_header = true;
    EXPECT_TRUE(has_name_header);

    // Pop-ups: web and file addresses refused, eight blank ones, the ninth refused.
    EXPECT_EQ(report["web"], false);
    EXPECT_EQ(report["file"], false);
    EXPECT_EQ(report["opened"], 8);
    std::set<std::string> popups;
    for (const auto& label : views.labels())
        if (label.starts_with("popup-")) popups.insert(label);
    EXPECT_EQ(popups, (std::set<std::string>{"popup-1", "popup-2", "popup-3", "popup-4", "popup-5", "popup-6",
                                             "popup-7", "popup-8"}));
    EXPECT_STREQ(gtk_window_get_title(views.window("popup-1")), "Brelin");

    // Foreign frames: no page-side API, and every attempt reached the handler and was refused.
    for (const char* host : {"app1", "localhost"}) {
        std::string origin = std::string("widget://") + host;
        const Json& frame = report["frames"][origin];
        EXPECT_EQ(frame["api"], "undefined") << origin;
        EXPECT_NE(frame["fetch"], "status 200") << origin;
        EXPECT_NE(frame["xhr"], 200) << origin;
        for (const char* kind : {"fetch", "nocors", "xhr", "image"}) {
            std::string uri = std::string("ipc://localhost/attack_") + kind + "_" + host;
            EXPECT_TRUE(run_until(
                [&] {
                    for (const auto& [u, status] : state.refusals)
                        if (u == uri && status == 403) return true;
                    return false;
                },
                std::chrono::seconds(20)))
                << uri << " was not refused with 403";
        }
    }
    // Navigations to ipc: (a frame's address, a form's post) are dropped before they are made.
    for (const auto& [uri, status] : state.refusals) {
        EXPECT_EQ(uri.find("attack_nav"), std::string::npos) << uri;
        EXPECT_EQ(uri.find("attack_form"), std::string::npos) << uri;
    }
    for (const auto& call : state.calls) {
        EXPECT_FALSE(call.command.starts_with("attack_")) << call.command;
        EXPECT_NE(call.command, "get_session_token");
    }

    // Events reach the page's listeners.
    EXPECT_TRUE(views.emit("main", "test://ping", R"({"n":42})"));
    ASSERT_TRUE(run_until([&] { return state.pong.has_value(); }));
    EXPECT_EQ(*state.pong, Json::parse(R"({"n":42})"));
    EXPECT_FALSE(views.emit("nope", "test://ping", "null"));

    views.destroy("main");
    for (const auto& label : popups) views.destroy(label);
    EXPECT_TRUE(views.labels().empty());
}

// Not a check of speed: the figure goes to the test's output and is read by people (target: median under 1
// ms).
TEST(WebViews, MeasuresTheRoundTrip) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    static AssetStore store(platform_test_pages());
    Seen state;
    seen = &state;
    auto made = WebViews::make(store, test_sink);
    ASSERT_TRUE(made.has_value()) << made.error();
    WebViews& views = **made;
    WindowSpec spec;
    spec.label = "main";
    spec.url = "app://localhost/bench.html";
    ASSERT_NE(views.create(spec), nullptr);
    ASSERT_TRUE(run_until([&] { return state.report.has_value(); }));
    std::printf("ipc round trip: median %.3f ms, p95 %.3f ms, mean %.3f ms\n",
                (*state.report)["median_ms"].get<double>(), (*state.report)["p95_ms"].get<double>(),
                (*state.report)["mean_ms"].get<double>());
    RecordProperty("median_ms", std::to_string((*state.report)["median_ms"].get<double>()));
    views.destroy("main");
}

TEST(WebViews, SessionTokenIsHandedOutOnceThroughTheRealEntry) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    static AssetStore store(platform_test_pages());
    RealEntry real;
    ASSERT_TRUE(real.ready());
    static std::optional<Json> report;
    static std::function<void(IpcRequest, IpcReply)> entry;
    entry = [&](IpcRequest request, IpcReply reply) {
        if (request.command == "report") {
            auto parsed = parse_json(request.body);
            report = parsed ? *parsed : Json("unreadable");
            return reply(std::string("null"));
        }
        real.call(std::move(request), std::move(reply));
    };
    auto made =
        WebViews::make(store, [](IpcRequest r, IpcReply reply) { entry(std::move(r), std::move(reply)); });
    ASSERT_TRUE(made.has_value()) << made.error();
    WebViews& views = **made;
    WindowSpec spec;
    spec.label = "main";
    spec.url = "app://localhost/token.html";
    ASSERT_NE(views.create(spec), nullptr);
    ASSERT_TRUE(run_until([&] { return report.has_value(); })) << "the test page never reported";
    EXPECT_EQ((*report)["first"], Json::parse(R"({"ok":"the-token"})"));
    EXPECT_EQ((*report)["second"], Json::parse(R"({"error":"token already issued"})"));
    EXPECT_EQ((*report)["unknown"], Json::parse(R"({"error":"Command no_such_command not found"})"));
    views.destroy("main");
}

// A main window of the test pages showing `page`, loaded, with the app pages' stand-in scheme and every call
// answered with null; the page carries a mark that a replacing document would not have.
std::unique_ptr<WebViews> open_marked_page(const char* page) {
    static AssetStore store(platform_test_pages());
    auto made = WebViews::make(store, [](IpcRequest, IpcReply reply) { reply(std::string("null")); });
    if (!made) {
        ADD_FAILURE() << made.error();
        return nullptr;
    }
    serve_foreign(**made, store);
    WindowSpec spec;
    spec.label = "main";
    spec.url = std::string("app://localhost/") + page;
    if (!(*made)->create(spec)) {
        ADD_FAILURE() << "the window was not made";
        return nullptr;
    }
    WebKitWebView* view = (*made)->view("main");
    EXPECT_TRUE(run_until([&] { return !webkit_web_view_is_loading(view); }));
    EXPECT_TRUE(evaluate(view, "window.__kept = 'still here'; 1").has_value());
    return std::move(*made);
}

// After an attempt to replace the page: long enough for a load to start and be stopped, then the page must
// still be the same document at the same address.
void expect_page_kept(WebKitWebView* view, const char* page, const std::string& attempt) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    run_until([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(evaluate(view, "window.__kept || 'replaced'").value_or("gone"), "still here") << attempt;
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), std::string("app://localhost/") + page) << attempt;
}

// The main window keeps its page whatever tries to load another at the top: a web address, a file (as a
// dropped one would), a data address, look-alike hosts. Our own pages still load.
TEST(WebViews, OurWindowsKeepTheirPage) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto views = open_marked_page("token.html");
    ASSERT_TRUE(views);
    WebKitWebView* view = views->view("main");
    for (const char* away : {"https://example.com/", "file:///etc/hostname", "data:text/html,<p>replaced</p>",
                             "https://app1.localhost.example.com/", "http://x@app1.localhost/"}) {
        std::string script = std::string("top.location.href = ") + to_json_text(Json(away)) + "; 1";
        evaluate(view, script.c_str());
        expect_page_kept(view, "token.html", away);
    }
    // Our own pages still navigate among themselves.
    evaluate(view, "location.href = 'app://localhost/bench.html'; 1");
    EXPECT_TRUE(run_until([&] {
        return std::string_view(webkit_web_view_get_uri(view)) == "app://localhost/bench.html" &&
               !webkit_web_view_is_loading(view);
    }));
    views->destroy("main");
}

// An app frame that sets top.location after the person's click leaves the host page in place: a frame made
// as the host page makes app frames (sandboxed, without top navigation) is stopped by WebKit, whatever the
// address, our own page included; a frame made without the sandbox is still kept from foreign addresses.
TEST(WebViews, AnAppFrameCannotReplaceTheHostPage) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto views = open_marked_page("quiet.html");
    ASSERT_TRUE(views);
    WebKitWebView* view = views->view("main");
    ASSERT_TRUE(
        evaluate(view,
                 "window.__said = []; addEventListener('message', (e) => __said.push(String(e.data))); 1")
            .has_value());

    // The app frame's sandbox, as the host page makes app frames.
    constexpr const char* kAppFrameSandbox =
        "allow-scripts allow-same-origin allow-forms allow-modals allow-downloads allow-pointer-lock "
        "allow-popups";
    struct Case {
        const char* sandbox;  // null: no sandbox attribute at all
        const char* target;
        const char* outcome;  // what the frame saw
    };
    const Case cases[] = {
        {kAppFrameSandbox, "https://example.com/", "blocked: SecurityError"},
        {kAppFrameSandbox, "app://localhost/quiet.html", "blocked: SecurityError"},
        {kAppFrameSandbox, "app://localhost/index.html", "blocked: SecurityError"},
        {nullptr, "https://example.com/", "navigated"},
        {nullptr, "data:text/html,<p>replaced</p>", "navigated"},
    };
    for (const Case& c : cases) {
        std::string label = std::string(c.sandbox ? "sandboxed" : "unsandboxed") + " frame to " + c.target;
        Json make = Json::object();
        make["sandbox"] = c.sandbox ? Json(c.sandbox) : Json(nullptr);
        char* escaped = g_uri_escape_string(c.target, "", FALSE);
        make["src"] = std::string("widget://app1/attack/top.html#") + escaped;
        g_free(escaped);
        std::string script = "(() => { const a = " + to_json_text(make) +
                             "; document.querySelectorAll('iframe').forEach((f) => f.remove()); __said = [];"
                             "const f = document.createElement('iframe'); f.className = 'widget';"
                             "if (a.sandbox !== null) f.setAttribute('sandbox', a.sandbox);"
                             "f.style = 'position:fixed;left:0;top:0;width:400px;height:300px;border:0';"
                             "f.src = a.src; document.body.appendChild(f); return 1; })()";
        ASSERT_TRUE(evaluate(view, script.c_str()).has_value()) << label;
        ASSERT_TRUE(run_until([&] { return evaluate(view, "__said.join()").value_or("") == "ready"; },
                              std::chrono::seconds(20)))
            << label;
        click(GTK_WIDGET(view), 200, 150);
        std::string said;
        EXPECT_TRUE(run_until(
            [&] {
                said = evaluate(view, "__said.slice(1).join()").value_or("");
                return !said.empty();
            },
            std::chrono::seconds(20)))
            << label;
        EXPECT_EQ(said, c.outcome) << label;
        expect_page_kept(view, "quiet.html", label);
    }
    views->destroy("main");
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

// A page's raw body of 100 MB arrives whole while the main loop keeps its pace; a capped command gets its
// cap and one byte more.
TEST(WebViews, LargeRawBodiesArriveWholeWhileTheMainLoopGoesOn) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    static AssetStore store(platform_test_pages());
    struct Received {
        std::string command;
        std::size_t size = 0;
        char first = 0, last = 0;
    };
    static std::vector<Received> received;
    static std::optional<Json> report;
    // The main loop is watched from the page's first call on (starting the web process is not ours).
    static bool watching = false;
    auto made = WebViews::make(
        store,
        [](IpcRequest request, IpcReply reply) {
            if (request.command == "report") {
                auto parsed = parse_json(request.body);
                report = parsed ? *parsed : Json("unreadable");
                return reply(std::string("null"));
            }
            if (request.command == "ready") {
                watching = true;
                return reply(std::string("null"));
            }
            const std::string& body = request.body;
            received.push_back({request.command, body.size(), body.empty() ? '\0' : body.front(),
                                body.empty() ? '\0' : body.back()});
            reply(std::string("null"));
        },
        [](std::string_view command) -> std::optional<std::uint64_t> {
            if (command == "vfile_drop") return 256u << 20;
            if (command == "extract_text") return 1u << 20;
            return std::nullopt;
        });
    ASSERT_TRUE(made.has_value()) << made.error();
    WebViews& views = **made;

    // A 20 ms timer on the main loop notes the longest gap between its ticks while the bodies arrive.
    struct Ticks {
        std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration longest{};
        int count = 0;
    } ticks;
    guint timer = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Ticks*>(data);
            const auto now = std::chrono::steady_clock::now();
            if (watching && t->count++ > 0) t->longest = std::max(t->longest, now - t->last);
            t->last = now;
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    WindowSpec spec;
    spec.label = "main";
    spec.url = "app://localhost/bigbody.html";
    ASSERT_NE(views.create(spec), nullptr);
    ASSERT_TRUE(run_until([&] { return report.has_value(); }, std::chrono::seconds(120)));
    g_source_remove(timer);

    EXPECT_EQ((*report)["drop"], Json::parse(R"({"ok":null})"));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].command, "vfile_drop");
    EXPECT_EQ(received[0].size, 100000000u);
    EXPECT_EQ(received[0].first, 1);
    EXPECT_EQ(received[0].last, 7);
    EXPECT_EQ(received[1].command, "extract_text");
    EXPECT_EQ(received[1].size, (1u << 20) + 1);
    std::printf(
        "longest gap of the main loop while bodies arrived: %lld ms\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ticks.longest).count()));
    // The figure itself is for reading (0.8-0.9 s on a loaded machine, 5.4 s when the body was read on the
    // main loop); the bound only catches a loop frozen for the whole transfer, whatever else the machine runs.
    EXPECT_LT(ticks.longest, std::chrono::seconds(5));
    views.destroy("main");
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

// Whether a file named `name` is somewhere under `folder`.
bool holds_file(const std::filesystem::path& folder, std::string_view name) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename() == name) return true;
    return false;
}

// The pages' local storage and IndexedDB go into the folders given, none into WebKit's default place, and a
// web context made again on the same folders (as at the next start) finds them.
TEST(WebViews, PagesKeepTheirStorageInTheFoldersGiven) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    testing::TempDir dir;
    testing::ScopedEnv env;
    env.set("XDG_DATA_HOME", (dir.path() / "xdg-data").string());
    env.set("XDG_CACHE_HOME", (dir.path() / "xdg-cache").string());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    static AssetStore store(platform_test_pages());
    const WebsiteDataFolders folders = website_data_folders(dir.path() / "Brelin");
    auto open = [&] {
        auto made = WebViews::make(
            store, [](IpcRequest, IpcReply reply) { reply(std::string("null")); }, {}, folders);
        EXPECT_TRUE(made.has_value()) << made.error();
        if (!made) return std::unique_ptr<WebViews>();
        WindowSpec spec;
        spec.label = "main";
        spec.url = "app://localhost/token.html";
        EXPECT_NE((*made)->create(spec), nullptr);
        EXPECT_TRUE(run_until([&] { return !webkit_web_view_is_loading((*made)->view("main")); }));
        return std::move(*made);
    };

    {
        auto views = open();
        ASSERT_TRUE(views);
        WebKitWebView* view = views->view("main");
        evaluate(view, R"JS(localStorage.setItem("kept", "across starts");
          const asked = indexedDB.open("kept", 1);
          asked.onupgradeneeded = () => asked.result.createObjectStore("records");
          asked.onsuccess = () => {
            const put = asked.result.transaction("records", "readwrite").objectStore("records").put("a record", "r");
            put.onsuccess = () => { window.__written = true; };
          }; 1)JS");
        ASSERT_TRUE(
            run_until([&] { return evaluate(view, "window.__written ? 'yes' : ''").value_or("") == "yes"; }));
        ASSERT_TRUE(run_until([&] {
            return holds_file(folders.data, "IndexedDB.sqlite3") &&
                   holds_file(folders.data, "app_localhost_0.localstorage");
        })) << "nothing written under "
            << folders.data;
        views->destroy("main");
    }
    EXPECT_FALSE(holds_file(dir.path() / "xdg-data", "IndexedDB.sqlite3"));
    EXPECT_FALSE(holds_file(dir.path() / "xdg-data", "app_localhost_0.localstorage"));

    auto views = open();
    ASSERT_TRUE(views);
    WebKitWebView* view = views->view("main");
    evaluate(view, R"JS(window.__read = null;
      const asked = indexedDB.open("kept", 1);
      asked.onsuccess = () => {
        const got = asked.result.transaction("records").objectStore("records").get("r");
        got.onsuccess = () => { window.__read = localStorage.getItem("kept") + " / " + got.result; };
      }; 1)JS");
    std::string read;
    EXPECT_TRUE(run_until([&] {
        read = evaluate(view, "window.__read || ''").value_or("");
        return !read.empty();
    }));
    EXPECT_EQ(read, "across starts / a record");
    views->destroy("main");
}

}  // namespace
}  // namespace brelin
