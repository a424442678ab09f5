#pragma once
// Whether error reports are sent to the library server. Starts from the settings at start-up and changes
// only through `set_error_reports`, so a change applies at once. Thread-safe.

#include <atomic>

namespace brelin {

namespace detail {
inline std::atomic<bool>& error_reports_flag() {
    static std::atomic<bool> flag{true};
    return flag;
}
}  // namespace detail

inline bool error_reports_on() {
    return detail::error_reports_flag().load(std::memory_order_relaxed);
}
inline void set_error_reports_on(bool on) {
    detail::error_reports_flag().store(on, std::memory_order_relaxed);
}

}  // namespace brelin
