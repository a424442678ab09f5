// The prompt coach and clarifier: the local match on every pause in typing (target under 1 ms), reading the
// coach's files once (under 50 ms), building the clarifier's request and reading its full answer (under 1 ms
// each), and how far past its time limit a call to a silent clarifier returns (within 100 ms).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/clarifier/clarify.hpp"
#include "core/clarifier/client.hpp"
#include "core/coach/embedded.hpp"
#include "core/coach/rules.hpp"
#include "core/http/client.hpp"
#include "core/json.hpp"
#include "core/prompts/blocks.hpp"

namespace {

using namespace brelin;

// Times each stage of the coach and clarifier path apart: matching a request, loading the rules,
// building the request body, reading the answer and waiting on the network. The in-memory
// benchmarks prepare their input before the timed loop, so one-off work stays out of their
// figures. full_answer takes its keys from the loaded rules and tool sections, so the text that
// BM_ReadFullAnswer parses grows with them. The last benchmark points a real client at
// SilentServer and reports its result through a counter, not through the usual time column.
void BM_CoachSuggest(benchmark::State& state) {
    const std::pair<const char*, const char*> requests[] = {
        {"Make a Pomodoro timer", "en"},
        {"ein Zinsrechner für mein Haus", "de"},
        {"um cronômetro para a cozinha", "pt_BR"},
        {"something nice for my friends", "fr"},
    };
    // Called for its side effect alone: whatever the first call has to load is done before timing
    // starts.
    coach::coach_rules();
    std::size_t at = 0;
    for (auto _ : state) {
        // The index wraps at four, so the fifth iteration is the English request again and the
        // reported time averages over the four languages.
        const auto& [request, lang] = requests[at++ % std::size(requests)];
        benchmark::DoNotOptimize(coach::coach_suggest(request, lang));
    }
}
BENCHMARK(BM_CoachSuggest)->Unit(benchmark::kMicrosecond);

void BM_LoadCoachRules(benchmark::State& state) {
    std::vector<coach::NamedText> languages;
    // The names and texts are gathered once here, leaving only the call to load_coach_rules inside
    // the loop.
    for (const auto& language : coach::embedded_languages())
        languages.push_back({language.name, language.text});
    for (auto _ : state)
        benchmark::DoNotOptimize(coach::load_coach_rules(coach::embedded_rule_file(), languages));
}
BENCHMARK(BM_LoadCoachRules)->Unit(benchmark::kMillisecond);

void BM_ClarifyRequestBody(benchmark::State& state) {
    coach::coach_rules();
    prompts::tool_sections();
    for (auto _ : state) {
        auto body = clarify_request_body("clarifier-small", "a timer for my kitchen", "en");
        // Turning the body into text is timed too, since a request has to be sent as text.
        benchmark::DoNotOptimize(to_json_text(body));
    }
}
BENCHMARK(BM_ClarifyRequestBody)->Unit(benchmark::kMicrosecond);

// An answer to every question: generic, kind with a probability per rule, route and each tool section.
std::string full_answer() {
    nlohmann::json probabilities = nlohmann::json::object();
    double p = 0.4;
    for (const auto& rule : coach::coach_rules().file.rules) {
        // Each rule gets a different, falling value: 0.4, 0.32, 0.256 and so on.
        probabilities[rule.id] = p;
        p *= 0.8;
    }
    // Every element is a pair that starts with a string, which makes nlohmann build an object here
    // and not an array.
    nlohmann::json answers{
        {"generic", {{"type", "noul"}, {"noul", 0.72}}},
        {"kind",
         {{"type", "choice"}, {"choice", "timer"}, {"confidence", 0.55}, {"probabilities", probabilities}}},
        {"route",
         {{"type", "choice"},
          {"choice", "app"},
          {"confidence", 0.9},
          {"probabilities", {{"app", 0.9}, {"form", 0.08}, {"scholar", 0.02}}}}}};
    double needs = 0.05;
    for (const auto& section : prompts::tool_sections()) {
        std::string key = "needs_" + section.id;
        // Hyphens become underscores in the key, so a section id "a-b" is answered under
        // "needs_a_b".
        std::replace(key.begin(), key.end(), '-', '_');
        answers[key] = {{"type", "noul"}, {"noul", needs}};
        needs += 0.09;
    }
    return to_json_text(nlohmann::json{{"model", "clarifier-small-v2"}, {"answers", answers}});
}

void BM_ReadFullAnswer(benchmark::State& state) {
    const std::string text = full_answer();
    for (auto _ : state) {
        // Each iteration goes the whole way from text to JSON to answer to view, so the figure
        // covers all three steps.
        auto value = parse_json(text);
        auto answer = parse_clarifier_answer(*value);
        benchmark::DoNotOptimize(clarifier_view_from_answer(*answer, "a timer for my kitchen", "en"));
    }
}
BENCHMARK(BM_ReadFullAnswer)->Unit(benchmark::kMicrosecond);

// A loopback port that takes connections (the kernel completes them) and never answers.
struct SilentServer {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentServer() {
        // The zeroed address leaves the port at 0, which asks the kernel for a free one;
        // getsockname then reads back the one it chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 64);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(fd); }
};

// Reports how long past the limit the call returned, in milliseconds.
void BM_ClarifierTimeLimit(benchmark::State& state) {
    // Declared before the client so that it is destroyed after it, and the port stays open for
    // every call.
    SilentServer server;
    auto http = *http::Client::open({.user_agent = "MoxAlt/bench"});
    auto client =
        std::make_shared<ClarifierClient>("http://127.0.0.1:" + std::to_string(server.port), "k", "m");
    const auto limit = std::chrono::milliseconds(state.range(0));
    double worst = 0;
    for (auto _ : state) {
        // A fresh io_context for each call lets run() return once that call's work is finished, so
        // the clock stops right after it.
        asio::io_context io;
        const auto started = std::chrono::steady_clock::now();
        asio::co_spawn(io, clarifier_post(limit, http, client, nlohmann::json{{"q", 1}}), asio::detached);
        io.run();
        // A call that takes 230 ms under a 200 ms limit gives 30. An early return gives a negative
        // number, which leaves worst as it was.
        const double past =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started - limit)
                .count();
        worst = std::max(worst, past);
    }
    state.counters["worst_ms_past_limit"] = worst;
}
// Each iteration waits out its limit, so the count is fixed at five: about 1 s in all for 200 ms
// and 3 s for 600 ms.
BENCHMARK(BM_ClarifierTimeLimit)->Arg(200)->Arg(600)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
