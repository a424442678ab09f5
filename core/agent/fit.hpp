#pragma once
// Fitting a turn's conversation to the model's context window before each call: older messages are shrunk
// first, then whole early exchanges dropped, each marked with a short note the model can read. The task's
// own conversation is never changed: a call that does not fit gets a fitted copy. The same numbers give the
// call's output-token limit, and `is_too_long` tells a refusal for length from other failures.
//
// Pure functions of their arguments (the "context" debug event aside); any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/llm/conversation.hpp"
#include "core/llm/provider.hpp"

namespace brelin::agent {

// The notes put in place of what fitting removes.
inline constexpr std::string_view kTextCutNote = "\n\n[…the rest was removed to fit the model's context.]";
inline constexpr std::string_view kPictureRemoved = "[A picture was removed to fit the model's context.]";
inline constexpr std::string_view kOlderInputRemoved = "Older input removed to fit the model's context.";
inline constexpr std::string_view kOlderResultRemoved = "[Older result removed to fit the model's context.]";
inline constexpr std::string_view kEarlierRemoved =
    "[Earlier parts of this conversation were removed to fit the model's context.]";

// "This conversation is too long for the model to read at once. …": the turn's text after a second refusal
// for length.
inline constexpr std::string_view kConversationTooLong =
    "This conversation is too long for the model to read at once. Start a new conversation, or remove large "
    "attachments or documents, and try again.";

// The window a turn works with: the configured one raised to at least 8,192, else the provider's default.
std::uint64_t turn_context_window(std::optional<std::uint64_t> configured, const llm::ProviderKind& provider,
                                  std::string_view model);

struct ContextBudget {
    std::uint64_t usable = 0;   // 95 % of the window
    std::uint64_t reserve = 0;  // room kept for the answer
    std::uint64_t budget = 0;   // what the messages may take
};
// `halving`: the call was refused for length once in this step.
ContextBudget context_budget(std::uint64_t window, std::uint64_t tools_estimate, bool halving);

// The estimate of one message: its blocks' estimates plus 4.
std::uint64_t message_tokens(const llm::ChatMessage& message);

// The messages of one call: the conversation itself when it fits, else a fitted copy.
class FittedConversation {
  public:
    std::span<const llm::ChatMessage> messages() const { return copy_ ? std::span(*copy_) : original_; }
    // The fitted copy was made (the debug event "context" was sent).
    bool fitted() const { return copy_.has_value(); }
    // The estimate of the messages sent.
    std::uint64_t tokens = 0;
    // The output-token limit of the call: between 4,096 and 64,000.
    std::uint32_t max_tokens = 0;

  private:
    friend FittedConversation fit_conversation(std::span<const llm::ChatMessage>, std::uint64_t,
                                               std::uint64_t, bool, DebugSink*);
    std::span<const llm::ChatMessage> original_;
    std::optional<std::vector<llm::ChatMessage>> copy_;
};

// Fits the messages for one call; a fitted copy is told to `debug` as the "context" event (none: nowhere).
// The result may borrow `messages`: keep them alive and unchanged while it is used.
FittedConversation fit_conversation(std::span<const llm::ChatMessage> messages, std::uint64_t window,
                                    std::uint64_t tools_estimate, bool halving, DebugSink* debug);

// The provider refused the request for its length: a length phrase in the error, or a dropped connection
// while the input (messages and tools) is more than half the window.
bool is_too_long(std::string_view error, std::uint64_t input_estimate, std::uint64_t window);

}  // namespace brelin::agent
