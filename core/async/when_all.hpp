#pragma once
// Awaits several pieces of work together: they run at the same time on the awaiting coroutine's executor,
// and the wait ends when the last has ended (their exceptions are dropped). Cancelling the waiter cancels
// every child at its next wait, waits for them to unwind and then ends the waiter with operation_aborted.
//
// Thread-safe to call from any coroutine. The children share the waiter's executor: on a multi-threaded
// io_context give the waiter a strand (tasks of the Runtime have one).

#include <asio/awaitable.hpp>
#include <vector>

namespace brelin {

asio::awaitable<void> when_all(std::vector<asio::awaitable<void>> children);

}  // namespace brelin
