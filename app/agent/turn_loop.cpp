// The turn loop as far as this build goes: the model is resolved, the request logged and put into the
// conversation, and the model answers once without tools; its text is the turn's answer.
// FIXME: routing, the library cache, tools, context fitting and several steps come with the full loop.

#include <nlohmann/json.hpp>

#include "app/agent/blocking.hpp"
#include "app/agent/model_calls.hpp"
#include "app/agent/turn_ops.hpp"
#include "app/agent/turn_record.hpp"
#include "app/agent/turn_task.hpp"
#include "app/events.hpp"
#include "app/model_resolution.hpp"
#include "app/state.hpp"
#include "base/unicode.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::uint32_t kOutputTokens = 8192;

llm::ChatMessage user_message(const TurnInput& input) {
    llm::ChatMessage message;
    message.role = llm::MessageRole::User;
    for (const ImageAttachment& image : input.images)
        message.content.push_back(llm::AnswerBlock::image(image.media_type, image.data));
    message.content.push_back(llm::AnswerBlock::text(input.text + input.note));
    return message;
}

std::string refusal_text(const llm::StopReason& stop) {
    if (stop.text.empty()) return "The model declined this request.";
    return "The model declined this request (" + stop.text + ").";
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> turn_loop(AppState& state,
                                                            const std::shared_ptr<TaskState>& task_ref,
                                                            TurnInput& input, TurnRecorder& record) {
    std::shared_ptr<TaskState> owner = task_ref;
    TaskState& task = *owner;
    // Resolving may read the credential store, which may wait on D-Bus. A blocking job owns what it touches:
    // when the turn is cancelled meanwhile, the job still runs to its end.
    auto resolve_job = [&state, owner] { return resolve_model(state, true, owner.get()); };
    std::expected<llm::ModelConnection, std::string> connection =
        co_await run_blocking_work(state.services, std::move(resolve_job));
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    record.row.provider = std::string(connection->provider.id());
    record.row.model = connection->model;
    record.row.effort = connection->effort;

    AsyncMutex::Lock held = co_await task.task_lock.lock();
    Conversation& conversation = task.conversation(held);
    record.row.fresh = conversation.requests.empty();
    // The prompt log is written on a copy of the thread, which the turn takes back when the job is done.
    Conversation thread;
    thread.current_prompt = conversation.current_prompt;
    thread.root_prompt = conversation.root_prompt;
    TurnInput logged;
    logged.text_copy = input.text_copy;
    logged.stats = input.stats;
    auto log_job = [store = state.store, thread = std::move(thread), logged = std::move(logged)]() mutable {
        std::optional<std::int64_t> id;
        log_turn_prompt(*store, thread, id, logged);
        return std::pair{std::move(thread), id};
    };
    auto [kept, prompt_id] = co_await run_blocking_work(state.services, std::move(log_job));
    conversation.current_prompt = kept.current_prompt;
    conversation.root_prompt = kept.root_prompt;
    conversation.requests.insert(conversation.requests.end(), kept.requests.begin(), kept.requests.end());
    record.row.prompt_id = prompt_id;
    if (!input.language.empty()) conversation.language = input.language;

    const std::size_t before = conversation.messages.size();
    conversation.messages.push_back(user_message(input));
    emit_activity(state, task.task, "Thinking…");
    ++record.row.steps;
    llm::ModelRequest request;
    request.messages = conversation.messages;
    request.max_tokens = kOutputTokens;
    const llm::StreamSink sink = record.sink();
    auto answer = co_await model_calls(state.services).stream(*connection, request, sink);
    if (!answer) {
        conversation.messages.resize(before);
        co_return std::unexpected(std::move(answer.error()));
    }
    record.row.usage.input += static_cast<std::int64_t>(answer->usage.input_tokens);
    record.row.usage.output += static_cast<std::int64_t>(answer->usage.output_tokens);
    record.row.usage.cache_read += static_cast<std::int64_t>(answer->usage.cache_read);
    record.row.usage.cache_write += static_cast<std::int64_t>(answer->usage.cache_write);
    if (answer->stop.kind == llm::StopReason::Kind::Refusal) {
        conversation.messages.resize(before);
        co_return std::unexpected(refusal_text(answer->stop));
    }

    std::string text = llm::text_of_blocks(answer->blocks);
    conversation.messages.push_back({llm::MessageRole::Assistant, std::move(answer->blocks)});
    if (answer->stop.kind == llm::StopReason::Kind::MaxTokens)
        text += "\n\n(The response hit the output limit and was cut short.)";
    else if (answer->stop.kind == llm::StopReason::Kind::Other && !answer->stop.text.empty())
        text += "\n\n(Stopped: " + answer->stop.text + ".)";
    OrderedJson done = OrderedJson::object();
    done["text"] = std::string(trim_white(text));
    done["rendered"] = false;
    emit_task_event(state, task.task, "agent://done", std::move(done));
    co_return std::expected<void, std::string>();
}

}  // namespace brelin
