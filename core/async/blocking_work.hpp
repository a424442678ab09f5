#pragma once
// The one way a coroutine runs blocking work (a library call that may wait on the network, a file, a device):
// on the runtime's blocking pool while it waits, or in place where there is no runtime (tests that run every
// task where it is started).

#include <asio/awaitable.hpp>
#include <type_traits>

#include "core/async/runtime.hpp"

namespace brelin {

template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking_work(Runtime* runtime, Fn work) {
    if (runtime) co_return co_await runtime->run_blocking(std::move(work));
    co_return work();
}

}  // namespace brelin
