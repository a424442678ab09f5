/*
 * Turns the model's stream, one event at a time, into events for the page. turn_stream_sink notes
 * when the first event came and then dispatches: text goes out directly or through the privacy
 * service, a tool start first flushes held text, and tool input drives a throttled preview. What
 * must survive between events lives in the TurnRecorder, so order matters: a tool start clears the
 * preview state that the following input pieces build on.
 */
#include "app/agent/stream_sink.hpp"

#include <algorithm>
#include <chrono>

#include "app/agent/turn_ops.hpp"
#include "app/agent/turn_record.hpp"
#include "app/desktop/events.hpp"
#include "app/state/screen_services.hpp"
#include "app/state/state.hpp"
#include "base/unicode.hpp"
#include "core/agent/preview_input.hpp"
#include "core/openui/openui_page.hpp"
#include "core/privacy/privacy.hpp"
#include "core/tools/offer.hpp"

namespace brelin {
namespace {

// Shortest gap between two previews of one call, so at most about eight a second.
constexpr auto kPreviewEvery = std::chrono::milliseconds(120);

// Empty text sends no event, so a piece that is held back whole goes unnoticed by the page.
void send_text(TurnRecorder& record, std::string text) {
    if (text.empty()) return;
    OrderedJson payload = OrderedJson::object();
    payload["text"] = std::move(text);
    emit_task_event(record.state(), record.task(), "agent://delta", std::move(payload));
}

// Any text, even an empty piece, ends a run of thinking, so the next thinking event shows its
// label again.
void on_text(TurnRecorder& record, std::string_view piece) {
    record.thinking_label_shown = false;
    if (!record.held_text) {
        if (!piece.empty()) send_text(record, std::string(piece));
        return;
    }
    PrivacyService* privacy = record.state().services.privacy.get();
    if (!privacy) {
        send_text(record, std::string(piece));
        return;
    }
    // held_text carries an unfinished placeholder from one piece to the next, so pieces must
    // arrive in stream order.
    send_text(record, privacy->reveal_stream_piece(*record.held_text, piece));
}

// Held text goes out first so that it reaches the page ahead of the tool's label. The fresh
// preview state gives this call its own timer, length and page.
void on_tool_start(TurnRecorder& record, std::string_view name) {
    flush_held_text(record);
    record.preview = {};
    emit_activity(record.state(), record.task(), tool_activity_label(name));
}

void on_tool_input(TurnRecorder& record, std::string_view name, std::string_view input) {
    if (name != "render_openui" || record.preview_off) return;
    // The throttle comes before reading: a long input is not read again for every piece.
    const auto now = std::chrono::steady_clock::now();
    // The first piece has no last_sent_at and passes. After a preview at 0 ms, pieces at 50 and
    // 119 ms are dropped and one at 120 ms is read. A dropped piece is not queued; its code shows
    // with a later piece that passes.
    if (record.preview.last_sent_at && now - *record.preview.last_sent_at < kPreviewEvery) return;
    agent::PreviewInput read = agent::read_preview_input(input);
    if (trim_white(read.code).empty()) return;
    // An equal length is taken as no new code. The timer is left alone, so the next piece is read
    // at once.
    if (read.code.size() == record.preview.last_sent_len) return;
    record.preview.last_sent_at = now;
    record.preview.last_sent_len = read.code.size();
    // A patch is previewed as the program on screen, a newline, then the new code. The code may be
    // moved away here, which is why its length is noted above; that length leaves out the screen
    // program.
    std::string program = read.patch && record.screen_program ? *record.screen_program + "\n" + read.code
                                                              : std::move(read.code);
    OrderedJson payload = OrderedJson::object();
    payload["code"] = std::move(program);
    payload["title"] = read.title;
    // The page id goes out at most once per tool call, with the first preview; later previews
    // carry only code and title.
    if (!record.preview.page_shown) {
        record.preview.page_shown = true;
        // Without the app frames' page registry the preview has no page of its own yet.
        if (const auto& screen = record.state().services.screen)
            payload["id"] = screen->register_widget_page(record.task(), openui_stream_page(read.title));
    }
    emit_task_event(record.state(), record.task(), "agent://openui", std::move(payload));
}

}  // namespace

std::string_view tool_activity_label(std::string_view tool_name) {
    return tools::tool_status_text(tool_name);
}

void flush_held_text(TurnRecorder& record) {
    if (!record.held_text || record.held_text->empty()) return;
    if (PrivacyService* privacy = record.state().services.privacy.get())
        send_text(record, privacy->reveal_stream_end(*record.held_text));
}

void turn_stream_sink(TurnRecorder& record, const llm::StreamEvent& event) {
    // The first event of any kind sets this, thinking and tool starts included. Waiting and lookup
    // time are taken off: 1500 ms elapsed with 400 waiting and 100 lookup gives 1000. The result
    // never drops below zero.
    if (!record.row.first_token_ms)
        record.row.first_token_ms =
            std::max<std::int64_t>(0, record.elapsed_ms() - record.row.wait_ms - record.row.lookup_ms);
    if (const auto* text = event.get_if<llm::StreamEvent::Text>()) {
        on_text(record, text->text);
    } else if (event.get_if<llm::StreamEvent::Thinking>()) {
        // exchange returns the old flag, so only the first event of a thinking run shows the
        // label.
        if (!std::exchange(record.thinking_label_shown, true))
            emit_activity(record.state(), record.task(), "Thinking…");
    } else if (const auto* start = event.get_if<llm::StreamEvent::ToolStarted>()) {
        on_tool_start(record, start->name);
    } else if (const auto* input = event.get_if<llm::StreamEvent::ToolInput>()) {
        on_tool_input(record, input->name, input->input);
    }
}

}  // namespace brelin
