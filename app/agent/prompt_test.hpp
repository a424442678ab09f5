#pragma once
// The prompt test: one request is sent once under a chosen system prompt whole (the manual side) and once
// with the prompt and tools the prompt clarifier composes from every prompt (the automatic side). Each side
// makes exactly one model call (its tool calls are recorded, never run); the report page shows both side by
// side in the task's stage and the page hears "agent://render" and "agent://done".
//
// The run is the task's work (stored in `TaskState::turn`): cancelling or closing the task aborts it at its
// next wait, and then no event follows. The two sides share only read-only inputs.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/llm/provider.hpp"
#include "core/prompts/prompt_test.hpp"

namespace brelin {

struct AppState;
class ClarifierClient;

struct PromptTestRun {
    llm::ModelConnection connection;
    std::uint64_t task = 0;
    // The id of the prompt the manual side sends.
    std::string prompt;
    bool parallel = false;
    // Already scrubbed when privacy applies.
    std::string request;
    // The interface language code; may be empty.
    std::string language;
};

// Runs both sides, registers the report page for the task and emits its events. `state` outlives the run.
asio::awaitable<void> run_prompt_test(AppState& state, PromptTestRun run);

// One side; never fails: every failure ends in the side's `error`.
asio::awaitable<prompts::PromptTestSide> run_prompt_test_side(
    AppState& state, const llm::ModelConnection& connection, std::string prompt, std::string request,
    std::string language, std::shared_ptr<ClarifierClient> clarifier, bool automatic);

}  // namespace brelin
