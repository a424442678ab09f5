#pragma once
// Writing to POSIX file descriptors: the loop that survives signals and short writes, and the text of an
// errno value.

#include <string>
#include <string_view>

namespace brelin {

// All of `bytes` written to `fd`, retried after a signal or a short write: 0 when done, else the errno of
// the write that failed (EIO when a write took nothing).
int write_all_fd(int fd, std::string_view bytes);

// The system's text for an errno value ("No space left on device").
std::string errno_text(int error);

}  // namespace brelin
