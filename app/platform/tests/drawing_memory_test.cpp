// The X shared memory that pictures are sent through, in a real GTK window under the test display: held while
// the window draws, given back once it has drawn nothing for the quiet time.
#include "app/platform/drawing_memory.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "app/platform/main_loop.hpp"
#include "app/platform/tests/frame_gaps.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/upload_memory.hpp"

namespace brelin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Painter {
    int frames = 0;
};

// A picture of the whole area drawn anew each frame, as a web view paints its page from its backing store.
gboolean paint_picture(GtkWidget* area, cairo_t* cr, gpointer data) {
    auto* painter = static_cast<Painter*>(data);
    const int w = gtk_widget_get_allocated_width(area), h = gtk_widget_get_allocated_height(area);
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* pen = cairo_create(picture);
    cairo_set_source_rgb(pen, 0.2, 0.3, (painter->frames % 10) / 10.0);
    cairo_paint(pen);
    cairo_destroy(pen);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(picture);
    ++painter->frames;
    return FALSE;
}

struct Window {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* area = gtk_drawing_area_new();
    Painter painter;
    Window() {
        gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
        gtk_container_add(GTK_CONTAINER(window), area);
        g_signal_connect(area, "draw", G_CALLBACK(paint_picture), &painter);
    }
    ~Window() { gtk_widget_destroy(window); }
};

bool ready() {
    if (!g_getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) return false;
    mark_main_thread();
    return true;
}

// The pool stays while frames keep coming, and goes the quiet time after the last one (within a second
// look, since the timer looks once per quiet time). What counts is what happened (frame_gaps.hpp), not when
// the test hoped the frames would come.
TEST(DrawingMemory, TheUploadPoolGoesOnceTheWindowHasDrawnNothingForTheQuietTime) {
    if (!ready()) GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    constexpr auto kQuiet = 400ms;
    DrawingMemory memory(kQuiet);
    FrameGaps gaps;
    Window shown;
    memory.watch(shown.window);
    gaps.watch(shown.window);
    gtk_widget_show_all(shown.window);
    ASSERT_TRUE(run_until([&] { return shown.painter.frames > 0 && upload_memory_kib() > 1024; }, 20s))
        << "a whole-window frame was sent without shared memory: " << upload_memory_kib() << " KiB";

    // Ten frames a second for at least three quiet times and a dozen frames: the pool is never let go
    // meanwhile, unless a frame came later than the quiet time after the one before.
    guint ticker = g_timeout_add(
        100,
        [](gpointer area) -> gboolean {
            gtk_widget_queue_draw(static_cast<GtkWidget*>(area));
            return G_SOURCE_CONTINUE;
        },
        shown.area);
    const int before = gaps.frames;
    const auto until = Clock::now() + 3 * kQuiet;
    gaps.held();
    ASSERT_TRUE(run_until(
        [&] {
            if (upload_memory_kib() > 0) {
                gaps.held();
            } else {
                EXPECT_GE(gaps.silence(), kQuiet) << "given back while drawing, after frame " << gaps.frames;
            }
            return Clock::now() > until && gaps.frames >= before + 12;
        },
        60s));
    g_source_remove(ticker);

    // Let go at the look after the one that saw the last frame: by two quiet times after it, as the main
    // loop counts time.
    TwoQuietTimes two_quiet_times(gaps, kQuiet);
    ASSERT_TRUE(run_until([&] { return two_quiet_times.passed(); }, 60s));
    EXPECT_EQ(upload_memory_kib(), 0) << "still held two quiet times after the window went quiet";
    ASSERT_TRUE(run_until([] { return upload_memory_kib() == 0; }, 20s))
        << upload_memory_kib() << " KiB still held after the window went quiet";
    EXPECT_GE(Clock::now() - gaps.last, kQuiet);

    // The next frame makes a pool again, and it goes the same way.
    gtk_widget_queue_draw(shown.area);
    ASSERT_TRUE(run_until([] { return upload_memory_kib() > 1024; }, 20s));
    ASSERT_TRUE(run_until([] { return upload_memory_kib() == 0; }, 20s));
}

// Asked with nothing to give back, or with a pool in use by nobody, it leaves the display working.
TEST(DrawingMemory, GivingBackWithoutAPoolChangesNothing) {
    if (!ready()) GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    give_back_upload_memory(gdk_display_get_default());
    give_back_upload_memory(nullptr);
    EXPECT_EQ(upload_memory_kib(), 0);
    Window shown;
    gtk_widget_show_all(shown.window);
    ASSERT_TRUE(run_until([&] { return upload_memory_kib() > 1024; }, 20s));
    give_back_upload_memory(gdk_display_get_default());
    EXPECT_EQ(upload_memory_kib(), 0);
    gtk_widget_queue_draw(shown.area);
    const int before = shown.painter.frames;
    ASSERT_TRUE(run_until([&] { return shown.painter.frames > before && upload_memory_kib() > 1024; }, 20s));
}

}  // namespace
}  // namespace brelin
