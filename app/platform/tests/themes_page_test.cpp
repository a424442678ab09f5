// Themes in the real WebKitGTK web view against the real IPC entry: "/theme Minimal" typed into the message
// box sets the built-in theme before the next paint and says so; forced dark switches the sheet's dark rules
// on; an app frame gets the sixteen tokens of the theme in force, light and then dark, as the host page
// computes them.
//
// ctest runs each test in a process of its own.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "app/ipc/app_context.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/pages/assets.hpp"
#include "app/platform/tests/input.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "app/platform/tests/real_entry.hpp"
#include "app/platform/web_views.hpp"
#include "app/state/state.hpp"
#include "base/tests/build_paths.hpp"
#include "core/json.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

// An app page that tells its parent what its own document computes for the theme tokens, each time a theme
// arrives. The page runtime asks for the theme as the page starts to load, so on a busy machine it can arrive
// before this page's own script runs (the parser yields after half a second): the probe then tells at once.
constexpr const char* kProbePage = R"HTML(<!doctype html><html><head><title>probe</title></head><body><script>
function report(e) {
  const s = getComputedStyle(document.documentElement);
  parent.postMessage({ __test: {
    dark: e ? e.detail.dark : s.colorScheme === "dark",
    mode: document.documentElement.getAttribute("data-vq-mode"),
    accent: s.getPropertyValue("--vq-accent").trim(),
    bg: s.getPropertyValue("--vq-bg").trim(),
    count: [...document.getElementById("vq-theme").textContent.matchAll(/--vq-[a-z0-9-]+:/g)].length,
  } }, "*");
}
if (document.documentElement.hasAttribute("data-vq-mode")) report();
addEventListener("brelin-theme", report);
</script></body></html>)HTML";

// An app page that tells its parent, from its own first script (the body being parsed, before any theme
// message can have been handled), the theme it was served with and what its document computes for the
// sixteen tokens; then, when the theme message comes, the same again and how often the theme's element was
// written since.
constexpr const char* kServedProbePage =
    R"HTML(<!doctype html><html><head><title>served</title></head><body><script>
const NAMES = ["--vq-bg", "--vq-surface", "--vq-surface-2", "--vq-fg", "--vq-muted", "--vq-border", "--vq-accent",
  "--vq-accent-fg", "--vq-danger", "--vq-font", "--vq-font-display", "--vq-mono", "--vq-success", "--vq-radius",
  "--vq-border-width", "--vq-shadow"];
const look = () => {
  const s = getComputedStyle(document.documentElement);
  return { scheme: s.colorScheme, tokens: Object.fromEntries(NAMES.map((n) => [n, s.getPropertyValue(n).trim()])) };
};
const style = document.getElementById("vq-theme");
let writes = 0;
if (style) new MutationObserver((m) => (writes += m.length)).observe(style, { childList: true, characterData: true, subtree: true });
const page = location.hostname.split(".")[0];
// On a loaded machine the parse can pause after the runtime, and the theme message that its "ready" asks for
// can come before the served element and this script: then there is nothing left here to watch.
const early = document.querySelectorAll("#vq-theme").length !== 1;
parent.postMessage({ __served: { page, when: "parsed", early, servedMode: style && style.getAttribute("data-vq-mode"), ...look() } }, "*");
addEventListener("brelin-theme", (e) => parent.postMessage({ __served: { page, when: "message", dark: e.detail.dark,
  mode: document.documentElement.getAttribute("data-vq-mode"), writes, ...look() } }, "*"));
</script></body></html>)HTML";

constexpr const char* kBooted =
    "document.getElementById('app') && !document.getElementById('app').classList.contains('booting') ? 'yes' "
    ": ''";

constexpr const char* kCaption = R"JS((() => {
  const caption = document.getElementById("caption");
  return caption && !caption.hidden ? caption.querySelector(".text").textContent : "";
})())JS";

// Whether the chosen theme's own sheet has loaded: until then the page still shows the sheet before it.
constexpr const char* kThemeSheetIn = R"JS((() => {
  const link = document.getElementById("vq-theme-sheet");
  return String(!link || (!!link.sheet && link.sheet.href === link.href));
})())JS";

// The host page's own view of the theme: its id, whether it is dark, and two of the tokens it hands to
// frames.
constexpr const char* kHostTheme = R"JS((() => {
  const s = getComputedStyle(document.documentElement);
  return JSON.stringify({
    theme: document.documentElement.getAttribute("data-theme"),
    dark: window.vqThemes.isDark(),
    accent: s.getPropertyValue("--accent").trim(),
    bg: s.getPropertyValue("--bg").trim(),
  });
})())JS";

// The visible part of a web view as an image surface, or none.
cairo_surface_t* snapshot(WebKitWebView* view) {
    struct Shot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Shot*>(data);
            out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            out->done = true;
        },
        &shot);
    run_until([&] { return shot.done; }, std::chrono::seconds(10));
    return shot.surface;
}

// The share of pixels of `shot` whose colour is more than a small step from the picture in `file` (1 when the
// sizes differ or the picture cannot be read); BRELIN_UPDATE_SHOTS=1 writes the picture instead.
double differing_share(cairo_surface_t* shot, const std::string& file) {
    if (g_strcmp0(g_getenv("BRELIN_UPDATE_SHOTS"), "1") == 0) {
        cairo_surface_write_to_png(shot, file.c_str());
        return 0;
    }
    cairo_surface_t* golden = cairo_image_surface_create_from_png(file.c_str());
    auto rgb = [](cairo_surface_t* from) {
        const int w = cairo_image_surface_get_width(from), h = cairo_image_surface_get_height(from);
        cairo_surface_t* to = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        cairo_t* cr = cairo_create(to);
        cairo_set_source_surface(cr, from, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(to);
        return to;
    };
    double share = 1;
    if (cairo_surface_status(golden) == CAIRO_STATUS_SUCCESS &&
        cairo_image_surface_get_width(golden) == cairo_image_surface_get_width(shot) &&
        cairo_image_surface_get_height(golden) == cairo_image_surface_get_height(shot)) {
        cairo_surface_t* a = rgb(shot);
        cairo_surface_t* b = rgb(golden);
        const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
        const int stride = cairo_image_surface_get_stride(a);
        const unsigned char* pa = cairo_image_surface_get_data(a);
        const unsigned char* pb = cairo_image_surface_get_data(b);
        long apart = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    if (std::abs(pa[y * stride + 4 * x + c] - pb[y * stride + 4 * x + c]) > 40) {
                        ++apart;
                        break;
                    }
        share = static_cast<double>(apart) / (static_cast<double>(w) * h);
        cairo_surface_destroy(a);
        cairo_surface_destroy(b);
    }
    cairo_surface_destroy(golden);
    return share;
}

class ThemesPage : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
        // The theme is kept in the page's local storage, under the user's data folder: one of this run's own.
        env.set("XDG_DATA_HOME", (data.path() / "data").string());
        env.set("XDG_CACHE_HOME", (data.path() / "cache").string());
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        ASSERT_TRUE(real.ready());
        static AssetStore assets(embedded_assets());
        auto made = WebViews::make(assets, [this](IpcRequest request, IpcReply reply) {
            real.call(std::move(request), std::move(reply));
        });
        ASSERT_TRUE(made.has_value()) << made.error();
        views = std::move(*made);
        real.app->services.web_views = views.get();
        views->serve_app_pages(real.app.get(), [](std::function<void()> work) { work(); });
        WindowSpec spec;
        spec.label = std::string(kMainWindow.label);
        spec.url = std::string(kHostPageOrigin) + "/" + std::string(kMainWindow.page);
        ASSERT_NE(views->create(spec), nullptr);
        view = views->view(kMainWindow.label);
        skip_first_run_intro(view);
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(run_until([&] { return value(kBooted) == "yes"; }));
    }
    void TearDown() override {
        if (views) views->destroy(kMainWindow.label);
        views.reset();
    }

    std::string value(const char* script) { return evaluate(view, script).value_or("(failed)"); }
    std::string wait_for(const char* script, const std::string& expected) {
        std::string seen;
        run_until([&] {
            seen = value(script);
            return seen == expected;
        });
        return seen;
    }
    Json host_theme() { return parse_json(value(kHostTheme)).value_or(Json()); }

    // Types a line into the message box and sends it with the Enter key, as the person does.
    void type_and_send(const std::string& line) {
        const std::string script =
            "(() => { const input = document.getElementById('input'); input.focus();"
            "input.value = " +
            to_json_text(Json(line)) +
            "; input.dispatchEvent(new Event('input', {bubbles: true})); return 1; })()";
        evaluate(view, script.c_str());
        gtk_widget_grab_focus(GTK_WIDGET(view));
        press_key(GTK_WIDGET(view), GDK_KEY_Return);
    }

    testing::TempDir data;
    testing::ScopedEnv env;
    RealEntry real;
    std::unique_ptr<WebViews> views;
    WebKitWebView* view = nullptr;
};

TEST_F(ThemesPage, SlashThemeMinimalThenForcedDark) {
    type_and_send("/theme Minimal");
    ASSERT_EQ(wait_for(kCaption, "Theme set to Minimal."), "Theme set to Minimal.");
    EXPECT_EQ(value("window.vqThemes.current"), "minimal");
    EXPECT_EQ(value("localStorage.getItem('moxalt-theme')"), "minimal");

    value("window.vqThemes.setMode('light'), 1");
    Json light = host_theme();
    EXPECT_EQ(light["theme"], "minimal");
    EXPECT_EQ(light["dark"], false);
    EXPECT_EQ(light["accent"], "#1a66d9");

    // Forced dark: the sheet's dark rules apply whatever the desktop prefers, and the choice is kept.
    value("window.vqThemes.setMode('dark'), 1");
    Json dark = host_theme();
    EXPECT_EQ(dark["dark"], true);
    EXPECT_EQ(dark["accent"], "#6ea8ff");
    EXPECT_EQ(dark["bg"], "#151619");
    EXPECT_EQ(value("document.documentElement.getAttribute('data-mode')"), "dark");
    EXPECT_EQ(value("localStorage.getItem('moxalt-mode')"), "dark");
}

TEST_F(ThemesPage, AnAppFrameGetsTheTokensOfTheThemeInForce) {
    value("window.vqThemes.set('minimal'), window.vqThemes.setMode('light'), 1");
    value(
        "window.__reports = []; addEventListener('message', (e) => { if (e.data && e.data.__test) "
        "window.__reports.push(e.data.__test); }); 1");
    const std::string page = real.app->widget_pages.register_widget_page(1, kProbePage);
    // The app reaches the page as a turn's app does: the render event for the front task (the page's first).
    Json render = {{"task", 1}, {"id", page}, {"title", "probe"}, {"app", 7}};
    ASSERT_TRUE(views->emit(kMainWindow.label, "agent://render", to_json_text(render)));
    auto reports = [&] {
        return parse_json(value("JSON.stringify(window.__reports)")).value_or(Json::array());
    };
    ASSERT_TRUE(run_until([&] { return reports().size() >= 1; })) << reports().dump();

    Json first = reports().back();
    EXPECT_EQ(first["dark"], false);
    EXPECT_EQ(first["mode"], "light");
    EXPECT_EQ(first["accent"], host_theme()["accent"]);
    EXPECT_EQ(first["bg"], host_theme()["bg"]);
    EXPECT_EQ(first["count"], 16);

    // Switching to dark reaches the frame at once, with the dark values.
    const std::size_t before = reports().size();
    value("window.vqThemes.setMode('dark'), 1");
    ASSERT_TRUE(run_until([&] { return reports().size() > before; }));
    Json second = reports().back();
    EXPECT_EQ(second["dark"], true);
    EXPECT_EQ(second["mode"], "dark");
    EXPECT_EQ(second["accent"], "#6ea8ff");
    EXPECT_EQ(second["bg"], "#151619");
    EXPECT_EQ(second["count"], 16);
}

// An app page is served in the theme in force: under every built-in theme, light and dark, its own first
// script computes the very tokens the theme message then sets, and the message rewrites nothing. The main
// window hands the back end its theme as it boots, so the first app of a run is served in it too.
TEST_F(ThemesPage, AnAppPageIsServedInTheThemeInForceWhichItsMessageLeavesAlone) {
    ASSERT_TRUE(run_until([&] { return !real.app->widget_pages.theme_style().empty(); }))
        << "the booted page never handed the back end its theme";
    value(
        "window.__served = []; addEventListener('message', (e) => { if (e.data && e.data.__served) "
        "window.__served.push(e.data.__served); }); 1");
    const Json ids = parse_json(value("JSON.stringify(window.vqThemes.list.filter((t) => !t.custom && "
                                      "!t.shared).map((t) => t.id))"))
                         .value_or(Json::array());
    ASSERT_EQ(ids.size(), 16u) << ids.dump();
    for (const Json& id : ids) {
        for (const std::string mode : {"light", "dark"}) {
            const std::string what = id.get<std::string>() + " " + mode;
            const std::string set =
                "window.vqThemes.set(" + to_json_text(id) + "); window.vqThemes.setMode('" + mode + "'), 1";
            value(set.c_str());
            // A theme's sheet loads after the call, and until it has, the host shows the theme before it: the
            // back end has the theme once the sheet is in and its text has the host's own background and
            // mode.
            Json host;
            ASSERT_TRUE(run_until([&] {
                if (value(kThemeSheetIn) != "true") return false;
                host = host_theme();
                const std::string style = real.app->widget_pages.theme_style();
                return host["bg"].is_string() &&
                       style.find("data-vq-mode=\"" + mode + "\"") != std::string::npos &&
                       style.find("--vq-bg:" + host["bg"].get<std::string>() + ";") != std::string::npos;
            })) << what;
            // The reports of one page alone: the app it replaces hears the theme change too. A page the
            // message reached before its own script is served again.
            Json got;
            for (int tries = 0; tries < 5; ++tries) {
                const std::string page = real.app->widget_pages.register_widget_page(1, kServedProbePage);
                const std::string mine =
                    "JSON.stringify(window.__served.filter((r) => r.page === " + to_json_text(Json(page)) +
                    "))";
                auto reports = [&] { return parse_json(value(mine.c_str())).value_or(Json::array()); };
                Json render = {{"task", 1}, {"id", page}, {"title", "served"}};
                ASSERT_TRUE(views->emit(kMainWindow.label, "agent://render", to_json_text(render)));
                ASSERT_TRUE(run_until([&] {
                    got = reports();
                    return got.size() >= 2 || (got.size() == 1 && got[0]["early"] == true);
                })) << what
                    << ": " << got.dump();
                if (got.size() >= 2) break;
            }
            ASSERT_GE(got.size(), 2u) << what << ": the message came before the page's script every time";
            const Json& parsed = got[0];
            const Json& message = got[1];
            ASSERT_EQ(parsed["when"], "parsed") << what;
            EXPECT_EQ(parsed["early"], false) << what;
            ASSERT_EQ(message["when"], "message") << what;
            EXPECT_EQ(parsed["servedMode"], mode) << what;
            EXPECT_EQ(parsed["scheme"], mode) << what;
            EXPECT_EQ(message["dark"], mode == "dark") << what;
            EXPECT_EQ(message["mode"], mode) << what;
            EXPECT_EQ(message["tokens"]["--vq-bg"], host["bg"]) << what;
            EXPECT_EQ(message["tokens"]["--vq-accent"], host["accent"]) << what;
            EXPECT_EQ(parsed["tokens"], message["tokens"]) << what;
            EXPECT_EQ(message["writes"], 0) << what;
        }
    }
}

// The idle page in this web engine, light and forced dark, against its own committed pictures.
TEST_F(ThemesPage, TheIdlePageMatchesItsPicturesLightAndForcedDark) {
    // The first-run tour picks its chips and the examples its placeholder types at random: the chips go, the
    // typing stops (every interval timer goes) and the placeholder is fixed; the caret is hidden.
    value(
        "window.vqThemes.set('brelin'); for (let i = 1; i < 100000; i++) clearInterval(i);"
        "document.getElementById('onboard')?.remove();"
        "const input = document.getElementById('input'); input.placeholder = 'Make something new today…';"
        "input.style.caretColor = 'transparent'; 1");
    for (const char* mode : {"light", "dark"}) {
        const std::string set = std::string("window.vqThemes.setMode('") + mode + "'), 1";
        value(set.c_str());
        const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        run_until([&] { return std::chrono::steady_clock::now() > settled; });
        cairo_surface_t* shot = snapshot(view);
        ASSERT_NE(shot, nullptr);
        const std::string file =
            build_paths::source_dir().string() + "/app/platform/tests/shots/idle-" + mode + ".png";
        EXPECT_LT(differing_share(shot, file), 0.01) << file;
        cairo_surface_destroy(shot);
    }
}

}  // namespace
}  // namespace brelin
