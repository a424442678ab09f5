#pragma once
// The main loop's helpers: running work on the main thread, knowing whether this is it, and connecting a
// signal handler so that nothing it throws reaches the main loop.

#include <glib-object.h>

#include <exception>
#include <functional>
#include <type_traits>

namespace brelin {

// Runs `work` on the main thread; what it throws is logged and dropped. Thread-safe.
void post_to_main(std::function<void()> work);

// Records the calling thread as the main thread (the web-view layer's factory does it).
void mark_main_thread();
// Whether this is the main thread. Thread-safe.
bool on_main_thread();

// Logs the failure of a handler of a signal of `instance` (the signal being emitted names it).
void log_handler_failure(gpointer instance, const char* what);

namespace detail {

template <auto Handler, typename Fn>
struct Guarded;

template <auto Handler, typename R, typename First, typename... Rest>
struct Guarded<Handler, R (*)(First, Rest...)> {
    static R call(First instance, Rest... rest) {
        try {
            return Handler(instance, rest...);
        } catch (const std::exception& ex) {
            log_handler_failure(instance, ex.what());
        } catch (...) {
            log_handler_failure(instance, "unknown error");
        }
        if constexpr (!std::is_void_v<R>) return R{};
    }
};

}  // namespace detail

// Connects `Handler`, a plain function with the signal's own signature (the instance first, the user data
// last), so that whatever it throws is logged with the signal's name and the signal gets a zero answer
// (FALSE, nullptr). Every signal of the platform layer is connected this way:
//
//   connect_guarded<on_destroy>(window, "destroy", impl);
template <auto Handler>
gulong connect_guarded(gpointer instance, const char* signal, gpointer data) {
    using Trampoline = detail::Guarded<Handler, decltype(+Handler)>;
    return g_signal_connect(instance, signal, G_CALLBACK(&Trampoline::call), data);
}

}  // namespace brelin
