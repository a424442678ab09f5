#include "app/platform/main_loop.hpp"

#include <atomic>
#include <string>
#include <thread>

#include "base/log.hpp"

namespace brelin {
namespace {

std::atomic<std::thread::id> main_thread_id{};

gboolean run_posted(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    try {
        (*work)();
    } catch (const std::exception& ex) {
        log_background(std::string("main-thread task failed: ") + ex.what());
    } catch (...) {
        log_background("main-thread task failed");
    }
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> work) {
    auto* posted = new std::function<void()>(std::move(work));
    // g_main_context_invoke runs the work at once on the calling thread whenever that thread can take the
    // context, which another thread can do while the main thread is between two iterations: the work would
    // then touch GTK off the main thread. Other threads therefore always queue it as an idle source.
    if (on_main_thread()) {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, posted, delete_posted);
    } else {
        g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, delete_posted);
    }
}

void mark_main_thread() {
    main_thread_id.store(std::this_thread::get_id());
}

bool on_main_thread() {
    return std::this_thread::get_id() == main_thread_id.load();
}

void log_handler_failure(gpointer instance, const char* what) {
    GSignalInvocationHint* hint = G_IS_OBJECT(instance) ? g_signal_get_invocation_hint(instance) : nullptr;
    const char* name = hint ? g_signal_name(hint->signal_id) : nullptr;
    log_background(std::string("the handler of \"") + (name ? name : "?") + "\" failed: " + what);
}

}  // namespace brelin
