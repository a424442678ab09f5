// The chat about what is on screen: chat_ask puts the person's question, with the page on screen and the
// earlier questions and answers, to the task's model and keeps the exchange; chat_load, chat_clear and
// chat_delete read and change that history. The history is one library value ("chat"), a compact JSON list
// of {"question", "answer"}, oldest first, at most 100 turns, for the whole library.
//
// Every read-change-write of the history holds one mutex (`HistoryGuard`), never across the model's answer:
// chat_ask reads the history again under it just before it appends, so a turn deleted or a history cleared
// while the model answered stays so.

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/account/model_resolution.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/screen_arg.hpp"
#include "app/library/looks.hpp"
#include "app/pages/screen_page.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/llm/ask.hpp"
#include "core/privacy/privacy.hpp"
#include "core/prompts/blocks.hpp"
#include "core/prompts/saved.hpp"
#include "core/tools/offer.hpp"

namespace brelin {
namespace {

constexpr std::string_view kHistoryKey = "chat";
constexpr std::size_t kMaxTurns = 100;
constexpr std::size_t kPageBytes = 60000;
constexpr std::uint32_t kAnswerTokens = 16000;
constexpr std::string_view kNoAnswer =
    "The model gave no answer. Ask again, or put the question another way.";

struct ChatTurn {
    std::string question;
    std::string answer;
    bool operator==(const ChatTurn&) const = default;
};
using History = std::vector<ChatTurn>;

// Proof that the history's mutex is held.
class HistoryGuard {
  public:
    HistoryGuard() : lock_(mutex()) {}

  private:
    static std::mutex& mutex() {
        static std::mutex history;
        return history;
    }
    std::unique_lock<std::mutex> lock_;
};

// Anything but a list of {"question": text, "answer": text} is an empty history.
History history_from_text(std::string_view text) {
    auto value = parse_json(text);
    if (!value || !value->is_array()) return {};
    History history;
    for (const Json& item : *value) {
        auto question = get_string(item, "question");
        auto answer = get_string(item, "answer");
        if (!question || !answer) return {};
        history.push_back({std::move(*question), std::move(*answer)});
    }
    return history;
}

OrderedJson history_json(const History& history) {
    OrderedJson list = OrderedJson::array();
    for (const ChatTurn& turn : history) {
        OrderedJson item = OrderedJson::object();
        item["question"] = turn.question;
        item["answer"] = turn.answer;
        list.push_back(std::move(item));
    }
    return list;
}

std::expected<History, std::string> load_history(const HistoryGuard&, AppState& state) {
    auto stored = TRY(app_meta_get(state, kHistoryKey));
    if (!stored) return History{};
    return history_from_text(*stored);
}

std::expected<void, std::string> store_history(const HistoryGuard&, AppState& state, const History& history) {
    return app_meta_set(state, kHistoryKey, to_json_text(history_json(history)));
}

// The saved "chat" prompt, else the built-in one, completed with the person's language.
std::string chat_system(std::string_view language) {
    std::optional<std::string> saved = prompts::prompt_text_from_parts(prompts::prompts_dir(), "chat");
    std::string text =
        saved ? std::move(*saved) : std::string(prompts::builtin_prompt_text("chat").value_or(""));
    return llm::widget_ask_system(std::string_view(text), language);
}

std::string screen_text(AppState& state, std::uint64_t task, const std::optional<Screen>& screen) {
    if (screen) {
        if (auto page = current_screen_page(state, task, *screen)) {
            return fmt::format(
                "The app on screen is \"{}\", made from the request \"{}\". Its "
                "HTML:\n\n```html\n{}\n```\n\n",
                page->title, page->request, tools::truncate_with_note(page->page, kPageBytes));
        }
    }
    return "No app is on screen.\n\n";
}

// What the question goes out with: read on the pool for blocking work.
struct ChatRequest {
    llm::ModelConnection connection;
    std::string system;
    History history;
    std::string message;
};

std::expected<ChatRequest, std::string> prepare_chat(AppState& state, std::uint64_t task,
                                                     const std::optional<Screen>& screen,
                                                     const std::string& question,
                                                     const std::string& language) {
    auto connection = TRY(resolve_model(state, true, task_state(state, task).get()));
    ChatRequest request{std::move(connection),
                        chat_system(language),
                        {},
                        screen_text(state, task, screen) + "Question: " + question};
    HistoryGuard guard;
    auto history = load_history(guard, state);
    if (!history) return std::unexpected(history.error());
    request.history = std::move(*history);
    return request;
}

// Masks every text that goes to the model; false when privacy does not apply here.
std::expected<bool, std::string> mask_for_model(PrivacyService* privacy, ChatRequest& request) {
    if (!privacy_applies(privacy, request.connection.base_url)) return false;
    auto mask = [privacy](std::string& text) -> std::expected<void, std::string> {
        auto scrubbed = TRY(privacy->scrub_text(text));
        text = std::move(scrubbed);
        return {};
    };
    for (ChatTurn& turn : request.history) {
        TRY(mask(turn.question));
        TRY(mask(turn.answer));
    }
    TRY(mask(request.message));
    return true;
}

std::vector<llm::ChatMessage> chat_messages(const ChatRequest& request) {
    std::vector<llm::ChatMessage> messages;
    for (const ChatTurn& turn : request.history) {
        // A turn kept without an answer (by an earlier version) would make an empty assistant message.
        if (trim_white(turn.answer).empty()) continue;
        messages.push_back({llm::MessageRole::User, {llm::AnswerBlock::text(turn.question)}});
        messages.push_back({llm::MessageRole::Assistant, {llm::AnswerBlock::text(turn.answer)}});
    }
    messages.push_back({llm::MessageRole::User, {llm::AnswerBlock::text(request.message)}});
    return messages;
}

// Appends the turn to the history as it is now, keeping the newest 100.
std::expected<void, std::string> append_turn(AppState& state, ChatTurn turn) {
    HistoryGuard guard;
    auto history = TRY(load_history(guard, state));
    history.push_back(std::move(turn));
    if (history.size() > kMaxTurns) history.erase(history.begin(), history.end() - kMaxTurns);
    return store_history(guard, state, history);
}

asio::awaitable<CommandResult> chat_ask(AppServices& services, AppState& state, std::uint64_t task,
                                        std::optional<Screen> screen, std::string question,
                                        std::string language) {
    if (state.api && !state.api->services().chat)
        co_return std::unexpected(std::string("Ask a question is turned off on this server."));
    auto prepare_job = [&state, task, &screen, &question, &language] {
        return prepare_chat(state, task, screen, question, language);
    };
    std::expected<ChatRequest, std::string> request =
        co_await run_blocking_work(services, std::move(prepare_job));
    if (!request) co_return std::unexpected(request.error());
    std::expected<bool, std::string> masked = mask_for_model(services.privacy.get(), *request);
    if (!masked) co_return std::unexpected(masked.error());
    std::shared_ptr<PrivacyService> privacy = *masked ? services.privacy : nullptr;
    if (privacy)
        privacy->log_model_call(
            task, "chat", "",
            std::string(request->connection.provider.id()) + "/" + request->connection.model,
            request->message);

    const std::vector<llm::ChatMessage> messages = chat_messages(*request);
    const llm::StreamSink quiet = [](const llm::StreamEvent&) {};
    std::expected<std::string, std::string> answer = co_await llm::collect_answer(
        request->connection, request->system, messages, kAnswerTokens, false, quiet);
    if (!answer) co_return std::unexpected(answer.error());
    // No words: nothing is kept (it would go to the model again with the next question) and the person is
    // told.
    if (trim_white(*answer).empty()) co_return std::unexpected(std::string(kNoAnswer));
    std::string revealed = privacy ? privacy->reveal_in_text(*answer) : std::move(*answer);

    auto append_job = [&state, &question, &revealed] { return append_turn(state, {question, revealed}); };
    std::expected<void, std::string> kept = co_await run_blocking_work(services, std::move(append_job));
    if (!kept) co_return std::unexpected(kept.error());
    co_return OrderedJson(std::move(revealed));
}

CommandResult chat_load(const CommandCall& call) {
    TRY(read_authorized(call));
    HistoryGuard guard;
    auto history = TRY(load_history(guard, call.app()));
    return history_json(history);
}

CommandResult chat_clear(const CommandCall& call) {
    TRY(read_authorized(call));
    HistoryGuard guard;
    TRY(store_history(guard, call.app(), {}));
    return OrderedJson(nullptr);
}

CommandResult chat_delete(const CommandCall& call) {
    auto read = TRY(read_authorized(call, call.text("question"), call.text("answer")));
    auto& [question, answer] = read;
    HistoryGuard guard;
    auto history = TRY(load_history(guard, call.app()));
    const ChatTurn wanted{std::move(question), std::move(answer)};
    // The newest of equal turns goes.
    auto found = std::find(history.rbegin(), history.rend(), wanted);
    if (found == history.rend()) return OrderedJson(nullptr);
    history.erase(std::next(found).base());
    TRY(store_history(guard, call.app(), history));
    return OrderedJson(nullptr);
}

}  // namespace

void register_chat_commands(CommandRegistry& registry, AppServices& services) {
    registry.add_deferred("chat_ask", [&services](CommandCall call, CommandReply reply) {
        auto read = read_authorized(call, call.u64("task"), optional_screen_arg(call, "screen"),
                                    call.text("question"), call.optional_text("language"));
        if (!read) return reply(std::unexpected(read.error()));
        auto& [task, screen, question, language] = *read;
        run_command_task(services, call.name,
                         chat_ask(services, call.app(), task, std::move(screen), std::move(question),
                                  language.value_or("")),
                         std::move(reply));
    });
    registry.add("chat_load", chat_load);
    registry.add("chat_clear", chat_clear);
    registry.add("chat_delete", chat_delete);
}

}  // namespace brelin
