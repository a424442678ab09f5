/*
 * Passes a named JSON value on to an optional sink.
 */
#include "core/debug_sink.hpp"

namespace brelin {

void debug_sink_send(DebugSink* sink, std::string_view name, const nlohmann::json& value) {
    if (sink != nullptr) sink->event(name, value);
}

}  // namespace brelin
