// The model asked about the app open in a task, outside any turn: a short name for it (`suggest_app_name`)
// and an explanation of its code, streamed to the page as it is written (`explain_current_app`). Personal
// data is masked on the way out when privacy applies and put back in what comes back. Neither changes the
// app, the library or the conversation.

#include <fmt/format.h>

#include "app/account/model_resolution.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/desktop/events.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/llm/ask.hpp"
#include "core/pretty/html_source.hpp"
#include "core/privacy/privacy.hpp"
#include "store/store.hpp"
#include "store/text.hpp"

namespace brelin {
namespace {

// Both commands take the same path: the registered handler checks the caller, a blocking job loads
// the app and picks the model connection, the text goes through the masking step, the model
// answers, and the masking is undone before anything reaches the page. The model call uses the
// very connection that the masking decision was made for. Naming waits for one whole answer, while
// explaining also emits events as text arrives. An error at any step ends the command with that
// error as its reply.
constexpr std::string_view kNamingInstruction =
    "You name small apps. Reply with one short, descriptive name of two to four words, in the language of "
    "the "
    "request the app was built for. No quotes, no punctuation at the end, nothing else.";
constexpr std::size_t kNamingCodeChars = 6000;

// What both questions start from: the open app's current version and the task's model connection.
struct AppQuestion {
    AppContent app;
    llm::ModelConnection connection;
};

// The guard has run. Blocking (the Store, the credential store).
std::expected<AppQuestion, std::string> prepare_question(AppState& state, std::uint64_t task) {
    // The app is looked up when the job runs, so the answer concerns whatever the task has open at
    // that moment.
    auto id = TRY(current_app_id_now(state, task));
    auto app = state.store->app(id, std::nullopt);
    if (!app) {
        // The task can still point at an app whose row is gone; that case gets a readable message,
        // other Store errors keep their own text.
        return std::unexpected(app.error().is_no_rows() ? std::string("That app is no longer in the library.")
                                                        : app.error().text());
    }
    auto connection = TRY(resolve_model(state, true, task_state(state, task).get()));
    return AppQuestion{std::move(*app), std::move(connection)};
}

// The text as it goes to the model: masked and logged when privacy applies to this connection.
struct Outgoing {
    std::string text;
    // The privacy that masked it; null when it went as it was.
    std::shared_ptr<PrivacyService> masked_by;
};

// Takes the text by value, so it can be moved through untouched when privacy does not apply. The
// caller must send the returned text, not its own copy, and keep the result until the answer has
// been revealed.
std::expected<Outgoing, std::string> outgoing(const AppServices& services, std::uint64_t task,
                                              std::string_view source, const llm::ModelConnection& connection,
                                              std::string text) {
    if (!privacy_applies(services.privacy.get(), connection.base_url))
        return Outgoing{std::move(text), nullptr};
    // A failed scrub returns here, before the caller has anything to send, so the unmasked text is
    // never used as a fallback.
    auto scrubbed = TRY(services.privacy->scrub_text(text));
    // The log gets the scrubbed text, under a label such as "p/m" for provider "p" and model "m".
    services.privacy->log_model_call(
        task, source, "", std::string(connection.provider.id()) + "/" + connection.model, scrubbed);
    return Outgoing{std::move(scrubbed), services.privacy};
}

std::string revealed(std::string_view text, PrivacyService* masked_by) {
    if (masked_by) return masked_by->reveal_in_text(text);
    return std::string(text);
}

// Only the first kNamingCodeChars characters of the page go in. The cut comes before masking, so
// the text finally sent can differ in length.
std::string naming_question(const AppContent& app) {
    return "Current name: " + app.title + "\nWhat it was built for: " + app.prompt +
           "\n\nStart of its code:\n" + first_chars(app.html, kNamingCodeChars);
}

asio::awaitable<CommandResult> suggest_app_name(AppServices& services, AppState& state, std::uint64_t task) {
    auto prepare_job = [&state, task] { return prepare_question(state, task); };
    auto prepared = co_await run_blocking_work(services, std::move(prepare_job));
    if (!prepared) co_return std::unexpected(prepared.error());
    auto sent = outgoing(services, task, "name", prepared->connection, naming_question(prepared->app));
    if (!sent) co_return std::unexpected(sent.error());
    auto answer = co_await llm::ask_once(prepared->connection, kNamingInstruction, sent->text, 2048, true);
    if (!answer) co_return std::unexpected(answer.error());
    // Personal data is put back before the title is formed. The two empty fallbacks mean an
    // unusable answer comes out empty and is reported below, rather than replaced by another
    // title.
    std::string name = app_title(revealed(*answer, sent->masked_by.get()), "", "");
    if (name.empty()) co_return std::unexpected(std::string("The model did not suggest a name."));
    co_return OrderedJson(std::move(name));
}

asio::awaitable<CommandResult> explain_current_app(AppServices& services, AppState& state, std::uint64_t task,
                                                   std::string language, std::string stream) {
    auto prepare_job = [&state, task] { return prepare_question(state, task); };
    auto prepared = co_await run_blocking_work(services, std::move(prepare_job));
    if (!prepared) co_return std::unexpected(prepared.error());
    const AppContent& app = prepared->app;
    // Unlike the naming question, this passes the whole page, laid out by the formatter first.
    const std::string request =
        llm::explain_app_prompt(app.title, app.prompt, pretty::format_html_source(app.html));
    auto sent = outgoing(services, task, "explain", prepared->connection, request);
    if (!sent) co_return std::unexpected(sent.error());
    const std::string system = llm::explain_app_system(language);
    const std::vector<llm::ChatMessage> messages = {
        {llm::MessageRole::User, {llm::AnswerBlock::text(sent->text)}}};
    // Borrowed from `sent`, which stays in this frame and keeps the service alive through the
    // streaming.
    PrivacyService* masked = sent->masked_by.get();
    std::string so_far;
    // The sink captures this frame's locals by reference; that holds because the call using it is
    // awaited below, before the frame ends.
    const llm::StreamSink sink = llm::text_only_sink([&](std::string_view piece) {
        so_far += piece;
        OrderedJson payload = OrderedJson::object();
        payload["id"] = stream;
        // Reveals the whole text so far, since a masked value may be split between two pieces.
        // Each event therefore replaces the previous one: pieces "ab" and "cd" give "ab", then
        // "abcd".
        payload["text"] = revealed(so_far, masked);
        emit_page_event(state, "explain://text", payload);
    });
    auto answer = co_await llm::collect_answer(prepared->connection, system, messages, 16000, false, sink);
    if (!answer) co_return std::unexpected(answer.error());
    // The reply is built from the complete answer and trimmed, so it can differ from the last
    // event in its outer white space.
    co_return OrderedJson(std::string(trim_white(revealed(*answer, masked))));
}

}  // namespace

void register_app_naming_commands(CommandRegistry& registry, AppServices& services) {
    registry.add_deferred("suggest_app_name", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.u64("task"));
        if (!args) return reply(std::unexpected(args.error()));
        auto& [task] = *args;
        run_command_task(services, call.name, suggest_app_name(services, call.app(), task), std::move(reply));
    });
    registry.add_deferred("explain_current_app", [&services](CommandCall call, CommandReply reply) {
        auto args =
            read_authorized(call, call.u64("task"), call.optional_text("language"), call.text("stream"));
        if (!args) return reply(std::unexpected(args.error()));
        auto& [task, language, stream] = *args;
        // A missing language becomes an empty string. The page's `stream` value is echoed as `id`
        // in every event, which ties the text to this request.
        run_command_task(
            services, call.name,
            explain_current_app(services, call.app(), task, language.value_or(""), std::move(stream)),
            std::move(reply));
    });
}

}  // namespace brelin
