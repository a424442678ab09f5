// The tools a turn answers itself: showing a large reference page to the model (its Base64 runs left out and
// a piece cut), the reference block of several large pages, and granting tools over a long guide.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/grants/reference_apps.hpp"
#include "core/grants/tool_grants.hpp"

namespace brelin {
namespace {

// A page of about `bytes` bytes of markup and text with an embedded picture every 100 KB or so.
std::string page_with_pictures(std::size_t bytes) {
    std::string page = "<!doctype html><html><body>";
    const std::string picture = "<img src=\"data:image/png;base64," + std::string(60'000, 'Q') + "==\">";
    const std::string markup =
        "<div class=\"card\"><h2>Title é</h2><p>Some text, some more text.</p></div>\n";
    while (page.size() < bytes) {
        for (int i = 0; i < 500 && page.size() < bytes; ++i) page += markup;
        page += picture;
    }
    return page + "</body></html>";
}

void BM_AbbreviateAndSliceAPageOfFiveMegabytes(benchmark::State& state) {
    const std::string page = page_with_pictures(5'000'000);
    for (auto _ : state) {
        const std::string text = grants::reference_page_text(1, page, 60'000);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_AbbreviateAndSliceAPageOfFiveMegabytes)->Unit(benchmark::kMillisecond);

void BM_ReferenceBlockOfThreePagesOfTwoMegabytes(benchmark::State& state) {
    const std::string page = page_with_pictures(2'000'000);
    const std::vector<grants::ReferenceApp> apps = {
        {1, "One", "a board", page}, {2, "Two", "a chart", page}, {3, "Three", "a list", page}};
    for (auto _ : state) {
        const std::string block = grants::reference_block(apps);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_ReferenceBlockOfThreePagesOfTwoMegabytes)->Unit(benchmark::kMillisecond);

// A guide of 300 parts, every tenth for a tool of its own with a sub-section.
grants::ToolGrants grants_over_a_long_guide() {
    grants::ToolGrants grants;
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        if (i % 10 == 0)
            grants.guide_parts.push_back("## Tool " + n + "\n<!-- tools: tool_" + n +
                                         ", helper_* -->\nUse tool_" + n + " with care.\n");
        else if (i % 10 == 1)
            grants.guide_parts.push_back("### Details " + n + "\nMore words about it.\n");
        else
            grants.guide_parts.push_back("## Section " + n + "\n" + std::string(400, 'w') + "\n");
    }
    for (int i = 0; i < 40; ++i) {
        llm::ToolDef tool;
        tool.name = "tool_" + std::to_string(i * 10);
        tool.description = "Does something.";
        grants.held_back.push_back(std::move(tool));
    }
    return grants;
}

void BM_GrantFourToolsOverAGuideOf300Parts(benchmark::State& state) {
    const grants::ToolGrants start = grants_over_a_long_guide();
    const std::vector<std::string> names = {"tool_0", "tool_100", "tool_200", "tool_290"};
    for (auto _ : state) {
        state.PauseTiming();
        grants::ToolGrants grants = start;
        state.ResumeTiming();
        std::vector<std::string> instructions = grants::grant_tools(grants, names);
        benchmark::DoNotOptimize(instructions.data());
    }
}
BENCHMARK(BM_GrantFourToolsOverAGuideOf300Parts)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelin
