#pragma once
// One turn of a task: the asynchronous task that send_message starts for a request. It puts the attached
// spreadsheets into a database, runs the turn loop with the turn's record, gives the turn its outcome,
// reports a failure to the page ("agent://error") and lets the record write the statistics row. Cancelling
// aborts it at its next wait; the record's release still writes the row, with the outcome "cancelled".

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/agent/turn_input.hpp"

namespace brelin {

struct AppState;
class TaskState;
class TurnRecorder;

// The task body; started on the runtime with its handle in the task's running-turn slot.
asio::awaitable<void> run_turn_task(AppState& state, std::shared_ptr<TaskState> task, TurnInput input);

// The turn proper: success, or the error text that ends the turn.
asio::awaitable<std::expected<void, std::string>> turn_loop(AppState& state, const std::shared_ptr<TaskState>& task,
                                                            TurnInput& input, TurnRecorder& record);

// "ok" for success; "refused" for an error longer than 17 bytes that begins with "The model declined";
// else "error".
std::string_view turn_outcome(const std::expected<void, std::string>& result);

}  // namespace brelin
