// The commands of a task's turns: send_message starts a turn; cancel, close_task and new_conversation stop,
// drop or restart a task; the three resolve commands answer a turn's choices and reviews; widget_call and
// widget_ask relay an app frame's system operation and question, each for the page the relay names.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/agent/blocking.hpp"
#include "app/agent/turn_task.hpp"
#include "app/agent/widget.hpp"
#include "app/approval/approvals.hpp"
#include "app/approval/cancel.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/send_message.hpp"
#include "app/events.hpp"
#include "app/state.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/async/runtime.hpp"
#include "core/screen.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

std::string not_started(std::string_view command) {
    return fmt::format("Command {} cannot run before Brelin has started", command);
}

// A picture read in place, with its optional names.
struct PictureArg {
    PictureView view;
    std::optional<std::string> name;
    std::optional<std::string> stored;
};

struct SendMessageArgs {
    std::uint64_t task = 0;
    std::string text;
    std::vector<std::string> widget_errors;
    std::optional<bool> skip_cache, in_window, shell, stats, scholar, office;
    std::optional<std::string> theme, language;
    std::optional<Place> place;
    std::optional<std::uint64_t> window;
    std::vector<DocumentAttachment> documents;
    std::vector<PictureArg> images;
    std::vector<std::int64_t> sheets;
    std::vector<std::string> like_apps;
};

std::expected<std::optional<Place>, std::string> place_arg(const CommandCall& call) {
    const Json& value = call.raw("place");
    if (value.is_null()) return std::nullopt;
    auto place = place_from_json(value);
    if (!place) return std::unexpected(call.invalid_arg("place", place.error()));
    return *place;
}

std::expected<std::vector<DocumentAttachment>, std::string> documents_arg(const CommandCall& call) {
    const Json& value = call.raw("documents");
    std::vector<DocumentAttachment> documents;
    if (value.is_null()) return documents;
    if (!value.is_array())
        return std::unexpected(call.invalid_arg("documents", invalid_type(value, "a sequence")));
    for (const Json& item : value) {
        if (!item.is_object())
            return std::unexpected(call.invalid_arg("documents", invalid_type(item, "struct Document")));
        auto name = get_string(item, "name");
        if (!name) return std::unexpected(call.invalid_arg("documents", name.error()));
        auto text = get_string(item, "text");
        if (!text) return std::unexpected(call.invalid_arg("documents", text.error()));
        documents.push_back({std::move(*name), std::move(*text)});
    }
    return documents;
}

// Reads the pictures without copying their data: the views point into the call's arguments.
std::expected<std::vector<PictureArg>, std::string> images_arg(const CommandCall& call) {
    const Json& value = call.raw("images");
    std::vector<PictureArg> images;
    if (value.is_null()) return images;
    if (!value.is_array())
        return std::unexpected(call.invalid_arg("images", invalid_type(value, "a sequence")));
    for (const Json& item : value) {
        if (!item.is_object())
            return std::unexpected(call.invalid_arg("images", invalid_type(item, "struct Image")));
        PictureArg picture;
        for (auto [key, target] :
             {std::pair{"media_type", &picture.view.media_type}, std::pair{"data", &picture.view.data}}) {
            auto found = item.find(key);
            if (found == item.end()) return std::unexpected(call.invalid_arg("images", missing_field(key)));
            if (!found->is_string())
                return std::unexpected(call.invalid_arg("images", invalid_type(*found, "a string")));
            *target = found->get_ref<const std::string&>();
        }
        auto name = optional_string(item, "name");
        if (!name) return std::unexpected(call.invalid_arg("images", name.error()));
        auto stored = optional_string(item, "stored");
        if (!stored) return std::unexpected(call.invalid_arg("images", stored.error()));
        picture.name = std::move(*name);
        picture.stored = std::move(*stored);
        images.push_back(std::move(picture));
    }
    return images;
}

// Every argument of send_message, in the page's order; the first that is missing or of the wrong type fails.
std::expected<SendMessageArgs, std::string> send_message_args(const CommandCall& call) {
    SendMessageArgs args;
    args.task = TRY(call.u64("task"));
    args.text = TRY(call.text("text"));
    args.widget_errors = TRY(call.texts("widgetErrors"));
    args.skip_cache = TRY(call.optional_boolean("skipCache"));
    args.in_window = TRY(call.optional_boolean("inWindow"));
    args.shell = TRY(call.optional_boolean("shell"));
    args.stats = TRY(call.optional_boolean("stats"));
    args.scholar = TRY(call.optional_boolean("scholar"));
    args.office = TRY(call.optional_boolean("office"));
    args.theme = TRY(call.optional_text("theme"));
    args.language = TRY(call.optional_text("language"));
    args.place = TRY(place_arg(call));
    args.window = TRY(call.optional_u64("window"));
    args.documents = TRY(documents_arg(call));
    args.images = TRY(images_arg(call));
    args.sheets = TRY(call.optional_i64s("sheets"));
    args.like_apps = TRY(call.optional_texts("likeApps"));
    return args;
}

// The statistics report reads every turn of the library: the turn's task makes it on the blocking pool, so
// the IPC strand never waits for it. A failing store ends the request with its text and starts no turn.
asio::awaitable<void> run_stats_turn(AppState& state, std::shared_ptr<TaskState> task, TurnInput input) {
    auto job = [store = state.store] { return store->stats(); };
    auto statistics = co_await run_blocking_work(state.services, std::move(job));
    if (!statistics) {
        OrderedJson payload = OrderedJson::object();
        payload["message"] = statistics.error().text();
        emit_task_event(state, task->task, "agent://error", std::move(payload));
        co_return;
    }
    input.note = stats_note(*statistics) + input.note;
    co_await run_turn_task(state, std::move(task), std::move(input));
}

CommandResult send_message(AppServices& services, const CommandCall& call) {
    auto read = TRY(read_authorized(call, send_message_args(call)));
    SendMessageArgs& args = std::get<0>(read);
    AppState& state = call.app();
    std::shared_ptr<TaskState> task = task_state(state, args.task);
    if (task_is_busy(*task)) return std::unexpected(std::string(kStillWorking));

    const bool stats = args.stats.value_or(false);
    TurnInput input;
    // The statistics note goes before the documents' when the turn's task has made the report.
    if (!stats) input.note = interface_errors_note(args.widget_errors);
    input.note += documents_note(args.documents);

    std::vector<PictureView> views;
    views.reserve(args.images.size());
    for (const PictureArg& picture : args.images) views.push_back(picture.view);
    TRY(check_pictures(views));
    if (!services.runtime) return std::unexpected(not_started(call.name));

    input.text = std::move(args.text);
    input.text_copy = input.text;
    input.sheets = std::move(args.sheets);
    input.like_apps = kept_like_apps(args.like_apps);
    for (PictureArg& picture : args.images)
        input.images.push_back({std::string(picture.view.media_type), std::string(picture.view.data),
                                std::move(picture.name), std::move(picture.stored)});
    input.stats = stats;
    if (stats) {
        input.skip_cache = true;
    } else {
        input.scholar = args.scholar.value_or(false);
        input.office = args.office.value_or(false);
        input.skip_cache = !args.documents.empty() || !input.like_apps.empty() || !input.images.empty() ||
                           args.skip_cache.value_or(false) || input.scholar || input.office ||
                           !input.sheets.empty();
    }
    input.in_window = args.in_window.value_or(false);
    input.shell = args.shell.value_or(false);
    input.theme = first_chars(args.theme.value_or(""), kMaxThemeChars);
    input.language = args.language.value_or("");
    input.place = args.place;
    input.window = args.window.value_or(0);

    // The busy check again, with the reservation, under one hold of the slot: of two quick sends for one
    // task only the first starts a turn.
    bool started = task->turn.with([&](std::optional<TaskHandle>& slot) {
        if (slot && !slot->finished()) return false;
        slot = services.runtime->spawn(stats ? run_stats_turn(state, task, std::move(input))
                                             : run_turn_task(state, task, std::move(input)));
        return true;
    });
    if (!started) return std::unexpected(std::string(kStillWorking));
    return OrderedJson(nullptr);
}

CommandResult cancel(const CommandCall& call) {
    auto read = TRY(read_authorized(call, call.u64("task")));
    const auto [task] = read;
    cancel_task(call.app(), task);
    emit_task_event(call.app(), task, "agent://cancelled", OrderedJson::object());
    return OrderedJson(nullptr);
}

// What closing and restarting a task both let go of besides the turn: its app pages, its session grants
// and its MIDI clients (no frame of a dropped conversation keeps its ports open).
void release_task(AppServices& services, AppState& state, std::uint64_t task) {
    if (services.forget_widget_pages) services.forget_widget_pages(task);
    forget_task_approval(state, task);
    if (services.release_task_midi_clients) services.release_task_midi_clients(task);
}

CommandResult close_task(AppServices& services, const CommandCall& call) {
    auto read = TRY(read_authorized(call, call.u64("task")));
    const auto [task] = read;
    cancel_task(call.app(), task);
    remove_task_state(call.app(), task);
    release_task(services, call.app(), task);
    return OrderedJson(nullptr);
}

asio::awaitable<void> start_over(AppServices& services, AppState& state, std::uint64_t task,
                                 CommandReply reply) {
    std::shared_ptr<TaskState> entry = task_state(state, task);
    {
        // Waits for the aborted turn to let go of the conversation.
        AsyncMutex::Lock held = co_await entry->task_lock.lock();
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
    if (!services.runtime) return reply(std::unexpected(not_started(call.name)));
    AppState& state = call.app();
    cancel_task(state, task);
    services.runtime->spawn(
        start_over(services, state, task, reply), [reply, name = call.name](TaskOutcome end) {
            if (end != TaskOutcome::completed)
                reply(std::unexpected(fmt::format("Command {} failed unexpectedly", name)));
        });
}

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
    if (auto owner = frame_page(state, task, page); !owner) return reply(std::unexpected(owner.error()));
    run_command_task(services, call.name,
                     answer_app(state, task, std::move(prompt), std::move(system), language.value_or("")),
                     std::move(reply));
}

}  // namespace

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
