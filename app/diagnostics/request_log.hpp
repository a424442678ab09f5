#pragma once
// The request log: with "--log-requests", each model request is written to a file of the "requests" folder
// of the data folder, so a person can see exactly what was sent. The streamed answers are never written.
// The files hold the person's data: they are created with mode 0600. The program never cleans them up.
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace brelin {

// Whether "--log-requests" is among the program's arguments; read once per process.
bool log_requests_flag();
// The same rule over a list of arguments (without the program's own path).
bool log_requests_flag_from(std::span<const std::string> args);

// The file name of a request: the local time "2026-12-14_05-38-40.123", "_", the id with at least four
// digits, "_", the wire format's name, ".json".
std::string request_file_name(std::chrono::system_clock::time_point when, std::uint64_t id,
                              std::string_view wire);

// Writes the record, indented by two spaces and with its keys in byte order, to `file` (replacing it),
// creating the folders above it. The error is the system's text.
std::expected<void, std::string> write_request_file(const std::filesystem::path& file, const Json& record);

}  // namespace brelin
