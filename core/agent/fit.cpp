/*
 * Keeps a turn's messages within a token budget derived from the context window. fit_conversation
 * takes its limits from context_budget, estimates each message and returns the caller's own
 * messages when the sum fits. Otherwise it works on a copy: shrink_message thins messages from the
 * oldest on, sparing the last two, and if that is not enough, whole stretches are dropped from the
 * front. Both loops stop on the running total, so it must follow every change to the copy.
 * is_too_long works apart from this, on the text of a provider's error.
 */
#include "core/agent/fit.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/utf8_cut.hpp"
#include "core/debug_sink.hpp"
#include "core/json.hpp"

namespace brelin::agent {
namespace {

// A window of this size has 7783 usable tokens and 2730 in reserve, which leaves 5053 for messages
// and tools together.
constexpr std::uint64_t kSmallestWindow = 8192;
constexpr std::uint64_t kMostReserve = 64000;
constexpr std::uint64_t kFewestOutput = 4096;
constexpr std::uint64_t kMostOutput = 64000;
// The limits from here on are string sizes in bytes, while those above are tokens.
constexpr std::size_t kLongText = 4000;
constexpr std::size_t kKeptText = 2000;
constexpr std::size_t kLongInput = 2000;
constexpr std::size_t kLongResult = 600;

// Stops at zero, since an unsigned difference below zero would wrap round to a huge budget.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// The block of the newest call of each tool, by message and block index.
using Position = std::pair<std::size_t, std::size_t>;
// Walks from oldest to newest, so a later call of the same tool overwrites the earlier position.
std::map<std::string, Position, std::less<>> newest_calls(std::span<const llm::ChatMessage> messages) {
    std::map<std::string, Position, std::less<>> newest;
    for (std::size_t m = 0; m < messages.size(); ++m)
        for (std::size_t b = 0; b < messages[m].content.size(); ++b)
            if (const auto* call = messages[m].content[b].get_if<llm::ToolCall>())
                newest[call->name] = {m, b};
    return newest;
}

std::string cut_text(const std::string& text) {
    return text.substr(0, utf8_cut(text, kKeptText)) + std::string(kTextCutNote);
}

// Shrinks the blocks of message `m` in place.
void shrink_message(llm::ChatMessage& message, std::size_t m,
                    const std::map<std::string, Position, std::less<>>& newest) {
    // Blocks are gathered in a second vector because b must keep matching the positions in newest;
    // erasing from message.content during the loop would shift them.
    std::vector<llm::AnswerBlock> kept;
    kept.reserve(message.content.size());
    for (std::size_t b = 0; b < message.content.size(); ++b) {
        llm::AnswerBlock& block = message.content[b];
        if (auto* text = block.get_if<llm::AnswerBlock::Text>()) {
            if (text->text.size() > kLongText) text->text = cut_text(text->text);
        } else if (block.get_if<llm::AnswerBlock::Image>()) {
            block = llm::AnswerBlock::text(std::string(kPictureRemoved));
        } else if (auto* call = block.get_if<llm::ToolCall>()) {
            auto found = newest.find(call->name);
            // The newest call of a tool keeps its input whatever its length. The map covers the
            // whole conversation, so a call here loses that protection when the same tool is
            // called again later, even in the last two messages.
            const bool newest_of_name = found != newest.end() && found->second == Position{m, b};
            if (!newest_of_name && to_json_text(call->input).size() > kLongInput)
                call->input = nlohmann::json{{"omitted", std::string(kOlderInputRemoved)}};
        } else if (auto* result = block.get_if<llm::ToolResult>()) {
            // The block stays and its content alone is replaced, so the call it answers still has
            // a result.
            if (result->content.size() > kLongResult) result->content = std::string(kOlderResultRemoved);
        } else if (block.get_if<llm::AnswerBlock::Native>()) {
            continue;  // reasoning goes first
        }
        kept.push_back(std::move(block));
    }
    // A message that held nothing but Native blocks would end up empty, so it gets a short text
    // instead.
    if (kept.empty()) kept.push_back(llm::AnswerBlock::text(std::string(kOlderResultRemoved)));
    message.content = std::move(kept);
}

// A user message with tool results belongs to the calls before it. A conversation starting there
// would hold results whose calls are gone, so fit_conversation cuts in front of messages that pass
// this test.
bool is_plain_user_message(const llm::ChatMessage& message) {
    if (message.role != llm::MessageRole::User) return false;
    return std::ranges::none_of(
        message.content, [](const llm::AnswerBlock& block) { return block.get_if<llm::ToolResult>(); });
}

// With 190000 usable, 100000 sent and 10000 for tools, 80000 is left and the limit is 64000. With
// nothing left it is still 4096.
std::uint32_t output_limit(std::uint64_t usable, std::uint64_t sent, std::uint64_t tools_estimate) {
    const std::uint64_t left = minus(usable, sent + tools_estimate);
    return static_cast<std::uint32_t>(std::clamp(left, kFewestOutput, kMostOutput));
}

}  // namespace

std::uint64_t turn_context_window(std::optional<std::uint64_t> configured, const llm::ProviderKind& provider,
                                  std::string_view model) {
    // The floor applies to a configured value; the provider's default is returned as it is.
    if (configured) return std::max(*configured, kSmallestWindow);
    return llm::default_context_window(provider, model);
}

// A window of 200000 gives 190000 usable and a reserve of 64000, as a third would be 66666. With
// tools at 6000 the budget is 120000, or 60000 when halving, which comes after the tools are taken
// off.
ContextBudget context_budget(std::uint64_t window, std::uint64_t tools_estimate, bool halving) {
    ContextBudget budget;
    budget.usable = window - window / 20;
    budget.reserve = std::min(window / 3, kMostReserve);
    budget.budget = minus(minus(budget.usable, budget.reserve), tools_estimate);
    if (halving) budget.budget /= 2;
    return budget;
}

std::uint64_t message_tokens(const llm::ChatMessage& message) {
    std::uint64_t total = 4;
    for (const llm::AnswerBlock& block : message.content) total += llm::estimate_block_tokens(block);
    return total;
}

FittedConversation fit_conversation(std::span<const llm::ChatMessage> messages, std::uint64_t window,
                                    std::uint64_t tools_estimate, bool halving, DebugSink* debug) {
    const ContextBudget budget = context_budget(window, tools_estimate, halving);
    FittedConversation fitted;
    fitted.original_ = messages;
    std::vector<std::uint64_t> estimates;
    estimates.reserve(messages.size());
    std::uint64_t total = 0;
    for (const llm::ChatMessage& message : messages) total += estimates.emplace_back(message_tokens(message));
    if (total <= budget.budget) {
        fitted.tokens = total;
        fitted.max_tokens = output_limit(budget.usable, total, tools_estimate);
        return fitted;
    }

    const std::uint64_t before = total;
    std::vector<llm::ChatMessage> copy(messages.begin(), messages.end());
    if (copy.size() >= 3) {
        const auto newest = newest_calls(messages);
        // Stops as soon as the total fits, so later messages stay whole where possible. Of five
        // messages, at most 0, 1 and 2 are shrunk.
        for (std::size_t m = 0; m + 2 < copy.size() && total > budget.budget; ++m) {
            shrink_message(copy[m], m, newest);
            const std::uint64_t now = message_tokens(copy[m]);
            total = total - estimates[m] + now;
            estimates[m] = now;
        }
    }

    std::size_t start = 0;
    // Each pass drops one exchange, up to the next plain user message. With such messages at 0, 4
    // and 9, the first pass drops 0 to 3, the second 4 to 8, and a third finds nothing to drop.
    while (total > budget.budget) {
        std::optional<std::size_t> last;
        for (std::size_t m = copy.size(); m-- > start;)
            if (is_plain_user_message(copy[m])) {
                last = m;
                break;
            }
        // Going on would lose the newest plain user message, so the loop ends here even if the
        // total is still over budget.
        if (!last || *last == start) break;
        std::size_t keep_from = *last;
        for (std::size_t m = start + 1; m < *last; ++m)
            if (is_plain_user_message(copy[m])) {
                keep_from = m;
                break;
            }
        for (std::size_t m = start; m < keep_from; ++m) total -= estimates[m];
        start = keep_from;
    }
    if (start > 0) {
        copy.erase(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(start));
        // The note joins the first kept message, a plain user message, so no extra message enters
        // the order of roles. Its tokens are added after the loop and may lift the total slightly
        // above the budget.
        llm::AnswerBlock note = llm::AnswerBlock::text(std::string(kEarlierRemoved));
        total += llm::estimate_block_tokens(note);
        copy.front().content.insert(copy.front().content.begin(), std::move(note));
    }

    // Built before copy is moved from below, as it needs the copy's size.
    nlohmann::json event = {{"budget", budget.budget},
                            {"before", before},
                            {"after", total},
                            {"messages", {messages.size(), copy.size()}}};
    debug_sink_send(debug, "context", event);
    fitted.copy_ = std::move(copy);
    fitted.tokens = total;
    fitted.max_tokens = output_limit(budget.usable, total, tools_estimate);
    return fitted;
}

bool is_too_long(std::string_view error, std::uint64_t input_estimate, std::uint64_t window) {
    std::string lower(error);
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // of non-ASCII text can be as plain char.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    static constexpr std::string_view kLength[] = {"context length",
                                                   "context_length",
                                                   "context window",
                                                   "maximum context",
                                                   "prompt is too long",
                                                   "input is too long",
                                                   "too many tokens",
                                                   "too many input tokens",
                                                   "exceeds the context",
                                                   "request too large",
                                                   "413 "};
    for (std::string_view phrase : kLength)
        if (lower.find(phrase) != std::string::npos) return true;
    static constexpr std::string_view kDropped[] = {"error sending request", "error decoding response body",
                                                    "body error"};
    // These errors also occur for other reasons, so the input's size decides: with a window of
    // 200000, an estimate of 100001 counts as too long and 100000 does not.
    for (std::string_view phrase : kDropped)
        if (lower.find(phrase) != std::string::npos) return input_estimate > window / 2;
    return false;
}

}  // namespace brelin::agent
