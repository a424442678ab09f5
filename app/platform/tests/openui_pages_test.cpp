// OpenUI pages in the real WebKitGTK web view: a program with a Stack and a Table draws, both in an app
// frame of the host page (the page served by the widget scheme, the renderer loaded from the page's own
// origin under its content policy) and as a page exported as a file (the renderer carried inline).
//
// ctest runs each test in a process of its own.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app/pages/standalone_page.hpp"
#include "app/pages/widget_pages.hpp"
#include "app/platform/gobject_ptr.hpp"
#include "app/platform/tests/frame_host.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "core/json.hpp"
#include "core/openui/openui_page.hpp"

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
    FrameHost host;
    ASSERT_EQ(host.start(R"JS(
      window.__drawn = null;
      addEventListener("message", (e) => { if (e.data && e.data.__drawn) window.__drawn = e.data.__drawn; });)JS"),
              "");
    WebKitWebView* view = host.view;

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
    host.load(1, page, "Fruit");
    std::string drawn;
    ASSERT_TRUE(run_until([&] {
        drawn = evaluate(view, "window.__drawn || ''").value_or("");
        return !drawn.empty();
    })) << "the OpenUI page drew no table";
    EXPECT_EQ(sorted(drawn), kExpected);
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
