#include "app/agent/turn_task.hpp"

#include <nlohmann/json.hpp>

#include "app/agent/attached_sheets.hpp"
#include "app/agent/turn_record.hpp"
#include "app/desktop/events.hpp"
#include "app/diagnostics/debug_log.hpp"
#include "app/state/state.hpp"
#include "base/allocator.hpp"

namespace brelin {

std::string_view turn_outcome(const std::expected<void, std::string>& result) {
    if (result) return "ok";
    if (result.error().size() > 17 && result.error().starts_with("The model declined")) return "refused";
    return "error";
}

asio::awaitable<void> run_turn_task(AppState& state, std::shared_ptr<TaskState> task, TurnInput input) {
    if (!input.sheets.empty()) input.note += co_await attach_sheets(state, input.sheets);

    // Made after the spreadsheets, so their import is not part of the turn's time.
    TurnRecorder record(state, task->task, !input.stats);
    std::expected<void, std::string> result = co_await turn_loop(state, task, input, record);

    record.row.outcome = std::string(turn_outcome(result));
    close_tool_statistics(record);
    Json end = Json::object();
    end["task"] = task->task;
    end["ok"] = result.has_value();
    state.services.debug_log->emit("turn_end", std::move(end));
    if (!result) {
        OrderedJson payload = OrderedJson::object();
        payload["message"] = result.error();
        emit_task_event(state, task->task, "agent://error", std::move(payload));
    }
    finish_turn_record(record);
    // A turn builds and drops request bodies and pages of hundreds of KB on several threads.
    give_back_memory();
}

}  // namespace brelin
