// A day-long session in a few minutes: the real program on a display, a loopback stand-in for an
// OpenAI-compatible model, and N requests typed into the message box through the X server as a person types
// them. Every fifth request refines the app on screen, every tenth opens My apps and closes it again, every
// twentieth starts over with /new. Each answer is an app page of 20-30 KB, as the model's are.
//
// It reports the memory of the whole process tree (each physical page once, see tree_unique_mib), each read
// after a quiet moment, after the first 20 requests, at N/2 and at N, its growth per request after the first
// 20 (target: under 0.1 MiB), what is held after a last /new and once every task is closed (/clear-all), and
// the tree's descriptors, processes and threads at the start and the end. Page frame numbers need a
// privileged reader; without them the Pss sum stands in.
//
// It runs the session twice. With several tasks at once (the default) each /new sets the task before it aside
// with its app still running, so the growth counts the apps held in the rail; closing them at the end shows
// what they held. With one task at a time /new starts over, so the growth is what the rest of the program
// keeps from request to request.
//
// Needs a display (starts its own Xvfb without one) and xdotool. Run: brelin_soak_bench (one pass:
// --benchmark_filter=several_tasks or one_task); BRELIN_SOAK_REQUESTS sets N (default 200).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/tests/loopback_model.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xlib.h>

#include "bench/desktop_input.hpp"

namespace {

using brelin::bench::sh;
using brelin::bench::wait_for;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kKinds[] = {"tip calculator", "habit tracker",  "pomodoro timer", "recipe box",
                                  "packing list",   "budget planner", "flash cards",    "reading log",
                                  "chess clock",    "unit converter", "mood journal",   "workout log"};

// An app page of about 24 KB: a styled list whose rows differ from request to request, as real pages do.
std::string app_page(int request) {
    std::string title = std::string(kKinds[request % std::size(kKinds)]) + " " + std::to_string(request);
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
        "</title><style>body{margin:0;font:15px system-ui;background:#f4f6fb;color:#1d2433}"
        "main{max-width:720px;margin:24px auto;background:#fff;border-radius:14px;padding:24px}"
        "li{display:flex;justify-content:space-between;padding:8px 0;border-bottom:1px solid #e3e7f0}"
        ".n{font-variant-numeric:tabular-nums;color:#0f7a43}</style></head><body><main><h1>" +
        title + "</h1><ul id=\"rows\">";
    for (int row = 0; html.size() < 22'000; ++row)
        html += "<li><span>Entry " + std::to_string(row) + " of request " + std::to_string(request) +
                "</span><span class=\"n\">" + std::to_string((row * 7919 + request * 104729) % 100000) +
                "</span></li>";
    html +=
        "</ul><button id=\"add\">Add</button></main><script>let n=0;document.getElementById('add').onclick="
        "()=>{const li=document.createElement('li');li.textContent='New '+(++n);"
        "document.getElementById('rows').prepend(li);};setInterval(()=>{document.title=document.title},"
        "1000);</script></body></html>";
    return html;
}

// The stand-in model: a request gets an app, the request after the tool's answer a closing sentence.
class Model {
  public:
    int port() const { return model_.port(); }
    int closed() const { return closed_.load(); }

  private:
    std::string answer(const Json& body, int) {
        if (brelin::testing::last_role(body) == "tool") {
            ++closed_;
            return brelin::testing::chat_stream({Json{{"content", "Here it is."}}}, "stop", "soak-model");
        }
        const int n = ++apps_;
        const std::string title = std::string(kKinds[n % std::size(kKinds)]) + " " + std::to_string(n);
        return brelin::testing::render_call_stream(title, app_page(n), "soak-model");
    }

    std::atomic<int> apps_{0}, closed_{0};
    // Last: it answers on its own threads from the moment it is made.
    brelin::testing::LoopbackModel model_{"soak-model",
                                          [this](const Json& body, int n) { return answer(body, n); }};
};

// A word no other request holds, so no request looks like an app saved earlier and each asks the model anew.
std::string made_up_word(int seed) {
    static constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "vo", "pe", "zu",
                                                 "ba", "do", "fi", "gu", "ho", "ji", "ke", "ly", "mo", "nu"};
    std::string word;
    for (unsigned n = static_cast<unsigned>(seed) * 2654435761u + 12345u, i = 0; i < 4; ++i, n /= 20)
        word += kSyllables[n % 20];
    return word;
}

// The message box takes the keyboard where the window sits now.
void click_message_box(Display* display, Window window) {
    brelin::bench::click_message_box(brelin::bench::place_of(display, window));
}

void type_line(const std::string& text) {
    brelin::bench::type_text(text);
    sh("xdotool key Return");
}

double memory_mib(pid_t root) {
    if (auto unique = brelin::bench::tree_unique_mib(root)) return *unique;
    return brelin::bench::tree_pss_mib(root);
}

// Memory read after a quiet moment: the engine collects a page's garbage when it gets round to it, and the
// web process checks its memory against its limit every 30 s, so a figure read sooner swings by tens of MiB
// with what is still waiting to be collected.
struct Reading {
    double tree = 0;  // the whole tree, each page once
    // Each process's own pages (Pss_Anon) by short name: what it allocated, without the shared libraries
    // whose share moves with the other processes mapping them.
    std::map<std::string, double> own;
    double library = 0;  // the library file's pages the tree maps: part of the library's own cache
};

Reading settled(pid_t root) {
    std::this_thread::sleep_for(35s);
    Reading out;
    out.tree = memory_mib(root);
    const auto all = brelin::list_processes();
    for (pid_t pid : brelin::process_tree(root, all)) {
        const std::string base = "/proc/" + std::to_string(pid);
        std::ifstream rollup(base + "/smaps_rollup");
        std::string line;
        while (std::getline(rollup, line))
            if (line.starts_with("Pss_Anon:"))
                out.own[all.at(pid).name] += std::atoll(line.c_str() + 9) / 1024.0;
        std::ifstream smaps(base + "/smaps");
        bool library = false;
        while (std::getline(smaps, line)) {
            const auto space = line.find(' ');
            if (line.find('-') < space && line.find(':') > space)
                library = line.find("/library.sqlite") != std::string::npos;
            else if (library && line.starts_with("Rss:"))
                out.library += std::atoll(line.c_str() + 4) / 1024.0;
        }
    }
    return out;
}

int requests() {
    const char* text = std::getenv("BRELIN_SOAK_REQUESTS");
    const int n = text ? std::atoi(text) : 200;
    return n >= 40 ? n : 200;
}

void BM_DayLongSession(benchmark::State& state, bool several_tasks) {
    const brelin::bench::DisplayHandle handle = brelin::bench::driven_display(state);
    if (!handle) return;
    Display* display = handle.get();
    const int n = requests();
    for (auto _ : state) {
        Model model;
        brelin::bench::ProgramOnModel program(display, BRELIN_PROGRAM, "soak", model.port(), "soak-model",
                                              several_tasks ? "multitask = true\n" : "multitask = false\n");
        if (!program.window) {
            state.SkipWithError("the window never showed");
            break;
        }
        const Window window = *program.window;
        const auto start_counts = brelin::bench::tree_counts(program.pid());
        Reading at_20, at_half;
        int failed = 0;
        double turn_ms = 0;
        for (int i = 1; i <= n; ++i) {
            const int closed = model.closed();
            click_message_box(display, window);
            const bool refine = i % 5 == 0;
            const auto sent = Clock::now();
            type_line(refine ? "make it " + made_up_word(i)
                             : "a " + made_up_word(i) + " " + made_up_word(i + 7919));
            if (!wait_for([&] { return model.closed() > closed; }, 60s)) ++failed;
            turn_ms += std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            std::this_thread::sleep_for(600ms);  // the app is shown and saved
            if (i % 10 == 0) {
                click_message_box(display, window);
                sh("xdotool key ctrl+o");
                std::this_thread::sleep_for(1200ms);
                sh("xdotool key Escape");
                std::this_thread::sleep_for(300ms);
            }
            if (i % 20 == 0) {
                click_message_box(display, window);
                type_line("/new");
                std::this_thread::sleep_for(800ms);
            }
            if (i == 20) at_20 = settled(program.pid());
            if (i == n / 2) at_half = settled(program.pid());
        }
        const Reading at_end = settled(program.pid());
        const auto end_counts = brelin::bench::tree_counts(program.pid());
        click_message_box(display, window);
        type_line("/new");
        const Reading after_new = settled(program.pid());
        // With several tasks each /new parked the task before it, its app still running in the rail; closing
        // them all shows what they held and what the session holds once nothing is on screen.
        click_message_box(display, window);
        type_line("/clear-all");
        const Reading after_closing = settled(program.pid());
        std::printf("  own pages (Pss_Anon, MiB)  after 20     at %-4d     at %-4d  after /new  all closed\n",
                    n / 2, n);
        for (const auto& [name, mib] : after_closing.own) {
            const auto own = [&name](const Reading& r) {
                return r.own.contains(name) ? r.own.at(name) : 0.0;
            };
            std::printf("  %-24s %9.1f %9.1f %9.1f %11.1f %11.1f\n", name.c_str(), own(at_20), own(at_half),
                        own(at_end), own(after_new), mib);
        }
        std::printf("  %-24s %9.1f %9.1f %9.1f %11.1f %11.1f\n", "library file mapped", at_20.library,
                    at_half.library, at_end.library, after_new.library, after_closing.library);
        program.stop();

        state.SetIterationTime(turn_ms / 1000.0);
        state.counters["requests"] = n;
        state.counters["unanswered"] = failed;
        state.counters["MiB_at_20"] = at_20.tree;
        state.counters["MiB_at_half"] = at_half.tree;
        state.counters["MiB_at_end"] = at_end.tree;
        state.counters["MiB_after_new"] = after_new.tree;
        state.counters["MiB_after_closing_all"] = after_closing.tree;
        state.counters["MiB_per_request"] = (at_end.tree - at_20.tree) / (n - 20);
        state.counters["MiB_per_request_second_half"] = (at_end.tree - at_half.tree) / (n - n / 2);
        state.counters["MiB_held_by_closed_tasks"] = after_new.tree - after_closing.tree;
        // The growth without the tasks closed at the end (the reading after 20 holds the one task parked
        // then).
        const double rest_per_request = (after_closing.tree - at_20.tree) / (n - 20);
        state.counters["MiB_per_request_with_tasks_closed"] = rest_per_request;
        state.counters["fds_start"] = start_counts.descriptors;
        state.counters["fds_end"] = end_counts.descriptors;
        state.counters["processes_end"] = end_counts.processes;
        state.counters["threads_start"] = start_counts.threads;
        state.counters["threads_end"] = end_counts.threads;
        std::printf(
            "%s soak of %d requests (%d unanswered): whole tree %.1f MiB after 20, %.1f at %d, %.1f at %d "
            "(%.3f MiB a request after the first 20, target under 0.1; %.3f in the second half), %.1f after "
            "/new, %.1f with every task closed (%.1f held by the tasks closed; %.3f a request without them)\n"
            "descriptors %d -> %d, processes %d -> %d, threads %d -> %d\n",
            several_tasks ? "several-task" : "one-task", n, failed, at_20.tree, at_half.tree, n / 2,
            at_end.tree, n, (at_end.tree - at_20.tree) / (n - 20), (at_end.tree - at_half.tree) / (n - n / 2),
            after_new.tree, after_closing.tree, after_new.tree - after_closing.tree, rest_per_request,
            start_counts.descriptors, end_counts.descriptors, start_counts.processes, end_counts.processes,
            start_counts.threads, end_counts.threads);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const bool several : {true, false})
        benchmark::RegisterBenchmark(several ? "DayLongSession/several_tasks" : "DayLongSession/one_task",
                                     BM_DayLongSession, several)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    return brelin::bench::run_on_display(argc, argv);
}
