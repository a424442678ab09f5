/*
 * Runs a command's coroutine and turns its end into one reply. The wrapper coroutine and the
 * completion handler share a flag, so the handler answers only when no result came through.
 */
#include "app/commands/command_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <exception>
#include <memory>

#include "core/async/runtime.hpp"

namespace brelin {
namespace {

asio::awaitable<void> answer_with(asio::awaitable<CommandResult> work,
                                  std::shared_ptr<std::atomic<bool>> answered, CommandReply reply) {
    CommandResult result = co_await std::move(work);
    // Set before the reply: if `reply` itself throws, the completion handler finds true and
    // doesn't answer again.
    answered->store(true);
    reply(std::move(result));
}

}  // namespace

void run_command_task(AppServices& services, std::string name, asio::awaitable<CommandResult> work,
                      CommandReply reply) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto stopped = [answered, reply, name = std::move(name)] {
        if (!answered->exchange(true)) reply(std::unexpected(name + " was stopped"));
    };
    if (services.runtime != nullptr) {
        services.runtime->spawn(answer_with(std::move(work), answered, reply),
                                [stopped](TaskOutcome) { stopped(); });
        return;
    }
    asio::io_context io;
    asio::co_spawn(io, answer_with(std::move(work), answered, reply),
                   [stopped](std::exception_ptr) { stopped(); });
    // Blocks until the coroutine and its handler are done, so the call is answered before this
    // returns.
    io.run();
}

}  // namespace brelin
