/*
 * Watches SIGTERM, SIGINT and SIGHUP in a private GLib context on its own thread, and for each one
 * ends keychain waits before handing the callback to the default context.
 */
#include "app/platform/end_signals.hpp"

#include <glib-unix.h>
#include <signal.h>

#include "app/platform/secret_store.hpp"

namespace brelin {

EndSignals::EndSignals(void (*on_end)())
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        GSource* source = g_unix_signal_source_new(signal);
        g_source_set_callback(source, on_signal, reinterpret_cast<gpointer>(on_end), nullptr);
        g_source_attach(source, context_);
        // The context holds its own reference after attaching.
        g_source_unref(source);
    }
    thread_ = std::thread([loop = loop_] { g_main_loop_run(loop); });
}

EndSignals::~EndSignals() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

gboolean EndSignals::on_signal(gpointer on_end) {
    stop_keychain_waits();
    g_main_context_invoke(
        nullptr,
        [](gpointer end) -> gboolean {
            reinterpret_cast<void (*)()>(end)();
            return G_SOURCE_REMOVE;
        },
        on_end);
    // Stays installed, so a repeated signal is handled too.
    return G_SOURCE_CONTINUE;
}

}  // namespace brelin
