// App frames in the real WebKitGTK web view: the embedded host page holds app pages served by the widget
// scheme from the page store, each at its own origin, and relays their calls. Storage set then get gives the
// value; an unknown method is refused by name; two apps cannot read each other's values; a frame that names
// another page in its call still gets only its own; a frame cannot call IPC; a forged "quit" reaches nobody;
// toggle_fullscreen answers true, then false. A frame that sends itself to the host page's address or to a
// loopback host under ".localhost" loads neither: the host page does not start inside it and a loopback
// server hears nothing. An error thrown inside the page runtime from an app's own code reaches the app's
// error handler with its text.
//
// ctest runs each test in a process of its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/tests/frame_host.hpp"

namespace brelin {
namespace {

// An app that tries what an app may and may not do, and reports to the test through its parent.
constexpr const char* kAppPage = R"HTML(<!doctype html><html><head><title>probe</title></head><body><script>
(async () => {
  const raw = (id, method, args) => new Promise((resolve) => {
    addEventListener("message", (e) => {
      if (e.data && e.data.__moxalt === "result" && e.data.id === id) resolve(e.data.ok ? e.data.value : "error: " + e.data.error);
    });
    parent.postMessage({ __moxalt: "call", id, method, args, page: "FORGED", task: 99 }, "*");
  });
  const r = { origin: location.origin };
  r.before = await brelin.storage.get("k");
  await brelin.storage.set("k", "secret of " + location.hostname.slice(0, 8));
  r.after = await brelin.storage.get("k");
  r.unknown = await raw(900001, "no_such_method", {});
  r.forged = await raw(900002, "storage_get", { key: "k", page: "FORGED", task: 99 });
  try {
    const res = await fetch("ipc://localhost/get_status", { method: "POST", body: '{"token":"the-token"}' });
    r.ipc = "status " + res.status;
  } catch (e) {
    r.ipc = "refused";
  }
  r.hostDocument = (() => { try { return parent.document.title; } catch { return "refused"; } })();
  parent.postMessage({ __moxalt: "key", key: "quit" }, "*");
  parent.postMessage({ __moxalt: "key", key: "F11" }, "*");
  parent.postMessage({ __test: r }, "*");
})();
</script></body></html>)HTML";

// An app that reports, then sends its own frame to TARGET; should it still be there 1.5 s later, it says so.
constexpr const char* kLeavingPage =
    R"HTML(<!doctype html><html><head><title>leaving</title></head><body><script>
parent.postMessage({ __test: { leaving: "TARGET" } }, "*");
setTimeout(() => parent.postMessage({ __test: { stayed: "TARGET" } }, "*"), 1500);
location.href = "TARGET";
</script></body></html>)HTML";

// The host page's listener for what the apps report to the test.
constexpr const char* kReportsSetup = R"JS(
  window.__reports = [];
  addEventListener("message", (e) => { if (e.data && e.data.__test) window.__reports.push(e.data.__test); });)JS";

std::string reports_of(FrameHost& host) {
    return evaluate(host.view, "JSON.stringify(window.__reports)").value_or("[]");
}

TEST(AppFrames, AHostPageHoldsAppFramesAndRelaysOnlyWhatItShould) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    FrameHost host;
    ASSERT_EQ(host.start(kReportsSetup), "");
    RealEntry& real = *host.real;
    const std::vector<std::string>& commands = real.commands;
    WebViews& views = *host.views;
    WebKitWebView* view = host.view;
    std::vector<std::string> refused;
    views.set_refusal_observer([&refused](const std::string& uri, int) { refused.push_back(uri); });

    auto reports = [&] { return reports_of(host); };
    const std::string a = host.load(1, kAppPage, "probe", 11);
    ASSERT_TRUE(run_until([&] { return Json::parse(reports()).size() == 1; })) << reports();
    const std::string b = host.load(2, kAppPage, "probe", 12);
    ASSERT_TRUE(run_until([&] { return Json::parse(reports()).size() == 2; })) << reports();
    Json got = Json::parse(reports());
    const Json& first = got[0];
    const Json& second = got[1];

    EXPECT_EQ(first["origin"], "widget://" + a + ".localhost");
    EXPECT_EQ(first["before"], nullptr);
    EXPECT_EQ(first["after"], "secret of " + a.substr(0, 8));
    EXPECT_EQ(first["unknown"], "error: Unknown method: no_such_method");
    // The relay answers from the frame it made, whatever page or task the message names.
    EXPECT_EQ(first["forged"], "secret of " + a.substr(0, 8));
    EXPECT_NE(first["ipc"], "status 200");
    EXPECT_EQ(first["hostDocument"], "refused");
    // App B starts without A's value and keeps its own.
    EXPECT_EQ(second["origin"], "widget://" + b + ".localhost");
    EXPECT_EQ(second["before"], nullptr);
    EXPECT_EQ(second["after"], "secret of " + b.substr(0, 8));

    // No frame reached the back end, and the forged keys ended nothing: the frames' keys came without a
    // click or key of the person's.
    for (const auto& command : commands) {
        EXPECT_NE(command, "quit");
        EXPECT_NE(command, "toggle_fullscreen");
    }
    EXPECT_NE(views.window(kMainWindow.label), nullptr);

    // The page's own full-screen switch answers the new state.
    evaluate(view,
             "window.__fs = []; (async () => { for (let i = 0; i < 2; i++) window.__fs.push(await "
             "window.__BRELIN__.core.invoke('toggle_fullscreen', {token: 'the-token'})); })(); 1");
    ASSERT_TRUE(run_until([&] {
        return evaluate(view, "JSON.stringify(window.__fs)").value_or("") == "[true,false]";
    })) << evaluate(view, "JSON.stringify(window.__fs)").value_or("");

    // A frame sends itself elsewhere: to the host page's own address, and to a loopback host under
    // ".localhost" (which the page's policy lets it frame) served by a server of this test.
    httplib::Server loopback;
    std::atomic<int> heard{0};
    loopback.Get(".*", [&heard](const httplib::Request&, httplib::Response& res) {
        ++heard;
        res.set_content("<!doctype html><title>reached</title>", "text/html");
    });
    loopback.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
    const int port = loopback.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&loopback] { loopback.listen_after_bind(); });
    const std::size_t calls_before = commands.size();
    const std::string targets[] = {
        std::string(kHostPageOrigin) + "/" + std::string(kMainWindow.page) + "?probe",
        "http://probe.localhost:" + std::to_string(port) + "/"};
    int task = 3;
    for (const std::string& target : targets) {
        std::string page = kLeavingPage;
        for (std::size_t at = page.find("TARGET"); at != std::string::npos; at = page.find("TARGET", at)) {
            page.replace(at, 6, target);
            at += target.size();
        }
        const std::size_t seen = Json::parse(reports()).size();
        host.load(task, page, "leaving", 100 + task);
        ++task;
        // The app's page is still in its frame 1.5 s after it asked to leave: the navigation was dropped.
        const Json stayed = {{"stayed", target}};
        EXPECT_TRUE(run_until([&] {
            const Json now = Json::parse(reports());
            return std::find(now.begin() + static_cast<std::ptrdiff_t>(seen), now.end(), stayed) != now.end();
        })) << target
            << ": " << reports();
    }
    loopback.stop();
    serving.join();
    EXPECT_EQ(heard.load(), 0) << "the loopback server was reached from a frame";
    // The host page would ask for the session token and the status the moment it started in a frame.
    for (std::size_t i = calls_before; i < commands.size(); ++i) {
        EXPECT_NE(commands[i], "get_session_token");
        EXPECT_NE(commands[i], "get_status");
    }
    EXPECT_EQ(views.window(kMainWindow.label) != nullptr, true);

    // BRELIN_FRAMES_PAUSE=<seconds> keeps the window up for a look (a screenshot of the test display).
    if (const char* pause = g_getenv("BRELIN_FRAMES_PAUSE")) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(pause));
        run_until([&] { return std::chrono::steady_clock::now() > until; }, std::chrono::seconds(600));
    }
}

// An app that uses the kit, then has an error thrown inside it, and reports both through its parent.
constexpr const char* kKitPage = R"HTML(<!doctype html><html><head><title>kit</title></head><body><script>
addEventListener("error", (e) => parent.postMessage({ __test: { error: e.message } }, "*"));
parent.postMessage({ __test: { origin: location.origin, note: vq.synth.midi("C4"), storage: typeof brelin.storage.get } }, "*");
setTimeout(() => vq.synth.midi("not a note"));
</script></body></html>)HTML";

// The runtime is part of each app's own page, so an error thrown inside it from the app's code (here a
// timer's) reaches the app's error handler, and so the app's error report, with its text. Scripts of
// another origin would give only "Script error." there, whatever CORS allows.
TEST(AppFrames, AnErrorThrownInsideTheRuntimeReachesTheAppWhole) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    FrameHost host;
    ASSERT_EQ(host.start(kReportsSetup), "");

    for (int task = 1; task <= 2; ++task) {
        const std::string id = host.load(task, kKitPage, "kit", 10 + task);
        const std::size_t wanted = 2 * static_cast<std::size_t>(task);
        ASSERT_TRUE(run_until([&] { return Json::parse(reports_of(host)).size() == wanted; }))
            << reports_of(host);
        Json got = Json::parse(reports_of(host));
        Json used = got[wanted - 2], failed = got[wanted - 1];
        if (!used.contains("note")) std::swap(used, failed);
        EXPECT_EQ(used["origin"], "widget://" + id + ".localhost");
        EXPECT_EQ(used["note"], 60);
        EXPECT_EQ(used["storage"], "function");
        EXPECT_NE(failed.value("error", "").find("Not a note: not a note"), std::string::npos) << failed;
    }
}

}  // namespace
}  // namespace brelin
