/*
 * Keeps one turn's statistics and writes them to the library once, when the recorder is destroyed
 * or finish_turn_record is called earlier. Finishing first settles the tool fields from the
 * summary, then sets the duration and hands over the row. An SQLite library is written directly;
 * for other kinds the write goes to the runtime's blocking pool, and a row lost to an ended
 * session is kept for its user. Failures end in the background log and never reach the turn.
 */
#include "app/agent/turn_record.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "app/agent/pending_turns.hpp"
#include "app/agent/stream_sink.hpp"
#include "app/desktop/events.hpp"
#include "app/diagnostics/debug_log.hpp"
#include "app/state/state.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/async/runtime.hpp"
#include "core/prompts/parts.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

// True as soon as one called tool fits the patterns; with no tools called it is false.
bool any_tool_matches(const std::vector<std::string>& patterns, const std::vector<std::string>& tools) {
    return std::ranges::any_of(
        tools, [&](const std::string& tool) { return prompts::name_matches_pattern(patterns, tool); });
}

void write_row(Store& store, const TurnRecord& row) {
    auto written = store.insert_turn(row);
    if (!written) log_background("could not record turn statistics: " + written.error().text());
}

// A library on a server takes the row only while the session holds; a row refused because the server ended
// the session waits for the next sign-in of the same person.
void write_server_row(Store& store, const ServerSession* session, const std::string& user_id,
                      const TurnRecord& row) {
    // A null session does not prevent the attempt: the row is tried once, and a failure is logged.
    if (session == nullptr || session->is_signed_in()) {
        auto written = store.insert_turn(row);
        if (written) return;
        // The session is checked again because the insert itself may have ended it. Still signed
        // in means the failure had another cause, so it is logged and the row is not kept; signed
        // out with a known user falls through to the pending rows.
        if (session == nullptr || session->is_signed_in() || user_id.empty()) {
            log_background("could not record turn statistics: " + written.error().text());
            return;
        }
    }
    if (user_id.empty()) return;
    keep_pending_turn(user_id, row);
}

}  // namespace

TurnRecorder::TurnRecorder(AppState& state, std::uint64_t task, bool record_turn)
    : state_(state), task_(task), record_turn_(record_turn), start_(std::chrono::steady_clock::now()) {
    // The steps of the turn overwrite this when they reach an end; an aborted task runs none of
    // them, so the starting value is then already right.
    row.outcome = "cancelled";
    row.started_at = now_secs();
}

TurnRecorder::~TurnRecorder() {
    finish_turn_record(*this);
}

// Uses the steady clock, so a change of the system time during the turn cannot distort the
// duration; started_at comes from the wall clock instead.
std::int64_t TurnRecorder::elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
        .count();
}

// The callback holds a bare pointer to this recorder, so it must not be called after the recorder
// is gone.
llm::StreamSink TurnRecorder::sink() {
    return [this](const llm::StreamEvent& event) { turn_stream_sink(*this, event); };
}

void close_tool_statistics(TurnRecorder& record) {
    if (!record.tool_summary) return;
    // Moved out and reset before anything else, so a later call finds no summary and cannot
    // overwrite the row's fields.
    ToolSummary summary = std::move(*record.tool_summary);
    record.tool_summary.reset();
    // A miss is a part left out of the prompt although the model went on to call a tool that
    // matches its patterns.
    std::vector<std::string> misses;
    for (const ToolSummary::LeftOutPart& part : summary.left_out)
        if (any_tool_matches(part.tools, summary.called)) misses.push_back(part.title);
    // Worked out only for a conversation's first request; otherwise it stays absent, which differs
    // from an empty list, meaning that every offered tool was called. With a, b and c offered and
    // b called, it holds a and c.
    std::optional<std::vector<std::string>> never_called;
    if (summary.first_request) {
        never_called.emplace();
        for (const std::string& tool : summary.offered)
            if (std::ranges::find(summary.called, tool) == summary.called.end())
                never_called->push_back(tool);
    }
    Json event = Json::object();
    event["task"] = record.task();
    event["called"] = summary.called;
    event["misses"] = misses;
    event["first"] = summary.first_request;
    event["unused"] = never_called ? Json(*never_called) : Json(nullptr);
    record.state().services.debug_log->emit("tool_use", std::move(event));
    // The moves come after the event has copied the same lists; moved earlier, they would be
    // logged empty.
    record.row.prompt_misses = std::move(misses);
    record.row.tools_unused = std::move(never_called);
    record.row.tools_offered = std::move(summary.offered);
    record.row.tools_called = std::move(summary.called);
}

void finish_turn_record(TurnRecorder& record) noexcept {
    // Marked as finished before any work, so the destructor does not try again after an explicit
    // call, even one that failed.
    if (std::exchange(record.finished_, true)) return;
    if (!record.record_turn_ || record.row.model.empty()) return;
    try {
        close_tool_statistics(record);
        record.row.duration_ms = record.elapsed_ms();
        std::shared_ptr<Store> store = record.state_.store;
        Runtime* runtime = record.state_.services.runtime;
        if (store->kind() != "sqlite") {
            std::shared_ptr<ServerSession> session = record.state_.api;
            // The user is read now and not inside the job, so a sign-in by someone else before the
            // job runs cannot put the row under the wrong person.
            const std::optional<AuthUser> user = record.state_.user.get();
            // The job owns the store, the session and the row, because it can run after this
            // recorder has been destroyed.
            auto write = [store, session, user_id = user ? user->id : std::string(),
                          row = std::move(record.row)] {
                write_server_row(*store, session.get(), user_id, row);
            };
            // A library on a server waits on the network: never on a thread of the runtime.
            if (runtime) {
                runtime->post_blocking(std::move(write));
            } else {
                // Without a runtime there is no pool to post to, so the write happens here and the
                // caller waits for it.
                write();
            }
        } else {
            write_row(*store, record.row);
        }
    } catch (const std::exception& e) {
        // Nothing may escape: the function is noexcept and runs from the destructor, so an
        // uncaught exception would end the program.
        log_background(std::string("could not record turn statistics: ") + e.what());
    } catch (...) {
        log_background("could not record turn statistics");
    }
}

}  // namespace brelin
