// System operations: parsing an operation that names no path, a shared-folder path with its containment check
// on a real tree, the approval gate's fast path (a session grant covers the call), and the approval card's
// detail of a 1 MB write_file.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <asio.hpp>
#include <filesystem>
#include <random>

#include "app/approval/approvals.hpp"
#include "app/state/state.hpp"
#include "app/tools/sysop/approval_detail.hpp"
#include "app/tools/sysop/parse.hpp"
#include "app/tools/sysop/paths.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

struct SysopTempFolder {
    SysopTempFolder() {
        std::random_device rd;
        path = fs::temp_directory_path() / fmt::format("brelin-bench-sysop-{}{}", rd(), rd());
        fs::create_directories(path / "shared" / "2024" / "june" / "trip");
    }
    ~SysopTempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

void BM_ParseWebRequest(benchmark::State& state) {
    const Json args = parse_json(
                          R"({"url":"https://api.example.com/v1/items?page=2","method":"post",
                              "headers":{"Content-Type":"application/json"},"body":"{\"a\":1}"})")
                          .value();
    for (auto _ : state) benchmark::DoNotOptimize(parse_sysop("http_request", args, {}, nullptr));
}
BENCHMARK(BM_ParseWebRequest);

void BM_SharedFolderPathWithContainment(benchmark::State& state) {
    SysopTempFolder temp;
    const std::vector<Folder> folders = {{"Docs", "/nonexistent"},
                                         {"Photos", (temp.path / "shared").string()}};
    for (auto _ : state)
        benchmark::DoNotOptimize(folder_relative_path(folders, "photos", "2024/june/trip/new/IMG_0001.jpg"));
}
BENCHMARK(BM_SharedFolderPathWithContainment);

void BM_ApprovalFastPath(benchmark::State& state) {
    SysopTempFolder temp;
    auto store = open_sqlite_store((temp.path / "library.sqlite").string()).value();
    AppState app("token", Config{}, store, nullptr);
    app.session_grants.lock()->insert({1, std::string(kModelHolder), "run:ls -l"});
    const SysOp op = sysop::RunCommand{"ls -l", std::nullopt};
    const EmitEvent emit = [](std::string_view, const OrderedJson&) {};
    asio::io_context io;
    bool allowed = false;
    const ApprovalAsker asker{"agent", 1, std::string(kModelHolder)};
    // The closure must outlive the coroutines it starts. (g++ 12 mishandles a braced temporary inside a
    // co_await expression, so the asker is a named value.)
    auto ask = [&]() -> asio::awaitable<void> { allowed = co_await request_approval(asker, app, emit, op); };
    for (auto _ : state) {
        allowed = false;
        asio::co_spawn(io, ask(), asio::detached);
        io.restart();
        io.run();
        if (!allowed) state.SkipWithError("asked");
    }
}
BENCHMARK(BM_ApprovalFastPath);

void BM_WriteFileCardDetail(benchmark::State& state) {
    const SysOp op = sysop::WriteFile{"/home/ada/big.txt", std::string(1 << 20, 'x')};
    for (auto _ : state) benchmark::DoNotOptimize(approval_detail(op, nullptr));
}
BENCHMARK(BM_WriteFileCardDetail);

}  // namespace
}  // namespace brelin
