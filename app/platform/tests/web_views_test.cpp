// The web-view layer in a real WebKitGTK under the test display: our page's calls get through with their
// window label and origin; foreign frames inside it are refused every way they try; pop-ups follow their
// rules; events reach the page.
//
// ctest runs each test in a process of its own (run the binary by hand with --gtest_filter for one test).
#include "app/platform/web_views.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ipc/app_context.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/platform/drawing_memory.hpp"
#include "app/platform/popup_windows.hpp"
#include "app/platform/tests/drag.hpp"
#include "app/platform/tests/frame_gaps.hpp"
#include "app/platform/tests/input.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "app/platform/tests/real_entry.hpp"
#include "app/platform/tests/upload_memory.hpp"
#include "core/json.hpp"
#include "core/tests/temp_env.hpp"

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with the headers above.
#include "app/platform/tests/desktop_probe.hpp"

namespace brelin {

const AssetTable& platform_test_pages();

namespace {

struct Seen {
    std::vector<IpcRequest> calls;
    std::vector<std::pair<std::string, int>> refusals;
    std::optional<Json> report;
    std::optional<Json> pong;
    std::vector<Json> pongs;  // every pong, in the order they came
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
        seen->pongs.push_back(*seen->pong);
    }
    reply(std::string("null"));
}

// A stand-in for the app pages: the test pages on every host (one origin per host), with no security policy,
// so every attack is made and only the ipc handler stands in its way.
// `asked`, when given, counts the requests.
void serve_foreign(WebViews& views, const AssetStore& store, int* asked = nullptr) {
    views.set_widget_source([&store, asked](const std::string&, const std::string& path) {
        if (asked) ++*asked;
        WidgetResponse answer;
        auto response = store.serve(path.substr(0, path.find('?')), "");
        if (!response) return answer;
        answer.status = 200;
        answer.content_type = response->media_type;
        answer.body = response->body;
        return answer;
    });
}

// Without a GPU render node WebKit's GPU-buffer renderer is left out (readying it would start a software GL
// in the program); with one, or with the person's own choice, nothing changes.
TEST(WebViews, TheGpuBufferRendererIsLeftOutWithoutARenderNode) {
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> devices;  // none: no device folder at all
        std::optional<std::string> given, expected;
    };
    const Case cases[] = {
        {"no device folder", std::nullopt, std::nullopt, "1"},
        {"an empty device folder", std::vector<std::string>{}, std::nullopt, "1"},
        {"a display card without a render node", std::vector<std::string>{"card0"}, std::nullopt, "1"},
        {"a render node", std::vector<std::string>{"card0", "renderD128"}, std::nullopt, std::nullopt},
        {"the person's own choice to keep it", std::nullopt, "0", "0"},
        {"the person's own choice to leave it out", std::vector<std::string>{"renderD128"}, "1", "1"},
    };
    for (const Case& c : cases) {
        testing::TempDir folder;
        const std::filesystem::path devices = folder.path() / "dri";
        if (c.devices) {
            std::filesystem::create_directories(devices);
            for (const std::string& name : *c.devices) std::ofstream(devices / name);
        }
        testing::ScopedEnv env;
        if (c.given) {
            env.set("WEBKIT_DISABLE_DMABUF_RENDERER", *c.given);
        } else {
            env.unset("WEBKIT_DISABLE_DMABUF_RENDERER");
        }
        choose_web_renderer(devices);
        const char* now = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
        EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.expected) << c.what;
    }
}

const char* const kCompilerThresholds[] = {"JSC_thresholdForOptimizeAfterWarmUp",
                                           "JSC_thresholdForOptimizeAfterLongWarmUp",
                                           "JSC_thresholdForOptimizeSoon"};

// The optimising compiler's thresholds are raised for the web processes to come; one the person gave stands.
TEST(WebViews, TheOptimisingCompilerWaitsForTenTimesTheRunsUnlessThePersonChose) {
    for (const bool given : {false, true}) {
        testing::ScopedEnv env;
        for (const char* name : kCompilerThresholds) {
            if (given) {
                env.set(name, "500");
            } else {
                env.unset(name);
            }
        }
        tune_script_compilers();
        for (const char* name : kCompilerThresholds) {
            const char* now = std::getenv(name);
            EXPECT_EQ(now ? std::string(now) : "(unset)", given ? "500" : "10000") << name;
        }
    }
}

// The processes under this one whose program is WebKit's web process.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    for (pid_t pid : process_tree(::getpid())) {
        std::error_code ec;
        if (std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).filename() ==
            "WebKitWebProcess")
            found.push_back(pid);
    }
    return found;
}

std::unique_ptr<WebViews> open_marked_page(const char* page);

// The raised thresholds reach the sandboxed web process that runs the page (and so its app frames).
TEST(WebViews, TheWebProcessGetsTheCompilerThresholds) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    testing::ScopedEnv env;
    for (const char* name : kCompilerThresholds) env.unset(name);
    tune_script_compilers();
    auto views = open_marked_page("token.html");
    ASSERT_TRUE(views);
    const std::vector<pid_t> found = web_processes();
    ASSERT_EQ(found.size(), 1u);
    std::ifstream file(fmt::format("/proc/{}/environ", found[0]), std::ios::binary);
    std::set<std::string> environment;
    for (std::string entry; std::getline(file, entry, '\0');) environment.insert(entry);
    ASSERT_FALSE(environment.empty()) << "the web process's environment could not be read";
    for (const char* name : kCompilerThresholds)
        EXPECT_TRUE(environment.contains(std::string(name) + "=10000")) << name;
    views->destroy("main");
}

// A window's page is sent to the X server through cairo's shared memory. While the page animates the layer
// keeps it; once the page has drawn nothing for the quiet time, it gives it back. A loaded machine may hold
// the page's frames back past the quiet time, so what counts is the frames the window drew (frame_gaps.hpp).
TEST(WebViews, AStillPagesUploadMemoryIsGivenBack) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    using Clock = std::chrono::steady_clock;
    FrameGaps gaps;
    auto views = open_marked_page("token.html");
    ASSERT_TRUE(views);
    WebKitWebView* view = views->view("main");
    gaps.watch(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    ASSERT_TRUE(evaluate(view,
                         "window.__spin = true; (function step(n) { document.body.style.background ="
                         " `rgb(${n % 256}, 90, 120)`; if (window.__spin) requestAnimationFrame(() =>"
                         " step(n + 7)); })(0); 1")
                    .has_value());
    ASSERT_TRUE(run_until([] { return upload_memory_kib() > 0; }, std::chrono::seconds(20)))
        << "the page was never sent through shared memory";
    const auto until = Clock::now() + DrawingMemory::kQuiet + std::chrono::seconds(1);
    gaps.held();
    ASSERT_TRUE(run_until([&] {
        if (upload_memory_kib() > 0) {
            gaps.held();
        } else {
            EXPECT_GE(gaps.silence(), DrawingMemory::kQuiet) << "given back while the page animates";
        }
        return Clock::now() > until;
    }));
    ASSERT_TRUE(evaluate(view, "window.__spin = false; 1").has_value());
    ASSERT_TRUE(run_until([] { return upload_memory_kib() == 0; }, std::chrono::seconds(20)))
        << upload_memory_kib() << " KiB still held";
    EXPECT_GE(Clock::now() - gaps.last, DrawingMemory::kQuiet);
    views->destroy("main");
}

// The engine's threshold setters refuse a value on the wrong side of the other's current one and keep the
// old: every pair of levels, above and below the defaults (0.33 and 0.5), arrives whole.
TEST(WebViews, MemorySettingsKeepEveryLevelAsked) {
    const WebProcessMemory cases[] = {kWebProcessMemory, {200, 0.25, 0.8},  {300, 0.6, 0.9},
                                      {100, 0.1, 0.2},   {150, 0.45, 0.48}, {80, 0.2, 0.4}};
    for (const WebProcessMemory& memory : cases) {
        const auto settings = memory_pressure_settings(memory);
        EXPECT_EQ(webkit_memory_pressure_settings_get_memory_limit(settings.get()), memory.limit_mib);
        EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_conservative_threshold(settings.get()),
                         memory.conservative)
            << memory.conservative << " under " << memory.strict;
        EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_strict_threshold(settings.get()), memory.strict)
            << memory.conservative << " under " << memory.strict;
    }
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
    // Whatever the payload's text holds arrives as it was sent (an empty one as null), and events arrive in
    // the order they were sent.
    const std::string payloads[] = {R"({"text":"line\u2028and\u2029paragraph </script><!-- \\ \" ' ${x} `"})",
                                    R"({"text":"é€🙂 raw line breaks"})",
                                    R"([1,2.5,-3e2,null,true,{"deep":[[]]}])",
                                    "\"" + std::string(300'000, 'x') + "\"", ""};
    state.pongs.clear();
    for (const std::string& payload : payloads) EXPECT_TRUE(views.emit("main", "test://ping", payload));
    for (int n = 0; n < 300; ++n)
        EXPECT_TRUE(views.emit("main", "test://ping", fmt::format(R"({{"n":{}}})", n)));
    ASSERT_TRUE(run_until([&] { return state.pongs.size() >= std::size(payloads) + 300; }));
    for (std::size_t i = 0; i < std::size(payloads); ++i)
        EXPECT_EQ(state.pongs[i], payloads[i].empty() ? Json(nullptr) : Json::parse(payloads[i])) << i;
    for (int n = 0; n < 300; ++n) EXPECT_EQ(state.pongs[std::size(payloads) + n], Json({{"n", n}})) << n;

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

// A page on a loopback port, reached as http://<name>.localhost:<port>/ as an app frame's address would be:
// it counts the requests for it.
class LoopbackSite {
  public:
    LoopbackSite() : server_(soup_server_new(nullptr, nullptr)) {
        soup_server_add_handler(
            server_, nullptr,
            [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
                ++static_cast<LoopbackSite*>(data)->requests_;
                static constexpr char kPage[] = "<!doctype html><title>foreign</title><p>foreign";
                soup_server_message_set_status(message, 200, nullptr);
                soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, kPage,
                                                 sizeof kPage - 1);
            },
            this, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        GSList* uris = soup_server_get_uris(server_);
        if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~LoopbackSite() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    std::string address(const char* host) const {
        return "http://" + std::string(host) + ".localhost:" + std::to_string(port_) + "/foreign.html";
    }
    int requests() const { return requests_; }

  private:
    SoupServer* server_;
    int port_ = 0;
    int requests_ = 0;
};

// The main window keeps its page whatever tries to load another at the top: a web address, a file (as a
// dropped one would), a data address, look-alike hosts, an app frame's address (widget: in any case, a
// *.localhost page). Our own pages still load, and the shell's events still reach the page.
TEST(WebViews, OurWindowsKeepTheirPage) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    LoopbackSite site;
    auto views = open_marked_page("token.html");
    ASSERT_TRUE(views);
    WebKitWebView* view = views->view("main");
    const std::string app_frames[] = {site.address("app1"), site.address("APP2"), "widget://app1/token.html",
                                      "WIDGET://app1/quiet.html", "Widget://localhost/token.html"};
    std::vector<std::string> away = {"https://example.com/", "file:///etc/hostname",
                                     "data:text/html,<p>replaced</p>", "https://app1.localhost.example.com/",
                                     "http://x@app1.localhost/"};
    away.insert(away.end(), std::begin(app_frames), std::end(app_frames));
    for (const std::string& address : away) {
        std::string script = "top.location.href = " + to_json_text(Json(address)) + "; 1";
        evaluate(view, script.c_str());
        expect_page_kept(view, "token.html", address);
    }
    // The *.localhost page was asked for (the load was made) and still did not replace the page.
    EXPECT_EQ(site.requests(), 2);
    EXPECT_TRUE(views->emit("main", "test://ping", "null"));
    views->destroy("main");
}

// The labels of the windows whose page reported (token.js reports once at each start of the page), in order.
std::vector<std::string> started_pages;

AssetStore& reporting_store() {
    static AssetStore store(platform_test_pages());
    return store;
}

// A layer on the test pages whose "report" calls are recorded in `started_pages` (emptied here).
std::expected<std::unique_ptr<WebViews>, std::string> make_reporting_views() {
    started_pages.clear();
    return WebViews::make(reporting_store(), [](IpcRequest request, IpcReply reply) {
        if (request.command == "report") started_pages.push_back(request.window_label);
        reply(std::string("null"));
    });
}

// Every kind of window with our page keeps its own page, not merely our origin: whatever is loaded in its
// top frame from outside (as a dropped address is), another of our pages is kept out, and a blank page or its
// own page loaded again is replaced by a new start of the page, with its session renewed first (a fresh
// token for the main window, a fresh key for a widget or app window), so the page answers calls after.
TEST(WebViews, EachWindowKeepsItsOwnPageAndAnyReloadStartsItAfresh) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    std::vector<std::string>& reported = started_pages;
    auto made = make_reporting_views();
    ASSERT_TRUE(made.has_value()) << made.error();
    WebViews& views = **made;
    serve_foreign(views, reporting_store());
    std::vector<std::string> renewed;
    views.set_page_restart_handler(
        [&](const std::string& label, bool, const std::string&) { renewed.push_back(label); });

    // The window kinds with our pages, each on a page of its own; the prompts window's page is the one the
    // main window must not take.
    const std::string own = "app://localhost/token.html";
    struct Address {
        std::string text;
        bool starts_afresh;  // else the page stays as it is
    };
    const Address addresses[] = {
        {"about:blank", true},
        {own, true},
        {own + "?again", true},
        {"app://localhost/prompts-window.html", false},
        {"app://localhost/index.html", false},
        {"https://example.com/", false},
    };
    for (const char* label : {"main", "prompts", "debug", "deskwidget-1"}) {
        for (const Address& address : addresses) {
            SCOPED_TRACE(std::string(label) + " <- " + address.text);
            reported.clear();
            renewed.clear();
            WindowSpec spec;
            spec.label = label;
            spec.url = own;
            ASSERT_NE(views.create(spec), nullptr);
            WebKitWebView* view = views.view(label);
            ASSERT_TRUE(run_until([&] { return reported.size() == 1; })) << "the page never started";
            ASSERT_TRUE(evaluate(view, "window.__kept = 'still here'; 1").has_value());
            EXPECT_TRUE(renewed.empty());

            // From outside the page, as a drop asks WebKit to load an address.
            webkit_web_view_load_uri(view, address.text.c_str());
            if (address.starts_afresh) {
                EXPECT_TRUE(run_until([&] { return reported.size() == 2; }))
                    << "the page did not start again";
                EXPECT_EQ(renewed, std::vector<std::string>{label});
                EXPECT_EQ(evaluate(view, "window.__kept || 'new'").value_or("gone"), "new");
            } else {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
                run_until([&] { return std::chrono::steady_clock::now() > until; });
                EXPECT_EQ(evaluate(view, "window.__kept || 'replaced'").value_or("gone"), "still here");
                EXPECT_TRUE(renewed.empty());
            }
            EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), own);
            // The page answers a call of its own, and the shell's events reach it.
            EXPECT_EQ(
                evaluate_async(view, "await window.__BRELIN__.core.invoke('report', {}); return 'answered';")
                    .value_or("none"),
                "answered");
            EXPECT_TRUE(views.emit(label, "test://ping", "null"));
            views.destroy(label);
        }
    }
}

// A window of our pages takes the spare view: its page starts in the web process the spare already runs,
// with its own label and a working bridge, and no other process starts for it. A window made while there is
// no spare gets a process of its own, as does each window after; a window of another kind leaves the spare
// alone; a new spare follows each use.
TEST(WebViews, AWindowTakesTheSpareWebProcessAndEachWindowKeepsItsOwn) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    std::vector<std::string>& reported = started_pages;
    auto made = make_reporting_views();
    ASSERT_TRUE(made.has_value()) << made.error();
    WebViews& views = **made;
    const auto open = [&](const std::string& label) {
        WindowSpec spec;
        spec.label = label;
        spec.url = "app://localhost/token.html";
        ASSERT_NE(views.create(spec), nullptr);
        ASSERT_TRUE(run_until([&] { return std::ranges::count(reported, label) == 1; }))
            << label << "'s page never started";
        EXPECT_EQ(evaluate_async(views.view(label),
                                 "await window.__BRELIN__.core.invoke('report', {}); return 'answered';")
                      .value_or("none"),
                  "answered")
            << label;
    };

    // No new spare after this use, so the processes counted are the windows' own.
    views.keep_spare_view(true, std::chrono::milliseconds(0), std::chrono::hours(1));
    ASSERT_TRUE(run_until([&] { return views.has_spare_view() && web_processes().size() == 1; }))
        << "the spare's web process never started";
    const std::vector<pid_t> spare_process = web_processes();
    WindowSpec other;
    other.label = "browser";
    other.own_page = false;
    ASSERT_NE(views.create(other), nullptr);
    EXPECT_TRUE(views.has_spare_view()) << "a window of another kind took the spare";
    views.destroy("browser");

    open("deskwidget-1");
    EXPECT_FALSE(views.has_spare_view());
    EXPECT_EQ(web_processes(), spare_process) << "the window did not run in the spare's process";
    open("deskwidget-2");
    EXPECT_EQ(web_processes().size(), 2u) << "the second window did not get a process of its own";

    // Kept again: a spare is made, taken, and made again after the use.
    views.keep_spare_view(true, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    ASSERT_TRUE(run_until([&] { return views.has_spare_view() && web_processes().size() == 3; }));
    open("deskwidget-3");
    EXPECT_TRUE(run_until([&] { return views.has_spare_view() && web_processes().size() == 4; }))
        << "no new spare after the use";
    for (const char* label : {"deskwidget-1", "deskwidget-2", "deskwidget-3"}) views.destroy(label);
}

// Without app windows to expect at the start, no spare web process runs until a window has opened: a person
// who never opens one pays no process for it. The window opened first gets its own, and a spare follows it.
TEST(WebViews, NoSpareRunsUntilAWindowHasOpenedWhenNoneIsExpected) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    std::vector<std::string>& reported = started_pages;
    auto made = make_reporting_views();
    ASSERT_TRUE(made.has_value()) << made.error();
    WebViews& views = **made;
    views.keep_spare_view(false, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    // Long enough for a spare made at once to have started its process.
    EXPECT_FALSE(run_until([&] { return views.has_spare_view() || !web_processes().empty(); },
                           std::chrono::seconds(3)))
        << "a spare was made with no window to expect";
    WindowSpec spec;
    spec.label = "deskwidget-1";
    spec.url = "app://localhost/token.html";
    ASSERT_NE(views.create(spec), nullptr);
    ASSERT_TRUE(run_until([&] { return std::ranges::count(reported, spec.label) == 1; }));
    EXPECT_TRUE(run_until([&] { return views.has_spare_view() && web_processes().size() == 2; }))
        << "no spare after the first window";
    views.destroy(spec.label);
}

// A real drop: text dragged with the pointer from another window onto the main window, an app frame's
// address each time. The drop reaches WebKit (the address is asked for) and the page stays.
TEST(WebViews, ADroppedAddressLeavesThePage) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    gchar* xdotool = g_find_program_in_path("xdotool");
    if (!xdotool) GTEST_SKIP() << "needs xdotool to move the display's pointer";
    g_free(xdotool);
    // A screen of its own: on the shared test display other suites' windows and pointers would take the drag.
    ASSERT_GT(start_private_screen(), 0) << "Xvfb did not start";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    LoopbackSite site;
    int widget_asked = 0;
    auto views = open_marked_page("token.html");
    ASSERT_TRUE(views);
    static AssetStore store(platform_test_pages());
    serve_foreign(*views, store, &widget_asked);
    GtkWindow* main = views->window("main");
    gtk_window_move(main, 300, 200);
    WebKitWebView* view = views->view("main");
    run_until(
        [&] {
            int x = 0, y = 0;
            gtk_window_get_position(main, &x, &y);
            return x == 300;
        },
        std::chrono::seconds(5));

    struct Case {
        std::string address;
        std::function<bool()> asked;
    };
    const Case cases[] = {
        {site.address("evil"), [&] { return site.requests() > 0; }},
        {"widget://evil/token.html", [&] { return widget_asked > 0; }},
    };
    for (const Case& c : cases) {
        DragSource source(c.address);
        run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(source.window)); }, std::chrono::seconds(5));
        int sx = 0, sy = 0, mx = 0, my = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(source.window)), &sx, &sy);
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &mx, &my);
        ASSERT_TRUE(drag_with_pointer(sx + 30, sy + 20, mx + 200, my + 150)) << c.address;
        EXPECT_TRUE(run_until(c.asked, std::chrono::seconds(10)))
            << "the drop never reached WebKit: " << c.address;
        expect_page_kept(view, "token.html", c.address);
    }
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
    // main loop); the bound only catches a loop frozen for the whole transfer, whatever else the machine
    // runs.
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
