/*
 * Finds out from the arguments whether requests are logged, builds a name for each request's file
 * and writes its record as private JSON. The shell's sink asks for the flag once, when it is made,
 * then names and writes one file per request. The cached flag is the only state kept here.
 */
#include "app/diagnostics/request_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "core/config.hpp"

namespace brelin {

bool log_requests_flag_from(std::span<const std::string> args) {
    return std::find(args.begin(), args.end(), "--log-requests") != args.end();
}

bool log_requests_flag() {
    // The initialiser runs once, and threads that arrive meanwhile wait for it.
    static const bool on = [] {
        const std::vector<std::string> args = process_arguments();
        return log_requests_flag_from(args);
    }();
    return on;
}

std::string request_file_name(std::chrono::system_clock::time_point when, std::uint64_t id,
                              std::string_view wire) {
    const auto since = when.time_since_epoch();
    // Rounding down, not towards zero, keeps the milliseconds within 0 to 999 even before the
    // epoch: -1 ms becomes second -1 and 999 ms.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&whole, &local);
    char stamp[64];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    return fmt::format("{}.{:03}_{:04}_{}.json", std::string_view(stamp, length), millis, id, wire);
}

std::expected<void, std::string> write_request_file(const std::filesystem::path& file, const Json& record) {
    if (auto made = create_private_folders(file.parent_path()); !made)
        return std::unexpected(made.error().text());
    // Requests hold the person's words: private, whatever was at the name before.
    if (auto written = write_file_atomic(file, to_json_pretty(record),
                                         {.mode = 0600, .durability = Durability::rename_only});
        !written)
        return std::unexpected(written.error().text());
    return {};
}

}  // namespace brelin
