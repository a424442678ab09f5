// The commands of a task's turns: send_message starts a turn (app/commands/send_message.hpp); cancel,
// close_task and new_conversation stop, drop or restart a task; the three resolve commands answer a turn's
// choices and reviews; widget_call and widget_ask relay an app frame's system operation and question, each
// for the page the relay names.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/agent/turn_task.hpp"
#include "app/agent/widget.hpp"
#include "app/approval/approvals.hpp"
#include "app/approval/cancel.hpp"
#include "app/commands/command_table.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/send_message.hpp"
#include "app/desktop/events.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/allocator.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/async/runtime.hpp"
#include "core/screen.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

CommandResult cancel(const CommandCall& call) {
    auto read = TRY(read_authorized(call, call.u64("task")));
    const auto [task] = read;
    cancel_task(call.app(), task);
    // Sent once the abort has been asked for, with no check here that a turn was running.
    emit_task_event(call.app(), task, "agent://cancelled", OrderedJson::object());
    return OrderedJson(nullptr);
}

// What closing and restarting a task both let go of besides the turn: its app pages, its session grants
// and its MIDI clients (no frame of a dropped conversation keeps its ports open).
void release_task(AppServices& services, AppState& state, std::uint64_t task) {
    // Either hook may be unset and is then skipped by itself; the session grants are dropped
    // regardless.
    if (services.forget_widget_pages) services.forget_widget_pages(task);
    forget_task_approval(state, task);
    if (services.release_task_midi_clients) services.release_task_midi_clients(task);
    // The conversation and the pages that went were many small blocks the allocator would keep.
    give_back_memory();
}

CommandResult close_task(AppServices& services, const CommandCall& call) {
    auto read = TRY(read_authorized(call, call.u64("task")));
    const auto [task] = read;
    cancel_task(call.app(), task);
    // Comes before release_task because that ends by giving memory back: the task's state has to
    // be let go of first for its blocks to be among those returned.
    remove_task_state(call.app(), task);
    release_task(services, call.app(), task);
    return OrderedJson(nullptr);
}

// May run on after new_conversation has returned, so the task number and the reply are copies in
// the coroutine's frame, while `services` and `state` are references that must outlive it.
asio::awaitable<void> start_over(AppServices& services, AppState& state, std::uint64_t task,
                                 CommandReply reply) {
    // The shared pointer keeps the task's state alive through the wait below, even if close_task
    // removes the task meanwhile.
    std::shared_ptr<TaskState> entry = task_state(state, task);
    {
        // Waits for the aborted turn to let go of the conversation.
        AsyncMutex::Lock held = co_await entry->task_lock.lock();
        // The block ends right after this, so the lock is free again before the pages and grants
        // are released and the reply is sent.
        entry->start_new_conversation(held);
    }
    release_task(services, state, task);
    reply(OrderedJson(nullptr));
}

void new_conversation(AppServices& services, CommandCall call, CommandReply reply) {
    auto read = read_guarded(
        call, [&call](std::string_view token) { return authorize_token_and_vault(call.app(), token); },
        call.u64("task"));
    if (!read) return reply(std::unexpected(read.error()));
    const auto [task] = *read;
    // Tested before cancel_task, so without a runtime a running turn is left alone instead of
    // being stopped with no restart to follow.
    if (!services.runtime) return reply(std::unexpected(not_started_text(call.name)));
    AppState& state = call.app();
    // Must come before the spawn: start_over waits for the turn to let go of its lock, and without
    // the abort that could take until the turn ended by itself.
    cancel_task(state, task);
    // The reply is copied into both the coroutine and the end handler: start_over answers when it
    // runs through, the handler only for another outcome, so the page still gets an answer then.
    // The name is copied because `call` is gone by that time.
    services.runtime->spawn(
        start_over(services, state, task, reply), [reply, name = call.name](TaskOutcome end) {
            if (end != TaskOutcome::completed)
                reply(std::unexpected(fmt::format("Command {} failed unexpectedly", name)));
        });
}

// A missing `appId` is passed on as none. The answer is null whatever resolve finds, so the page
// does not learn here whether the id was still open.
CommandResult resolve_choice(const CommandCall& call) {
    auto read = TRY(read_authorized(call, call.text("id"), call.optional_i64("appId")));
    auto& [id, app] = read;
    call.app().choices.resolve(id, app);
    return OrderedJson(nullptr);
}

CommandResult resolve_tool_review(const CommandCall& call) {
    auto read = TRY(read_authorized(call, call.text("id"), call.texts("on")));
    auto& [id, on] = read;
    call.app().tool_reviews.resolve(id, std::move(on));
    return OrderedJson(nullptr);
}

// Takes the same path as resolve_tool_review, but `on` holds unsigned numbers instead of texts and
// the id goes to part_reviews.
CommandResult resolve_part_review(const CommandCall& call) {
    auto read = TRY(read_authorized(call, call.text("id"), call.u64s("on")));
    auto& [id, on] = read;
    call.app().part_reviews.resolve(id, std::move(on));
    return OrderedJson(nullptr);
}

asio::awaitable<CommandResult> relay_widget_call(AppState& state, std::uint64_t task, std::string page,
                                                 std::string method, Json args) {
    std::expected<Json, std::string> answer =
        co_await widget_agent_call(state, task, std::move(page), std::move(method), std::move(args));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return OrderedJson(*answer);
}

void widget_call(AppServices& services, CommandCall call, CommandReply reply) {
    auto read = read_authorized(call, call.u64("task"), call.text("page"), call.text("method"));
    if (!read) return reply(std::unexpected(read.error()));
    auto& [task, page, method] = *read;
    // `args` goes on to widget_agent_call as it came, with no type asked of it here. A call
    // refused above never gets as far as starting a task.
    run_command_task(
        services, call.name,
        relay_widget_call(call.app(), task, std::move(page), std::move(method), call.raw("args")),
        std::move(reply));
}

asio::awaitable<CommandResult> answer_app(AppState& state, std::uint64_t task, std::string prompt,
                                          std::optional<std::string> system, std::string language) {
    std::expected<std::string, std::string> answer =
        co_await ask_for_app(state, task, std::move(prompt), std::move(system), std::move(language));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return OrderedJson(std::move(*answer));
}

void widget_ask(AppServices& services, CommandCall call, CommandReply reply) {
    auto read = read_authorized(call, call.u64("task"), call.text("page"), call.text("prompt"),
                                call.optional_text("system"), call.optional_text("language"));
    if (!read) return reply(std::unexpected(read.error()));
    auto& [task, page, prompt, system, language] = *read;
    AppState& state = call.app();
    // The page goes no further than this check: answer_app is given the task alone, so a page
    // without an owner has to be stopped here. widget_call passes its page on to widget_agent_call
    // instead.
    if (auto owner = frame_page(state, task, page); !owner) return reply(std::unexpected(owner.error()));
    run_command_task(services, call.name,
                     answer_app(state, task, std::move(prompt), std::move(system), language.value_or("")),
                     std::move(reply));
}

}  // namespace

// Commands given to `add` return their result; those given to `add_deferred` own their call and
// answer through `reply`, possibly after the function has returned. The lambdas hold a reference
// to `services`, which must outlive them.
void register_turn_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("send_message",
                 [&services](const CommandCall& call) { return send_message(services, call); });
    registry.add("cancel", cancel);
    registry.add("close_task", [&services](const CommandCall& call) { return close_task(services, call); });
    registry.add_deferred("new_conversation", [&services](CommandCall call, CommandReply reply) {
        new_conversation(services, std::move(call), std::move(reply));
    });
    registry.add("resolve_choice", resolve_choice);
    registry.add("resolve_tool_review", resolve_tool_review);
    registry.add("resolve_part_review", resolve_part_review);
    registry.add_deferred("widget_call", [&services](CommandCall call, CommandReply reply) {
        widget_call(services, std::move(call), std::move(reply));
    });
    registry.add_deferred("widget_ask", [&services](CommandCall call, CommandReply reply) {
        widget_ask(services, std::move(call), std::move(reply));
    });
}

}  // namespace brelin
