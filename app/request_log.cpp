/*
 * Decides from the command line whether requests are logged, names a log file by local time,
 * request number and wire, and writes a record to it as JSON. The writer makes the parent
 * directory, then the file, and returns the system's error text at the first step that fails.
 */
#include "app/request_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/config.hpp"
#include "base/fd_io.hpp"

namespace brelin {

bool log_requests_flag_from(std::span<const std::string> args) {
    return std::find(args.begin(), args.end(), "--log-requests") != args.end();
}

bool log_requests_flag() {
    static const bool on = [] {
        const std::vector<std::string> args = process_arguments();
        return log_requests_flag_from(args);
    }();
    return on;
}

std::string request_file_name(std::chrono::system_clock::time_point when, std::uint64_t id,
                              std::string_view wire) {
    const auto since = when.time_since_epoch();
    // Rounds down rather than toward zero, so the milliseconds stay within 0 to 999 even for a
    // time before 1970.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&whole, &local);
    char stamp[64];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    // Number 7 at 42 ms gives a name with .042_0007_ before the wire; numbers above 9999 simply
    // take more digits.
    return fmt::format("{}.{:03}_{:04}_{}.json", std::string_view(stamp, length), millis, id, wire);
}

std::expected<void, std::string> write_request_file(const std::filesystem::path& file, const Json& record) {
    std::error_code made;
    std::filesystem::create_directories(file.parent_path(), made);
    if (made) return std::unexpected(made.message());

    const std::string text = to_json_pretty(record);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text(errno));
    // A file that was there before keeps its old mode otherwise.
    if (::fchmod(fd, 0600) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(errno_text(error));
    }
    if (const int error = write_all_fd(fd, text); error != 0) {
        ::close(fd);
        return std::unexpected(errno_text(error));
    }
    // A write error can show up as late as the close, so its result counts too.
    if (::close(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace brelin
