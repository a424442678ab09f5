#pragma once
// Runs a connector's task to its end on a private event loop of the calling thread.

#include <asio.hpp>
#include <future>

namespace brelin::testing {

template <typename T>
T await_now(asio::awaitable<T> work) {
    asio::io_context io;
    std::future<T> result = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return result.get();
}

}  // namespace brelin::testing
