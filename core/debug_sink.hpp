#pragma once
// Where the logic without windows reports what it exchanges with the model, its events and its errors,
// without depending on the shell. The shell makes its implementation (the debug window and request log) and
// the program's services hold it; commands hand it down with what they call: a model connection, the
// clarifier's calls, the composition's inputs, a turn's tool grants. Where none is handed, everything sent is
// dropped and request ids are 0.
//
// Thread-safe: every operation may be called from any thread.

#include <cstdint>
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

// The sink's event operation under that name; dropped without a sink.
void debug_sink_send(DebugSink* sink, std::string_view name, const nlohmann::json& value);

}  // namespace brelin
