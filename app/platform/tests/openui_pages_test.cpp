// OpenUI pages in the real WebKitGTK web view: a program with a Stack and a Table draws, both in an app
// frame of the host page (the page served by the widget scheme, the renderer loaded from the page's own
// origin under its content policy) and as a page exported as a file (the renderer carried inline).
//
// ctest runs each test in a process of its own.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "app/ipc/app_context.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/pages/assets.hpp"
#include "app/pages/standalone_page.hpp"
#include "app/pages/widget_pages.hpp"
#include "app/platform/gobject_ptr.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "app/platform/tests/real_entry.hpp"
#include "app/platform/web_views.hpp"
#include "app/state/state.hpp"
#include "core/json.hpp"
#include "core/openui/openui_page.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

constexpr std::string_view kProgram = R"(root = Stack([tbl])
tbl = Table([Col("Fruit", ["Apple", "Pear"]), Col("Count", [3, 12], "number")]))";

// What the page drew, as JSON text, once its table has rows: put after the renderer, it waits for the DOM.
constexpr std::string_view kDrawn = R"JS(
  const root = document.getElementById("openui-root");
  const stack = root && root.querySelector(".ou-stack");
  const table = stack && stack.querySelector(".vq-table");
  const rows = table ? [...table.querySelectorAll("tbody tr")] : [];
  const drawn = rows.length === 0 ? null : {
    stack: getComputedStyle(stack).display,
    head: [...table.querySelectorAll("th")].map((c) => c.textContent),
    rows: rows.map((r) => [...r.cells].map((c) => c.textContent)),
    tall: table.getBoundingClientRect().height > 0,
  };
)JS";

const char* kExpected =
    R"({"head":["Fruit","Count"],"rows":[["Apple","3"],["Pear","12"]],"stack":"flex","tall":true})";

// The drawn facts with their keys in a fixed order, for one comparison.
std::string sorted(const std::string& json_text) {
    auto parsed = parse_json(json_text);
    return parsed ? to_json_text(*parsed) : json_text;
}

bool needs_display() {
    return !g_getenv("DISPLAY");
}

TEST(OpenUiPages, AStackAndATableDrawInAnAppFrame) {
    if (needs_display()) GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    testing::TempDir data;
    testing::ScopedEnv env;
    env.set("XDG_DATA_HOME", (data.path() / "data").string());
    env.set("XDG_CACHE_HOME", (data.path() / "cache").string());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    static AssetStore assets(embedded_assets());
    RealEntry real;
    ASSERT_TRUE(real.ready());
    auto made = real.make_views(assets);
    ASSERT_TRUE(made.has_value()) << made.error();
    WebViews& views = **made;
    views.serve_app_pages(real.app.get(), [](std::function<void()> work) { work(); });

    WindowSpec spec;
    spec.label = std::string(kMainWindow.label);
    spec.url = std::string(kHostPageOrigin) + "/" + std::string(kMainWindow.page);
    ASSERT_NE(views.create(spec), nullptr);
    WebKitWebView* view = views.view(kMainWindow.label);
    skip_first_run_intro(view);
    ASSERT_TRUE(run_until([&] {
        return evaluate(view,
                        "document.getElementById('app') && !document.getElementById('app').classList"
                        ".contains('booting') ? 'yes' : ''")
                   .value_or("") == "yes";
    }));
    evaluate(view, R"JS((async () => {
      window.__drawn = null;
      addEventListener("message", (e) => { if (e.data && e.data.__drawn) window.__drawn = e.data.__drawn; });
      const bridge = await import("/js/widgets/bridge.js");
      const api = await import("/js/core/api.js");
      bridge.wireFrameRelay(api.listen);
      window.__frames = await import("/js/widgets/frames.js");
    })(); 1)JS");
    ASSERT_TRUE(
        run_until([&] { return evaluate(view, "window.__frames ? 'yes' : ''").value_or("") == "yes"; }));

    // The frame tells its holder what it drew once the table has its rows.
    std::string probe =
        "<script>(() => { const look = () => {" + std::string(kDrawn) +
        "if (drawn) { parent.postMessage({ __drawn: JSON.stringify(drawn) }, '*'); return true; }"
        " return false; };"
        " if (!look()) { const watch = new MutationObserver(() => look() && watch.disconnect());"
        " watch.observe(document.documentElement, { childList: true, subtree: true }); } })();"
        "</script>";
    std::string page = openui_page("Fruit", kProgram);
    page.insert(page.rfind("</body>"), probe);
    std::string id = real.app->widget_pages.register_widget_page(1, page);
    std::string load =
        "window.__frames.loadWidget(1, {id: " + to_json_text(Json(id)) + ", title: 'Fruit', app: 1}); 1";
    evaluate(view, load.c_str());
    std::string drawn;
    ASSERT_TRUE(run_until([&] {
        drawn = evaluate(view, "window.__drawn || ''").value_or("");
        return !drawn.empty();
    })) << "the OpenUI page drew no table";
    EXPECT_EQ(sorted(drawn), kExpected);
    views.destroy(kMainWindow.label);
}

TEST(OpenUiPages, AStackAndATableDrawInAPageExportedAsAFile) {
    if (needs_display()) GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // A context that keeps nothing: the page is opened as a file would be, with no scheme of ours behind it.
    auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);

    const std::string page = standalone_page(openui_page("Fruit", kProgram));
    webkit_web_view_load_html(view, page.c_str(), "file:///tmp/fruit.html");
    const std::string look =
        "(() => {" + std::string(kDrawn) + "return drawn ? JSON.stringify(drawn) : ''; })()";
    std::string drawn;
    ASSERT_TRUE(run_until([&] {
        drawn = evaluate(view, look.c_str()).value_or("");
        return !drawn.empty();
    })) << "the exported OpenUI page drew no table";
    EXPECT_EQ(sorted(drawn), kExpected);
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace brelin
