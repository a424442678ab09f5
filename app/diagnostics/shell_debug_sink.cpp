/*
 * Turns the core's debug calls into debug log records, request files and error reports. A request
 * takes its id from the log first, and that id then ties together its file name, its record and
 * the streamed events sent later. The log and the reporter are held by reference, so both must
 * outlive the sink.
 */
#include "app/diagnostics/shell_debug_sink.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/diagnostics/debug_log.hpp"
#include "app/diagnostics/error_reports.hpp"
#include "app/diagnostics/request_log.hpp"
#include "base/log.hpp"
#include "core/paths.hpp"

namespace brelin {

ShellDebugSink::ShellDebugSink(DebugLog& log, ErrorReporter& reporter,
                               std::optional<std::filesystem::path> requests_folder)
    : log_(log), reporter_(reporter), requests_folder_(std::move(requests_folder)) {}

void ShellDebugSink::event(std::string_view kind, const nlohmann::json& data) {
    if (!log_.active()) return;
    log_.emit(kind, data);
}

std::uint64_t ShellDebugSink::request(std::string_view wire, std::string_view url, std::string_view model,
                                      const nlohmann::json& body) {
    const std::uint64_t id = log_.next_request_id();
    // The caller gets an id even when nothing is kept; returning here spares the copy of the body.
    if (!requests_folder_ && !log_.active()) return id;

    Json record = Json::object();
    record["id"] = id;
    record["wire"] = wire;
    record["url"] = url;
    record["model"] = model;
    record["body"] = body;

    // The file comes first because the record is moved into the log below. A failed write is only
    // noted, so the record is still emitted and the id returned.
    if (requests_folder_) {
        const std::filesystem::path file =
            *requests_folder_ / request_file_name(std::chrono::system_clock::now(), id, wire);
        if (auto written = write_request_file(file, record); !written)
            log_background(fmt::format("could not save request to {}: {}", file.string(), written.error()));
    }
    log_.emit("request", std::move(record));
    return id;
}

void ShellDebugSink::sse(std::uint64_t request_id, std::string_view event, std::string_view data) {
    log_.emit_sse(request_id, event, data);
}

void ShellDebugSink::report(std::string_view kind, std::string_view message, std::string_view context) {
    reporter_.report(kind, message, "", context);
}

std::shared_ptr<ShellDebugSink> make_shell_debug_sink() {
    std::optional<std::filesystem::path> folder;
    if (log_requests_flag()) folder = app_home_dir() / "requests";
    return std::make_shared<ShellDebugSink>(debug_log(), error_reporter(), std::move(folder));
}

}  // namespace brelin
