#pragma once
// Background failures that nobody waits for: one line on standard error beginning "moxalt: ".
// Never pass a secret or the person's data here.

#include <string_view>

namespace brelin {

// Writes "moxalt: " + message + "\n" to standard error as one write. Thread-safe.
void log_background(std::string_view message);
// The same with a prefix of the caller's ("MoxAlt: " for a turn's own saves, "Brelin: " for privacy).
void log_line_with(std::string_view prefix, std::string_view message);

}  // namespace brelin
