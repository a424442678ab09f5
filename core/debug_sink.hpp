#pragma once
// Where the logic without windows reports what it exchanges with the model, and its errors, without depending
// on the shell. The shell installs its implementation once at start-up (the debug window and request log);
// until then, and in tests that install none, everything sent here is dropped and request ids are 0.
//
// Thread-safe: every operation may be called from any thread.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace brelin {

class DebugSink {
  public:
    virtual ~DebugSink() = default;
    // A debug event of that kind ("response", "error", "clarifier", ...).
    virtual void event(std::string_view kind, const nlohmann::json& data) = 0;
    // A model request about to be sent; answers the id its streamed events carry. Wire: "anthropic",
    // "openai", "responses". Never passed a key: keys travel in headers, which are not reported.
    virtual std::uint64_t request(std::string_view wire, std::string_view url, std::string_view model,
                                  const nlohmann::json& body) = 0;
    // One received server-sent event of that request (event name empty for a whole JSON answer).
    virtual void sse(std::uint64_t request_id, std::string_view event, std::string_view data) = 0;
    // A local error report: kind "llm" for model calls, "clarifier" for the clarifier.
    virtual void report(std::string_view kind, std::string_view message, std::string_view context) = 0;
};

// Installs the process-wide sink (a later call replaces it; a replaced sink is kept alive until exit, so a
// caller that fetched it earlier never holds a dangling pointer).
void install_debug_sink(std::shared_ptr<DebugSink> sink);

// The installed sink, or null.
DebugSink* debug_sink();

// The installed sink's event operation under that name; dropped when none is installed.
void debug_sink_send(std::string_view name, const nlohmann::json& value);

// The sink's event operation under that name; dropped without a sink.
void debug_sink_send(DebugSink* sink, std::string_view name, const nlohmann::json& value);

}  // namespace brelin
