// The stored-files explorer in the real WebKitGTK web view against the real IPC entry, with more stored files
// than its box holds: every view lays each row out as tall as its name, the list scrolls, and once it has
// settled it takes no repaint while nothing moves.
//
// ctest runs each test in a process of its own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/ipc/app_context.hpp"
#include "app/pages/assets.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "app/platform/tests/real_entry.hpp"
#include "app/platform/web_views.hpp"
#include "core/json.hpp"

namespace brelin {
namespace {

using namespace std::chrono_literals;

constexpr int kFiles = 300;

// The repaints that touched the list's box (in the view's pixels), leaving out those inside the message box
// behind the card, whose placeholder types its examples for the first seconds while there is no account.
cairo_rectangle_t list_box{}, message_box{};
long repaints = 0;

bool overlap(const cairo_rectangle_t& a, const cairo_rectangle_t& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool inside(const cairo_rectangle_t& a, const cairo_rectangle_t& b) {
    return a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width && a.y + a.height <= b.y + b.height;
}

gboolean count_repaint(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
    bool touched = false;
    if (list->status == CAIRO_STATUS_SUCCESS)
        for (int i = 0; i < list->num_rectangles; ++i)
            touched |= overlap(list->rectangles[i], list_box) && !inside(list->rectangles[i], message_box);
    cairo_rectangle_list_destroy(list);
    if (touched) ++repaints;
    return FALSE;
}

// How many shown rows are lower than their name (and the first as "name: row height < name height"), the
// number of rows, and whether the list scrolls; "" while the view has not drawn its rows yet.
constexpr const char* kRows = R"JS(((view) => {
  const area = document.querySelector(`#card.explorer-card .ex-items.ex-${view}`);
  if (!area) return "";
  const rows = [...area.querySelectorAll(".ex-item")];
  if (rows.length < 200) return "";
  const box = area.getBoundingClientRect();
  let short = 0, first = "";
  for (const row of rows) {
    const r = row.getBoundingClientRect();
    if (r.top >= box.bottom) break;
    const name = row.querySelector(".ex-name").getBoundingClientRect();
    if (r.height + 0.5 < name.height && !short++) first = `${row.textContent}: ${r.height} < ${name.height}`;
  }
  return JSON.stringify({ short, first, rows: rows.length, scrolls: area.scrollHeight > 2 * area.clientHeight });
}))JS";

class ExplorerPage : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        ASSERT_TRUE(real.ready());
        for (int i = 1; i <= kFiles; ++i) {
            NewVFile file;
            file.name = fmt::format("Note {:03}.txt", i);
            file.mime = "text/plain";
            ASSERT_TRUE(real.app->store->vfile_add(file, fmt::format("note {}", i)).has_value());
        }
        static AssetStore assets(embedded_assets());
        auto made = real.make_views(assets);
        ASSERT_TRUE(made.has_value()) << made.error();
        views = std::move(*made);
        view = make_main_window(*views);
        ASSERT_NE(view, nullptr);
        g_signal_connect(view, "draw", G_CALLBACK(count_repaint), nullptr);
        skip_first_run_intro(view);
        ASSERT_TRUE(run_until([&] {
            return evaluate(view, "document.getElementById('app').classList.contains('booting') ? '' : 'y'")
                       .value_or("") == "y";
        })) << "the page never settled";
        ASSERT_TRUE(send_from_message_box(view, "/files"));
    }
    void TearDown() override {
        if (views) views->destroy(kMainWindow.label);
        views.reset();
    }

    // Shows the explorer's view `name` and gives what kRows found once its rows are drawn.
    std::string rows_of(const char* name) {
        const std::string pick = fmt::format(
            "(() => {{ const b = document.querySelector('#card .ex-view[data-view=\"{}\"]'); b?.click(); "
            "return b ? 'y' : ''; }})()",
            name);
        const std::string probe = fmt::format("{}('{}')", kRows, name);
        std::string found;
        run_until([&] {
            if (evaluate(view, pick.c_str()).value_or("") != "y") return false;
            found = evaluate(view, probe.c_str()).value_or("");
            return !found.empty();
        });
        return found;
    }

    RealEntry real;
    std::unique_ptr<WebViews> views;
    WebKitWebView* view = nullptr;
};

TEST_F(ExplorerPage, EveryViewOfAListTallerThanItsBoxShowsEachRowWhole) {
    // Drawn in WebKit, automatic grid rows counted an off-screen row (its content skipped) as having no
    // height, and every row of the List and Icons views shrank to its padding: the names were not seen.
    for (const char* name : {"list", "icons", "details"}) {
        SCOPED_TRACE(name);
        const std::string found = rows_of(name);
        ASSERT_FALSE(found.empty()) << "the view never drew its rows";
        const Json rows = Json::parse(found);
        EXPECT_EQ(rows["short"].get<int>(), 0) << found;
        EXPECT_GE(rows["rows"].get<int>(), 200);
        EXPECT_TRUE(rows["scrolls"].get<bool>()) << found;
    }
}

TEST_F(ExplorerPage, ASettledListTakesNoRepaint) {
    ASSERT_FALSE(rows_of("list").empty());
    const auto box_of = [&](const char* selector) {
        const std::string script = fmt::format(
            "(() => {{ const r = document.querySelector('{}').getBoundingClientRect(); "
            "return JSON.stringify([r.x, r.y, r.width, r.height]); }})()",
            selector);
        const Json box = Json::parse(evaluate(view, script.c_str()).value_or("[0, 0, 0, 0]"));
        return cairo_rectangle_t{box[0].get<double>(), box[1].get<double>(), box[2].get<double>(),
                                 box[3].get<double>()};
    };
    message_box = box_of("#composer");
    list_box = box_of("#card .ex-items");
    ASSERT_GT(list_box.height, 100);
    // The scroll bar shows and fades as the list appears (the engine's own, a few seconds); after that
    // nothing in the list moves, so nothing there is drawn.
    auto quiet_since = std::chrono::steady_clock::now();
    long seen = repaints;
    const bool settled = run_until(
        [&] {
            if (repaints != seen) seen = repaints, quiet_since = std::chrono::steady_clock::now();
            return std::chrono::steady_clock::now() - quiet_since >= 2s;
        },
        30s);
    EXPECT_TRUE(settled) << "the list kept repainting";
}

}  // namespace
}  // namespace brelin
