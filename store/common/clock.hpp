#pragma once
// Wall-clock helpers. Stored times are whole seconds since 1970; durations are milliseconds.

#include <chrono>
#include <cstdint>

namespace brelin {

// Whole seconds since 1970 (UTC).
inline std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Milliseconds since 1970 (UTC).
inline std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace brelin
