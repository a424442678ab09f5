#include <fmt/format.h>

#include <atomic>
#include <exception>

#include "app/commands/registry.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "base/log.hpp"
#include "core/async/runtime.hpp"

namespace brelin {

struct Dispatcher::Impl {
    struct Slot {
        CommandHandler handler;
        DeferredCommandHandler deferred;
        WrittenCommandHandler written;
    };
    // One slot per command, in the order of command_table().
    std::vector<Slot> slots;
    TaskSpawner spawn_task;
    TaskSpawner on_main;

    const Slot& slot_of(const CommandInfo* command) const {
        return slots[static_cast<std::size_t>(command - command_table().data())];
    }
};

namespace {

std::string failure_text(std::string_view name) {
    return fmt::format("Command {} failed unexpectedly", name);
}

// The one catch around a handler: an exception becomes an error answer and a "moxalt: " line.
template <typename Handler>
auto run_handler(const Handler& handler, const CommandCall& call) -> decltype(handler(call)) {
    try {
        return handler(call);
    } catch (const std::exception& ex) {
        log_background(fmt::format("command {} threw: {}", call.name, ex.what()));
    } catch (...) {
        log_background(fmt::format("command {} threw", call.name));
    }
    return std::unexpected(failure_text(call.name));
}

IpcAnswer to_answer(CommandResult result) {
    if (!result) return std::unexpected(std::move(result.error()));
    try {
        return to_json_text(*result);
    } catch (const std::exception& ex) {
        log_background(fmt::format("an answer could not be written: {}", ex.what()));
        return std::unexpected(std::string("The answer could not be written"));
    }
}

// The answer of a command that answers when its body returns, as either kind of handler gives it.
IpcAnswer answer_now(const CommandHandler& handler, const WrittenCommandHandler& written,
                     const CommandCall& call) {
    if (written) return run_handler(written, call);
    return to_answer(run_handler(handler, call));
}

std::expected<Json, std::string> read_arguments(std::string_view name, std::string_view body) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
    auto args = parse_json(body);
    if (!args) return std::unexpected(fmt::format("invalid args for command `{}`: {}", name, args.error()));
    if (!args->is_object())
        return std::unexpected(
            fmt::format("invalid args for command `{}`: {}", name, invalid_type(*args, "a map")));
    return std::move(*args);
}

}  // namespace

Dispatcher::Dispatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Dispatcher::~Dispatcher() = default;

std::expected<std::unique_ptr<Dispatcher>, std::string> Dispatcher::create(CommandRegistry registry,
                                                                           TaskSpawner spawn_task,
                                                                           TaskSpawner on_main) {
    if (auto checked = registry.check(); !checked) return std::unexpected(std::move(checked.error()));
    if (!spawn_task) return std::unexpected(std::string("the dispatcher needs a runtime to start tasks on"));
    auto impl = std::make_unique<Impl>();
    impl->slots.resize(command_table().size());
    impl->spawn_task = std::move(spawn_task);
    impl->on_main = on_main ? std::move(on_main) : [](std::function<void()> work) { work(); };
    for (CommandEntry& entry : registry.take()) {
        const CommandInfo* command = find_command(entry.name);
        auto& slot = impl->slots[static_cast<std::size_t>(command - command_table().data())];
        slot.handler = std::move(entry.handler);
        slot.deferred = std::move(entry.deferred);
        slot.written = std::move(entry.written);
    }
    return std::unique_ptr<Dispatcher>(new Dispatcher(std::move(impl)));
}

bool Dispatcher::has_handler(std::string_view name) const {
    const CommandInfo* known = find_command(name);
    if (known == nullptr) return false;
    const Impl::Slot& slot = impl_->slot_of(known);
    return slot.handler || slot.deferred || slot.written;
}

bool Dispatcher::dispatch(AppState* state, IpcRequest&& request, IpcReply& reply) const {
    const CommandInfo* known = find_command(request.command);
    if (known == nullptr) return false;
    const Impl::Slot& slot = impl_->slot_of(known);
    if (!slot.handler && !slot.deferred && !slot.written) {
        reply(std::unexpected(unavailable_command_text(known->name)));
        return true;
    }
    if (state == nullptr) {
        reply(std::unexpected(fmt::format("Command {} cannot run before Brelin has started", known->name)));
        return true;
    }

    CommandCall call;
    call.state = state;
    call.name = std::string(known->name);
    call.window_label = std::move(request.window_label);
    call.origin = std::move(request.origin);
    if (known->flags & kRawBody) {
        call.body = std::move(request.body);
        call.headers = std::move(request.headers);
    } else {
        auto args = read_arguments(known->name, request.body);
        if (!args) {
            reply(std::unexpected(std::move(args.error())));
            return true;
        }
        call.args = std::move(*args);
    }

    if (known->run == CommandRun::Sequence) {
        reply(answer_now(slot.handler, slot.written, call));
        return true;
    }

    const TaskSpawner& start = known->run == CommandRun::MainThread ? impl_->on_main : impl_->spawn_task;
    if (!slot.deferred) {
        start([&slot, call = std::move(call), reply = std::move(reply)]() mutable {
            reply(answer_now(slot.handler, slot.written, call));
        });
        return true;
    }

    // A deferred handler answers through its own reply; the flag keeps the answer to one, even when the
    // handler throws after answering.
    start([&slot, call = std::move(call), reply = std::move(reply)]() mutable {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto shared_reply = std::make_shared<IpcReply>(std::move(reply));
        CommandReply once = [answered, shared_reply](CommandResult result) {
            if (!answered->exchange(true)) (*shared_reply)(to_answer(std::move(result)));
        };
        std::string name = call.name;
        try {
            slot.deferred(std::move(call), once);
            return;
        } catch (const std::exception& ex) {
            log_background(fmt::format("command {} threw: {}", name, ex.what()));
        } catch (...) {
            log_background(fmt::format("command {} threw", name));
        }
        once(std::unexpected(failure_text(name)));
    });
    return true;
}

std::expected<std::unique_ptr<Dispatcher>, std::string> make_dispatcher(Runtime& runtime,
                                                                        AppServices& services,
                                                                        CommandRegistrar platform,
                                                                        TaskSpawner on_main) {
    CommandRegistry registry;
    register_all_commands(registry, services);
    if (platform != nullptr) platform(registry, services);
    return Dispatcher::create(
        std::move(registry),
        [&runtime](std::function<void()> work) { runtime.post_blocking(std::move(work)); },
        std::move(on_main));
}

}  // namespace brelin
