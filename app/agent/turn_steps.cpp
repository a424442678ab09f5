// The model steps of a turn: the person's message goes into the conversation, then each step fits the
// conversation, asks the model with the turn's record as the stream sink, and either runs the answer's tool
// calls and goes on, or ends the turn with the final answer.

#include <nlohmann/json.hpp>

#include "app/account/model_resolution.hpp"
#include "app/agent/model_calls.hpp"
#include "app/agent/stream_sink.hpp"
#include "app/agent/turn_loop.hpp"
#include "app/agent/turn_ops.hpp"
#include "app/agent/turn_record.hpp"
#include "app/desktop/events.hpp"
#include "app/state/sentinels.hpp"
#include "app/state/state.hpp"
#include "base/unicode.hpp"
#include "core/agent/fit.hpp"
#include "core/agent/user_message.hpp"
#include "core/api/server_session.hpp"
#include "core/async/stop_point.hpp"
#include "core/llm/stubs.hpp"
#include "core/llm/tool_switches.hpp"
#include "core/privacy/privacy.hpp"
#include "core/tools/offer.hpp"

namespace brelin {
namespace {

// The error text of a turn whose model still asks for tools once its last permitted step is used
// up.
constexpr std::string_view kTooManySteps = "Stopped after too many steps.";
// Added to the system prompt only when pictures are stubbed, because it explains the placeholders
// that stubbed_messages puts in. It starts with an empty line so that it stands apart from the
// prompt before it.
constexpr std::string_view kStubNote =
    "\n\nPictures written into an app's code are shown to you as placeholders, such as "
    "`data:image/png;base64,brelin-img-0123456789ab`. Each one stands for a real picture the user sees. To "
    "keep a "
    "picture, copy its placeholder exactly (it may be moved or reused); to remove the picture, leave the "
    "placeholder out. Never make up a placeholder.";

// Where the conversation stood before the person's message: a failed first call takes the message back out.
struct Mark {
    std::size_t messages = 0;
    std::size_t last_blocks = 0;  // the blocks of the last message then (the message may have been joined)
};

// Has to be taken before the person's message goes in. A conversation of 4 messages whose last one
// has 2 blocks gives {4, 2}; an empty one gives {0, 0}.
Mark mark_of(const std::vector<llm::ChatMessage>& messages) {
    return {messages.size(), messages.empty() ? 0 : messages.back().content.size()};
}

// Takes the person's message out again when nothing was added after it.
void drop_dangling_message(std::vector<llm::ChatMessage>& messages, const Mark& mark) {
    // With a mark of {4, 2}, 5 messages mean the person's message was added as a new one, and it
    // is removed whole. Once an answer and its tool results have followed, the count is 6 or more,
    // neither case matches and the conversation stays as it is.
    if (messages.size() == mark.messages + 1) {
        messages.pop_back();
    } else if (messages.size() == mark.messages && mark.messages > 0) {
        // Still 4 messages: the person's blocks were joined to the last message, so it is cut back
        // to the 2 blocks it had.
        messages.back().content.resize(mark.last_blocks);
    }
}

// The conversation with every large picture in its texts, tool inputs and results replaced by a reference.
std::vector<llm::ChatMessage> stubbed_messages(std::span<const llm::ChatMessage> messages,
                                               llm::ImageRefs& refs) {
    // The work is done on a copy, so the conversation itself keeps the full pictures; `refs`
    // collects what is needed to put them back into the answer.
    std::vector<llm::ChatMessage> copy(messages.begin(), messages.end());
    for (llm::ChatMessage& message : copy)
        for (llm::AnswerBlock& block : message.content) {
            if (auto* text = block.get_if<llm::AnswerBlock::Text>()) {
                // No value from the stubbing means there was nothing to replace, and the text
                // stays untouched.
                if (auto stubbed = llm::stub_image_urls(text->text, refs)) text->text = std::move(*stubbed);
            } else if (auto* call = block.get_if<llm::ToolCall>()) {
                call->input = llm::stub_image_urls_in_value(call->input, refs);
            } else if (auto* result = block.get_if<llm::ToolResult>()) {
                if (auto stubbed = llm::stub_image_urls(result->content, refs))
                    result->content = std::move(*stubbed);
            }
        }
    return copy;
}

// The way back from stubbed_messages, for the model's answer: placeholders in its texts and in the
// inputs of its tool calls become pictures again. It needs the same `refs` that the step's request
// was stubbed with.
void restore_pictures(std::vector<llm::AnswerBlock>& blocks, const llm::ImageRefs& refs) {
    for (llm::AnswerBlock& block : blocks) {
        if (auto* text = block.get_if<llm::AnswerBlock::Text>()) {
            if (auto restored = llm::restore_image_refs(text->text, refs)) text->text = std::move(*restored);
        } else if (auto* call = block.get_if<llm::ToolCall>()) {
            llm::restore_image_refs_in_value(call->input, refs);
        }
    }
}

// Both forms begin with "The model declined", which is how turn_outcome tells a refusal from any
// other error; another beginning would be recorded as "error". A stop text of "policy" gives "The
// model declined this request (policy)."
std::string refusal_text(const llm::StopReason& stop) {
    if (stop.text.empty()) return "The model declined this request.";
    return "The model declined this request (" + stop.text + ").";
}

// Under the official login the default limit holds, whatever the provider's settings say;
// otherwise the limit comes from the settings of the connection's provider. The caller reads it
// once, so a change of settings does not move the limit of a running turn.
std::uint64_t step_limit(AppState& state, const llm::ModelConnection& connection) {
    return state.config.with([&](const Config& config) {
        if (official_login_in_use(state, config)) return kDefaultMaxSteps;
        return effective_max_steps(config.providers, connection.provider);
    });
}

// Compared before and after a round of tool calls; having no app counts as a value of its own, so
// going from none to app 7 is a change.
std::optional<std::int64_t> current_app_id(const Conversation& conversation) {
    return conversation.current_app ? std::optional(conversation.current_app->id) : std::nullopt;
}

// Whether the model may call the tool: it was offered in this turn, or it is render_ui, which is always
// offered (nothing can be shown without it) unless render_openui stands in its place.
bool may_call(std::span<const llm::ToolDef> offered, std::string_view name) {
    return name == "render_ui" ||
           std::ranges::any_of(offered, [&](const llm::ToolDef& tool) { return tool.name == name; });
}

// Runs one round of tool calls; true when it showed an app.
asio::awaitable<bool> run_tool_calls(TurnLoop& turn, TurnLoopContext& context,
                                     const std::vector<llm::ToolCall>& calls, std::uint64_t& tools_estimate) {
    Conversation& conversation = *turn.conversation;
    TurnRecorder& record = turn.record;
    // The shared pointer is held for the whole round, so the tools outlive every wait below even
    // if others are installed meanwhile.
    std::shared_ptr<TurnTools> installed = turn_tools(turn.state.services);
    TurnTools& tools = *installed;
    // A page or program left from an earlier round must not count as this round's work.
    context.pending_render.reset();
    context.openui_program.reset();
    // The screen as it is before the calls run; the comparison after them tells whether the
    // windows need saving and whether another app is open.
    context.noted_windows = conversation.windows;
    context.noted_place = conversation.windows.pending;
    context.noted_app = current_app_id(conversation);
    // Counts every call the model made, also those turned away below because the tool was not
    // offered.
    record.row.tool_calls += static_cast<std::int64_t>(calls.size());

    // One user message takes the results of the whole round, in the order of the calls, each tied
    // to its call by the id. A call that was turned away gets an error result too, so no call goes
    // unanswered.
    llm::ChatMessage results{llm::MessageRole::User, {}};
    for (const llm::ToolCall& call : calls) {
        // A name the model was not given runs nothing and asks no one, whatever the model knows of it.
        if (!may_call(turn.offered, call.name)) {
            results.content.push_back(llm::AnswerBlock::tool_result(
                {call.id, grants::not_offered_text(context.grants, turn.switched_off, call.name), true}));
            continue;
        }
        // Each tool name is listed once, however often it is called.
        if (record.tool_summary &&
            std::ranges::find(record.tool_summary->called, call.name) == record.tool_summary->called.end())
            record.tool_summary->called.push_back(call.name);
        // The calls run one after another, so a later call sees what an earlier one changed on the
        // screen or in the grants.
        ToolAnswer answer = co_await tools.run_grant_tool(context, call);
        results.content.push_back(
            llm::AnswerBlock::tool_result({call.id, std::move(answer.text), answer.is_error}));
    }

    bool shown = false;
    // The slot holds one page, so a round adds at most 1 to `renders`, even when several calls
    // rendered.
    if (context.pending_render) {
        // Moving the page out leaves the optional still filled, with an emptied page in it, hence
        // the explicit reset.
        PendingRender page = std::move(*context.pending_render);
        context.pending_render.reset();
        ++record.row.renders;
        record.row.html_bytes = static_cast<std::int64_t>(page.html.size());
        // Without saving, the page still counts as rendered and shown, but the row gets no app id
        // from it. With saving, the id is read afterwards, because the save is what makes the page
        // the task's app.
        if (!context.no_save) {
            co_await tools.save_turn_app(context, page);
            record.row.app_id = current_app_id(conversation);
        }
        shown = true;
    } else {
        // Reached only when no page was rendered: save_turn_app stores the windows along with the
        // page, so they need a save of their own only here.
        const bool screen_changed = !same_screen(context.noted_windows, conversation.windows) ||
                                    context.noted_place != conversation.windows.pending;
        if (screen_changed && !context.no_save) co_await tools.save_windows(context);
        // A call can also bring up an app without rendering a page, which shows as a different
        // current app, such as 7 before the round and 9 after it.
        if (context.noted_app != current_app_id(conversation)) shown = true;
    }
    conversation.messages.push_back(std::move(results));

    if (!context.grants.added_tools.empty()) {
        // The exchange empties the list in the context, so the next round does not add the same
        // grants again.
        std::vector<llm::ToolDef> added = std::exchange(context.grants.added_tools, {});
        // The names are noted before the loop below moves the definitions away.
        add_tool_names(conversation.tools_used, added);
        if (record.tool_summary) add_tool_names(record.tool_summary->offered, added);
        record.row.tools_granted = context.grants.granted;
        // A tool that is already offered is skipped, so no name stands twice in the request's tool
        // list.
        for (llm::ToolDef& tool : added)
            if (std::ranges::none_of(turn.offered,
                                     [&](const llm::ToolDef& t) { return t.name == tool.name; }))
                turn.offered.push_back(std::move(tool));
        // The estimate belongs to the caller: the next step fits the conversation into what the
        // longer tool list leaves of the window.
        tools_estimate = llm::estimate_context_tokens(0, turn.offered);
    }
    co_return shown;
}

}  // namespace

asio::awaitable<TurnResult> run_model_steps(TurnLoop& turn) {
    AppState& state = turn.state;
    Conversation& conversation = *turn.conversation;
    TurnRecorder& record = turn.record;
    std::vector<llm::ChatMessage>& messages = conversation.messages;

    const std::uint64_t max_steps = step_limit(state, turn.connection);
    const std::uint64_t window = agent::turn_context_window(turn.connection.context_window,
                                                            turn.connection.provider, turn.connection.model);
    // Weighs the tool definitions alone; the tokens of the fitted conversation are added to it
    // where the two are compared with the window.
    std::uint64_t tools_estimate = llm::estimate_context_tokens(0, turn.offered);
    // Read once, so the note in the prompt and the stubbing of each step agree for the whole turn.
    const bool stub_pictures = state.config.with([](const Config& config) { return config.stub_app_images; });
    std::string system = turn.system_prompt;
    if (stub_pictures) system += kStubNote;

    // The order matters: the next line may add a message or extend the last one, and the mark must
    // describe the state before that.
    const Mark mark = mark_of(messages);
    agent::user_message_parts(messages, turn.user_text, turn.input.images);

    TurnLoopContext context{state, turn.task, record, conversation, turn.connection};
    context.task_number = turn.task->task;
    context.request = turn.input.text;
    context.language = turn.input.language;
    context.privacy_for_model = turn.privacy_for_model;
    context.target_window = turn.target_window;
    context.no_save = turn.quiet_window;
    // The grants move into the context for the rest of the turn; from here on `context.grants` is
    // the one to read, not `turn.grants`.
    context.grants = std::move(turn.grants);

    ModelCalls& model = model_calls(state.services);
    const llm::StreamSink sink = record.sink();
    std::uint64_t step = 0;
    bool shown = false;
    while (true) {
        // The library's server refused the session during the turn: no more model calls on its behalf; the
        // page signs in again.
        if (state.api && !state.api->is_signed_in()) {
            // Takes something out only while the person's message is still the last addition,
            // which means before the first answer was kept.
            drop_dangling_message(messages, mark);
            co_return std::unexpected(std::string(kSignedOut));
        }
        // With a limit of 3, steps 1 to 3 run; if the third answer still calls tools, its calls
        // are run and the turn ends here before a fourth request.
        if (step >= max_steps) co_return std::unexpected(std::string(kTooManySteps));
        ++step;
        if (step > 1) work_out_screen_program(turn);  // the first step's is the opening's
        emit_activity(state, turn.task->task, "Thinking…");
        record.thinking_label_shown = true;
        ++record.row.steps;

        // Made anew for each step: the references found while stubbing this request serve to
        // restore this step's answer.
        llm::ImageRefs refs;
        std::optional<std::vector<llm::ChatMessage>> stubbed;
        if (stub_pictures) stubbed = stubbed_messages(messages, refs);
        // A view, not a copy. It stays valid because neither list is changed until the answer is
        // in.
        const std::span<const llm::ChatMessage> sent = stubbed ? std::span(*stubbed) : std::span(messages);

        std::expected<llm::ModelAnswer, std::string> answer = std::unexpected(std::string());
        // The first try fits the conversation normally. Only an error that means "too long" leads
        // to the second try, with halving on; a success or any other error leaves the loop at
        // once. If the second try is too long as well, kConversationTooLong replaces the
        // provider's own text.
        for (bool halving : {false, true}) {
            // Both tries start from the full `sent`, so the second does not build on what the
            // first one left out.
            agent::FittedConversation fitted = agent::fit_conversation(sent, window, tools_estimate, halving,
                                                                       state.services.debug_sink.get());
            llm::ModelRequest request;
            request.system = system;
            request.messages = fitted.messages();
            request.tools = turn.offered;
            request.max_tokens = fitted.max_tokens;
            answer = co_await model.stream(turn.connection, request, sink);
            // Done after each try, failed ones included, and before the result is looked at.
            flush_held_text(record);
            if (answer || !agent::is_too_long(answer.error(), fitted.tokens + tools_estimate, window)) break;
            if (halving) answer = std::unexpected(std::string(agent::kConversationTooLong));
        }
        // A stop asked while the answer was read loses the answer: nothing of it is shown, saved or run.
        co_await stop_point();
        if (!answer) {
            drop_dangling_message(messages, mark);
            co_return std::unexpected(std::move(answer.error()));
        }
        // Counted before the stop reason is checked, so a refused or cut-off answer still adds its
        // tokens to the row.
        record.row.usage.input += static_cast<std::int64_t>(answer->usage.input_tokens);
        record.row.usage.output += static_cast<std::int64_t>(answer->usage.output_tokens);
        record.row.usage.cache_read += static_cast<std::int64_t>(answer->usage.cache_read);
        record.row.usage.cache_write += static_cast<std::int64_t>(answer->usage.cache_write);
        if (answer->stop.kind == llm::StopReason::Kind::Refusal) {
            drop_dangling_message(messages, mark);
            co_return std::unexpected(refusal_text(answer->stop));
        }
        // An answer cut off mid-stream is no answer: its tool calls may hold partial input.
        if (answer->stop.kind == llm::StopReason::Kind::CutOff) {
            drop_dangling_message(messages, mark);
            co_return std::unexpected(std::string(llm::kCutOffText));
        }
        // Has to come before the answer is stored and its calls are read: the tools and the
        // conversation then get the real pictures, and `refs` is gone after this step.
        if (stub_pictures) restore_pictures(answer->blocks, refs);
        // The blocks are copied, since the calls and the final text are still read from the answer
        // below.
        messages.push_back({llm::MessageRole::Assistant, answer->blocks});

        const std::vector<llm::ToolCall> calls = llm::tool_calls_of_blocks(answer->blocks);
        if (!calls.empty()) {
            // `shown` is only ever set, never cleared: an app shown in one round still counts when
            // the final answer comes several steps later.
            if (co_await run_tool_calls(turn, context, calls, tools_estimate)) shown = true;
            continue;
        }

        std::string text = llm::text_of_blocks(answer->blocks);
        // A page written into the answer is looked for only when no app was shown during the turn.
        // Its HTML leaves the text only once the page is really shown; otherwise the person gets
        // the answer whole.
        if (!shown) {
            auto page = tools::html_from_answer(text);
            if (page && co_await turn_tools(state.services)->show_and_save_app(context, page->html)) {
                shown = true;
                text = std::move(page->rest);
            }
        }
        // The notes are added after the page was split off, so they cannot end up inside its HTML.
        // They go into the person's text alone; the conversation already holds the answer without
        // them.
        if (answer->stop.kind == llm::StopReason::Kind::MaxTokens)
            text += "\n\n(The response hit the output limit and was cut short.)";
        else if (answer->stop.kind == llm::StopReason::Kind::Other && !answer->stop.text.empty())
            text += "\n\n(Stopped: " + answer->stop.text + ".)";
        text = std::string(trim_white(text));
        // Only the text for the page gets the real values back. The conversation keeps the answer
        // as the model wrote it, still masked.
        if (turn.privacy_for_model)
            if (PrivacyService* privacy = state.services.privacy.get()) text = privacy->reveal_in_text(text);
        OrderedJson done = OrderedJson::object();
        done["text"] = std::move(text);
        done["rendered"] = shown;
        emit_task_event(state, turn.task->task, "agent://done", std::move(done));
        co_return TurnResult();
    }
}

}  // namespace brelin
