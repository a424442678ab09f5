#pragma once
// The host page in the program's main window, for tests of app frames: a data folder of the test's own, the
// real IPC entry, the widget scheme serving app pages, the page booted with its first-run intro seen, and
// the relay for app frames wired as the page wires it, with `window.__frames` to load frames by.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/pages/assets.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "app/platform/tests/real_entry.hpp"
#include "app/platform/web_views.hpp"
#include "core/json.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {

struct FrameHost {
    // The web views keep the pages' storage in the user's data folder: one of this run's own, set before
    // anything else is made.
    struct DataFolder {
        testing::TempDir dir;
        testing::ScopedEnv env;
        DataFolder() {
            env.set("XDG_DATA_HOME", (dir.path() / "data").string());
            env.set("XDG_CACHE_HOME", (dir.path() / "cache").string());
        }
    } data;
    std::unique_ptr<RealEntry> real;
    std::unique_ptr<WebViews> views;
    WebKitWebView* view = nullptr;

    FrameHost() = default;
    FrameHost(const FrameHost&) = delete;
    FrameHost& operator=(const FrameHost&) = delete;
    ~FrameHost() {
        if (views) views->destroy(kMainWindow.label);
    }

    // Empty once the page holds the relay; else what failed. `setup` is script the host page runs first
    // (the test's own listeners).
    std::string start(std::string_view setup = "") {
        if (!gtk_init_check(nullptr, nullptr)) return "no display";
        static AssetStore assets(embedded_assets());
        real = std::make_unique<RealEntry>();
        if (!real->ready()) return "no IPC entry";
        auto made = real->make_views(assets);
        if (!made) return made.error();
        views = std::move(*made);
        views->serve_app_pages(real->app.get(), [](std::function<void()> work) { work(); });
        WindowSpec spec;
        spec.label = std::string(kMainWindow.label);
        spec.url = std::string(kHostPageOrigin) + "/" + std::string(kMainWindow.page);
        if (!views->create(spec)) return "no main window";
        view = views->view(kMainWindow.label);
        skip_first_run_intro(view);
        if (!run_until([&] {
                return evaluate(view,
                                "document.getElementById('app') && !document.getElementById('app').classList"
                                ".contains('booting') ? 'yes' : ''")
                           .value_or("") == "yes";
            }))
            return "the host page did not boot";
        const std::string relay = "(async () => {" + std::string(setup) + R"JS(
          const bridge = await import("/js/widgets/bridge.js");
          const api = await import("/js/core/api.js");
          bridge.wireFrameRelay(api.listen);
          window.__frames = await import("/js/widgets/frames.js");
        })(); 1)JS";
        evaluate(view, relay.c_str());
        if (!run_until([&] { return evaluate(view, "window.__frames ? 'yes' : ''").value_or("") == "yes"; }))
            return "the relay did not start";
        return "";
    }

    // Registers `page` for task `task` and loads it in that task's frame, for app `app` (the task's number
    // when none is given), as the page loads an app; returns the page's id.
    std::string load(int task, const std::string& page, std::string_view title, int app = 0) {
        std::string id = real->app->widget_pages.register_widget_page(static_cast<std::uint64_t>(task), page);
        std::string script = "window.__frames.loadWidget(" + std::to_string(task) +
                             ", {id: " + to_json_text(Json(id)) + ", title: " + to_json_text(Json(title)) +
                             ", app: " + std::to_string(app ? app : task) + "}); 1";
        evaluate(view, script.c_str());
        return id;
    }
};

}  // namespace brelin
