#pragma once
// Wall-clock helpers. Stored times are whole seconds since 1970; durations are milliseconds.

#include <chrono>
#include <cstdint>

namespace brelin {

// Whole seconds since 1970 (UTC), truncated; 0 when the clock stands before 1970.
inline std::int64_t secs_since_1970(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : secs;
}

inline std::int64_t now_secs() {
    return secs_since_1970(std::chrono::system_clock::now());
}

// Milliseconds since 1970 (UTC).
inline std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace brelin
