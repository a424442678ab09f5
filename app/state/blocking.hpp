#pragma once
// Blocking work of a turn (library calls that may wait on the network, file imports) run on the runtime's
// blocking pool while the turn waits; where there is no runtime (tests that run everything in place) it runs
// in place.

#include <asio/awaitable.hpp>
#include <type_traits>

#include "app/state/services.hpp"
#include "core/async/runtime.hpp"

namespace brelin {

template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking_work(const AppServices& services, Fn work) {
    if (services.runtime) co_return co_await services.runtime->run_blocking(std::move(work));
    co_return work();
}

}  // namespace brelin
