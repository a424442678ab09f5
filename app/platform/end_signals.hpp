#pragma once
// A request to end the program (the session ending, Ctrl+C in a terminal, a closed terminal) runs the quit
// step, as closing the main window does. The signals are watched on a thread of their own: start-up may hold
// the main thread in a keychain call, which the watcher ends at once, so the quit step runs right after.

#include <glib.h>

#include <thread>

namespace brelin {

class EndSignals {
  public:
    // `on_end` runs on the main loop for each request.
    explicit EndSignals(void (*on_end)());
    ~EndSignals();
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;

  private:
    static gboolean on_signal(gpointer on_end);

    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace brelin
