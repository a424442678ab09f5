#pragma once
// Helpers of the benchmarks that work on files: a temporary folder removed at the end, random bytes, and a
// coroutine run to its end.

#include <fmt/format.h>

#include <asio.hpp>
#include <cstring>
#include <optional>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace brelin::bench {

// Runs a coroutine to its end on a fresh io_context and returns its result.
template <typename T>
T run_awaitable(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
    io.run();
    return std::move(*result);
}

struct TempFolder {
    explicit TempFolder(std::string_view prefix) {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / fmt::format("{}-{}{}", prefix, rd(), rd());
        std::filesystem::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
    std::filesystem::path path;
};

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto word = gen();
        std::memcpy(out.data() + i, &word, 8);
    }
    return out;
}

}  // namespace brelin::bench
