#pragma once
// The state of one turn's loop, shared by its three stages: the opening (model, privacy, repair, windows,
// "/like-app", prompt log, library cache, route), the tools and system prompt, and the model steps. Lives on
// the turn's task; the conversation is the task's, reached while the turn holds the task lock.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/turn_input.hpp"
#include "app/agent/turn_services.hpp"
#include "core/async/async_mutex.hpp"
#include "core/grants/reference_apps.hpp"
#include "core/grants/tool_grants.hpp"
#include "core/llm/provider.hpp"
#include "core/llm/tool_def.hpp"

namespace brelin {

struct AppState;
struct Conversation;
class TaskState;
class TurnRecorder;

// A saved app named with "/like-app".
using ReferenceApp = grants::ReferenceApp;

struct TurnLoop {
    AppState& state;
    std::shared_ptr<TaskState> task;
    TurnInput& input;
    TurnRecorder& record;

    llm::ModelConnection connection;
    std::optional<AsyncMutex::Lock> held;
    Conversation* conversation = nullptr;

    bool privacy_for_model = false;
    bool privacy_for_clarifier = false;
    bool first_request = false;
    bool window_mode = false;
    bool window_turn = false;
    bool quiet_window = false;
    bool auto_prompt = false;
    std::uint32_t target_window = 0;
    std::vector<ReferenceApp> reference_apps;

    // The tools and the system prompt (set by the second stage).
    std::vector<llm::ToolDef> offered;
    grants::ToolGrants grants;
    // The tools the person turned off in /model-tools.
    std::vector<std::string> switched_off;
    std::string system_prompt;
    std::string user_text;
};

using TurnResult = std::expected<void, std::string>;
// What a stage answers: go on (true), the turn ended with success (false), or the error that ends it.
using StageResult = std::expected<bool, std::string>;

// Works out the OpenUI program the conversation shows (none without one, or without the OpenUI rules in
// the build) into the record, where the route, the offered tools and the stream's preview read it.
void work_out_screen_program(TurnLoop& turn);

// The first half: from the request to the decision that the model answers.
asio::awaitable<StageResult> open_turn(TurnLoop& turn);
// The tools offered, the user's text and the system prompt.
asio::awaitable<void> prepare_model_request(TurnLoop& turn);
// The model steps to the final answer.
asio::awaitable<TurnResult> run_model_steps(TurnLoop& turn);

}  // namespace brelin
