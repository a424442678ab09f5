#pragma once
// The turn's stream sink: what the model writes becomes answer text for the page ("agent://delta"),
// activity labels ("agent://activity"), the live preview of an OpenUI program while it is written
// ("agent://openui"), and the turn's first-token time. When privacy masks what the model reads, text is held
// back until every placeholder in it is complete, so the page only sees text with the real values.
//
// Runs on the turn's task, one event at a time, in stream order; nothing in it fails outward.

#include <string_view>

#include "core/llm/conversation.hpp"

namespace brelin {

class TurnRecorder;

void turn_stream_sink(TurnRecorder& record, const llm::StreamEvent& event);

// Sends the held text, if any (at a tool call's start, and when a model call ends).
void flush_held_text(TurnRecorder& record);

// The activity label of a tool call: the built-in status text ("Working…" for a name it does not know).
std::string_view tool_activity_label(std::string_view tool_name);

}  // namespace brelin
