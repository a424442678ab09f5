// Saved layouts: reading a layout text at the 20 MiB bound, and listing a folder of 200 layouts of 100 KB
// (the list reads and checks every file on each call).

#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/layouts/saved_layouts.hpp"
#include "base/file.hpp"
#include "base/ids.hpp"
#include "core/screen.hpp"

namespace brelin {
namespace {
namespace fs = std::filesystem;

// A layout of `windows` windows whose pages together come to about `bytes`.
Layout layout_of(std::string name, std::size_t windows, std::size_t bytes) {
    Layout layout;
    layout.name = std::move(name);
    layout.saved = "2026-01-01";
    layout.title = "App";
    const std::string page = "<p>" + std::string(bytes / windows, 'x') + "</p>";
    layout.html = page;
    for (std::uint32_t n = 1; n < windows; ++n) {
        Window window = placeholder_window(n);
        window.html = page;
        (void)show_in_window(layout.windows, n, std::move(window), std::nullopt, 4);
    }
    return layout;
}

void BM_ReadLayoutText20MiB(benchmark::State& state) {
    std::string text = layout_file_text(layout_of("Big", 4, kMaxLayoutBytes - 4096));
    text.resize(std::min(text.size(), kMaxLayoutBytes), ' ');
    for (auto _ : state) {
        auto read = read_layout_text(text);
        benchmark::DoNotOptimize(read);
        if (!read) state.SkipWithError(read.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLayoutText20MiB)->Unit(benchmark::kMillisecond);

void BM_LayoutList200Of100KB(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / new_moxalt_id() / "layouts";
    fs::create_directories(folder);
    for (int i = 0; i < 200; ++i) {
        Layout layout = layout_of("Layout " + std::to_string(i), 3, 100 * 1024);
        (void)save_layout_file(folder, layout, OnConflict::ask);
    }
    (void)write_file_atomic(folder / ".examples", "");
    for (auto _ : state) {
        auto listed = list_layouts(folder, "2026-01-01");
        if (listed.size() != 200) state.SkipWithError("the list is short");
        benchmark::DoNotOptimize(listed);
    }
    fs::remove_all(folder.parent_path());
}
BENCHMARK(BM_LayoutList200Of100KB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
