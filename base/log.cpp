/*
 * Puts prefix, message and newline together in memory, then hands the line to standard error.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <string>

namespace brelin {

void log_background(std::string_view message) {
    log_line_with("moxalt: ", message);
}

void log_line_with(std::string_view prefix, std::string_view message) {
    std::string line;
    line.reserve(prefix.size() + message.size() + 1);
    line.append(prefix).append(message).push_back('\n');
    // One write call keeps lines of concurrent threads whole.
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        // A failed write drops the rest of the line, as there is no caller to tell; a short one
        // goes on from where it stopped.
        if (n <= 0) break;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace brelin
