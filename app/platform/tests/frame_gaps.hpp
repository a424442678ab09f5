#pragma once
// The frames a window drew, as a test of the upload pool sees them. The pool may rightly go whenever the
// window drew nothing for the quiet time, and a loaded machine can hold a frame back that long while the test
// meant to keep it drawing: a pool let go is a fault only when no such silence came since it was last seen
// held. And the pool's timer runs as late as the main loop lets it.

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

// Two quiet times after the last frame by the main loop's own clock: two timers of the quiet time in a row,
// started again at each frame. The pool's timer looks once per quiet time and is held back by a busy machine
// just as these are, so by the time the second has run, the look that lets the pool go has run too.
class TwoQuietTimes {
  public:
    TwoQuietTimes(const FrameGaps& gaps, std::chrono::milliseconds quiet) : gaps_(gaps), quiet_(quiet) {}
    ~TwoQuietTimes() { stop(); }
    TwoQuietTimes(const TwoQuietTimes&) = delete;
    TwoQuietTimes& operator=(const TwoQuietTimes&) = delete;

    // Called at each turn of the main loop: true once both have run since the last frame.
    bool passed() {
        if (gaps_.frames != frames_seen_) {
            frames_seen_ = gaps_.frames;
            stop();
            left_ = 2;
            timer_ = g_timeout_add(static_cast<guint>(quiet_.count()), &TwoQuietTimes::tick, this);
        }
        return left_ == 0;
    }

  private:
    static gboolean tick(gpointer data) {
        auto* self = static_cast<TwoQuietTimes*>(data);
        if (--self->left_ > 0) {
            // Again from now, as the pool's own timer goes on from when it ran.
            self->timer_ = g_timeout_add(static_cast<guint>(self->quiet_.count()), &TwoQuietTimes::tick, self);
        } else {
            self->timer_ = 0;
        }
        return G_SOURCE_REMOVE;
    }
    void stop() {
        if (timer_) g_source_remove(timer_);
        timer_ = 0;
    }

    const FrameGaps& gaps_;
    std::chrono::milliseconds quiet_;
    int frames_seen_ = -1;
    int left_ = 2;
    guint timer_ = 0;
};

}  // namespace brelin
