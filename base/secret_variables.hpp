#pragma once
// The environment variables Brelin reads secrets from (the server session's token, the clarifier's key, the
// vault key, each provider's API key, the local server's among them), read once at start and taken out of this process's environment
// before any thread or child starts. Whatever starts later (commands, MCP servers, the web engine's
// processes and the helpers they start, programs that libraries start) inherits an environment without
// them, and reading them goes through here.
//
// Thread-safe once `take_secret_variables` has run (it runs first thing, on the only thread).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelin {

inline constexpr std::string_view kApiTokenVariable = "MOXALT_API_TOKEN";
inline constexpr std::string_view kClarifierKeyVariable = "MOXALT_CLARIFIER_KEY";
inline constexpr std::string_view kVaultKeyVariable = "MOXALT_VAULT_KEY";
inline constexpr std::string_view kLocalKeyVariable = "MOXALT_LOCAL_KEY";
inline constexpr std::array<std::string_view, 9> kSecretVariables = {
    kApiTokenVariable, kClarifierKeyVariable, kVaultKeyVariable, kLocalKeyVariable,   "ANTHROPIC_API_KEY",
    "OPENAI_API_KEY",  "OPENCODE_API_KEY",    "MISTRAL_API_KEY", "OPENROUTER_API_KEY"};

// Whether Brelin reads a secret from the variable: one of the above, or a custom provider's key
// ("MOXALT_<NAME>_API_KEY").
bool is_secret_variable(std::string_view name);

// Moves every secret variable out of the environment into this module. The bytes of each value are
// overwritten where they stood too: the block a process was started with stays readable in
// /proc/<pid>/environ for its whole life, whatever unsetenv does. Calling it again takes what was set since.
void take_secret_variables();

// The value of a secret variable as it was at start; before anything was taken (tests), the environment's.
std::optional<std::string> secret_variable(std::string_view name);

// Every variable taken, by name: for this program starting itself again.
std::vector<std::pair<std::string, std::string>> taken_secret_variables();

}  // namespace brelin
