#pragma once
// The shared memory through which pictures reach the X server. cairo sends a picture drawn in this process
// (a web view's frame: 4 MB for a whole 1280 x 800 window) through a pool of X shared memory eight times
// its size, and lets go of a pool only when a picture of its own is let go while nothing sent from that
// pool is still on its way. After the last frame of an animation that moment does not come, so the pages
// the frames touched (one frame's worth, two when a frame went out before the server had taken the one
// before) stay resident for as long as nothing draws. `DrawingMemory` gives them back once the widgets it
// watches have drawn nothing for a while; the next frame makes a new pool.
//
// Main thread only.

#include <gtk/gtk.h>

#include <chrono>

namespace brelin {

// Waits for the X server to take everything sent, then lets cairo drop every pool with nothing in use. A
// display without shared memory, or without a pool, is left as it is. Two round trips to the server.
void give_back_upload_memory(GdkDisplay* display);

class DrawingMemory {
  public:
    // Long enough that an animation with pauses keeps its pool; making a new one costs a millisecond.
    static constexpr std::chrono::milliseconds kQuiet{2000};

    explicit DrawingMemory(std::chrono::milliseconds quiet = kQuiet);
    ~DrawingMemory();
    DrawingMemory(const DrawingMemory&) = delete;
    DrawingMemory& operator=(const DrawingMemory&) = delete;

    // Counts the widget's drawing. The widget must go before this object.
    void watch(GtkWidget* widget);

  private:
    static gboolean on_draw(GtkWidget* widget, cairo_t*, gpointer self);
    static gboolean on_quiet(gpointer self);

    std::chrono::milliseconds quiet_;
    GdkDisplay* display_ = nullptr;  // of the last widget drawn
    bool drawn_ = false;             // since the timer last looked
    guint timer_ = 0;
};

}  // namespace brelin
