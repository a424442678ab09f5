#pragma once
// The shell's debug sink: model requests, streamed events and other core events become debug records, each
// model request is written to the request log when that is on, and core errors go to the error reports.
//
// Thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/debug_sink.hpp"

namespace brelin {

class DebugLog;
class ErrorReporter;

class ShellDebugSink final : public DebugSink {
  public:
    // `requests_folder`: where each request is written; none when the request log is off.
    ShellDebugSink(DebugLog& log, ErrorReporter& reporter,
                   std::optional<std::filesystem::path> requests_folder);

    void event(std::string_view kind, const nlohmann::json& data) override;
    std::uint64_t request(std::string_view wire, std::string_view url, std::string_view model,
                          const nlohmann::json& body) override;
    void sse(std::uint64_t request_id, std::string_view event, std::string_view data) override;
    void report(std::string_view kind, std::string_view message, std::string_view context) override;

  private:
    DebugLog& log_;
    ErrorReporter& reporter_;
    std::optional<std::filesystem::path> requests_folder_;
};

// The sink of the process's debug log and reporter, writing to the data folder's "requests" folder when
// the program was started with "--log-requests". The set-up step puts it in the program's services
// (`AppServices::debug_sink`).
std::shared_ptr<ShellDebugSink> make_shell_debug_sink();

}  // namespace brelin
