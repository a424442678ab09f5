// The launch-ceremony page in the real WebKitGTK web view, served from the program's own assets under their
// content security policy: its two faces come from the page itself and its soundtrack loads whole.
//
// ctest runs each test in a process of its own.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app/ipc/app_context.hpp"
#include "app/pages/assets.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "app/platform/tests/real_entry.hpp"
#include "app/platform/web_views.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

constexpr const char* kFaces = R"JS((() => {
  if (document.fonts.status !== "loaded") return "";
  const loaded = [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, ""));
  return [...new Set(loaded)].sort().join(",");
})())JS";

constexpr const char* kSoundtrack = R"JS((() => {
  const music = document.getElementById("music");
  return music.readyState >= 1 ? String(Math.round(music.duration * 10) / 10) : "";
})())JS";

TEST(BrandPage, ItsFacesAreAntonAndGeistAndItsSoundtrackRunsFiftySixSeconds) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    testing::TempDir data;
    testing::ScopedEnv env;
    env.set("XDG_DATA_HOME", (data.path() / "data").string());
    env.set("XDG_CACHE_HOME", (data.path() / "cache").string());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    RealEntry real;
    ASSERT_TRUE(real.ready());
    static AssetStore assets(embedded_assets());
    auto made = real.make_views(assets);
    ASSERT_TRUE(made.has_value()) << made.error();
    std::unique_ptr<WebViews> views = std::move(*made);
    WindowSpec spec;
    spec.label = std::string(kMainWindow.label);
    spec.url = std::string(kHostPageOrigin) + "/brand/launch-ceremony.html";
    ASSERT_NE(views->create(spec), nullptr);
    WebKitWebView* view = views->view(kMainWindow.label);
    ASSERT_NE(view, nullptr);

    std::string faces, soundtrack;
    run_until(
        [&] {
            faces = evaluate(view, kFaces).value_or("");
            soundtrack = evaluate(view, kSoundtrack).value_or("");
            return faces == "Anton,Geist" && !soundtrack.empty();
        },
        std::chrono::seconds(30));
    EXPECT_EQ(evaluate(view, "document.title").value_or(""), "Brelin OS — Launch Ceremony");
    EXPECT_EQ(faces, "Anton,Geist")
        << evaluate(
               view,
               "[...document.fonts].map(f => f.family + ':' + f.status + ':' + f.unicodeRange).join(' ')")
               .value_or("");
    EXPECT_EQ(evaluate(view, "document.fonts.check('40px Anton') && document.fonts.check('600 16px Geist')")
                  .value_or(""),
              "true");
    ASSERT_FALSE(soundtrack.empty()) << "the soundtrack did not load";
    EXPECT_NEAR(std::stod(soundtrack), 56.0, 0.5);
    EXPECT_EQ(evaluate(view, "window.brelinCeremony.scene()").value_or(""), "welcome");
    views->destroy(kMainWindow.label);
}

}  // namespace
}  // namespace brelin
