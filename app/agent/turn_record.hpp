#pragma once
// The statistics of one turn while it runs, around the library's row (store/turn_record.hpp), and the small
// state of the turn's stream sink. The row is written when the record is released, whatever ended the turn:
// a finished loop, an error, or the turn's task being aborted (then with the outcome "cancelled"). A
// statistics report and a turn whose model was never resolved write no row.
//
// Belongs to the turn's task: touched only from it, so nothing guards it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/llm/conversation.hpp"
#include "store/turn_record.hpp"

namespace brelin {

struct AppState;

// The tool use of a turn that close_tool_statistics settles.
struct ToolSummary {
    // A prompt part left out of the system prompt, with the tool patterns of its marker.
    struct LeftOutPart {
        std::string title;
        std::vector<std::string> tools;
    };
    std::vector<std::string> offered;  // in offering order
    std::vector<std::string> called;   // each once, in the order first called
    std::vector<LeftOutPart> left_out;
    bool first_request = false;  // the conversation's first request
};

class TurnRecorder {
  public:
    // Starts the record now: outcome "cancelled", started_at and the start instant.
    TurnRecorder(AppState& state, std::uint64_t task, bool record_turn);
    ~TurnRecorder();
    TurnRecorder(const TurnRecorder&) = delete;
    TurnRecorder& operator=(const TurnRecorder&) = delete;

    // The row's fields, filled by the turn's steps.
    TurnRecord row;
    std::optional<ToolSummary> tool_summary;

    AppState& state() const { return state_; }
    std::uint64_t task() const { return task_; }
    bool record_turn() const { return record_turn_; }
    // Milliseconds since the turn began.
    std::int64_t elapsed_ms() const;

    // The turn's stream sink (turn_stream_sink) over this record.
    llm::StreamSink sink();

    // The stream sink's state (app/agent/stream_sink.hpp).
    // Text not yet shown while privacy masks what the model reads; absent when it does not.
    std::optional<std::string> held_text;
    // "Thinking…" was sent since the last answer text.
    bool thinking_label_shown = false;
    struct Preview {
        bool page_shown = false;
        std::optional<std::chrono::steady_clock::time_point> last_sent_at;
        std::size_t last_sent_len = 0;
    } preview;
    // No live preview for this call (a window turn).
    bool preview_off = false;
    // The OpenUI program on screen before the call.
    std::optional<std::string> screen_program;

  private:
    friend void finish_turn_record(TurnRecorder& record) noexcept;

    AppState& state_;
    const std::uint64_t task_;
    const bool record_turn_;
    const std::chrono::steady_clock::time_point start_;
    bool finished_ = false;
};

// Settles the tool fields of the row from the tool summary (debug event "tool_use"); only the first call
// with a summary does anything.
void close_tool_statistics(TurnRecorder& record);

// The record's end: writes the row once (later calls do nothing). A failed write is one "moxalt: " line; the
// turn is not affected. A library on a server is written from the blocking pool.
void finish_turn_record(TurnRecorder& record) noexcept;

}  // namespace brelin
