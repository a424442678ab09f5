// The debug window's page as the program serves it (the embedded assets under their security policy), in the
// real WebKitGTK against the real IPC entry and the process-wide debug log: it replays the kept records,
// follows new ones, shows a streamed event's pieces, and Clear empties the log.
//
// ctest runs each test in a process of its own, so activating the process-wide log here touches no other
// test.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "app/diagnostics/debug_log.hpp"
#include "app/ipc/app_context.hpp"
#include "app/pages/assets.hpp"
#include "app/platform/app_windows.hpp"
#include "app/platform/main_loop.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "app/platform/tests/real_entry.hpp"
#include "app/platform/web_views.hpp"
#include "core/json.hpp"

namespace brelin {
namespace {

WebViews* live = nullptr;

// As the shell's: records reach a window on the main loop, and only a window that exists.
class TestDebugWindows final : public DebugWindows {
  public:
    bool has_window(std::string_view label) override { return label == kDebugWindowLabel; }
    void emit(std::string_view label, std::string_view event, const OrderedJson& payload) override {
        post_to_main([label = std::string(label), event = std::string(event), text = to_json_text(payload)] {
            if (live) live->emit(label, event, text);
        });
    }
};

constexpr const char* kRows = R"JS((() => {
  const rows = [...document.querySelectorAll("#log .ev")];
  return JSON.stringify(rows.map((r) => [r.dataset.kind, r.querySelector(".ev-sum")?.textContent ?? "",
                                         r.querySelector(".ev-pieces")?.textContent ?? ""]));
})())JS";

class DebugPage : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        static AssetStore assets(embedded_assets());
        ASSERT_TRUE(real.ready());
        auto made = real.make_views(assets);
        ASSERT_TRUE(made.has_value()) << made.error();
        views = std::move(*made);
        live = views.get();
        debug_log().activate(std::make_shared<TestDebugWindows>());
        debug_log().lock().clear();
    }
    void TearDown() override {
        live = nullptr;
        views.reset();
    }

    std::string rows() { return evaluate(views->view(kDebugWindowLabel), kRows).value_or("(no value)"); }
    bool rows_are(const std::string& expected) {
        return run_until([&] { return rows() == expected; });
    }

    RealEntry real;
    std::unique_ptr<WebViews> views;
};

TEST_F(DebugPage, ReplaysTheBacklogFollowsNewRecordsAndClears) {
    debug_log().emit("user", Json{{"task", 1}, {"prompt", "make a clock"}, {"context", ""}});
    ASSERT_TRUE(open_debug_window(*views));
    ASSERT_TRUE(rows_are(R"([["user","make a clock",""]])")) << rows();

    // A streamed model event, sent live, shows the text it carries.
    const std::string delta =
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Tick."}})";
    debug_log().emit("sse", Json{{"id", 3}, {"event", "content_block_delta"}, {"data", delta}});
    ASSERT_TRUE(rows_are(R"([["user","make a clock",""],["sse","Request 3 · content_block_delta","Tick."]])"))
        << rows();

    evaluate(views->view(kDebugWindowLabel), "document.getElementById('clear').click(), 0");
    ASSERT_TRUE(rows_are("[]")) << rows();
    EXPECT_EQ(debug_log().lock().size(), 0u);
}

}  // namespace
}  // namespace brelin
