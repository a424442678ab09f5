#pragma once
// The frames a window drew, as a test of the upload pool sees them. The pool may rightly go whenever the
// window drew nothing for the quiet time, and a loaded machine can hold a frame back that long while the test
// meant to keep it drawing: a pool let go is a fault only when no such silence came since it was last seen
// held. And the pool's timer is late by as much as the main loop was kept from running.

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>

namespace brelin {

struct FrameGaps {
    using Clock = std::chrono::steady_clock;
    int frames = 0;
    Clock::time_point last{};
    Clock::duration longest{};  // between two frames, since the pool was last seen held

    // Notes every frame `widget` draws; the widget must not outlive this.
    void watch(GtkWidget* widget) { g_signal_connect(widget, "draw", G_CALLBACK(on_draw), this); }
    void drawn() {
        const auto now = Clock::now();
        if (frames > 0) longest = std::max(longest, now - last);
        ++frames;
        last = now;
    }
    // Only a silence from here on can let the pool go.
    void held() { longest = {}; }
    Clock::duration silence() const { return std::max(longest, Clock::now() - last); }

  private:
    static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self) {
        static_cast<FrameGaps*>(self)->drawn();
        return FALSE;
    }
};

// How long the main loop was kept from running beyond the 50 ms in which run_until's tick wakes it: `look` is
// called at each of its turns.
struct HeldBack {
    using Clock = std::chrono::steady_clock;
    Clock::time_point seen = Clock::now();
    Clock::duration total{};
    void look() {
        const auto now = Clock::now();
        total += std::max(Clock::duration{}, now - seen - std::chrono::milliseconds(50));
        seen = now;
    }
};

}  // namespace brelin
