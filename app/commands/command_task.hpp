#pragma once
// Runs a command's coroutine as a task of the runtime and answers its call once with what it returns. Where
// there is no runtime (tests that run every task where it is started) it runs to its end in place.
//
//     registry.add_deferred("open_app", [&services](CommandCall call, CommandReply reply) {
//         run_command_task(services, open_app(services, std::move(call)), std::move(reply));
//     });

#include <asio/awaitable.hpp>

#include "app/commands/registry.hpp"
#include "app/state/services.hpp"

namespace brelin {

// A coroutine that ends without answering (it threw, or the task was cancelled) answers "<name> was
// stopped".
void run_command_task(AppServices& services, std::string name, asio::awaitable<CommandResult> work,
                      CommandReply reply);

}  // namespace brelin
