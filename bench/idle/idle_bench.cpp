// What Brelin costs while a person only looks at it: the real program on a display, its main window up and a
// saved app open in its own window (started as the app's Start-menu shortcut starts it, `brelin --app ID`),
// then nothing happens. After the two have settled, the processor time of the whole process tree (the
// program, its web processes, the network process, the sandbox's helpers) is read over a stretch of quiet
// (default 60 s), and given as a share of one core, with each process's share, its wake-ups a second and the
// threads that took the most. First the same with the main window alone, so that the app's part shows.
//
// Needs a display (starts its own Xvfb without one) and xdotool. Run: brelin_idle_bench;
// BRELIN_IDLE_SECONDS sets the stretch (default 60), BRELIN_IDLE_PROGRAM another build of the program.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/tests/loopback_model.hpp"
#include "store/sqlite/sqlite_store.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xlib.h>

#include "bench/desktop_harness.hpp"
#include "bench/desktop_input.hpp"
#include "bench/screen_colour.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string load_before;
double busy_before = 0;

int idle_seconds() {
    return brelin::bench::env_count("BRELIN_IDLE_SECONDS", 60);
}

std::string program_path() {
    return brelin::bench::program_from_env("BRELIN_IDLE_PROGRAM", BRELIN_PROGRAM);
}

// A process's or thread's name and processor time (user and system, in clock ticks) from its stat file.
struct Ticks {
    std::string name;
    long long ticks = 0;
};
std::optional<Ticks> ticks_of(const std::string& stat_path) {
    std::ifstream stat(stat_path);
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::vector<std::string> fields;
    std::string field;
    for (char c : line.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    fields.push_back(field);
    if (fields.size() < 13) return std::nullopt;
    return Ticks{line.substr(open + 1, close - open - 1),
                 std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())};
}

// A thread's voluntary and involuntary context switches: each is one of its wake-ups.
long long switches_of(const std::filesystem::path& thread) {
    long long total = 0;
    std::ifstream status(thread / "status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
            total += std::atoll(line.c_str() + line.find(':') + 1);
    return total;
}

// The tree at one moment: each process's ticks (its ended threads' included), and each thread's ticks and
// wake-ups.
struct Snapshot {
    std::map<pid_t, Ticks> processes;
    std::map<std::pair<pid_t, pid_t>, Ticks> threads;  // (process, thread)
    std::map<std::pair<pid_t, pid_t>, long long> switches;
};
Snapshot snapshot(pid_t root) {
    Snapshot out;
    for (pid_t pid : brelin::process_tree(root)) {
        const std::string base = "/proc/" + std::to_string(pid);
        auto whole = ticks_of(base + "/stat");
        if (!whole) continue;
        out.processes[pid] = *whole;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(base + "/task", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(it->path().filename().c_str()));
            if (auto thread = ticks_of((it->path() / "stat").string())) {
                out.threads[{pid, tid}] = *thread;
                out.switches[{pid, tid}] = switches_of(it->path());
            }
        }
    }
    return out;
}

// How much `key`'s count grew between two maps; one that is new counts whole, one that ended not at all.
template <typename Key, typename Value, typename Count>
long long growth(const std::map<Key, Value>& from, const Key& key, const Value& now, Count count) {
    const auto before = from.find(key);
    return count(now) - (before == from.end() ? 0 : count(before->second));
}

// The share of one core the tree took between two snapshots `seconds` apart, printed with its parts; the
// tree's share in percent.
double report(const char* what, const Snapshot& from, const Snapshot& to, double seconds) {
    const double per_tick = 100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    long long total = 0;
    std::printf("%s, over %.0f s of quiet:\n", what, seconds);
    const auto ticks = [](const Ticks& t) { return t.ticks; };
    for (const auto& [pid, now] : to.processes) {
        const long long used = growth(from.processes, pid, now, ticks);
        long long wakeups = 0;
        for (auto it = to.switches.lower_bound({pid, 0}); it != to.switches.end() && it->first.first == pid;
             ++it)
            wakeups += growth(from.switches, it->first, it->second, [](long long n) { return n; });
        total += used;
        std::printf("  %-16s %7d: %5.2f %% of a core, %6.1f wake-ups/s\n", now.name.c_str(), pid,
                    static_cast<double>(used) * per_tick, static_cast<double>(wakeups) / seconds);
    }
    std::vector<std::pair<long long, std::string>> busiest;
    for (const auto& [key, now] : to.threads) {
        const long long used = growth(from.threads, key, now, ticks);
        if (used <= 0) continue;
        const auto process = to.processes.find(key.first);
        busiest.emplace_back(used, (process == to.processes.end() ? "?" : process->second.name) + " / " +
                                       now.name + " " + std::to_string(key.second));
    }
    std::sort(busiest.rbegin(), busiest.rend());
    if (busiest.size() > 8) busiest.resize(8);
    for (const auto& [used, name] : busiest)
        std::printf("    thread %-44s %5.2f %%\n", name.c_str(), static_cast<double>(used) * per_tick);
    const double percent = static_cast<double>(total) * per_tick;
    std::printf("  the whole tree: %.2f %% of a core (load %s)\n", percent,
                brelin::bench::load_average().c_str());
    return percent;
}

double quiet_stretch(const char* what, pid_t root) {
    const Snapshot from = snapshot(root);
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds()));
    const Snapshot to = snapshot(root);
    return report(what, from, to, std::chrono::duration<double>(Clock::now() - started).count());
}

void BM_IdleWithAnAppOnScreen(benchmark::State& state) {
    const brelin::bench::DisplayHandle handle = brelin::bench::driven_display(state);
    if (!handle) return;
    ::Display* display = handle.get();
    brelin::testing::LoopbackModel model("idle-model", [](const nlohmann::json&, int) {
        return brelin::testing::chat_stream({nlohmann::json{{"content", "Done."}}}, "stop", "idle-model");
    });
    std::optional<std::int64_t> app_id;
    const auto save_app = [&](const std::filesystem::path& home) {
        auto store = brelin::open_sqlite_store((home / "library.sqlite").string());
        if (!store) return;
        if (auto id =
                (*store)->insert_app("an app of colour 1", "App 1", brelin::bench::app_page(1), "", "", "en"))
            app_id = *id;
    };
    double main_alone = 0, with_app = 0;
    for (auto _ : state) {
        brelin::bench::ProgramOnModel running(display, program_path(), "idle", model.port(), "idle-model", "",
                                              save_app);
        if (!running.window || !app_id) {
            state.SkipWithError(!running.window ? "the window never showed" : "the app could not be saved");
            break;
        }
        // Past the start's own late work (the memory it lets go of 10 s after the start).
        std::this_thread::sleep_for(6s);
        main_alone = quiet_stretch("The main window alone", running.pid());

        const std::vector<::Window> before = brelin::mapped_windows_of(display, running.pid());
        brelin::bench::Child second(program_path(), {"--app", std::to_string(*app_id), "--host-local"},
                                    running.environment());
        std::optional<::Window> window;
        const bool drawn = brelin::bench::wait_for(
            [&] {
                if (!window)
                    for (::Window w : brelin::mapped_windows_of(display, running.pid()))
                        if (std::ranges::find(before, w) == before.end()) window = w;
                if (!window) return false;
                brelin::bench::Place where = brelin::bench::place_of(display, *window);
                where = {where.x + where.w / 2, where.y, where.w / 2, where.h};
                return brelin::bench::shows(brelin::bench::middle_patch(display, where),
                                            brelin::bench::colour_of(1));
            },
            20s, 20ms);
        if (!drawn) {
            state.SkipWithError("the app was never drawn");
            break;
        }
        std::this_thread::sleep_for(10s);
        with_app = quiet_stretch("The main window and a saved app in its own window", running.pid());
        running.stop();
    }
    state.counters["main_window_percent"] = main_alone;
    state.counters["with_app_percent"] = with_app;
    // Other work wakes the same cores and delays the program's timers: a busy machine's figure is not a quiet
    // one.
    const bool busy = brelin::bench::busy_machine(std::max(busy_before, brelin::bench::load_now()));
    std::printf(
        "idle with an app on screen: %.2f %% of a core (the main window alone %.2f %%)%s\n"
        "load average before: %s, after: %s (%u processors)\n",
        with_app, main_alone, busy ? ", not a quiet figure (busy machine)" : "", load_before.c_str(),
        brelin::bench::load_average().c_str(), std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
    load_before = brelin::bench::load_average();
    busy_before = brelin::bench::load_now();
    brelin::bench::ensure_session_bus();
    benchmark::RegisterBenchmark("IdleWithAnAppOnScreen", BM_IdleWithAnAppOnScreen)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    const int status = brelin::bench::run_on_display(argc, argv);
    brelin::bench::own_session_bus().reset();
    return status;
}
