#pragma once
// The pool for blocking work as the built-in connectors reach it (their SQLite files): the shell installs its
// runtime at start; without one (tests that run tasks in place) the work runs where it is awaited.
//
// Thread-safe. The installed runtime must outlive every connector call (the shell's lives as long as the
// process).

#include <asio/awaitable.hpp>
#include <type_traits>

#include "core/async/blocking_work.hpp"

namespace brelin {

// Installs the runtime whose pool the connectors' blocking work goes to (null: run in place).
void install_connector_runtime(Runtime* runtime);
Runtime* connector_runtime();

// Runs `work` on the installed runtime's pool and resumes with its result.
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_connector_blocking(Fn work) {
    co_return co_await run_blocking_work(connector_runtime(), std::move(work));
}

}  // namespace brelin
