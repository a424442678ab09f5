#pragma once
// A point where a task of the runtime ends if it was asked to stop. A stop reaches a task at its strand's
// next turn, which comes only when the task next waits: a task that reads what has already come in, without
// waiting, would go on to show its result past a stop asked meanwhile. The stop point gives that turn first.
//
// Call from a task of the runtime (on its strand).

#include <asio/awaitable.hpp>

namespace brelin {

// Throws operation_aborted when the calling task was asked to stop.
asio::awaitable<void> stop_point();

}  // namespace brelin
