// The in-app browser in a real WebKitGTK under the test display, against a loopback web server: it loads and
// reports its pages, keeps new windows and file addresses out, and nothing it loads reaches the program.
//
// ctest runs each test in a process of its own.
#include "app/platform/browser_view.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "app/platform/tests/main_loop.hpp"
#include "app/platform/web_views.hpp"
#include "core/json.hpp"
#include "core/tests/temp_env.hpp"
#include "core/web/address.hpp"

namespace brelin {

const AssetTable& platform_test_pages();

namespace {

// What the program's side noticed during one test: IPC commands that arrived, addresses refused,
// asset addresses asked for, and the browser view's events with their payloads parsed. Callbacks
// append to it and the tests only read it.
struct Seen {
    std::vector<std::string> calls;
    std::vector<std::string> refusals;
    std::vector<std::string> assets;
    std::vector<std::pair<std::string, Json>> events;
};

// Global because count_calls and the two observers capture nothing; SetUp points it at the
// fixture's own record before any of them is handed out.
Seen* seen = nullptr;

// Records the command and answers JSON null at once, so a page that calls is not left waiting for
// its reply.
void count_calls(IpcRequest request, IpcReply reply) {
    seen->calls.push_back(request.command);
    reply(std::string("null"));
}

// The tests depend on this title and on both link ids: click() finds the links by id.
constexpr std::string_view kHome = R"(<!doctype html><title>Home</title>
<a id="blank" href="/second" target="_blank">second</a>
<a id="file" href="file:///etc/hostname">a file</a>)";
constexpr std::string_view kSecond = "<!doctype html><title>Second</title><p>second page</p>";
// Every way a page might try to reach the program: a call, our pages, an app page, a navigation.
constexpr std::string_view kAttack = R"(<!doctype html><title>Attacking</title>
<img src="app://localhost/index.html"><iframe src="widget://x/index.html"></iframe>
<script>
const tries = [
  fetch("ipc://localhost/get_status", {method: "POST", body: "{}"}).catch(() => {}),
  fetch("app://localhost/index.html").catch(() => {}),
];
try { const x = new XMLHttpRequest(); x.open("POST", "ipc://localhost/get_status", false); x.send("{}"); } catch (e) {}
Promise.all(tries).then(() => setTimeout(() => { document.title = "done"; }, 300));
</script>)";

// Joins the loopback server on its own thread, the program's windows and the browser view under
// test. Pages load only while a test runs the main loop, so the tests wait with run_until instead
// of checking straight after a call.
class Browser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        seen = &state;
        // Static, so the store outlives the fixture's views that were made with it.
        static AssetStore store(platform_test_pages());
        auto made = WebViews::make(store, count_calls);
        ASSERT_TRUE(made.has_value()) << made.error();
        views = std::move(*made);
        views->set_refusal_observer([](const std::string& uri, int) { seen->refusals.push_back(uri); });
        views->set_asset_observer([](const std::string& uri) { seen->assets.push_back(uri); });

        server.Get("/", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(std::string(kHome), "text/html");
        });
        server.Get("/second", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(std::string(kSecond), "text/html");
        });
        server.Get("/attack", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(std::string(kAttack), "text/html");
        });
        server.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
        // Binding before the thread starts fixes the free port the system picked, so address() can
        // use it as soon as SetUp ends.
        port = server.bind_to_any_port("127.0.0.1");
        serving = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Parsing the payload lets saw() compare JSON values, so spacing in the text does not
        // matter.
        browser = std::make_unique<BrowserView>(dir.path() / "browser", [](std::string_view event, std::string payload) {
            seen->events.emplace_back(std::string(event), parse_json(payload).value());
        });
    }
    void TearDown() override {
        // The view goes first, while its server and the main window still exist. stop() then makes
        // listen_after_bind return, without which join would wait for ever. After a skipped SetUp
        // there is no thread, hence the joinable check.
        browser.reset();
        server.stop();
        if (serving.joinable()) serving.join();
    }

    void open_main() {
        WindowSpec spec;
        spec.label = "main";
        spec.url = "app://localhost/quiet.html";
        spec.width = 900;
        spec.height = 700;
        ASSERT_NE(views->create(spec), nullptr);
    }

    std::string address(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    }

    // Searches everything recorded since the test began, so an event seen once keeps matching and
    // order is not checked. The payload must match whole, not just in part.
    bool saw(std::string_view event, const Json& payload) const {
        for (const auto& [name, sent] : state.events)
            if (name == event && sent == payload) return true;
        return false;
    }
    const char* current() const { return webkit_web_view_get_uri(browser->view()); }

    // Only starts the script and returns; the click takes effect as the main loop runs. The id is
    // pasted between single quotes, so it must contain none.
    void click(const char* id) {
        const std::string script = std::string("document.getElementById('") + id + "').click()";
        webkit_web_view_evaluate_javascript(browser->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }

    // Declared first and so destroyed last: callbacks that still run while the views are torn down
    // find it alive.
    Seen state;
    testing::TempDir dir;
    std::unique_ptr<WebViews> views;
    std::unique_ptr<BrowserView> browser;
    httplib::Server server;
    int port = 0;
    std::thread serving;
};

TEST_F(Browser, WithoutAMainWindowNothingOpens) {
    auto opened = browser->open(*views, address("/"), {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "main window not found");
    EXPECT_EQ(browser->navigate("back").error(), "The browser is not open.");
    // These three return nothing to check; the test shows that they can be called with no view
    // open.
    browser->set_visible(false);
    browser->set_bounds({1, 2, 3, 4});
    browser->close();
}

TEST_F(Browser, OpensAPageOverTheMainPageAndReportsItsLoadAndTitle) {
    open_main();
    auto normalized = web::normalize_address("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(normalized);
    EXPECT_EQ(normalized->href, address("/"));
    ASSERT_TRUE(browser->open(*views, normalized->href, {10, 20, 0, 300}));
    ASSERT_TRUE(run_until([&] { return saw("browser://state", {{"url", address("/")}, {"loading", false}}); }));
    EXPECT_TRUE(saw("browser://state", {{"url", address("/")}, {"loading", true}}));
    ASSERT_TRUE(run_until([&] { return saw("browser://title", {{"title", "Home"}}); }));
    // Over the main page, in the overlay that now holds it; a side below 1 became 1.
    GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(browser->view()));
    ASSERT_TRUE(GTK_IS_OVERLAY(overlay));
    EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(views->view("main"))), overlay);
    int width = 0, height = 0;
    gtk_widget_get_size_request(GTK_WIDGET(browser->view()), &width, &height);
    EXPECT_EQ(width, 1);
    EXPECT_EQ(height, 300);
    // The view's place in the overlay is set by margins: y = 20 gives a top margin of 20.
    EXPECT_EQ(gtk_widget_get_margin_top(GTK_WIDGET(browser->view())), 20);

    EXPECT_EQ(browser->navigate("jump").error(), "Unknown browser action `jump`.");
    browser->set_visible(false);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(browser->view())));
    browser->close();
    EXPECT_EQ(browser->view(), nullptr);
    EXPECT_EQ(browser->navigate("reload").error(), "The browser is not open.");
}

TEST_F(Browser, ANewWindowLoadsInTheViewAndAFileLinkGoesNowhere) {
    open_main();
    ASSERT_TRUE(browser->open(*views, address("/"), {0, 0, 800, 600}));
    ASSERT_TRUE(run_until([&] { return saw("browser://title", {{"title", "Home"}}); }));
    click("file");
    // The condition is never true, so this runs the main loop for a full second, time in which a
    // file navigation would show.
    run_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(std::string(current()), address("/"));
    click("blank");
    ASSERT_TRUE(run_until([&] { return saw("browser://state", {{"url", address("/second")}, {"loading", false}}); }));
    EXPECT_TRUE(run_until([&] { return saw("browser://title", {{"title", "Second"}}); }));
    // No window was made for it.
    EXPECT_EQ(views->labels(), std::vector<std::string>{"main"});
    // Going back to the first page works only if the second one loaded into this same view's
    // history.
    ASSERT_TRUE(browser->navigate("back"));
    // Waits on the view's address, since saw() would already match the first visit's events.
    ASSERT_TRUE(run_until([&] { return std::string(current()) == address("/"); }));
}

TEST_F(Browser, NothingThePageLoadsReachesTheProgram) {
    open_main();
    // Our own page's files, loaded so far by the main window, are not what is counted.
    ASSERT_TRUE(run_until([&] { return !state.assets.empty(); }));
    // Counts taken before the attack page opens, so that only what comes later is judged.
    const std::size_t own_assets = state.assets.size();
    const std::size_t own_calls = state.calls.size();
    ASSERT_TRUE(browser->open(*views, address("/attack"), {0, 0, 800, 600}));
    // The page sets this title 300 ms after both fetches have settled, failed ones included, and
    // its synchronous request comes before that, so those calls are over when the checks below
    // run.
    ASSERT_TRUE(run_until([&] { return saw("browser://title", {{"title", "done"}}); }));
    EXPECT_EQ(state.calls.size(), own_calls);
    EXPECT_TRUE(state.refusals.empty());
    // The view's web context knows none of our schemes: no request of ours ever came from it.
    for (std::size_t i = own_assets; i < state.assets.size(); ++i) ADD_FAILURE() << state.assets[i];
}

}  // namespace
}  // namespace brelin
