// Composing a turn's system prompt, the work of composing a request around the clarifier call, and building
// the prompt test's report page.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/clarifier/client.hpp"
#include "core/compose/compose.hpp"
#include "core/prompts/prompt_choice.hpp"
#include "core/prompts/prompt_test.hpp"
#include "core/tools/catalogue.hpp"

namespace {

using namespace brelin;
using namespace brelin::prompts;
using nlohmann::json;

// About 60 KB of parts: the built-in blocks, with a marker of each kind in every copy.
std::vector<Part> sixty_kilobytes_of_parts() {
    std::vector<Part> parts;
    std::size_t bytes = 0;
    // The catalogue is repeated until the size is reached, so it must not be empty. The inner
    // break stops in the middle of a pass, and the outer condition then ends the loop as well.
    while (bytes < 60 * 1024) {
        for (const auto& block : block_catalogue()) {
            std::string text(block.text);
            text += "\nToday is <date/>, <window_count /> windows, tools: <tools/>.\n";
            // Counted before the push, because the text is moved from there.
            bytes += text.size();
            parts.push_back({std::nullopt, std::move(text)});
            if (bytes >= 60 * 1024) break;
        }
    }
    return parts;
}

// The parts, the choice among them and the facts are all worked out before the loop, so the time
// is that of compose_system_prompt alone.
void BM_ComposeSystemPrompt60KB(benchmark::State& state) {
    const auto parts = sixty_kilobytes_of_parts();
    const auto texts = part_texts(parts);
    const auto chosen = prompt_parts_for_request(texts, false);
    const std::vector<Folder> folders{{"documents", "/home/p/Documents"}, {"pictures", "/home/p/Pictures"}};
    FactInputs in;
    in.folders = folders;
    in.language = "de";
    in.model = "claude-sonnet-4-6";
    for (const auto& tool : tools::tool_definitions()) in.tools.push_back(tool.name);
    const auto facts = prompt_context_facts(in);
    const std::string design = "# Harbour\nCalm.\n## Colours\n- primary: #123\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            compose_system_prompt(folders, "- sqlite (SQLite): q\n  Tools: sqlite_query\n", design,
                                  "--vq-accent: #c00", "de", "compact", parts, chosen, true, facts));
    }
}
BENCHMARK(BM_ComposeSystemPrompt60KB)->Unit(benchmark::kMillisecond);

// The merged parts of all six prompts, 40 tools and an answer to every question: building the request body
// and deciding from the answer is what a turn spends beyond the clarifier's own time.
void BM_ComposeOverheadBeyondTheClarifier(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / "brelin-compose-bench-prompts";
    ComposeInputs inputs;
    inputs.part_texts = part_texts(compose_prompt_parts(folder, false).parts);
    // The real tools go in first, then render_openui, then numbered fillers up to 40. With 30 real
    // tools, that leaves room for nine fillers, sqlite_tool_0 to sqlite_tool_8. With 39 or more,
    // none is added.
    for (const auto& tool : tools::tool_definitions()) inputs.tools.push_back({tool.name, tool.description});
    inputs.tools.push_back({"render_openui", "Shows an app made of OpenUI components."});
    for (int i = 0; inputs.tools.size() < 40; ++i)
        inputs.tools.push_back(
            {"sqlite_tool_" + std::to_string(i), "Runs a query on the person's database."});
    inputs.context.request = "a budget tracker with a chart of my spending per month";
    inputs.context.language = "en";
    for (int i = 0; i < 10; ++i)
        inputs.context.earlier_requests.push_back("an earlier request number " + std::to_string(i));

    // Built once outside the timing to learn the question keys, so the made-up answers match
    // whatever questions these inputs lead to.
    const json body = compose_request_body("clarifier-small", inputs);
    json answers = json::object();
    double p = 0.05;
    for (auto& [key, question] : body["questions"].items()) {
        // This question is answered with a choice; the others all get a number.
        if (key == "shown_with") {
            answers[key] = {{"type", "choice"}, {"choice", "render_ui"}, {"confidence", 0.8}};
        } else {
            answers[key] = {{"type", "noul"}, {"noul", p}};
            // The values climb 0.05, 0.18, 0.31 and so on to 0.96, then start again at 0.05, so
            // the decisions see low and high values and none passes 1.
            p = p > 0.9 ? 0.05 : p + 0.13;
        }
    }
    // Parsed before the loop: reading the answer is not part of this figure, only building the
    // body and deciding.
    const auto answer = *parse_clarifier_answer({{"model", "clarifier-small"}, {"answers", answers}});
    for (auto _ : state) {
        benchmark::DoNotOptimize(compose_request_body("clarifier-small", inputs));
        benchmark::DoNotOptimize(decide_request(inputs, &answer));
    }
}
BENCHMARK(BM_ComposeOverheadBeyondTheClarifier)->Unit(benchmark::kMillisecond);

void BM_PromptTestReportTwo200KBPages(benchmark::State& state) {
    // Whole rows are added until the page reaches 200 KB, so it may run over by less than one row.
    std::string page = "<!doctype html><html><body><script>const rows = [];</script>";
    while (page.size() < 200 * 1024) page += "<div class=\"row\"><span>Item</span> <b>42</b> </div>\n";
    PromptTestReport report;
    report.request = "a dashboard of my sales";
    report.prompt = "Compact";
    report.model = "anthropic:claude-sonnet-4-6";
    // Each side carries the page twice, as source and as app page, plus a 40 KB system prompt:
    // about 440 KB of text a side for the report to take in.
    for (auto& side : report.sides) {
        side.system = std::string(40 * 1024, 's');
        side.app_source = page;
        side.app_page = page;
        for (int i = 0; i < 30; ++i) side.tools.push_back("tool_" + std::to_string(i));
    }
    // Only the second side is given decisions, so the report is built from one side with them and
    // one without.
    report.sides[1].decisions = json{{"why", "composed"}, {"parts", json::array()}, {"tools", json::array()}};
    for (auto _ : state) benchmark::DoNotOptimize(prompt_test_page(report));
}
BENCHMARK(BM_PromptTestReportTwo200KBPages)->Unit(benchmark::kMillisecond);

}  // namespace
