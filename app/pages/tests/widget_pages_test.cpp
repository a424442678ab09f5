// The page store, the text functions of page assembly and the widget scheme's answers, on plain values.
#include "app/pages/widget_pages.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "app/state/state.hpp"
#include "core/config.hpp"
#include "core/openui/openui_page.hpp"
#include "core/soundfonts/catalog.hpp"

namespace brelin {
namespace {

using namespace std::chrono_literals;

AppState make_state() {
    return AppState("token", Config{}, nullptr, nullptr);
}

TEST(WidgetPageStore, SeventeenthPageOfAnOwnerPushesOutItsOldestOnly) {
    WidgetPageStore store;
    std::vector<std::string> mine;
    std::string other_first = store.register_widget_page(2, "<p>other</p>");
    for (int i = 0; i < 17; ++i) {
        mine.push_back(store.register_widget_page(1, "<p>" + std::to_string(i) + "</p>"));
        if (i == 3) store.register_widget_page(2, "<p>other 2</p>");
    }
    EXPECT_FALSE(store.find_widget_page(mine[0]));
    for (int i = 1; i < 17; ++i)
        EXPECT_EQ(store.find_widget_page(mine[i]), "<p>" + std::to_string(i) + "</p>");
    // The other owner's pages keep their places: the first at the front, the second after page 3.
    auto ids = store.ids();
    ASSERT_EQ(ids.size(), 18u);
    EXPECT_EQ(ids[0], other_first);
    EXPECT_EQ(ids[4], store.ids()[4]);
    EXPECT_EQ(store.find_widget_page(ids[4]), "<p>other 2</p>");

    // Ids are version-4 UUIDs in lower case, never the same twice.
    std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen(ids.begin(), ids.end());
    EXPECT_EQ(seen.size(), ids.size());
    for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, uuid)) << id;
}

TEST(WidgetPageStore, ForgettingAnOwnerKeepsTheOthersInOrder) {
    WidgetPageStore store;
    std::string a = store.register_widget_page(1, "a");
    store.register_widget_page(2, "b");
    std::string c = store.register_widget_page(1, "c");
    store.register_widget_page(2, "d");
    std::string preview = store.register_preview_page("p");
    store.forget_widget_pages(2);
    EXPECT_EQ(store.ids(), (std::vector<std::string>{a, c}));
    EXPECT_EQ(store.find_widget_page(preview), "p");  // the preview belongs to no owner
    store.forget_widget_pages(1);
    EXPECT_TRUE(store.ids().empty());
}

TEST(WidgetPageStore, OnePreviewAtATimeOutsideTheQueue) {
    WidgetPageStore store;
    std::string first = store.register_preview_page("<p>v1</p>");
    EXPECT_EQ(store.find_widget_page(first), "<p>v1</p>");
    EXPECT_TRUE(store.ids().empty());
    std::string second = store.register_preview_page("<p>v2</p>");
    EXPECT_NE(first, second);
    EXPECT_FALSE(store.find_widget_page(first));
    EXPECT_EQ(store.find_widget_page(second), "<p>v2</p>");
    for (int i = 0; i < 20; ++i) store.register_widget_page(9, "x");
    EXPECT_EQ(store.find_widget_page(second), "<p>v2</p>");
}

TEST(WidgetPageStore, RegistrationsFromManyThreads) {
    WidgetPageStore store;
    std::vector<std::thread> threads;
    for (std::uint64_t owner = 1; owner <= 4; ++owner)
        threads.emplace_back([&store, owner] {
            for (int i = 0; i < 200; ++i) {
                std::string id = store.register_widget_page(owner, "page");
                EXPECT_EQ(store.find_widget_page(id), "page");
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(store.ids().size(), 4 * WidgetPageStore::kPerOwner);
}

TEST(InjectIntoHead, PlacesTheInsertAsTheRulesSay) {
    struct Case {
        std::string page, expected;
    } cases[] = {
        {"<!DOCTYPE html><html><head><title>t</title></head><body>b</body></html>",
         "<!DOCTYPE html><html><head>INS<title>t</title></head><body>b</body></html>"},
        {"  \n<!doctype HTML><HEAD lang=\"x\">x", "  \n<!doctype HTML><HEAD lang=\"x\">INSx"},
        {"<html><head>h</head>", "<!doctype html><html><head>INSh</head>"},
        // A page whose first "<head" is a header element gets the insert after that tag.
        {"<body><header class=\"top\">Title</header>",
         "<!doctype html><body><header class=\"top\">INSTitle</header>"},
        {"<HTML lang=\"en\"><body>x</body></HTML>",
         "<!doctype html><HTML lang=\"en\"><head>INS</head><body>x</body></HTML>"},
        {"<p>fragment</p>", "<!doctype html><html><head>INS</head><body><p>fragment</p></body></html>"},
        {"", "<!doctype html><html><head>INS</head><body></body></html>"},
        // A "<head" without a closing ">" falls through to the html tag, then to the wrapping.
        {"<html><head", "<!doctype html><html><head>INS</head><head"},
        {"<head", "<!doctype html><html><head>INS</head><body><head</body></html>"},
    };
    for (const auto& c : cases) EXPECT_EQ(inject_into_head(c.page, "INS"), c.expected) << c.page;
}

// The theme's style element keeps exactly what the page runtime keeps of a theme message, in the order of the
// names, and nothing in a name or a value can end the element or the rule.
TEST(ThemeStyle, KeepsWhatTheRuntimeKeepsAndNothingEndsTheElement) {
    const std::string open_light = R"(<style id="vq-theme" data-vq-mode="light">:root{color-scheme:light;)";
    const std::string open_dark = R"(<style id="vq-theme" data-vq-mode="dark">:root{color-scheme:dark;)";
    std::string astral;  // U+1F600, two UTF-16 units and four bytes each
    for (int i = 0; i < 150; ++i) astral += "\xF0\x9F\x98\x80";
    std::string accented;  // "é", one unit and two bytes each
    for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
    struct Case {
        const char* what;
        Json theme;
        std::string expected;
    } cases[] = {
        {"light, tokens in name order",
         {{"dark", false},
          {"tokens", {{"--vq-fg", "#111"}, {"--vq-bg", "#fff"}, {"--vq-font", "\"Geist\", sans"}}}},
         open_light + R"(--vq-bg:#fff;--vq-fg:#111;--vq-font:"Geist", sans;}</style>)"},
        {"dark", {{"dark", true}, {"tokens", {{"--vq-bg", "#000"}}}}, open_dark + "--vq-bg:#000;}</style>"},
        {"a dark flag that is not true is light",
         {{"dark", "yes"}, {"tokens", {{"--vq-bg", "#fff"}}}},
         open_light + "--vq-bg:#fff;}</style>"},
        {"hostile values go",
         {{"dark", false},
          {"tokens",
           {{"--vq-a", "red</style><script>alert(1)</script>"},
            {"--vq-b", "red;}body{display:none"},
            {"--vq-c", "a\\62 "},
            {"--vq-d", "@import url(x)"},
            {"--vq-e", "x>y"},
            {"--vq-f", ""},
            {"--vq-g", 3},
            {"--vq-h", nullptr},
            {"--vq-i", {{"v", "#fff"}}},
            {"--vq-ok", "#123456"}}}},
         open_light + "--vq-ok:#123456;}</style>"},
        {"hostile names go",
         {{"dark", false},
          {"tokens",
           {{"--vq-a</style><script>", "red"},
            {"--VQ-bg", "red"},
            {"--vq-", "red"},
            {"color", "red"},
            {"--vq-x y", "red"},
            {"--vq-ok-2", "blue"}}}},
         open_light + "--vq-ok-2:blue;}</style>"},
        {"300 units are kept, 301 go, counted as the runtime counts them",
         {{"dark", false},
          {"tokens",
           {{"--vq-a", std::string(300, 'x')},
            {"--vq-b", std::string(301, 'x')},
            {"--vq-c", astral},
            {"--vq-d", astral + "x"},
            {"--vq-e", accented},
            {"--vq-f", accented + "x"}}}},
         open_light + "--vq-a:" + std::string(300, 'x') + ";--vq-c:" + astral + ";--vq-e:" + accented +
             ";}</style>"},
        {"no theme yet", Json(nullptr), ""},
        {"tokens not an object", {{"dark", true}, {"tokens", Json::array({"--vq-bg"})}}, ""},
        {"no tokens", {{"dark", true}}, ""},
    };
    for (const Case& c : cases) {
        const std::string style = theme_style(c.theme);
        EXPECT_EQ(style, c.expected) << c.what;
        if (style.empty()) continue;
        // One element, one rule: whatever was given, the element and the rule end only at their own end.
        EXPECT_EQ(style.find('<', 1), style.size() - 8) << c.what;
        EXPECT_EQ(style.find('}'), style.size() - 9) << c.what;
    }
}

TEST(PageText, OpenuiPrintPolicyAndRenderNavigation) {
    EXPECT_TRUE(is_openui_page(R"(<body><script type="text/openui" id="openui-src">x</script>)"));
    EXPECT_FALSE(is_openui_page(R"(<script type="text/openui">x</script>)"));

    EXPECT_EQ(print_ready_page("<p>x</p>"),
              "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\""
              "default-src 'none'; script-src 'none'; style-src 'unsafe-inline' https://cdn.jsdelivr.net "
              "https://unpkg.com https://cdnjs.cloudflare.com https://fonts.googleapis.com; font-src data: "
              "https://fonts.gstatic.com https://cdn.jsdelivr.net https://unpkg.com; img-src data:; "
              "media-src data:; connect-src 'none'; form-action 'none'; base-uri 'none'\"><style>"
              "@page{margin:10mm}html{-webkit-print-color-adjust:exact;print-color-adjust:exact}@media print"
              "{html,body{height:auto!important;min-height:0!important;overflow:visible!important}}</style>"
              "</head><body><p>x</p></body></html>");

    for (const char* yes : {"file:///tmp/a.html", "http://x", "https://x", "data:text/html,x", "about:blank"})
        EXPECT_TRUE(allows_render_navigation(yes)) << yes;
    for (const char* no : {"javascript:alert(1)", "widget://x.localhost/x", "ipc://localhost/quit",
                           "HTTP://x", "blank", "", "app://localhost/"})
        EXPECT_FALSE(allows_render_navigation(no)) << no;
}

class WidgetScheme : public ::testing::Test {
  protected:
    AppState state = make_state();
};

TEST_F(WidgetScheme, ServesAPageOnItsOwnHostWithTheRuntimeAndPolicy) {
    std::string id = state.widget_pages.register_widget_page(1, "<html><head><title>A</title></head></html>");
    std::string host = id + ".localhost";
    for (std::string path : {"/" + id, id, "//" + id + "?v=3&x=1"}) {
        WidgetResponse r = serve_widget_request(&state, host, path);
        ASSERT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
        ASSERT_EQ(r.headers.size(), 3u);
        EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
        EXPECT_EQ(
            r.headers[0].second,
            "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' blob: 'self' widget: "
            "https://cdn.jsdelivr.net https://unpkg.com https://cdnjs.cloudflare.com https://esm.sh; "
            "style-src 'unsafe-inline' https://cdn.jsdelivr.net https://unpkg.com "
            "https://cdnjs.cloudflare.com https://fonts.googleapis.com; font-src data: "
            "https://fonts.gstatic.com https://cdn.jsdelivr.net https://unpkg.com; img-src data: blob:; "
            "media-src data: blob:; worker-src blob:; connect-src widget://" +
                host + "/_soundfont/ http://widget." + host + "/_soundfont/ https://widget." + host +
                "/_soundfont/; form-action 'none'; base-uri 'none'");
        EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
        EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
        // The runtime right after the head tag, on a line of its own, before the app's own content.
        const std::string start = "<!doctype html><html><head>\n<meta charset=\"utf-8\">";
        EXPECT_TRUE(r.body.starts_with(start)) << r.body.substr(0, 200);
        std::size_t runtime = r.body.find("window.brelin");
        std::size_t title = r.body.find("<title>A</title>");
        EXPECT_NE(runtime, std::string::npos);
        EXPECT_LT(runtime, title);
        // The kit's stylesheets come first, then its four scripts; none of them ends its element early.
        EXPECT_LT(r.body.find("<style id=\"vq-tokens\">"), r.body.find("<style id=\"vq-blocks\">"));
        EXPECT_NE(r.body.find("--vq-accent-fg"), std::string::npos);
        auto count = [&](std::string_view what) {
            std::size_t n = 0;
            for (std::size_t at = r.body.find(what); at != std::string::npos; at = r.body.find(what, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count("<script"), 4u);
        EXPECT_EQ(count("</script"), 4u);
        EXPECT_EQ(count("</style"), 2u);
        EXPECT_LT(r.body.find("__brelinPure"), runtime);
        EXPECT_LT(runtime, r.body.find("__brelinKit"));
        EXPECT_EQ(r.body.find("_openui.js"), std::string::npos);
    }
}

TEST_F(WidgetScheme, APageCarriesTheThemeInForceAfterTheRuntimeAndBeforeTheAppsOwnHead) {
    std::string id = state.widget_pages.register_widget_page(1, "<html><head><title>A</title></head></html>");
    std::string host = id + ".localhost";
    const std::string element = R"(<style id="vq-theme")";
    // Before the main window has sent a theme, the page has none of its own.
    EXPECT_EQ(serve_widget_request(&state, host, "/" + id).body.find(element), std::string::npos);

    Json theme = {{"dark", true}, {"tokens", {{"--vq-bg", "#101010"}, {"--vq-accent", "#ff8800"}}}};
    state.widget_pages.set_theme_style(theme_style(theme));
    const std::string body = serve_widget_request(&state, host, "/" + id).body;
    const std::string style = theme_style(theme);
    const std::size_t at = body.find(style);
    ASSERT_NE(at, std::string::npos) << body.substr(0, 300);
    EXPECT_EQ(body.find(element, at + 1), std::string::npos);
    EXPECT_GT(at, body.find("__brelinKit"));
    EXPECT_LT(at, body.find("<title>A</title>"));

    // A later theme reaches the pages served after it.
    theme["dark"] = false;
    state.widget_pages.set_theme_style(theme_style(theme));
    EXPECT_NE(serve_widget_request(&state, host, "/" + id).body.find(theme_style(theme)), std::string::npos);
}

TEST_F(WidgetScheme, TellsTheRuntimeWhichLinesOfThePageItsInsertTakes) {
    // Each line of an app ends in "~N~", N its line number; the served page keeps every one of them on a
    // line the runtime's figures give back as N, and none on the inserted lines.
    const std::vector<std::vector<std::string>> pages = {
        {"<!doctype html>", "<html>", "<head>", "<title>t</title>", "</head>", "<body>x</body>", "</html>"},
        {"<html lang=\"en\">", "<body>", "<p>no head</p>", "</body></html>"},
        {"<p>a fragment</p>", "<script>go()</script>", ""},
        {"<!doctype html>", "<html><head", " lang=\"en\"><title>t</title></head>", "<body></body></html>"},
        {"<html><head><title>one</title></head><body><script>go()</script></body></html>"},
        {"<!doctype html>", "<html><head><title>T</title></head>",
         "<body><script type=\"text/openui\" id=\"openui-src\">", "root = Stack([])",
         "</script></body></html>"},
    };
    const std::regex figures(R"re(<script data-insert-lines="(\d+) (\d+)">)re");
    const std::regex marker(R"(~(\d+)~)");
    for (const auto& lines : pages) {
        std::string page;
        for (std::size_t n = 1; n <= lines.size(); ++n)
            page += lines[n - 1] + "~" + std::to_string(n) + "~\n";
        std::string id = state.widget_pages.register_widget_page(1, page);
        WidgetResponse r = serve_widget_request(&state, id + ".localhost", "/" + id);
        ASSERT_EQ(r.status, 200);
        std::smatch found;
        ASSERT_TRUE(std::regex_search(r.body, found, figures)) << page;
        const std::size_t from = std::stoul(found[1]), added = std::stoul(found[2]);
        std::vector<std::string> served;
        for (std::size_t at = 0, end = 0; end != std::string::npos; at = end + 1) {
            end = r.body.find('\n', at);
            served.push_back(r.body.substr(at, end == std::string::npos ? end : end - at));
        }
        ASSERT_GT(served.size(), from + added - 1) << page;
        // The inserted lines hold the whole runtime and nothing of the app's.
        EXPECT_TRUE(served[from].starts_with("<meta charset=\"utf-8\">")) << page;
        EXPECT_TRUE(served[from + added - 2].ends_with("</script>")) << page;
        std::set<std::size_t> seen;
        for (std::size_t s = 1; s <= served.size(); ++s) {
            const std::string& line = served[s - 1];
            const std::size_t app_line = s <= from ? s : s < from + added ? 0 : s - added;
            for (std::sregex_iterator m(line.begin(), line.end(), marker), none; m != none; ++m) {
                const std::size_t n = std::stoul((*m)[1]);
                EXPECT_EQ(n, app_line) << "served line " << s << " of\n" << page;
                EXPECT_TRUE(seen.insert(n).second) << n;
            }
        }
        EXPECT_EQ(seen.size(), lines.size()) << page;
    }
}

TEST_F(WidgetScheme, AnOpenUiPageLoadsTheRendererAfterTheKit) {
    std::string id = state.widget_pages.register_widget_page(1, openui_page("T", "root = Stack([])"));
    WidgetResponse r = serve_widget_request(&state, id + ".localhost", "/" + id);
    ASSERT_EQ(r.status, 200);
    const std::size_t renderer = r.body.find("<script src=\"/_openui.js?v=");
    ASSERT_NE(renderer, std::string::npos);
    EXPECT_GT(renderer, r.body.find("__brelinKit"));
    EXPECT_LT(renderer, r.body.find("<title>T</title>"));
}

TEST_F(WidgetScheme, ServesTheBundlesOnAnyHostForAYear) {
    for (const char* name : {"_openui.js", "_synth.js", "_synth_worklet.js"}) {
        WidgetResponse r = serve_widget_request(nullptr, "", std::string("/") + name + "?v=1");
        ASSERT_EQ(r.status, 200) << name;
        EXPECT_EQ(r.content_type, "text/javascript; charset=utf-8");
        EXPECT_EQ(r.headers.at(0).second, "public, max-age=31536000, immutable");
        EXPECT_GT(r.body.size(), 1000u) << name;
    }
}

TEST_F(WidgetScheme, RefusesWhatIsNotItsOwn) {
    std::string a = state.widget_pages.register_widget_page(1, "a");
    std::string b = state.widget_pages.register_widget_page(1, "b");
    struct Case {
        std::string host, path;
    } refused[] = {
        {b + ".localhost", "/" + a},       // another page's host
        {"", "/" + a},                     // no host
        {"localhost", "/" + a},            // the bare host
        {a + ".localhost.evil", "/" + a},  // look-alikes
        {"x" + a + ".localhost", "/" + a},
        {a + ".localhost", "/" + a + "/x"},  // a path below the page
        {"nope.localhost", "/nope"},         // no such page
        {a + ".localhost", "/"},
    };
    for (const auto& c : refused) {
        WidgetResponse r = serve_widget_request(&state, c.host, c.path);
        EXPECT_EQ(r.status, 404) << c.host << c.path;
        EXPECT_EQ(r.content_type, "text/plain");
        EXPECT_EQ(r.body, "not found");
    }
    // Before the state exists, nothing is served.
    EXPECT_EQ(serve_widget_request(nullptr, a + ".localhost", "/" + a).status, 404);
    // A forgotten page answers "not found" on reload.
    state.widget_pages.forget_widget_pages(1);
    EXPECT_EQ(serve_widget_request(&state, a + ".localhost", "/" + a).status, 404);
}

TEST_F(WidgetScheme, PercentDecodedIdsAndSoundfontRequests) {
    std::string id = state.widget_pages.register_widget_page(1, "x");
    char first[4];
    std::snprintf(first, sizeof first, "%%%02X", static_cast<unsigned>(id[0]));
    std::string encoded = first + id.substr(1);
    EXPECT_EQ(serve_widget_request(&state, id + ".localhost", "/" + encoded).status, 200);

    EXPECT_EQ(soundfont_request("/_soundfont/piano?v=12"), "piano");
    EXPECT_EQ(soundfont_request("_soundfont/Piano%20x"), "Piano%20x");  // not decoded
    EXPECT_FALSE(soundfont_request("/%5Fsoundfont/piano"));
    EXPECT_FALSE(soundfont_request("/" + id));
    for (const char* bad : {"Piano", "a.b", "", "../x"}) EXPECT_EQ(serve_soundfont(bad).status, 404) << bad;
    EXPECT_EQ(serve_soundfont(std::string(65, 'a')).status, 404);

    const WidgetResponse builtin = serve_soundfont("super-small");
    EXPECT_EQ(builtin.status, 200);
    EXPECT_EQ(builtin.body, soundfonts::builtin_soundfont_data());
    EXPECT_EQ(serve_soundfont("not-installed").status, 404);
}

TEST(MediaPermission, DesktopWidgetsUseTheStampAsTheMainWindowDoes) {
    MediaGrants grants;
    const auto at = MediaGrants::Clock::now();
    grants.record(true, false, at);
    EXPECT_EQ(media_permission("deskwidget-1", MediaDevice::Microphone, grants, at + 1s), true);
    EXPECT_EQ(media_permission("main", MediaDevice::Microphone, grants, at + 2s), false);  // used up
    EXPECT_EQ(media_permission("deskwidget-1", MediaDevice::Camera, grants, at + 1s), false);
}

TEST(MediaPermission, OneRequestWithinTenSecondsOfTheApproval) {
    MediaGrants grants;
    const auto at = MediaGrants::Clock::now();
    // Other windows get no decision of ours.
    grants.record(true, true, at);
    EXPECT_EQ(media_permission("popup-1", MediaDevice::Camera, grants, at), std::nullopt);
    EXPECT_EQ(media_permission("browser", MediaDevice::Camera, grants, at), std::nullopt);

    EXPECT_EQ(media_permission("main", MediaDevice::Microphone, grants, at + 10000ms), true);
    EXPECT_EQ(media_permission("main", MediaDevice::Microphone, grants, at + 10001ms), false);  // used up
    EXPECT_EQ(media_permission("main", MediaDevice::Camera, grants, at + 11s), false);
    EXPECT_EQ(media_permission("main", MediaDevice::Camera, grants, at + 1s),
              false);                                                                 // used up by the denial
    EXPECT_EQ(media_permission("main", MediaDevice::Microphone, grants, at), false);  // never approved again
}

}  // namespace
}  // namespace brelin
