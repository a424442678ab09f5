/*
 * Writes a whole buffer to a descriptor, going on after partial writes, and turns error numbers
 * into text.
 */
#include "base/fd_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brelin {

int write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // No progress and no `errno`: reported as an error, since retrying could loop forever.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace brelin
