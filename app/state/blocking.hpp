#pragma once
// Blocking work of a command or a turn (library calls that may wait on the network, file imports) on the
// blocking pool of the services' runtime (core/async/blocking_work.hpp).

#include <asio/awaitable.hpp>
#include <type_traits>

#include "app/state/services.hpp"
#include "core/async/blocking_work.hpp"
#include "core/async/runtime.hpp"

namespace brelin {

template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking_work(const AppServices& services, Fn work) {
    co_return co_await run_blocking_work(services.runtime, std::move(work));
}

}  // namespace brelin
