#pragma once
// Runs the GTK main loop of a web-view test until a condition holds or a generous limit passes (the limit
// only keeps a broken build from hanging the suite; nothing here measures speed).

#include <glib.h>

#include <chrono>
#include <functional>

namespace brelin {

inline bool run_until(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A ticking source wakes the blocking iteration now and then, so the deadline is seen.
    guint tick = g_timeout_add(
        50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

}  // namespace brelin
