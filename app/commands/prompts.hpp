#pragma once
// The system-prompt and model-tools commands: make, copy, rename and delete system prompts, switch between a
// fixed prompt and the automatic mode, edit a prompt's parts, switch model tools off, turn the two reviews on
// and off, and start a prompt test. They run in place on the thread that delivers the call; the prompts
// folder has its own lock (core/prompts/saved.hpp), the library settings are the Store's.
//
// The commands reach the running program through `PromptCommandHost`: `AppServices::prompt_host` when a
// test gives one, else `AppPromptHost` over the application state. The registrar is
// `register_prompt_commands` (app/commands/registrars.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/registry.hpp"

namespace brelin {

class Store;

// What `test_prompts` hands on once its own checks passed.
struct PromptTestRequest {
    std::uint64_t task = 0;
    std::string prompt;
    bool parallel = false;
    std::string text;      // trimmed
    std::string language;  // empty when not given
};

class PromptCommandHost {
  public:
    virtual ~PromptCommandHost() = default;
    // The command guard (session token, then the sign-in and vault checks); its error text ends the command.
    virtual std::expected<void, std::string> authorize(std::string_view token) = 0;
    // The prompts folder of the data folder (after the one-time migration of an old "system.md").
    virtual std::filesystem::path prompts_folder() = 0;
    // The library in use; the prompt and tool choices are its settings.
    virtual Store& library() = 0;
    // The environment section of the system prompt as a request would get it now.
    virtual std::string environment_section() = 0;
    // The facts of the moment by marker name ("now", "date", "model", "home", …); a missing or empty entry
    // shows as null.
    virtual std::map<std::string, std::string, std::less<>> context_facts() = 0;
    // Whether the task is running a turn or a prompt test.
    virtual bool task_is_busy(std::uint64_t task) = 0;
    // Resolves the model, hides personal data when privacy applies and starts the run as the task's work; its
    // error text is the command's answer.
    virtual std::expected<void, std::string> start_prompt_test(const PromptTestRequest& request) = 0;
};


// The host of the running program.
class AppPromptHost final : public PromptCommandHost {
  public:
    explicit AppPromptHost(AppState& state) : state_(state) {}
    std::expected<void, std::string> authorize(std::string_view token) override;
    std::filesystem::path prompts_folder() override;
    Store& library() override;
    std::string environment_section() override;
    std::map<std::string, std::string, std::less<>> context_facts() override;
    bool task_is_busy(std::uint64_t task) override;
    std::expected<void, std::string> start_prompt_test(const PromptTestRequest& request) override;

  private:
    AppState& state_;
};

// The answer records (also the answer of the dispatcher's own list_system_prompts and
// set_default_system_prompt).
CommandResult prompt_list_view(PromptCommandHost& host, const std::optional<std::string>& created);
// Of `id`, or of the prompt in use when none is given.
CommandResult prompt_parts_view(PromptCommandHost& host, const std::optional<std::string>& id);
OrderedJson model_tools_view(PromptCommandHost& host);

}  // namespace brelin
